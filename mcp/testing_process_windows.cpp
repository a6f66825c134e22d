// Windows form of testing_process.cpp: CreateProcessW with three pipes, a thread per pipe.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/os_error.h"
#include "mcp/testing_process.h"

namespace spotra::mcp::testing {
namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// One argument quoted the way the C runtime splits a command line.
std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

Pipe make_pipe(bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Pipe p;
  if (!::CreatePipe(&p.read, &p.write, &sa, 0)) throw std::runtime_error("CreatePipe failed");
  // Only the child's end is inherited.
  ::SetHandleInformation(child_reads ? p.write : p.read, HANDLE_FLAG_INHERIT, 0);
  return p;
}

void close(HANDLE& h) {
  if (h != nullptr) ::CloseHandle(h);
  h = nullptr;
}

void drain(HANDLE h, std::string& into) {
  char buf[65536];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
}

}  // namespace

ProcessOutput run_process(const std::string& program, const std::string& input, const ProcessOptions& options) {
  Pipe in = make_pipe(true), out = make_pipe(false), err = make_pipe(false);
  if (options.close_stdout) close(out.read);

  // The child gets exactly the given variables, plus SystemRoot, without which Windows programs
  // cannot load system libraries.
  std::map<std::wstring, std::wstring> vars;
  for (const auto& [k, v] : options.env) vars[wide(k)] = wide(v);
  if (!options.env.contains("SystemRoot")) {
    wchar_t root[MAX_PATH];
    const DWORD n = ::GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH);
    if (n > 0 && n < MAX_PATH) vars[L"SystemRoot"] = root;
  }
  std::wstring block;
  for (const auto& [k, v] : vars) block += k + L"=" + v + L'\0';
  block += L'\0';

  std::wstring command = quoted(wide(program));
  for (const std::string& a : options.args) command += L" " + quoted(wide(a));
  const std::wstring cwd = options.cwd ? wide(*options.cwd) : std::wstring();

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = options.no_stdin ? nullptr : in.read;
  si.hStdOutput = out.write;
  si.hStdError = err.write;
  PROCESS_INFORMATION pi{};
  // Under wine on a loaded machine a start now and then fails at once; a test is about the program,
  // not about that, so a start is tried three times.
  for (int attempt = 1;; ++attempt) {
    if (::CreateProcessW(wide(program).c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                         block.data(), cwd.empty() ? nullptr : cwd.c_str(), &si, &pi))
      break;
    const std::error_code error(static_cast<int>(::GetLastError()), std::system_category());
    if (attempt == 3) throw std::runtime_error("CreateProcessW failed for " + program + ": " + os_error_text(error));
    std::fprintf(stderr, "CreateProcessW failed for %s: %s; trying again\n", program.c_str(),
                 os_error_text(error).c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ::CloseHandle(pi.hThread);
  close(in.read);
  close(out.write);
  close(err.write);

  // The process handle stays open until the killer is done, so that the id names this child.
  std::thread killer;
  if (options.kill_after) {
    killer = std::thread([&options, &pi] {
      options.kill_after(static_cast<long>(pi.dwProcessId));
      ::TerminateProcess(pi.hProcess, 137);
    });
  }
  ProcessOutput result;
  std::thread writer([&] {
    size_t written = 0;
    while (written < input.size()) {
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(std::min<size_t>(input.size() - written, 1 << 20));
      if (!::WriteFile(in.write, input.data() + written, want, &n, nullptr)) break;  // the child stopped reading
      written += n;
    }
    close(in.write);
  });
  std::thread err_reader([&] { drain(err.read, result.err); });
  if (out.read != nullptr) drain(out.read, result.out);
  writer.join();
  err_reader.join();
  close(out.read);
  close(err.read);

  if (killer.joinable()) killer.join();
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  result.exit_status = static_cast<int>(code);
  return result;
}

}  // namespace spotra::mcp::testing
