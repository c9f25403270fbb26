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

// What a watcher counts of a peer's silence, given how long it went itself
// between two readings of its clock.
TEST(PeerWatch, CountsOnlyTheSilenceTheWatcherWatched) {
  struct TCase {
    TTuqTick32 PeerGap, OwnGap, Counted;
  };
  const TCase cases[] = {
      {6000, 130, 6000},   // the peer alone was silent
      {6000, 999, 6000},   // a slow pass is still a pass
      {8100, 8000, 100},   // the whole process was stopped for 8 s
      {8000, 8000, 0},     // or the clock jumped for both
      {300, 8000, 0},      // the peer answered during the stop's last pass
      {5000, 1000, 4000},  // a stall of a second is not the peer's
  };
  for (const TCase& c : cases)
    EXPECT_EQ(SilenceOfPeer(c.PeerGap, c.OwnGap), c.Counted) << c.PeerGap << " " << c.OwnGap;
}

// A limit watched in slices runs out after the watched time, however long
// the watcher stalled on the way, across the clock's wrap too.
TEST(PeerWatch, ALimitRunsOutAfterTheWatchedTimeOnly) {
  for (const TTuqTick32 start : {TTuqTick32{1000}, TTuqTick32{0xFFFFF000u}}) {
    TPeerWatch w(start);
    TTuqTick32 now = start;
    TTuqTick32 watched = 0;
    int slices = 0;
    while (w.LeftAt(3000, now) > 0) {
      const TTuqTick32 slice = TPeerWatch::Slice(w.LeftAt(3000, now));
      EXPECT_LE(slice, kWatchSliceMs);
      now += slice;
      watched += slice;
      // The whole process stops twice on the way, for 9 s each.
      if (++slices == 3 || slices == 7) now += 9000;
    }
    // The slice that a stall ends is not counted either.
    EXPECT_GE(watched, 3000u) << start;
    EXPECT_LE(watched, 3000u + 2 * kWatchSliceMs) << start;
    // A peer heard resets the limit.
    w.Heard(now);
    EXPECT_EQ(w.LeftAt(3000, now + 100), 2900u);
  }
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
