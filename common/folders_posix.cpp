// Linux half of the folders: XDG variables and HOME in place of the Windows folders,
// /proc/self/exe for the executable.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/folders_platform.h"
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

}  // namespace

// Created on the first call and never deleted, so the reference stays valid even while other
// statics are destroyed at exit.
const Environment& Environment::process() {
  static const ProcessEnvironment* env = new ProcessEnvironment();
  return *env;
}

// Candidates are tried in order: primary, then xdg, then HOME joined with home_relative; e.g.
// HOME=/home/u with "a/b" gives /home/u/a/b.
Result<fs::path> base_dir(const Environment& env, const char* primary, const char* xdg, const char* home_relative,
                          const char* kind) {
  if (auto p = absolute_env_path(env, primary)) return *p;
  if (auto p = absolute_env_path(env, xdg)) return *p;
  if (auto home = absolute_env_path(env, "HOME")) return *home / home_relative;
  return Status::not_found(std::string("cannot resolve the ") + kind + " folder: HOME is not set");
}

Result<fs::path> executable_path() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return os_error_status(errno);
    // readlink adds no NUL and cuts long paths short, so only a count below the buffer size proves
    // the whole path fit; a full 256-byte result retries with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace spotra
