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
    if (step.Drop) {
      out.SkippedMs += packetMs;
      continue;
    }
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

// The settings as read: alignment time 0 never skips.
TEST(RxAlign, NoAlignmentTimeNeverSkips) {
  const TOutcome o = Receive(100, {{10, 3000}}, 0);
  EXPECT_EQ(o.Skips, 0);
  EXPECT_EQ(o.SkippedMs, 0);
}

}  // namespace
}  // namespace qev
