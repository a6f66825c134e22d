/*
 * Defines a private GInputStream subclass that reads a fixed byte range straight from a file
 * descriptor with pread, and the factory that gives it a LocalFile's descriptor. The stream keeps
 * the offset of the next byte and the count still owed; each read gives at most that count and
 * advances both. A zero read from the file ends the stream. Close and finalize both go through
 * close_descriptor, which resets fd to -1, so the descriptor is closed once, whichever comes
 * first.
 */
#include "desktop/shell/local_file_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/os_error.h"

namespace spotra {
namespace {

// parent must come first for GObject's casts; the fields after it are the stream's own state.
struct SpotraRangeStream {
  GInputStream parent;
  int fd;
  uint64_t offset;  // of the next byte to read
  uint64_t left;    // bytes still to give
};

struct SpotraRangeStreamClass {
  GInputStreamClass parent_class;
};

GType range_stream_get_type();

#define SPOTRA_RANGE_STREAM(o) (G_TYPE_CHECK_INSTANCE_CAST((o), range_stream_get_type(), SpotraRangeStream))

// G_DEFINE_TYPE expects range_stream_class_init and range_stream_init, and provides
// range_stream_parent_class for finalize to chain up to.
G_DEFINE_TYPE(SpotraRangeStream, range_stream, G_TYPE_INPUT_STREAM)

void close_descriptor(SpotraRangeStream* self) {
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
}

gssize range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  SpotraRangeStream* self = SPOTRA_RANGE_STREAM(stream);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  // A read asks for no more than is left: a count of 8192 with 3 left reads 3, and with nothing
  // left the stream is at its end.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(count, self->left));
  if (want == 0) return 0;
  for (;;) {
    const ssize_t n = ::pread(self->fd, buffer, want, static_cast<off_t>(self->offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "could not read the file: %s",
                  os_error_text(err).c_str());
      return -1;
    }
    if (n == 0) {
      self->left = 0;  // the file shrank: nothing more to give
      return 0;
    }
    self->offset += static_cast<uint64_t>(n);
    self->left -= static_cast<uint64_t>(n);
    // A short pread is returned as it stands; the caller asks again for the rest.
    return n;
  }
}

gboolean range_stream_close(GInputStream* stream, GCancellable*, GError**) {
  close_descriptor(SPOTRA_RANGE_STREAM(stream));
  return TRUE;
}

void range_stream_finalize(GObject* object) {
  close_descriptor(SPOTRA_RANGE_STREAM(object));
  G_OBJECT_CLASS(range_stream_parent_class)->finalize(object);
}

void range_stream_class_init(SpotraRangeStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = range_stream_finalize;
  GInputStreamClass* input = G_INPUT_STREAM_CLASS(klass);
  input->read_fn = range_stream_read;
  input->close_fn = range_stream_close;
}

void range_stream_init(SpotraRangeStream* self) {
  self->fd = -1;
  self->offset = 0;
  self->left = 0;
}

}  // namespace

GInputStream* local_file_stream(LocalFile file, uint64_t offset, uint64_t length) {
  auto* self = static_cast<SpotraRangeStream*>(g_object_new(range_stream_get_type(), nullptr));
  self->fd = file.release();
  self->offset = offset;
  self->left = length;
  return G_INPUT_STREAM(self);
}

}  // namespace spotra
