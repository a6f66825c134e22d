// QuietStderr: while at least one object lives, the process's standard error (descriptor 2) goes to
// /dev/null; the last one to go puts it back. For library calls that print to standard error
// behind the program's back: the GPU stack behind the WebGPU provider writes its warnings there
// ("Found no drivers!" and more on a machine without a GPU driver), and the MCP server's standard
// error must hold its own lines only.
// Thread safety: objects may live on several threads at once (nesting is counted under a lock).
// Whatever any thread writes to standard error meanwhile is lost too, so keep the scope short.
#pragma once

namespace spotra {

class QuietStderr {
 public:
  QuietStderr();
  ~QuietStderr();
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;
};

}  // namespace spotra
