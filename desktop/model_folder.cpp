// Model folder resolution and the installed check.
#include "desktop/model_folder.h"

#include <string>
#include <system_error>

#include "common/folders.h"

namespace spotra {

namespace {

// The length of the file at `path`, or nothing when its metadata cannot be read or it is not a
// file.
std::optional<uint64_t> file_length(const std::filesystem::path& path) {
  // The error_code overload never throws: a missing path, a directory or any other failure gives
  // nothing, and a link is measured by its target.
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<uint64_t>(size);
}

}  // namespace

// The folder found from the running executable wins; otherwise the default is used, or an empty
// path when the default is itself an error.
std::filesystem::path development_folder(const Result<std::filesystem::path>& default_dir) {
  if (Result<std::filesystem::path> exe = executable_path(); exe.ok()) {
    if (std::optional<std::filesystem::path> dev = development_model_dir(*exe)) return *dev;
  }
  return default_dir.ok() ? *default_dir : std::filesystem::path();
}

Result<std::filesystem::path> model_dir(const AppServices& services) {
  auto local = services.app_local_data_dir();
  if (!local.ok()) return local.status();
  return *local / "models" / "sam3";
}

bool file_complete(const std::filesystem::path& folder, std::string_view name, uint64_t size) {
  // Only an exact match counts: a listed size of 1000 with 999 bytes on disk, or no file at all,
  // gives false.
  const auto length = file_length(folder / name);
  return length && *length == size;
}

ModelChoice resolve_model_dir(const AppServices& services, const Settings& settings) {
  ModelChoice choice;
  if (auto env_dir = services.env("SPOTRA_MODEL_DIR")) {
    choice.folder = std::filesystem::path(*env_dir);
  } else {
    auto dir = model_dir(services);
    bool complete = dir.ok();
    // Stops at the first missing or wrong-sized file; a failed model_dir starts with complete
    // false, so the development folder is chosen.
    for (size_t i = 0; complete && i < MODEL_FILES.size(); ++i) {
      complete = file_complete(*dir, MODEL_FILES[i].name, MODEL_FILES[i].size);
    }
    choice.folder = complete ? *dir : development_folder(dir);
  }

  std::error_code ec;
  const auto entry = std::filesystem::status(choice.folder / "sam3_image_encoder_fp16.onnx", ec);
  choice.fp16 = !ec && std::filesystem::exists(entry);

  // Any value that env returns for SPOTRA_CPU forces the CPU, whatever the settings say.
  if (settings.gpu == "off" || services.env("SPOTRA_CPU")) {
    choice.device = Device::Cpu;
  } else {
    choice.device = Device::WebGpu;
  }
  return choice;
}

Result<ModelStatus> model_status(const AppServices& services) {
  auto dir = model_dir(services);
  if (!dir.ok()) return dir.status();
  ModelStatus status;
  status.installed = true;
  // With files of 100 and 50 bytes, the first complete and a 20-byte part of the second, received
  // is 120 and installed is false.
  for (const ModelFile& file : MODEL_FILES) {
    if (file_complete(*dir, file.name, file.size)) {
      status.received += file.size;
      continue;
    }
    status.installed = false;
    status.received += file_length(*dir / (std::string(file.name) + ".part")).value_or(0);
  }
  return status;
}

}  // namespace spotra
