// Event payloads, built with the project's JSON conventions (common/json.h): records are ordered
// objects, free objects sorted ones.
#include "desktop/contract/event_payloads.h"

#include "common/json.h"

namespace spotra {
namespace {

using Record = nlohmann::ordered_json;
using FreeObject = nlohmann::json;

// Absent text becomes JSON null through json_optional, typed as a Record so it nests in the
// ordered objects; the free objects never call it.
Record optional_text(const std::optional<std::string>& text) { return json_optional<Record>(text); }

}  // namespace

// Keys leave in insertion order, so state, message and device must stay assigned in this sequence
// to keep the payload's shape.
std::string status_payload(const EngineStatus& status) {
  Record r;
  r["state"] = status.state;
  r["message"] = optional_text(status.message);
  r["device"] = optional_text(status.device);
  return dump_compact(r);
}

// A FreeObject sorts its keys on output, so assignment order here does not affect the text. The
// same text fills both error and message.
std::string not_loaded_payload(uint64_t id, std::string_view text) {
  FreeObject o;
  o["error"] = text;
  o["id"] = id;
  o["message"] = text;
  o["ok"] = false;
  return dump_compact(o);
}

std::string open_failure_payload(uint64_t id, std::string_view message) {
  FreeObject o;
  o["id"] = id;
  o["message"] = message;
  return dump_compact(o);
}

// Insertion order makes width come before height in the output.
std::string opened_payload(const OpenedImage& opened) {
  Record r;
  r["id"] = opened.id;
  r["width"] = opened.width;
  r["height"] = opened.height;
  r["previewPath"] = opened.preview_path;
  return dump_compact(r);
}

// Every float (the score and each of the four bbox values) goes through json_float, so a NaN or
// infinite value is written as null. An empty instances vector yields [].
std::string segment_result_payload(uint64_t id, bool ok, std::string_view kind, const std::vector<Instance>& instances,
                                   const std::optional<std::string>& error) {
  Record list = Record::array();
  for (const Instance& instance : instances) {
    Record item;
    item["index"] = instance.index;
    item["score"] = json_float<Record>(instance.score);
    Record bbox = Record::array();
    for (float v : instance.bbox) bbox.push_back(json_float<Record>(v));
    item["bbox"] = std::move(bbox);
    item["maskPng"] = instance.mask_png;
    list.push_back(std::move(item));
  }
  Record r;
  r["id"] = id;
  r["ok"] = ok;
  r["kind"] = kind;
  r["instances"] = std::move(list);
  r["error"] = optional_text(error);
  return dump_compact(r);
}

std::string export_result_payload(uint64_t id, bool ok, const std::optional<std::string>& dest,
                                  const std::optional<std::string>& error) {
  Record r;
  r["id"] = id;
  r["ok"] = ok;
  r["dest"] = optional_text(dest);
  r["error"] = optional_text(error);
  return dump_compact(r);
}

std::string batch_progress_payload(const BatchProgress& progress) {
  Record r;
  r["id"] = progress.id;
  r["index"] = progress.index;
  r["total"] = progress.total;
  r["path"] = progress.path;
  r["found"] = progress.found;
  r["error"] = optional_text(progress.error);
  return dump_compact(r);
}

// ok is written as true even when the run was cancelled or some files failed; those outcomes are
// carried by cancelled and failed.
std::string batch_summary_payload(const BatchSummary& summary) {
  FreeObject o;
  o["cancelled"] = summary.cancelled;
  o["exported"] = summary.exported;
  o["failed"] = summary.failed;
  o["files"] = summary.files;
  o["id"] = summary.id;
  o["ok"] = true;
  return dump_compact(o);
}

std::string model_progress_payload(uint64_t received, uint64_t total) {
  Record r;
  r["received"] = received;
  r["total"] = total;
  return dump_compact(r);
}

// A fixed literal with no fields, so no JSON object is built.
std::string model_done_payload() { return "{}"; }

std::string model_error_payload(std::string_view message) {
  FreeObject o;
  o["message"] = message;
  return dump_compact(o);
}

}  // namespace spotra
