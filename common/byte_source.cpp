/*
 * Reads encoded image bytes from memory or from an InputFile through one fixed buffer.
 * FileSource's position is the file offset of its buffer plus the next unread index. Its first
 * failure stays in error_ and ends every later read.
 */
#include "common/byte_source.h"

#include <algorithm>
#include <cstring>

namespace spotra::codec {

size_t MemorySource::read(void* out, size_t n) {
  if (pos_ >= data_.size()) return 0;
  // The subtraction is safe here because pos_ is below the size; a position past the end (seek
  // allows it) returns 0 above.
  const size_t count = static_cast<size_t>(std::min<uint64_t>(n, data_.size() - pos_));
  std::memcpy(out, data_.data() + pos_, count);
  pos_ += count;
  return count;
}

bool MemorySource::seek(uint64_t offset) {
  pos_ = offset;
  return true;
}

size_t FileSource::read(void* out, size_t n) {
  auto* dst = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < n && error_.ok()) {
    if (next_ < filled_) {
      const size_t count = std::min(filled_ - next_, n - done);
      std::memcpy(dst + done, buffer_ + next_, count);
      next_ += count;
      done += count;
      continue;
    }
    // The buffer is used up, so its start moves past what it held and position() stays unchanged.
    buffer_start_ += filled_;
    next_ = filled_ = 0;
    // A request at least as large as the buffer goes straight to its destination.
    const bool direct = n - done >= BUFFER_BYTES;
    Result<size_t> got = direct ? file_.read_some(dst + done, n - done) : file_.read_some(buffer_, BUFFER_BYTES);
    if (!got.ok()) {
      error_ = got.status();
      break;
    }
    if (*got == 0) break;
    if (direct) {
      // Bytes read straight past the buffer still advance its start, so the empty buffer sits at
      // the new position.
      buffer_start_ += *got;
      done += *got;
    } else {
      filled_ = *got;
    }
  }
  return done;
}

bool FileSource::seek(uint64_t offset) {
  // A target inside the buffered bytes, their end included, only moves next_ and makes no system
  // call.
  if (offset >= buffer_start_ && offset <= buffer_start_ + filled_) {
    next_ = static_cast<size_t>(offset - buffer_start_);
    return true;
  }
  if (Status s = file_.seek(offset); !s.ok()) {
    // Only the first failure is kept.
    if (error_.ok()) error_ = s;
    return false;
  }
  buffer_start_ = offset;
  next_ = filled_ = 0;
  return true;
}

}  // namespace spotra::codec
