// Where the image decoders read an encoded file from: a regular file read through one 8,192-byte
// buffer, or bytes already in memory. Decoders pull what they need through their libraries'
// read callbacks, so memory follows the decoded image and not the size of the file, and bytes
// after the end of the image (padding, a second image) are never read.
// Internal to the image codecs. Thread safety: one object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/file_io.h"
#include "common/result.h"

namespace spotra::codec {

class ByteSource {
 public:
  static constexpr size_t BUFFER_BYTES = 8192;

  virtual ~ByteSource() = default;

  // Copies up to `n` bytes from the current position to `out` and returns how many. Fewer than
  // `n` only at the end of the data or after a read error, which error() then holds.
  virtual size_t read(void* out, size_t n) = 0;
  // Moves the position to `offset` from the start; past the end is allowed (reads give nothing).
  // False, with error() set, when the position cannot be moved.
  virtual bool seek(uint64_t offset) = 0;
  virtual uint64_t position() const = 0;
  // The size of the whole data (for a file: its size when it was opened).
  virtual uint64_t size() const = 0;

  // The first read error, or ok. A decoder that fails after a read error reports this instead of
  // its own complaint about missing data.
  const Status& error() const { return error_; }

 protected:
  Status error_;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> data) : data_(data) {}
  size_t read(void* out, size_t n) override;
  bool seek(uint64_t offset) override;
  uint64_t position() const override { return pos_; }
  uint64_t size() const override { return data_.size(); }

 private:
  std::span<const uint8_t> data_;
  uint64_t pos_ = 0;
};

class FileSource final : public ByteSource {
 public:
  // REQUIRES: `file` outlives the source and is at its start.
  explicit FileSource(InputFile& file) : file_(file) {}
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  size_t read(void* out, size_t n) override;
  bool seek(uint64_t offset) override;
  uint64_t position() const override { return buffer_start_ + next_; }
  uint64_t size() const override { return file_.size(); }

 private:
  InputFile& file_;
  uint8_t buffer_[BUFFER_BYTES];
  uint64_t buffer_start_ = 0;  // file offset of buffer_[0]
  size_t next_ = 0;            // next unread byte in buffer_
  size_t filled_ = 0;          // bytes held in buffer_
};

}  // namespace spotra::codec
