// The JSON payloads of the page's events and of get_status, written compactly: records with
// their keys in field order, free objects (NotLoadedAnswer, OpenFailure) with keys sorted, absent
// values as null, 32-bit floats as the shortest text that reads back to the same float and
// non-finite floats as null.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/contract/engine_status.h"

namespace spotra {

// {"state","message","device"}: the "spotra:status" payload and get_status's answer.
std::string status_payload(const EngineStatus& status);

// NotLoadedAnswer {"error","id","message","ok":false}, error and message both `text`.
std::string not_loaded_payload(uint64_t id, std::string_view text);

// OpenFailure {"id","message"}: the payload of "spotra:opened-error".
std::string open_failure_payload(uint64_t id, std::string_view message);

// OpenedImage: the payload of "spotra:opened".
struct OpenedImage {
  uint64_t id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string preview_path;
};
std::string opened_payload(const OpenedImage& opened);

// Instance: one found instance on the page.
struct Instance {
  uint64_t index = 0;
  float score = 0;
  std::array<float, 4> bbox{};
  std::string mask_png;  // Base64 of a 288 x 288 grey PNG
};

// SegmentResult {"id","ok","kind","instances","error"}: the payload of "spotra:result".
std::string segment_result_payload(uint64_t id, bool ok, std::string_view kind, const std::vector<Instance>& instances,
                                   const std::optional<std::string>& error);

// ExportResult {"id","ok","dest","error"}: the payload of "spotra:export".
std::string export_result_payload(uint64_t id, bool ok, const std::optional<std::string>& dest,
                                  const std::optional<std::string>& error);

// BatchProgress {"id","index","total","path","found","error"}: "spotra:batch-progress", one per
// file handled.
struct BatchProgress {
  uint64_t id = 0;
  uint64_t index = 0;  // position of the file in the request's list, from 0
  uint64_t total = 0;  // number of files in the list
  std::string path;    // display text of the file's path
  uint64_t found = 0;  // cut-outs written; 0 when the file failed
  std::optional<std::string> error;
};
std::string batch_progress_payload(const BatchProgress& progress);

// BatchSummary {"cancelled","exported","failed","files","id","ok":true}: "spotra:batch-done".
struct BatchSummary {
  bool cancelled = false;
  uint64_t exported = 0;
  uint64_t failed = 0;
  uint64_t files = 0;
  uint64_t id = 0;
};
std::string batch_summary_payload(const BatchSummary& summary);

// DownloadProgress {"received","total"}: "model:progress".
std::string model_progress_payload(uint64_t received, uint64_t total);

// {}: "model:done".
std::string model_done_payload();

// {"message"}: "model:error".
std::string model_error_payload(std::string_view message);

}  // namespace spotra
