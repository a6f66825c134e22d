#include "mcp/tool_handler.h"

#include <unistd.h>

#include <exception>
#include <new>

#include "common/app_identity.h"
#include "common/folders.h"
#include "common/json.h"
#include "common/path_util.h"
#include "common/write_all.h"
#include "mcp/cutout_files.h"
#include "mcp/model_dir.h"
#include "mcp/tool_stages.h"

namespace spotra::mcp {
namespace {

using nlohmann::json;

// Refusals of cut_out_object arguments that would make unsafe file names; checked before the
// engine loads, so nothing is created.
std::optional<std::string> cut_out_refusal(const ToolArguments& args, const json& arguments) {
  // A separator would put the file outside the output folder, a NUL would cut the name short, and
  // on Windows a colon would write a hidden stream of another file.
  if (!fits_in_file_name(args.object)) {
    std::string refusal = "object text cannot be used in a file name: ";
    refusal += args.object;
    return refusal;
  }
  const json* dir = json_member(arguments, "output_dir");
  if (dir != nullptr && dir->is_string() && dir->get_ref<const std::string&>().find('\0') != std::string::npos) {
    return "output_dir cannot be used as a folder: " + dir->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

ToolHandler::ToolHandler(ToolHandlerServices services) : services_(std::move(services)) {}

ToolResult ToolHandler::handle_tool_call(std::string_view tool_name, const json& arguments) {
  try {
    return run(tool_name, arguments);
  } catch (const std::bad_alloc&) {
    give_back_buffers();
    return {true, "out of memory while handling this call"};
  } catch (const std::exception& e) {
    return {true, std::string("internal error: ") + e.what()};
  } catch (...) {
    return {true, "internal error"};
  }
}

ToolResult ToolHandler::run(std::string_view tool_name, const json& arguments) {
  Result<ToolArguments> args = read_tool_arguments(arguments);
  if (!args.ok()) return {true, args.message()};
  const bool cut_out = tool_name == "cut_out_object";
  if (cut_out) {
    if (std::optional<std::string> refusal = cut_out_refusal(*args, arguments)) return {true, *refusal};
  }
  if (Status loaded = ensure_engine(); !loaded.ok()) return {true, loaded.message()};

  if (cut_out) return run_cut_out(*args, arguments);
  // find_objects needs only the encoder input and the image's size: the decoded rows go straight
  // into the encoder input, and the image's storage from earlier cut-outs is not needed.
  keep_buffers(0, 0);
  Result<FileDetections> found = detect_in_file(*engine_, *args);
  if (!found.ok()) {
    // The image or the engine failed, perhaps for want of memory: what the call's threads freed
    // goes back to the system. Nothing found at the cut-off (NotFound) is an ordinary answer.
    if (!found.status().is_not_found()) give_free_memory_back();
    return {true, found.message()};
  }
  return {false, answer_find_objects(found->detections, args->object, found->width, found->height)};
}

ToolResult ToolHandler::run_cut_out(const ToolArguments& args, const json& arguments) {
  // The image and the cut-outs are made in buffers kept from call to call. A cut-out of this image
  // needs at most 4 bytes for each of its pixels. A call that fails gives back all of it (it may
  // have failed for want of memory, which the next calls then need); one that ran to its answer,
  // "nothing found" included, keeps what later calls of the usual size will use again.
  struct KeepAfterCall {
    ToolHandler& handler;
    bool answered = false;
    ~KeepAfterCall() {
      if (!answered) {
        handler.give_back_buffers();
        return;
      }
      const size_t image_bytes = handler.image_.pixels.size();
      handler.keep_buffers(image_bytes, image_bytes / 3 * 4);
    }
  } keep{*this};
  if (Status opened = open_rgb_image_into(args.path, image_); !opened.ok()) return {true, opened.message()};
  Result<std::vector<Detection>> detections = detect(*engine_, image_, args);
  if (!detections.ok()) {
    keep.answered = detections.status().is_not_found();  // no detection reached min_score
    return {true, detections.message()};
  }
  ToolResult result = cut_out_detections(args.path, args.object, arguments, image_, *detections, cutout_);
  keep.answered = !result.is_error;
  return result;
}

void ToolHandler::give_back_buffers() {
  image_ = RgbImage();
  cutout_ = RgbaImage();
  give_free_memory_back();
}

void ToolHandler::keep_buffers(size_t image_bytes, size_t cutout_bytes) {
  if (image_limit_.note_call(image_bytes, image_.pixels.capacity())) image_ = RgbImage();
  if (cutout_limit_.note_call(cutout_bytes, cutout_.pixels.capacity())) cutout_ = RgbaImage();
}

Status ToolHandler::ensure_engine() {
  if (engine_ != nullptr) return Status();
  const std::optional<std::filesystem::path> dir = services_.find_model_dir();
  if (!dir) return Status::not_found(std::string(MODELS_NOT_INSTALLED));
  const Precision precision = model_precision(*dir);
  const bool fp16 = precision == Precision::Fp16;
  EngineResult<std::unique_ptr<Segmenter>> engine = services_.loader(*dir, fp16, Device::WebGpu);
  if (!engine.ok()) engine = services_.loader(*dir, fp16, Device::Cpu);
  if (!engine.ok()) return Status::error(engine.error().message());
  services_.log_line("[" + std::string(MCP_EXECUTABLE_NAME) + "] models " + path_display_text(*dir) + " (" +
                     std::string(device_name((*engine)->device())) + ", " + std::string(precision_name(precision)) +
                     ")");
  engine_ = std::move(engine).value();
  return Status();
}

ToolHandlerServices default_tool_handler_services() {
  ToolHandlerServices services;
  services.loader = segment_engine_loader();
  services.find_model_dir = [] { return find_model_dir(model_dir_inputs(Environment::process())); };
  services.log_line = [](std::string_view text) {
    std::string line(text);
    line += '\n';
    (void)write_all(STDERR_FILENO, line);  // no standard error: the line is lost
  };
  return services;
}

}  // namespace spotra::mcp
