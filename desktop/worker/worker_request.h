// WorkerRequest: one message of the engine worker's channel. Eight variants, in this order; every
// variant owns its texts, paths and lists.
//
// Thread safety: plain values; the batch cancel flag is an atomic shared with batch_cancel.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/models/model_folder.h"

namespace spotra {

// A reference-counted flag that a command sets and a long job tests.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct ReloadRequest {
  ModelChoice choice;
};
struct OpenRequest {
  std::filesystem::path path;
  uint64_t id = 0;
};
struct SegmentPointRequest {
  uint64_t id = 0;
  float x = 0;
  float y = 0;
};
struct SegmentTextRequest {
  std::string text;  // trimmed, not empty
  uint64_t id = 0;
};
struct SegmentBoxRequest {
  std::optional<std::string> text;  // trimmed, not empty when present
  uint64_t id = 0;
  float x = 0;  // centre x, centre y, width, height, normalised
  float y = 0;
  float w = 0;
  float h = 0;
};
struct ExportRequest {
  std::vector<uint64_t> indices;
  std::filesystem::path dest;
  uint64_t id = 0;
  bool crop = false;
  bool separate = false;
};
struct CopyRequest {
  std::vector<uint64_t> indices;
  uint64_t id = 0;
};
struct BatchRequest {
  std::vector<std::filesystem::path> paths;
  std::string text;  // trimmed, not empty
  std::optional<std::filesystem::path> out_dir;
  CancelFlag cancel;
  uint64_t id = 0;
};

using WorkerRequest = std::variant<ReloadRequest, OpenRequest, SegmentPointRequest, SegmentTextRequest,
                                   SegmentBoxRequest, ExportRequest, CopyRequest, BatchRequest>;

}  // namespace spotra
