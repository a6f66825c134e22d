// Model folder resolution and the installed check.
#include "desktop/models/model_folder.h"

#include <sys/stat.h>

#include <string>
#include <system_error>

#include "common/folders.h"

namespace spotra {

namespace {

// The length of the regular file at `path`, or nothing when its metadata cannot be read or it is
// anything else. A link is followed only when `follow` says so: a final model file may be a link
// to a copy elsewhere, a partial download file never is (the download replaces such a link).
std::optional<uint64_t> file_length(const std::filesystem::path& path, bool follow) {
  struct stat st {};
  const int got = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (got != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

DevelopmentBuild development_build() {
#if defined(SPOTRA_DEV_PROGRAM_DIR) && defined(SPOTRA_DEV_MODEL_DIR)
  return {SPOTRA_DEV_PROGRAM_DIR, SPOTRA_DEV_MODEL_DIR};
#else
  return {};
#endif
}

std::filesystem::path fallback_model_folder(const std::filesystem::path& exe_dir, const DevelopmentBuild& dev,
                                            const Result<std::filesystem::path>& default_dir) {
  std::error_code ec;
  if (!dev.program_dir.empty() && !dev.model_dir.empty() && !exe_dir.empty() &&
      std::filesystem::equivalent(exe_dir, dev.program_dir, ec) && !ec) {
    return dev.model_dir;
  }
  return default_dir.ok() ? *default_dir : std::filesystem::path();
}

std::filesystem::path development_folder(const Result<std::filesystem::path>& default_dir) {
  const Result<std::filesystem::path> exe_dir = executable_dir();
  return fallback_model_folder(exe_dir.ok() ? *exe_dir : std::filesystem::path(), development_build(), default_dir);
}

Result<std::filesystem::path> model_dir(const AppServices& services) {
  auto local = services.app_local_data_dir();
  if (!local.ok()) return local.status();
  return *local / "models" / "sam3";
}

bool file_complete(const std::filesystem::path& folder, std::string_view name, uint64_t size) {
  const auto length = file_length(folder / name, /*follow=*/true);
  return length && *length == size;
}

ModelChoice resolve_model_dir(const AppServices& services, const Settings& settings) {
  ModelChoice choice;
  if (auto env_dir = services.env("SPOTRA_MODEL_DIR")) {
    choice.folder = std::filesystem::path(*env_dir);
  } else {
    auto dir = model_dir(services);
    bool complete = dir.ok();
    for (size_t i = 0; complete && i < MODEL_FILES.size(); ++i) {
      complete = file_complete(*dir, MODEL_FILES[i].name, MODEL_FILES[i].size);
    }
    choice.folder = complete ? *dir : development_folder(dir);
  }

  std::error_code ec;
  const auto entry = std::filesystem::status(choice.folder / "sam3_image_encoder_fp16.onnx", ec);
  choice.fp16 = !ec && std::filesystem::exists(entry);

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
  for (const ModelFile& file : MODEL_FILES) {
    if (file_complete(*dir, file.name, file.size)) {
      status.received += file.size;
      continue;
    }
    status.installed = false;
    status.received += file_length(*dir / (std::string(file.name) + ".part"), /*follow=*/false).value_or(0);
  }
  return status;
}

}  // namespace spotra
