/*
 * Reads Windows standard input as bytes. A console is read in UTF-16 units through the console_
 * decoder; any other handle is read with ReadFile. On both paths, errors that mean the stream has
 * ended become 0 and other failures become -1. A missing handle also reads as end of input.
 */
#include "mcp/stdin_source_windows.h"

#include <windows.h>

#include <algorithm>

namespace spotra::mcp {
namespace {

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return ::GetConsoleMode(h, &mode) != 0;
}

bool counts_as_end(DWORD err) {
  return err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA || err == ERROR_INVALID_HANDLE || err == ERROR_HANDLE_EOF;
}

ptrdiff_t read_console_units(char16_t* units, size_t size) {
  const HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return 0;
  CONSOLE_READCONSOLE_CONTROL control{};
  control.nLength = sizeof control;
  control.nInitialChars = 0;
  // The wake-up mask makes ReadConsoleW return as soon as Ctrl+Z is typed, instead of waiting for
  // Enter.
  control.dwCtrlWakeupMask = 1u << ConsoleTextDecoder::CTRL_Z;
  DWORD got = 0;
  // Capping the request keeps the count inside DWORD, however large `size` is.
  const DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 15));
  if (!::ReadConsoleW(h, units, want, &got, &control)) return counts_as_end(::GetLastError()) ? 0 : -1;
  return static_cast<ptrdiff_t>(got);
}

}  // namespace

StdinByteSource::StdinByteSource() : console_(read_console_units) {}

ptrdiff_t StdinByteSource::read(char* buffer, size_t size) {
  const HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return 0;  // no standard input at all
  if (is_console(h)) return console_.read(buffer, size);
  DWORD got = 0;
  // The 2^30 cap keeps the request inside DWORD, so the cast cannot truncate a large size.
  const DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (!::ReadFile(h, buffer, want, &got, nullptr)) return counts_as_end(::GetLastError()) ? 0 : -1;
  return static_cast<ptrdiff_t>(got);
}

}  // namespace spotra::mcp
