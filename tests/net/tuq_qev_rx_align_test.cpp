// The alignment of a late reception driven packet by packet with arrival
// times: a sender that sends a packet every 200 ms and a link that holds some
// of them and then delivers them at once.
#include "net/tuq_qev_rx_align.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qev {
namespace {

constexpr int64_t kPacketMs = 200;

struct THold {
  int At;       // the first packet held
  int64_t Ms;   // how long after its due time the link lets it go
};

struct TOutcome {
  int64_t SkippedMs = 0;   // blocks dropped x 40
  int64_t ReportedMs = 0;  // what the skips said they would take
  int Skips = 0;
  int64_t MaxSkipOverLateness = -1000000;  // a skip less the lateness it was started at
  int64_t EndLateness = 0;  // how late the last packet plays, in ms
  std::string Trace;
};

// Packet p is due at p x 200 ms; a hold makes it and the packets due before
// its end arrive together. The player plays each decoded packet at its
// arrival or when the one before it has played, whichever is later.
TOutcome Receive(int aPackets, const std::vector<THold>& aHolds, int32_t aAlignMs, int32_t aBlocks = 5) {
  const int64_t packetMs = aBlocks * 40;
  TQEVRxAlignState state;
  TOutcome out;
  int64_t playEnd = 0;
  for (int p = 0; p < aPackets; ++p) {
    const int64_t due = p * packetMs;
    int64_t arrival = due;
    for (const THold& h : aHolds) {
      const int64_t release = h.At * packetMs + h.Ms;
      if (p >= h.At && due < release) arrival = std::max(arrival, release);
    }
    const int64_t lateness = arrival - due;
    const TQEVRxAlignStep step = RxAlignPacket(state, arrival, aBlocks, aAlignMs);
    if (step.SkipMs > 0) {
      ++out.Skips;
      out.ReportedMs += step.SkipMs;
      out.MaxSkipOverLateness = std::max(out.MaxSkipOverLateness, step.SkipMs - lateness);
      out.Trace += " skip " + std::to_string(step.SkipMs) + "@" + std::to_string(p) + "(late " +
                   std::to_string(lateness) + ")";
    }
    EXPECT_GE(step.DropBlocks, 0);
    EXPECT_LE(step.DropBlocks, aBlocks);
    out.SkippedMs += step.DropBlocks * 40;
    if (step.DropBlocks == aBlocks) continue;
    const int64_t start = std::max(arrival, playEnd);
    playEnd = start + packetMs;
    out.EndLateness = start - due;
  }
  return out;
}

TEST(RxAlign, SkipsExactlyWhatItAccountsAndNeverMoreThanTheLateness) {
  struct TCase {
    const char* Name;
    int Packets;
    std::vector<THold> Holds;
    int32_t AlignMs;
  };
  const std::vector<TCase> cases = {
      {"no hold", 200, {}, 400},
      {"a hold shorter than the alignment", 200, {{20, 300}}, 400},
      {"a hold of whole packets", 200, {{20, 800}}, 400},
      {"a hold between packets", 200, {{20, 700}}, 400},
      {"ten holds of 300 to 800 ms", 200,
       {{10, 700}, {25, 300}, {40, 560}, {55, 800}, {70, 430}, {85, 650}, {100, 310}, {115, 770}, {130, 490}, {150, 590}},
       400},
      {"holds at the largest alignment", 300, {{30, 1230}, {90, 1010}, {150, 1999}, {210, 1170}}, 1000},
      {"two holds back to back", 100, {{10, 620}, {14, 620}}, 400},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TOutcome o = Receive(c.Packets, c.Holds, c.AlignMs);
    EXPECT_EQ(o.SkippedMs, o.ReportedMs) << o.Trace;
    EXPECT_LE(o.MaxSkipOverLateness, 0) << o.Trace;
    int64_t held = 0;
    for (const THold& h : c.Holds) held += h.Ms;
    EXPECT_LE(o.SkippedMs, held) << o.Trace;
    // Once the link runs on time again the reception plays less late than
    // the alignment time.
    EXPECT_LT(o.EndLateness, c.AlignMs) << o.Trace;
    EXPECT_GE(o.EndLateness, 0) << o.Trace;
  }
}

// The many holds of a long reception: what is dropped stays what the holds
// made late beyond what the player can absorb, not most of the reception.
TEST(RxAlign, ManyHoldsDropOnlyTheirLateness) {
  std::vector<THold> holds;
  int64_t held = 0;
  for (int i = 0; i < 40; ++i) {
    holds.push_back({10 + i * 5, 430 + (i * 37) % 400});
    held += holds.back().Ms;
  }
  const TOutcome o = Receive(260, holds, 400);
  EXPECT_EQ(o.SkippedMs, o.ReportedMs) << o.Trace;
  EXPECT_LE(o.SkippedMs, held) << o.Trace;
  EXPECT_EQ(o.Skips, 40) << o.Trace;
  EXPECT_LT(o.EndLateness, 400) << o.Trace;
}

// Short packets (one block each) skip block by block.
TEST(RxAlign, ShortPacketsSkipTheWholeLateness) {
  const TOutcome o = Receive(500, {{100, 730}}, 400, 1);
  EXPECT_EQ(o.Skips, 1);
  EXPECT_EQ(o.ReportedMs, 720);
  EXPECT_EQ(o.SkippedMs, 720);
  EXPECT_LT(o.EndLateness, 40);
}

// A reception whose packets change size (full packets of 5 blocks and short
// ones of 1): a skip started on one size and ending inside a packet of the
// other takes exactly the blocks it reported, then the alignment goes on
// with the next packet. Each case: the sizes in order, and the arrival of
// each packet in ms after the reception's start (the sound is due at the sum
// of the blocks before it x 40).
TEST(RxAlign, MixedPacketSizesSkipExactlyWhatTheSkipReports) {
  struct TPacket {
    int32_t Blocks;
    int64_t Arrival;
  };
  struct TCase {
    const char* Name;
    int32_t AlignMs;
    std::vector<TPacket> Packets;
    int32_t ReportedMs;   // the sum of the skips reported
    int32_t SkippedBlocks;
  };
  const std::vector<TCase> cases = {
      // A short packet 480 ms late: 12 blocks; then full packets drop 5, 5 and the first of the third.
      {"short then full", 400, {{1, 480}, {5, 480}, {5, 480}, {5, 480}, {5, 640}, {5, 840}}, 480, 12},
      // A full packet 1000 ms late: 25 blocks; short packets then take it one by one after two full ones.
      {"full then short",
       400,
       {{5, 1000}, {5, 1000}, {1, 1000}, {1, 1000}, {1, 1000}, {1, 1000}, {1, 1000}, {1, 1000},
        {1, 1000}, {1, 1000}, {1, 1000}, {1, 1000}, {1, 1000}, {1, 1000}, {1, 1000}, {1, 1000},
        {1, 1000}, {1, 1000}, {5, 1000}, {5, 1200}},
       1000, 25},
      // Short, full, short, full: the skip of 13 blocks runs across all of them.
      {"alternating", 400, {{1, 520}, {5, 520}, {1, 520}, {5, 520}, {5, 520}, {5, 560}, {5, 760}}, 520, 13},
      // The first skip (10 blocks) ends inside a full packet; the very next packet is checked and
      // starts a skip of its own (20 blocks).
      {"a second skip right after a partial packet",
       400,
       {{1, 400}, {5, 400}, {5, 400}, {5, 1240}, {5, 1240}, {5, 1240}, {5, 1240}, {5, 1440}},
       400 + 800, 10 + 20},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TQEVRxAlignState state;
    int32_t reported = 0;
    int32_t skipped = 0;
    std::string trace;
    for (const TPacket& p : c.Packets) {
      const TQEVRxAlignStep step = RxAlignPacket(state, p.Arrival, p.Blocks, c.AlignMs);
      ASSERT_GE(step.DropBlocks, 0);
      ASSERT_LE(step.DropBlocks, p.Blocks);
      reported += step.SkipMs;
      skipped += step.DropBlocks;
      trace += " " + std::to_string(p.Blocks) + "@" + std::to_string(p.Arrival) + ":skip" +
               std::to_string(step.SkipMs) + "/drop" + std::to_string(step.DropBlocks);
    }
    EXPECT_EQ(reported, c.ReportedMs) << trace;
    EXPECT_EQ(skipped, c.SkippedBlocks) << trace;
    EXPECT_EQ(skipped * 40, reported) << trace;
    EXPECT_EQ(state.SkipBlocks, 0) << trace;
  }
}

// The settings as read: alignment time 0 never skips.
TEST(RxAlign, NoAlignmentTimeNeverSkips) {
  const TOutcome o = Receive(100, {{10, 3000}}, 0);
  EXPECT_EQ(o.Skips, 0);
  EXPECT_EQ(o.SkippedMs, 0);
}

}  // namespace
}  // namespace qev
