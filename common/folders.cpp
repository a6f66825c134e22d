#include "common/folders.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/os_error.h"

namespace spotra {

namespace fs = std::filesystem;

namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) const override {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
};

// `primary` (a Windows-style variable) when absolute, else the XDG variable when absolute,
// else $HOME joined with `home_relative`.
Result<fs::path> base_dir(const Environment& env, const char* primary, const char* xdg,
                          const char* home_relative, const char* kind) {
  if (auto p = absolute_env_path(env, primary)) return *p;
  if (auto p = absolute_env_path(env, xdg)) return *p;
  if (auto home = absolute_env_path(env, "HOME")) return *home / home_relative;
  return Status::not_found(std::string("cannot resolve the ") + kind + " folder: HOME is not set");
}

Result<fs::path> join_app(Result<fs::path> base) {
  if (!base.ok()) return base;
  return *base / APP_IDENTIFIER;
}

}  // namespace

const Environment& Environment::process() {
  static const ProcessEnvironment* env = new ProcessEnvironment();
  return *env;
}

std::optional<std::string> MapEnvironment::get(const std::string& name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::optional<fs::path> absolute_env_path(const Environment& env, const std::string& name) {
  auto v = env.get(name);
  if (!v || v->empty()) return std::nullopt;
  fs::path p(*v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

Result<fs::path> local_data_dir(const Environment& env) {
  return base_dir(env, "LOCALAPPDATA", "XDG_DATA_HOME", ".local/share", "local data");
}
Result<fs::path> roaming_dir(const Environment& env) {
  return base_dir(env, "APPDATA", "XDG_CONFIG_HOME", ".config", "roaming data");
}
Result<fs::path> cache_dir(const Environment& env) {
  return base_dir(env, "LOCALAPPDATA", "XDG_CACHE_HOME", ".cache", "cache");
}

Result<fs::path> app_local_data_dir(const Environment& env) { return join_app(local_data_dir(env)); }
Result<fs::path> app_config_dir(const Environment& env) { return join_app(roaming_dir(env)); }
Result<fs::path> app_cache_dir(const Environment& env) { return join_app(cache_dir(env)); }

Result<fs::path> executable_path() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return os_error_status(errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Result<fs::path> executable_dir() {
  auto exe = executable_path();
  if (!exe.ok()) return exe;
  return exe->parent_path();
}

}  // namespace spotra
