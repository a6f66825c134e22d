// Linux half of killed_writes.h: another process's open files, as /proc shows them.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/testing/killed_writes.h"

namespace spotra::testing {

namespace fs = std::filesystem;

bool process_running(long pid) {
  // A child that ended but is not reaped yet still takes signals: waitid tells, leaving it unreaped.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
    return false;
  }
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

bool file_being_written(long pid, const fs::path& folder) {
  // An unnamed file shows as "{folder}/#{inode} (deleted)", a temporary name as ".{name}.tmp-...".
  std::error_code canonical_ec;
  const std::string prefix = fs::weakly_canonical(folder, canonical_ec).string() + "/";
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(fd.path(), link_ec).string();
    if (link_ec || !target.starts_with(prefix)) continue;
    const std::string name = target.substr(prefix.size());
    if (name.starts_with("#") || name.starts_with(".")) return true;
  }
  return false;
}

bool file_being_started(long, const fs::path&) { return false; }

}  // namespace spotra::testing
