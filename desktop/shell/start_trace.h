// Start-up phases on standard error, for the window benchmark: once turned on (SPOTRA_TRACE_PAINT),
// each phase prints "phase NAME <monotonic seconds> <process CPU ms> <thread CPU ms>", the CPU
// times of this process only (WebKit's web and network processes are counted by the benchmark).
// Off, a phase costs one load of a flag.
//
// Thread safety: any thread may mark a phase; turn tracing on before the first one.
#pragma once

namespace spotra {

void enable_start_trace();
bool start_trace_enabled();
void trace_phase(const char* name);

}  // namespace spotra
