// Where the MCP server finds its models, and which precision it loads.
//
// The model folder is the first that passes of:
//   1. SPOTRA_MODEL_DIR, unchanged, when it names an existing folder;
//   2. the default folder, <local data>/com.korvane.spotra/models/sam3, when it exists (whether it
//      holds model files is not looked at);
//   3. the development folder spike/sam3-onnx/models of the project tree, found by walking up from
//      the executable's folder to the first folder holding both CMakeLists.txt (a file) and
//      engine/ (a folder); only that first project root is tried.
// Otherwise there is none and the tools answer that the models are not installed.
//
// Thread safety: reads the file system only; call from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace spotra {
class Environment;
}

namespace spotra::mcp {

enum class Precision { Fp32 = 0, Fp16 = 1 };

// "Fp32" or "Fp16".
std::string_view precision_name(Precision precision);

// What the lookup reads from the process, gathered so tests can give their own.
struct ModelDirInputs {
  std::optional<std::string> explicit_dir;           // SPOTRA_MODEL_DIR
  std::optional<std::filesystem::path> default_dir;  // <local data>/com.korvane.spotra/models/sam3
  std::optional<std::filesystem::path> executable;   // the running program's full path
};

// Reads SPOTRA_MODEL_DIR and the local data folder from `env` and the executable's path from the
// system.
ModelDirInputs model_dir_inputs(const Environment& env);

std::optional<std::filesystem::path> find_model_dir(const ModelDirInputs& inputs);

// Fp16 when sam3_image_encoder_fp16.onnx exists in `model_dir` (a file or a folder), else Fp32.
Precision model_precision(const std::filesystem::path& model_dir);

}  // namespace spotra::mcp
