// The bytes of a LocalFile (local_file.h) as a GInputStream, for the local-file protocol's
// responses: a byte range read from the already-opened descriptor as the web view asks for it, so
// serving a file costs one read buffer, not a copy of the file, and a long file does not hold up the
// main loop (the stream offers no polling, so GIO reads it on its worker threads).
//
// Thread safety: a stream is a GInputStream; GIO allows one operation on it at a time.
#pragma once

#include <gio/gio.h>

#include <cstdint>

#include "desktop/shell/local_file.h"

namespace spotra {

// A new stream of `length` bytes of `file` from `offset`, which takes the descriptor over (closed
// with the stream). A file that shrank since it was opened ends the stream early; a read error
// fails that read (G_IO_ERROR, with the system's text). The caller owns the returned reference.
// REQUIRES: `file` is open.
GInputStream* local_file_stream(LocalFile file, uint64_t offset, uint64_t length);

}  // namespace spotra
