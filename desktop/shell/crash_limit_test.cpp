/*
 * Checks CrashLimit against timed sequences of ends, including ends exactly one window old and a
 * reset after a refusal.
 */
#include "desktop/shell/crash_limit.h"

#include <gtest/gtest.h>

#include <vector>

namespace spotra {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each case: ends of the page's process at these times (seconds after start) and what the limit
// answers to each; limit 4 within 60 s.
TEST(CrashLimit, CountsEndsWithinTheWindow) {
  struct Case {
    const char* what;
    std::vector<double> at;
    std::vector<bool> reload;
  };
  // Refused ends are recorded too, so in the 1.4 s case the fifth end still finds five in the
  // window. The end at 61.5 s finds 2, 60.5 and 61 still inside, making four. An end at exactly 60
  // s has already dropped the one at 0, because the check is >=.
  const std::vector<Case> cases = {
      {"one end", {0}, {true}},
      {"three quick ends are recovered from", {0, 0.5, 1}, {true, true, true}},
      {"the fourth within a minute stops", {0, 0.5, 1, 1.5}, {true, true, true, false}},
      {"ends after each load, 1.4 s apart", {0, 1.4, 2.8, 4.2, 5.6}, {true, true, true, false, false}},
      {"rare ends never stop", {0, 61, 122, 183, 244, 305}, {true, true, true, true, true, true}},
      {"old ends leave the window", {0, 1, 2, 60.5, 61, 61.5}, {true, true, true, true, true, false}},
      {"exactly one window apart is outside it", {0, 20, 40, 60}, {true, true, true, true}},
  };
  for (const Case& c : cases) {
    CrashLimit limit(4, seconds(60));
    const CrashLimit::Clock::time_point start{};
    for (size_t i = 0; i < c.at.size(); ++i) {
      // Fractions of a second become milliseconds counted from the clock's zero time point.
      const auto now = start + milliseconds(static_cast<long>(c.at[i] * 1000));
      EXPECT_EQ(limit.note_end(now), c.reload[i]) << c.what << ", end " << i;
    }
  }
}

TEST(CrashLimit, ResetAfterTheUserAsksForThePageAgain) {
  CrashLimit limit(3, seconds(60));
  const CrashLimit::Clock::time_point t{};
  EXPECT_TRUE(limit.note_end(t));
  EXPECT_TRUE(limit.note_end(t + seconds(1)));
  EXPECT_FALSE(limit.note_end(t + seconds(2)));
  // The refused third end is counted too.
  EXPECT_EQ(limit.ends_in_window(), 3u);
  limit.reset();
  EXPECT_TRUE(limit.note_end(t + seconds(3)));
  EXPECT_TRUE(limit.note_end(t + seconds(4)));
  EXPECT_FALSE(limit.note_end(t + seconds(5)));
}

}  // namespace
}  // namespace spotra
