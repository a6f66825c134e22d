/*
 * Reads standard input or any ByteSource in 64 KiB chunks into a buffer that persists across
 * calls, and cuts it into lines. next_line joins bytes from successive chunks until a line feed or
 * the end, then checks UTF-8, strips the line end and skips blank lines.
 */
#include "mcp/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/utf8_text.h"

namespace spotra::mcp {
namespace {

constexpr size_t READ_CHUNK = 64 * 1024;

}  // namespace

ptrdiff_t FdByteSource::read(char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EBADF) return 0;  // no standard input at all: the end
    return -1;
  }
}

std::optional<std::string> LineReader::next_line() {
  for (;;) {
    std::string line;
    bool ended_by_lf = false;
    for (;;) {
      if (pending_pos_ < pending_.size()) {
        const char* begin = pending_.data() + pending_pos_;
        const size_t avail = pending_.size() - pending_pos_;
        const void* lf = std::memchr(begin, '\n', avail);
        // The take includes the line feed itself, so pending_pos_ moves past it and the next call
        // starts on the following line.
        const size_t take = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - begin) + 1 : avail;
        line.append(begin, take);
        pending_pos_ += take;
        if (lf != nullptr) {
          ended_by_lf = true;
          break;
        }
      }
      // This is reached only after the pending bytes are used up, so overwriting the buffer from
      // offset 0 loses nothing.
      pending_.resize(READ_CHUNK);
      pending_pos_ = 0;
      const ptrdiff_t n = source_.read(pending_.data(), pending_.size());
      if (n < 0) {
        pending_.clear();
        return std::nullopt;  // a failed read drops the partial line
      }
      pending_.resize(static_cast<size_t>(n));
      if (n == 0) break;  // end of input; not remembered, the next call reads again
    }
    // An empty line is only possible when the input ends with nothing gathered, because a line cut
    // at a line feed still holds that feed here.
    if (line.empty()) return std::nullopt;
    if (!is_valid_utf8(line)) return std::nullopt;
    if (ended_by_lf) {
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    if (is_blank(line)) continue;
    return line;
  }
}

}  // namespace spotra::mcp
