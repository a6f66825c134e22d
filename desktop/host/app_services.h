// The desktop back-end's view of its host: the per-user folders and the environment (AppServices),
// the events sent to every page view (EventSink), and the handle bundling them with the engine
// loader and the clipboard (AppHandle, desktop/clipboard.h). The program's AppServices is
// SystemAppServices (desktop/system_app_services.h); the window shell implements EventSink and
// Clipboard and hands all three to Backend::start (desktop/backend.h). Tests use fakes
// (desktop/testing/).
//
// Thread safety: implementations must allow every method to be called from any thread at any
// time (the worker thread emits events while the main thread runs commands).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/environment.h"
#include "common/result.h"
#include "desktop/host/clipboard.h"
#include "engine/segmenter.h"

namespace spotra {

class AppServices {
 public:
  AppServices() = default;
  AppServices(const AppServices&) = delete;
  AppServices& operator=(const AppServices&) = delete;
  virtual ~AppServices() = default;

  // The application configuration folder (settings.json lives there). Creates nothing.
  virtual Result<std::filesystem::path> app_config_dir() const = 0;
  // The application local data folder (the default model folder lies below it). Creates nothing.
  virtual Result<std::filesystem::path> app_local_data_dir() const = 0;
  // The application cache folder (previews go to its folder "view"). Creates nothing.
  virtual Result<std::filesystem::path> app_cache_dir() const = 0;
  // The environment variables the back-end reads (model folder, device, download address, the
  // per-user base folders). Lives as long as the services.
  virtual const Environment& environment() const = 0;
  // The value of one environment variable, or nothing when it is not defined (an empty value is
  // defined): environment().get(name).
  std::optional<std::string> env(const char* name) const { return environment().get(name); }
  // Runs `task` on the background task runtime and returns at once.
  virtual void spawn_task(std::function<void()> task) = 0;
};

class EventSink {
 public:
  EventSink() = default;
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;
  virtual ~EventSink() = default;

  // Sends `payload` (compact JSON text) as event `event` to every page view. Never blocks for
  // long; a failure (a view that is gone) is dropped by the implementation.
  virtual void emit(std::string_view event, std::string_view payload) = 0;
};

// What the back-end holds of the application: cheap to copy, shared by the main thread, the
// worker thread and the download task. The pointed-to services outlive every copy.
struct AppHandle {
  AppServices* services = nullptr;
  EventSink* events = nullptr;
  SegmenterLoader load_engine;     // segment_engine_loader() in the program, a fake in most tests
  Clipboard* clipboard = nullptr;  // the window shell's; none: copies fail "clipboard is not available"
};

}  // namespace spotra
