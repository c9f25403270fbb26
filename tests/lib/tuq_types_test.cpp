#include "lib/tuq_types.h"

#include <gtest/gtest.h>

namespace qev {
namespace {

TEST(TickDiff, SurvivesWrapAround) {
  EXPECT_EQ(TickDiff(0xFFFFFFF0u, 0x10u), 0x20u);
  EXPECT_EQ(TickDiff(5u, 5u), 0u);
  EXPECT_EQ(TickDiff(100u, 350u), 250u);
}

TTuqTick32 g_FakeTick = 0;
TTuqTick32 FakeTick() { return g_FakeTick; }

TEST(TickSource, TestsCanDriveTheClock) {
  g_FakeTick = 0xFFFFFF00u;
  SetTickSourceForTests(&FakeTick);
  const TTuqTick32 start = GetTickCount32();
  g_FakeTick += 0x200;
  EXPECT_EQ(TickDiff(start, GetTickCount32()), 0x200u);
  SetTickSourceForTests(nullptr);
  const TTuqTick32 real = GetTickCount32();
  SleepMs(5);
  EXPECT_GE(TickDiff(real, GetTickCount32()), 4u);
}

TEST(Exceptions, CarryTheirMessageAndClassName) {
  try {
    RaiseLineTooLong();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Line too long");
    EXPECT_STREQ(e.className(), "ELineLengthTooLong");
  }
}

}  // namespace
}  // namespace qev
