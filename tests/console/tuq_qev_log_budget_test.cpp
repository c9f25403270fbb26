// The bucket that bounds the log output a remote party drives, on ticks the
// test gives.
#include <gtest/gtest.h>

#include "console/tuq_qev_log_budget.h"

namespace qev {
namespace {

TEST(LogBudget, ABurstThenTheSteadyRate) {
  const struct {
    const char* Step;
    TTuqTick32 At;
    int64_t Bytes;
    bool Taken;
  } steps[] = {
      {"full at the first tick", 5000, 600, true},
      {"still bytes left", 5000, 600, true},  // a record longer than what is left still goes whole
      {"empty: refused", 5000, 1, false},
      {"200 ms refill 200 of the 200 owed", 5200, 1, false},
      {"a second later it is open again", 6300, 10, true},
      {"a long pause fills no more than the burst", 60000, 1000, true},
      {"and the burst is spent", 60000, 1, false},
  };
  TLogBudget b(1000, 1000);
  for (const auto& s : steps) EXPECT_EQ(b.Take(s.Bytes, s.At), s.Taken) << s.Step;
}

// Ticks that wrap around still count forward, and a refill of less than a
// byte per call is not lost.
TEST(LogBudget, SmallStepsAndAWrappedClockStillRefill) {
  TLogBudget b(100, 10);  // one byte per 100 ms
  TTuqTick32 t = 0xFFFFFFD0u;
  EXPECT_TRUE(b.Take(100, t));
  EXPECT_FALSE(b.Open(t));
  int opened = 0;
  for (int i = 0; i < 200 && !opened; ++i) {
    t += 10;
    opened = b.Open(t) ? i + 1 : 0;
  }
  EXPECT_EQ(opened, 10);  // 100 ms in steps of 10 ms, across the wrap
  EXPECT_LT(t, 0xFFFFFFD0u);
}

}  // namespace
}  // namespace qev
