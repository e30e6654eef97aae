/*
 * Checks night_window_open against a table of hours and idle times: hours two to four open it once
 * idle time reaches 900'000 ms, and one millisecond less keeps it shut.
 */
#include <gtest/gtest.h>

#include "operations/automatic_updates.hpp"

namespace qv::operations {
namespace {

TEST(NightWindow, OpenFromTwoToBeforeFiveAfterFifteenIdleMinutes) {
  struct Case {
    unsigned hour;
    std::uint64_t idle_ms;
    bool open;
  };
  const Case cases[] = {
      {1, 900'000, false}, {2, 900'000, true},  {4, 900'000, true},  // 04:59:59 is still hour 4
      {5, 900'000, false}, {3, 899'999, false}, {3, 4'000'000'000, true},
  };
  for (const Case& c : cases) EXPECT_EQ(night_window_open(c.hour, c.idle_ms), c.open) << c.hour << " " << c.idle_ms;
}

}  // namespace
}  // namespace qv::operations
