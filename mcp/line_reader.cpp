#include "mcp/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/path_util.h"

namespace spotra::mcp {
namespace {

constexpr size_t READ_CHUNK = 64 * 1024;

// Decodes one character of valid UTF-8 at `i`, advancing `i`.
uint32_t decode_utf8(std::string_view s, size_t& i) {
  const unsigned char c = s[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  uint32_t cp = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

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
        const size_t take = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - begin) + 1 : avail;
        line.append(begin, take);
        pending_pos_ += take;
        if (lf != nullptr) {
          ended_by_lf = true;
          break;
        }
      }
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

bool is_blank(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (!is_white_space(decode_utf8(text, i))) return false;
  }
  return true;
}

}  // namespace spotra::mcp
