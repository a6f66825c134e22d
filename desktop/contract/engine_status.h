// EngineStatus: the engine's state as the page sees it, shared between the worker thread (the only
// writer) and get_status on the main thread.
//
// Thread safety: SharedStatus is safe from any thread; its lock is held only to copy or replace
// the whole record, never while emitting.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace spotra {

struct EngineStatus {
  std::string state = "loading";       // "loading", "ready", "working" or "error"
  std::optional<std::string> message;  // the load failure text while state is "error"
  std::optional<std::string> device;   // "Cpu", "Cuda" or "WebGpu"

  friend bool operator==(const EngineStatus&, const EngineStatus&) = default;
};

class SharedStatus {
 public:
  SharedStatus() = default;
  SharedStatus(const SharedStatus&) = delete;
  SharedStatus& operator=(const SharedStatus&) = delete;

  EngineStatus get() const {
    std::lock_guard lock(mu_);
    return status_;
  }
  void set(EngineStatus status) {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
  }

 private:
  mutable std::mutex mu_;
  EngineStatus status_;
};

}  // namespace spotra
