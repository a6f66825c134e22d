// DownloadLock: the one writer of a model folder's download. A run holds an exclusive flock on the
// file "download.lock" in the model folder from before it looks at the first file until it ends,
// so a second run, in this process or in another program, is told at once that a download is
// running instead of appending to the same part files. The lock goes with its descriptor: a run
// that is killed leaves no stale lock behind. The file itself stays in the folder.
//
// Thread safety: one object per run; the lock excludes other runs whatever thread or process
// they are on.
#pragma once

#include "common/result.h"

namespace spotra {

// What a second run is told while one holds the lock (the same text the page's command gives for
// a second download of the same program).
inline constexpr char DOWNLOAD_RUNNING[] = "a download is already in progress";

class DownloadLock {
 public:
  // The lock file's name in the model folder.
  static constexpr char FILE_NAME[] = "download.lock";

  DownloadLock() = default;
  DownloadLock(const DownloadLock&) = delete;
  DownloadLock& operator=(const DownloadLock&) = delete;
  ~DownloadLock();  // releases the lock

  // Takes the lock of the folder open as `folder` (a directory descriptor), creating the lock file
  // when it is missing, without waiting. The lock file is opened relative to `folder` and never
  // through a link: a link or anything but a regular file at its name is removed and a new file
  // made. Fails with DOWNLOAD_RUNNING while another holder has it, else with "cannot lock the
  // model download: {}" and the system's text.
  // REQUIRES: this object holds no lock yet.
  Status acquire(int folder);

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace spotra
