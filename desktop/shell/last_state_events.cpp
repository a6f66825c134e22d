/*
 * Remembers the latest payloads the back-end emitted, so that a page that subscribes later can be
 * brought up to date. note_event and the two note_*_started calls update the fields. replay reads
 * those fields back as events, building placeholder rows for files not yet reached and one drop
 * event for orphaned picks. Batch events and the batch_run answer both go through run_of, which
 * keeps only the run with the newest request id. The downloads_ended_ counter lets
 * note_download_started tell whether the download already ended before its answer was seen.
 */
#include "desktop/shell/last_state_events.h"

#include <algorithm>

#include "common/json.h"
#include "common/utf8_text.h"
#include "desktop/contract/page_protocol.h"

namespace spotra {
namespace {

using nlohmann::json;

// The unsigned member `key` of an object payload.
std::optional<uint64_t> unsigned_member(const json& payload, const char* key) {
  const json* v = json_member(payload, key);
  // An absent member, a negative number, a float or a non-number all give nullopt, and the caller
  // then drops the whole payload.
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<uint64_t>();
}

std::optional<json> parsed_object(std::string_view payload) {
  Result<json> parsed = parse_json(payload);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// Whether a "spotra:result" payload says ok. Its keys come in field order ({"id":n,"ok":...}), so
// the head is enough: the instances (their masks) can be megabytes, not worth parsing here.
bool result_ok(std::string_view payload) {
  if (!payload.starts_with("{\"id\":")) return false;
  // Example: for {"id":42,"ok":true,...} the scan starts at 6 and stops at the comma at 8. Any
  // other key order or added whitespace counts as not ok.
  size_t at = 6;
  while (at < payload.size() && payload[at] >= '0' && payload[at] <= '9') ++at;
  return payload.substr(at).starts_with(",\"ok\":true");
}

// The row of a file not reached yet: no outcome, as the page shows such a row while a run goes on.
std::string pending_row(uint64_t id, uint64_t index, uint64_t total, const std::string& path) {
  // ordered_json keeps insertion order, so keys come out as id, index, total, path, found, error.
  // nlohmann's dump refuses invalid UTF-8, hence to_valid_utf8 on the path.
  nlohmann::ordered_json row;
  row["id"] = id;
  row["index"] = index;
  row["total"] = total;
  row["path"] = to_valid_utf8(path);
  row["found"] = nullptr;
  row["error"] = nullptr;
  return dump_compact(row);
}

}  // namespace

LastStateEvents::BatchRun* LastStateEvents::run_of(uint64_t id) {
  if (batch_ && batch_->id == id) return &*batch_;
  // Example: with run 7 held, id 5 gives nullptr and id 9 replaces run 7 with an empty run,
  // dropping its rows, paths and end.
  if (batch_ && batch_->id > id) return nullptr;  // an older request's, answered late
  batch_.emplace();
  batch_->id = id;
  return &*batch_;
}

void LastStateEvents::note_event(std::string_view name, std::string_view payload) {
  if (name == EVENT_STATUS) {
    status_ = std::string(payload);
  } else if (name == EVENT_OPENED) {
    opened_ = std::string(payload);
    result_.reset();  // a new image has no instances yet
  } else if (name == EVENT_RESULT) {
    // A failed search leaves the instances the page shows as they were.
    if (opened_ && result_ok(payload)) result_ = std::string(payload);
  } else if (name == EVENT_BATCH_PROGRESS) {
    const std::optional<json> p = parsed_object(payload);
    if (!p) return;
    const auto id = unsigned_member(*p, "id");
    const auto index = unsigned_member(*p, "index");
    const auto total = unsigned_member(*p, "total");
    // Example: index 3 with total 2 is dropped, so replay's loop from 0 to total covers every kept
    // row.
    if (!id || !index || !total || *index >= *total) return;
    BatchRun* run = run_of(*id);
    if (run == nullptr) return;
    run->total = *total;
    // Rows are keyed by index, so a repeated index replaces the earlier row.
    run->rows[*index] = std::string(payload);
  } else if (name == EVENT_BATCH_DONE) {
    const std::optional<json> p = parsed_object(payload);
    if (!p) return;
    const auto id = unsigned_member(*p, "id");
    if (!id) return;
    BatchRun* run = run_of(*id);
    if (run == nullptr) return;
    const json* ok = json_member(*p, "ok");
    // A missing, non-boolean or false ok all count as refused.
    if (ok != nullptr && ok->is_boolean() && ok->get<bool>()) {
      run->done = std::string(payload);
    } else {
      run->refused = true;  // answered without running: no engine loaded
    }
  } else if (name == EVENT_MODEL_PROGRESS) {
    downloading_ = true;
    download_progress_ = std::string(payload);
  } else if (name == EVENT_MODEL_DONE || name == EVENT_MODEL_ERROR) {
    downloading_ = false;
    download_progress_.reset();
    // Counts every end, so a caller holding an older count can tell that a download finished
    // meanwhile.
    ++downloads_ended_;
  }
}

void LastStateEvents::note_batch_started(uint64_t id, std::vector<std::string> paths) {
  BatchRun* run = run_of(id);
  if (run == nullptr) return;
  run->paths = std::move(paths);
  // max keeps a total already learned from progress rows. Example: rows say 3 and paths has 2, so
  // total stays 3.
  run->total = std::max<uint64_t>(run->total, run->paths.size());
}

void LastStateEvents::note_download_started(uint64_t ended_before, std::string progress) {
  // Example: the caller read 4, then model:done raised the count to 5, so the call with 4 changes
  // nothing.
  if (ended_before != downloads_ended_) return;
  downloading_ = true;
  // A progress event noted before this answer is newer than the command's snapshot, so it wins.
  if (!download_progress_ && !progress.empty()) download_progress_ = std::move(progress);
}

void LastStateEvents::note_orphaned_pick(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    // Linear search keeps first-seen order and skips paths already waiting.
    if (std::find(picked_.begin(), picked_.end(), p) == picked_.end()) picked_.push_back(p);
  }
}

std::vector<LastStateEvents::Event> LastStateEvents::replay(std::string_view name) {
  std::vector<Event> out;
  const auto add = [&](const std::optional<std::string>& payload) {
    if (payload) out.push_back(Event{std::string(name), *payload});
  };
  if (name == EVENT_STATUS) {
    add(status_);
  } else if (name == EVENT_OPENED) {
    add(opened_);
  } else if (name == EVENT_RESULT) {
    add(result_);
  } else if (name == EVENT_BATCH_PROGRESS) {
    if (!batch_ || batch_->refused) return out;
    // Example: total 3, rows {0}, three paths give row 0 then pending rows 1 and 2. An index with
    // neither a row nor a path is skipped.
    for (uint64_t i = 0; i < batch_->total; ++i) {
      if (auto row = batch_->rows.find(i); row != batch_->rows.end()) {
        out.push_back(Event{std::string(name), row->second});
      } else if (i < batch_->paths.size()) {
        out.push_back(Event{std::string(name), pending_row(batch_->id, i, batch_->total, batch_->paths[i])});
      }
    }
  } else if (name == EVENT_BATCH_DONE) {
    if (batch_ && !batch_->refused) add(batch_->done);
  } else if (name == EVENT_MODEL_PROGRESS) {
    if (downloading_) add(download_progress_);
  } else if (name == DROP_EVENT) {
    if (picked_.empty()) return out;
    nlohmann::ordered_json drop;
    drop["kind"] = "drop";
    drop["paths"] = json::array();
    for (const std::string& p : picked_) drop["paths"].push_back(to_valid_utf8(p));
    // Cleared so that a later replay gives no drop until new picks are noted.
    picked_.clear();
    out.push_back(Event{std::string(name), dump_compact(drop)});
  }
  return out;
}

}  // namespace spotra
