// ToolHandler: the MCP server's tool handler. For each `tools/call` of find_objects or
// cut_out_object it runs the stages in their fixed order, the first failure ending the call:
//   1. the arguments (tool_arguments.h), which never load anything;
//   2. ensure_engine: while the engine slot is empty, find the model folder, load the engine on
//      WebGpu, else on Cpu, log one line to stderr and keep the engine for every later call; a
//      failed load keeps nothing, so the next call tries again;
//   3. the image (tool_stages.h: find_objects streams its rows into the encoder input,
//      cut_out_object decodes it whole into a buffer the handler keeps), then detection with the
//      score filter;
//   4. by tool name, the find_objects answer or the cut-out files (cutout_files.h).
// No exception leaves handle_tool_call: a failed allocation or a library exception becomes an
// is_error answer and the engine stays loaded.
//
// Thread safety: one thread at a time (the server's only thread).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/image.h"
#include "common/large_buffer.h"
#include "common/result.h"
#include "engine/segmenter.h"
#include "mcp/mcp_server.h"
#include "mcp/tool_arguments.h"

namespace spotra::mcp {

inline constexpr std::string_view MODELS_NOT_INSTALLED =
    "the Spotra models are not installed. Open the Korvane Spotra app once and let it download its models, "
    "then retry.";

struct ToolHandlerServices {
  SegmenterLoader loader;
  // The model folder lookup (model_dir.h), asked afresh on every load attempt.
  std::function<std::optional<std::filesystem::path>()> find_model_dir;
  // Writes one diagnostic line (without its line feed) to standard error.
  std::function<void(std::string_view)> log_line;
};

class ToolHandler : public ToolCallHandler {
 public:
  explicit ToolHandler(ToolHandlerServices services);
  ToolHandler(const ToolHandler&) = delete;
  ToolHandler& operator=(const ToolHandler&) = delete;

  ToolResult handle_tool_call(std::string_view tool_name, const nlohmann::json& arguments) override;

  bool engine_loaded() const { return engine_ != nullptr; }
  // Bytes of storage kept for the next call's image and cut-outs.
  size_t kept_bytes() const { return image_.pixels.capacity() + cutout_.pixels.capacity(); }

 private:
  ToolResult run(std::string_view tool_name, const nlohmann::json& arguments);
  // The image, detection and cut-out stages of cut_out_object.
  ToolResult run_cut_out(const ToolArguments& args, const nlohmann::json& arguments);
  // Fills the engine slot when it is empty; the failure text otherwise.
  Status ensure_engine();
  // Records what the call just ended used of the kept buffers and gives back what is far larger.
  void keep_buffers(size_t image_bytes, size_t cutout_bytes);
  // Gives back the kept buffers' storage, whatever its size: after a failed call.
  void give_back_buffers();

  ToolHandlerServices services_;
  std::unique_ptr<Segmenter> engine_;  // the engine slot
  // cut_out_object's decoded image and cut-out, kept from call to call (their contents are not:
  // each call decodes its image afresh) so that their memory is neither zeroed nor faulted in again;
  // a failed call keeps neither.
  RgbImage image_;
  RgbaImage cutout_;
  KeptBufferLimit image_limit_;
  KeptBufferLimit cutout_limit_;
};

// The services of the real server: SegmentEngine loading, the process's model folder lookup and
// standard error.
ToolHandlerServices default_tool_handler_services();

}  // namespace spotra::mcp
