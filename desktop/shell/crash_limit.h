// CrashLimit: whether the window loads its page again after the page's process ended. Ends are
// counted over a sliding time window, whether the page had finished loading or not: a page that
// dies while loading and one that dies right after each load are both stopped, while a rare end
// (hours apart, or a few in a row) is always recovered from. After a no the window waits for the
// user, and reset() starts the count afresh when the user asks for the page again.
//
// Thread safety: none (the window uses it on the main thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace spotra {

class CrashLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // Gives up at the `limit`-th end within any `window`. REQUIRES: limit >= 1.
  CrashLimit(size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

  // Records one end of the page's process at `now` (times never go back). True: load the page
  // again; false: the limit is reached and the page stays down.
  bool note_end(Clock::time_point now);

  // How many ends lie within the window before the last one noted (what a message can tell).
  size_t ends_in_window() const { return times_.size(); }
  Clock::duration window() const { return window_; }

  // Forgets every end: the next one is allowed again.
  void reset() { times_.clear(); }

 private:
  size_t limit_;
  Clock::duration window_;
  std::deque<Clock::time_point> times_;  // ends within the window, oldest first
};

}  // namespace spotra
