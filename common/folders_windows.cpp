// Windows half of the folders: the system's known folders when LOCALAPPDATA or APPDATA give none,
// the process environment read as UTF-16 and handed out as UTF-8, GetModuleFileNameW for the
// executable.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <cstring>

#include "common/folders_platform.h"
#include "common/os_error.h"

namespace spotra {

namespace fs = std::filesystem;

namespace {

// Two passes: the call with no buffer returns the UTF-8 byte count, and the second fills a string
// of exactly that size; a failed conversion (count 0) gives an empty string.
std::string utf8_of(const wchar_t* text, size_t size) {
  if (size == 0) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), out.data(), n, nullptr, nullptr);
  return out;
}

// The reverse of utf8_of, with the same two passes and the same empty result on failure.
std::wstring wide_of(const std::string& text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) const override {
    const wchar_t* v = ::_wgetenv(wide_of(name).c_str());
    if (v == nullptr) return std::nullopt;
    return utf8_of(v, std::wcslen(v));
  }
};

}  // namespace

const Environment& Environment::process() {
  static const ProcessEnvironment* env = new ProcessEnvironment();
  return *env;
}

// xdg and home_relative go unused here; without an absolute primary value the known folder is
// asked for, RoamingAppData for "APPDATA" and LocalAppData for any other name.
Result<fs::path> base_dir(const Environment& env, const char* primary, const char*, const char*, const char* kind) {
  if (auto p = absolute_env_path(env, primary)) return *p;
  const KNOWNFOLDERID& id = std::strcmp(primary, "APPDATA") == 0 ? FOLDERID_RoamingAppData : FOLDERID_LocalAppData;
  wchar_t* folder = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &folder);
  if (SUCCEEDED(hr) && folder != nullptr) {
    fs::path p(folder);
    ::CoTaskMemFree(folder);
    return p;
  }
  // The shell may allocate a string even when the call fails, so it is freed here as well.
  if (folder != nullptr) ::CoTaskMemFree(folder);
  return Status::not_found(std::string("cannot resolve the ") + kind + " folder: " +
                           os_error_text(std::error_code(static_cast<int>(hr & 0xFFFF), std::system_category())));
}

Result<fs::path> executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // A buffer that is too small is filled to its end and its size is returned, so only n below
    // the size proves the whole path fit; otherwise 260 characters become 520 and the call
    // repeats.
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return os_error_status(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace spotra
