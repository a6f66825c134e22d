/*
 * Gathers the lookup inputs from the environment and the system, then tries the explicit folder,
 * the default folder and the development folder in that order, returning the first that is an
 * existing folder. A candidate that is unset or names something other than a folder is skipped,
 * never reported. model_precision looks only at whether one encoder file exists.
 */
#include "mcp/model_dir.h"

#include "common/folders.h"
#include "common/path_util.h"

namespace spotra::mcp {
namespace {

namespace fs = std::filesystem;

bool is_existing_folder(const fs::path& p) { return entry_kind(p) == EntryKind::kFolder; }

bool entry_exists(const fs::path& p) { return entry_kind(p) != EntryKind::kNone; }

}  // namespace

std::string_view precision_name(Precision precision) { return precision == Precision::Fp16 ? "Fp16" : "Fp32"; }

ModelDirInputs model_dir_inputs(const Environment& env) {
  ModelDirInputs inputs;
  inputs.explicit_dir = env.get("SPOTRA_MODEL_DIR");
  if (Result<fs::path> local = app_local_data_dir(env); local.ok()) {
    inputs.default_dir = *local / "models" / "sam3";
  }
  if (Result<fs::path> exe = executable_path(); exe.ok()) inputs.executable = *exe;
  return inputs;
}

std::optional<fs::path> find_model_dir(const ModelDirInputs& inputs) {
  // An explicit value naming a file, a missing path or an empty string falls through to the
  // default folder.
  if (inputs.explicit_dir && is_existing_folder(path_from_utf8(*inputs.explicit_dir))) {
    return path_from_utf8(*inputs.explicit_dir);
  }
  if (inputs.default_dir && is_existing_folder(*inputs.default_dir)) return *inputs.default_dir;
  if (inputs.executable) {
    // No project root above the executable gives nullopt, so the lookup ends with no folder.
    std::optional<fs::path> dev = development_model_dir(*inputs.executable);
    if (dev && is_existing_folder(*dev)) return dev;
  }
  return std::nullopt;
}

Precision model_precision(const fs::path& model_dir) {
  // Any entry with this name counts, including a folder.
  return entry_exists(model_dir / "sam3_image_encoder_fp16.onnx") ? Precision::Fp16 : Precision::Fp32;
}

}  // namespace spotra::mcp
