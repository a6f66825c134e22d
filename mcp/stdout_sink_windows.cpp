/*
 * Writes each answer line to standard output in one of two ways. If the current handle is in
 * console mode, the line goes through the UTF-16 console sink. Otherwise it goes to the byte sink
 * on the C runtime's stdout descriptor.
 */
#include "mcp/stdout_sink_windows.h"

#include <io.h>
#include <windows.h>

#include <cstdio>

namespace spotra::mcp {
namespace {

HANDLE stdout_handle() {
  const HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

ptrdiff_t write_console_units(const char16_t* units, size_t size) {
  const HANDLE h = stdout_handle();
  DWORD written = 0;
  if (h == nullptr || !::WriteConsoleW(h, units, static_cast<DWORD>(size), &written, nullptr)) return -1;
  return static_cast<ptrdiff_t>(written);
}

}  // namespace

StdoutLineSink::StdoutLineSink() : console_(write_console_units), bytes_(_fileno(stdout)) {}

void StdoutLineSink::write_line(std::string_view bytes) {
  const HANDLE h = stdout_handle();
  if (h == nullptr) return;
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console handle, so a pipe or a file takes the byte path.
  if (::GetConsoleMode(h, &mode)) {
    console_.write_line(bytes);
  } else {
    bytes_.write_line(bytes);
  }
}

}  // namespace spotra::mcp
