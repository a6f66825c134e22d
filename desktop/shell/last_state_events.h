// LastStateEvents: what the back-end is doing, kept as the events that told the page, so that a
// page loaded again after its process ended shows the same as the page before it. Kept: the
// engine's last status, the open image and its latest found instances, the last batch run (a row
// per file, the files not reached yet included, and its end), the running model download's latest
// progress, and the files picked in an open dialog whose page is gone (given once, as a drop).
//
// The window's event bridge feeds it every event the back-end emits (note_event) and the two
// commands that start long work (note_batch_started, note_download_started), whose events may come
// before or after the command's answer. When the page subscribes to an event, replay(event) gives
// what brings that page up to date for that event, in order; the page subscribes in an order that
// puts the image before its instances and a run's rows before its end.
//
// Thread safety: none; the owner serialises every call (EventBridge holds it under its lock).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spotra {

class LastStateEvents {
 public:
  struct Event {
    std::string name;
    std::string payload;  // JSON text
    friend bool operator==(const Event&, const Event&) = default;
  };

  // One event the back-end emitted, in emission order. Events of other names, and payloads that
  // are not what their event carries, change nothing.
  void note_event(std::string_view name, std::string_view payload);

  // batch_run answered request id `id` for `paths` (the rows of files not reached yet).
  void note_batch_started(uint64_t id, std::vector<std::string> paths);

  // Counts the downloads that ended ("model:done" or "model:error"); read it before download_model
  // runs and hand it to note_download_started.
  uint64_t downloads_ended() const { return downloads_ended_; }
  // download_model was accepted; `progress` ({received, total} JSON, or empty when unknown) is
  // where the files stand.
  // Ignored when a download ended since `ended_before` was read (the task already finished); a
  // progress event that came first is kept.
  void note_download_started(uint64_t ended_before, std::string progress);

  // Files picked in an open dialog of a page that is gone: the next replay of DROP_EVENT gives
  // them as one drop (and forgets them).
  void note_orphaned_pick(const std::vector<std::string>& paths);

  // The events that bring a page that just subscribed to `name` up to date: the last status, the
  // open image, its instances, every row of the last run, the run's end, the running download's
  // progress, the picked files as a drop. Nothing for any other name.
  std::vector<Event> replay(std::string_view name);

  static constexpr char DROP_EVENT[] = "shell:drop";

 private:
  struct BatchRun {
    uint64_t id = 0;
    uint64_t total = 0;
    std::vector<std::string> paths;        // from batch_run, when its answer has been seen
    std::map<uint64_t, std::string> rows;  // index -> "spotra:batch-progress" payload
    std::optional<std::string> done;       // "spotra:batch-done" payload
    bool refused = false;                  // ended without running (no engine): nothing to show
  };
  // The run of request `id`: the current one, a new one for a later id, or nothing for an older.
  BatchRun* run_of(uint64_t id);

  std::optional<std::string> status_;
  std::optional<std::string> opened_;
  std::optional<std::string> result_;
  std::optional<BatchRun> batch_;
  bool downloading_ = false;
  std::optional<std::string> download_progress_;
  uint64_t downloads_ended_ = 0;
  std::vector<std::string> picked_;
};

}  // namespace spotra
