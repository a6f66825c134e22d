// Killing a process that writes files, at random moments, and looking at what it left in its
// output folder: the harness of the tests that show a kill leaves no temporary file and no
// half-written file behind (killed_writes_posix.cpp, killed_writes_windows.cpp). For tests.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace spotra::testing {

// Whether the process `pid` is still running (not ended, whether or not it was reaped).
bool process_running(long pid);

// Whether the process `pid` has a file open for writing in `folder` that has no final name yet:
// on Linux an unnamed file there, or one under a temporary name; on Windows a temporary file that
// holds data.
bool file_being_written(long pid, const std::filesystem::path& folder);

// Whether a file in `folder` is in the moment that no system call covers: on Windows a temporary
// file that is created but holds no data yet (it is marked for deletion right after its creation,
// before its first byte); never on Linux, whose unnamed file is never seen under a name.
bool file_being_started(long pid, const std::filesystem::path& folder);

// Decides when to kill the process `pid` that writes into `folder`, and returns then: in one of
// two runs 0 to 3 ms after it is seen writing a file, else after a random delay below
// `max_delay_ms` (which may fall anywhere, the start-up included); never while a file is being
// started (file_being_started), the one moment a kill is known to leave a file. Returns at once
// when the process ends; gives up watching after 20 s. `caught_writing`: set when the kill comes
// while a file was seen being written.
void wait_for_kill_moment(long pid, const std::filesystem::path& folder, int max_delay_ms, std::mt19937& rng,
                          bool& caught_writing);

// What a killed writer must not leave in `folder`: the names of temporary files (a leading dot or
// ".tmp-" in the name) and of PNG files that do not decode whole. Empty when all is well.
std::vector<std::string> leftover_problems(const std::filesystem::path& folder);

}  // namespace spotra::testing
