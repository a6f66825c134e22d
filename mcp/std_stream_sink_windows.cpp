/*
 * Windows standard-stream sink: for every line it checks whether the stream is a console right
 * now. A console line goes to the UTF-16 console writer; anything else goes to the byte writer on
 * the C runtime descriptor for the same stream.
 */
#include "mcp/std_stream_sink_windows.h"

#include <io.h>
#include <windows.h>

#include <cstdio>

namespace spotra::mcp {
namespace {

HANDLE stream_handle(StdStream stream) {
  const HANDLE h = ::GetStdHandle(stream == StdStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  // INVALID_HANDLE_VALUE is folded into nullptr, so callers test only one value.
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

}  // namespace

StdStreamLineSink::StdStreamLineSink(StdStream stream)
    : stream_(stream),
      console_([stream](const char16_t* units, size_t size) -> ptrdiff_t {
        const HANDLE h = stream_handle(stream);
        DWORD written = 0;
        if (h == nullptr || !::WriteConsoleW(h, units, static_cast<DWORD>(size), &written, nullptr)) return -1;
        return static_cast<ptrdiff_t>(written);
      }),
      bytes_(_fileno(stream == StdStream::kOutput ? stdout : stderr)) {}

void StdStreamLineSink::write_line(std::string_view bytes) {
  const HANDLE h = stream_handle(stream_);
  if (h == nullptr) return;
  DWORD mode = 0;
  // GetConsoleMode succeeds only on console handles.
  if (::GetConsoleMode(h, &mode)) {
    console_.write_line(bytes);
  } else {
    bytes_.write_line(bytes);
  }
}

}  // namespace spotra::mcp
