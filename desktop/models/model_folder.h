// The model folder of the desktop program: the table of the seven model files, the default folder,
// the choice of folder, precision and device that the worker loads, and the installed check that
// the page asks for.
//
// Thread safety: nothing here keeps state; every function may run on any thread at any time.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "desktop/host/app_services.h"
#include "desktop/user_files/settings_file.h"
#include "engine/types.h"

namespace spotra {

struct ModelFile {
  std::string_view name;
  uint64_t size;
};

// The files of a complete model folder, in download order, with their exact sizes.
inline constexpr std::array<ModelFile, 7> MODEL_FILES = {{
    {"LICENSE", 7353},
    {"sam3_decoder_fp16.onnx", 1711384},
    {"sam3_decoder_fp16.onnx.data", 63904832},
    {"sam3_language_encoder_fp16.onnx", 1397678},
    {"sam3_language_encoder_fp16.onnx.data", 807589888},
    {"sam3_image_encoder_fp16.onnx", 2512627},
    {"sam3_image_encoder_fp16.onnx.data", 914158592},
}};

// The sum of the sizes of MODEL_FILES.
inline constexpr uint64_t MODEL_TOTAL_BYTES = 1791282354;

// Where a development build finds models of its own: the folder the build writes this program into
// and the development tree's model folder (DEV_MODEL_DIR), both fixed when the program is built.
// Both are empty in a build configured without a development model folder.
struct DevelopmentBuild {
  std::filesystem::path program_dir;
  std::filesystem::path model_dir;
};

// The values compiled into this program.
DevelopmentBuild development_build();

// The folder loaded when neither SPOTRA_MODEL_DIR nor a complete default folder gives one:
// `dev.model_dir` when the running program is the one the build wrote (`exe_dir` is the same folder
// as `dev.program_dir`, links followed); else `default_dir` as it is, so that the load names the
// folder the download fills, or the empty path when that failed too. An installed program never
// looks into the development tree, wherever it is installed.
std::filesystem::path fallback_model_folder(const std::filesystem::path& exe_dir, const DevelopmentBuild& dev,
                                            const Result<std::filesystem::path>& default_dir);

// fallback_model_folder for the running program (its executable's folder, development_build()).
std::filesystem::path development_folder(const Result<std::filesystem::path>& default_dir);

// What the worker loads.
struct ModelChoice {
  std::filesystem::path folder;
  bool fp16 = false;  // the folder holds sam3_image_encoder_fp16.onnx
  Device device = Device::WebGpu;

  friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};

// The answer of the command model_status.
struct ModelStatus {
  bool installed = false;
  uint64_t total = MODEL_TOTAL_BYTES;
  uint64_t received = 0;  // complete files at their listed size plus the partial files' lengths

  friend bool operator==(const ModelStatus&, const ModelStatus&) = default;
};

// The default model folder: the local data folder, then "models", then "sam3". Fails with the
// services' error text when the local data folder cannot be resolved. Creates and checks nothing.
Result<std::filesystem::path> model_dir(const AppServices& services);

// True when folder/name leads to a regular file of exactly `size` bytes, a link followed (model
// files linked from a copy elsewhere count); false when its metadata cannot be read.
bool file_complete(const std::filesystem::path& folder, std::string_view name, uint64_t size);

// The folder, precision and device to load: SPOTRA_MODEL_DIR when defined (unchecked), else the
// default folder when all seven files are complete, else development_folder; fp16 when the folder holds
// sam3_image_encoder_fp16.onnx; Cpu when gpu is exactly "off" or SPOTRA_CPU is defined, else
// WebGpu. Never fails; reads the environment and the file system anew on every call.
ModelChoice resolve_model_dir(const AppServices& services, const Settings& settings);

// Whether the default folder is complete and how many bytes it holds, counting partial download
// files ("{}.part", regular files only) of incomplete rows. Fails with model_dir's error.
Result<ModelStatus> model_status(const AppServices& services);

}  // namespace spotra
