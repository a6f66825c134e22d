/*
 * Drops ends a window or more old, records this one, then compares with the limit.
 */
#include "desktop/shell/crash_limit.h"

namespace spotra {

bool CrashLimit::note_end(Clock::time_point now) {
  while (!times_.empty() && now - times_.front() >= window_) times_.pop_front();
  times_.push_back(now);
  return times_.size() < limit_;
}

}  // namespace spotra
