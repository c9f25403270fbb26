/*
 * Tests TQEVCLILoopLocker, which decides whether a text from a sender id is answered. The first
 * time it is answered; repeats within the protection time are not; once that time has passed the
 * pair is answered again; and ClearCache drops a pair that has stayed unlocked for the detection
 * time. SetUp installs DrivenTick as the tick source, so every time is the exact value of g_Now
 * that the test advances by hand. TearDown removes it again so later tests see the real clock.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/tuq_qev_cli_loop_locker.h"

namespace qev {
namespace {

// The only clock the locker sees while a fixture test runs; it starts at 1000 in SetUp unless a
// test sets it.
TTuqTick32 g_Now = 0;
TTuqTick32 DrivenTick() { return g_Now; }

class LoopLocker : public ::testing::Test {
 protected:
  void SetUp() override {
    g_Now = 1000;
    SetTickSourceForTests(&DrivenTick);
  }
  void TearDown() override { SetTickSourceForTests(nullptr); }
  static void Advance(TTuqTick32 ms) { g_Now += ms; }
  // GetTickCount32 reads the installed source, so each check is stamped with the current g_Now.
  static bool Check(TQEVCLILoopLocker& l, const UnicodeString& id, const std::string& text) {
    return l.Check(id, text, GetTickCount32());
  }
};

TEST_F(LoopLocker, TimesAreSecondsHeldInRange) {
  TQEVCLILoopLocker l(6, 60);
  EXPECT_EQ(l.DetectionTicks(), 6000u);
  EXPECT_EQ(l.ProtectionTicks(), 60000u);
  // Both times are clamped: -5 s becomes 0. 2000000000 s would overflow 32-bit milliseconds, so it
  // is held to 4294967 s, which is 4294967000 ms.
  TQEVCLILoopLocker odd(-5, 2000000000);
  EXPECT_EQ(odd.DetectionTicks(), 0u);
  EXPECT_EQ(odd.ProtectionTicks(), 4294967000u);
}

TEST_F(LoopLocker, KeyIsIdBytesMarkerTextPadded) {
  // The id's UTF-16 units are stored low byte first ("A" gives 41 00, U+0416 gives 16 04), then
  // the 0x03 marker, then the text. 4 + 1 + 2 = 7 bytes are padded to 8. An empty id gives 1 + 3 =
  // 4 bytes and needs no padding.
  EXPECT_EQ(TQEVCLILoopLocker::MakeKey(u"A\u0416", "xy"), std::string("A\0\x16\x04\x03xy\0", 8));
  EXPECT_EQ(TQEVCLILoopLocker::MakeKey(u"", "abc"), std::string("\x03" "abc", 4));
}

TEST_F(LoopLocker, RepeatWithinProtectionTimeIsNotAnswered) {
  TQEVCLILoopLocker l(6, 60);
  EXPECT_TRUE(Check(l, u"AB1", "hello"));
  Advance(1);
  EXPECT_FALSE(Check(l, u"AB1", "hello"));
  Advance(59998);
  EXPECT_FALSE(Check(l, u"AB1", "hello"));
  // 1 + 59998 + 1 = 60000 ms, the protection time. The answer at this tick starts a new lock, so
  // 59999 ms later the pair is still locked.
  Advance(1);  // exactly the protection time since the first answer
  EXPECT_TRUE(Check(l, u"AB1", "hello"));
  Advance(59999);
  EXPECT_FALSE(Check(l, u"AB1", "hello"));
  EXPECT_EQ(l.Count(), 1);
}

TEST_F(LoopLocker, SendersAndTextsAreIndependent) {
  TQEVCLILoopLocker l(6, 60);
  EXPECT_TRUE(Check(l, u"AB1", "hello"));
  EXPECT_TRUE(Check(l, u"AB2", "hello"));
  EXPECT_TRUE(Check(l, u"AB1", "hello again"));
  EXPECT_FALSE(Check(l, u"AB1", "hello"));
  EXPECT_FALSE(Check(l, u"AB2", "hello"));
  EXPECT_EQ(l.Count(), 3);
}

TEST_F(LoopLocker, HousekeepingUnlocksThenForgets) {
  TQEVCLILoopLocker l(6, 60);
  ASSERT_TRUE(Check(l, u"A", "t"));
  Advance(30000);
  ASSERT_TRUE(Check(l, u"B", "t"));
  // A was first answered 60000 ms ago and is unlocked by this ClearCache. B was answered 30000 ms
  // ago and stays locked.
  Advance(30000);  // A: 60 s, B: 30 s
  l.ClearCache(GetTickCount32());
  EXPECT_EQ(l.Count(), 2);
  // A is unlocked now: answered once more, then locked again.
  EXPECT_TRUE(Check(l, u"A", "t"));
  EXPECT_FALSE(Check(l, u"A", "t"));
  EXPECT_FALSE(Check(l, u"B", "t"));

  Advance(30000);  // B: 60 s -> unlocked at this tick
  l.ClearCache(GetTickCount32());
  // B was unlocked at the previous ClearCache; 5999 ms is one short of the 6000 ms detection time,
  // so B is kept.
  Advance(5999);
  l.ClearCache(GetTickCount32());
  EXPECT_EQ(l.Count(), 2);
  Advance(1);  // B unlocked for the detection time: dropped
  l.ClearCache(GetTickCount32());
  EXPECT_EQ(l.Count(), 1);
  EXPECT_TRUE(Check(l, u"B", "t"));
  EXPECT_EQ(l.Count(), 2);
}

TEST_F(LoopLocker, SurvivesTickWrapAround) {
  // 256 ticks before the 32-bit counter wraps. The 1000 ms step crosses zero and must still count
  // as 1000 ms elapsed; the later 59000 ms completes 60000 ms.
  g_Now = 0xFFFFFF00u;
  TQEVCLILoopLocker l(6, 60);
  ASSERT_TRUE(Check(l, u"A", "t"));
  Advance(1000);  // wraps past zero
  EXPECT_FALSE(Check(l, u"A", "t"));
  l.ClearCache(GetTickCount32());
  EXPECT_FALSE(Check(l, u"A", "t"));
  Advance(59000);
  EXPECT_TRUE(Check(l, u"A", "t"));
}

TEST_F(LoopLocker, FloodOfSendersIsBounded) {
  // The third argument bounds the table to 64 pairs.
  TQEVCLILoopLocker l(6, 60, 64);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(Check(l, u"S" + UnicodeString(1, static_cast<char16_t>(0x100 + i)), "x"));
  EXPECT_EQ(l.Count(), 64);
  // A full table answers nobody new and does not grow...
  EXPECT_FALSE(Check(l, u"new", "x"));
  EXPECT_EQ(l.Count(), 64);
  // ...while known senders keep their verdicts.
  EXPECT_FALSE(Check(l, u"S\u0100", "x"));
  Advance(60000);
  EXPECT_TRUE(Check(l, u"S\u0100", "x"));
  // Housekeeping makes room again.
  l.ClearCache(GetTickCount32());
  Advance(6000);
  l.ClearCache(GetTickCount32());
  EXPECT_LT(l.Count(), 64);
  EXPECT_TRUE(Check(l, u"new", "x"));
}

}  // namespace
}  // namespace qev
