// Alignment of a late reception: when the sound of a reception comes in
// later than real time by the configured alignment time or more, the lateness
// is skipped in whole packets, so that what is skipped is what is accounted.
#pragma once

#include <cstdint>

namespace qev {

// One reception's account (the protocol thread's own).
struct TQEVRxAlignState {
  int64_t SoundTime = 0;   // ms of the reception's sound taken: played or skipped
  int32_t SkipBlocks = 0;  // blocks still to skip
};

struct TQEVRxAlignStep {
  int32_t DropBlocks = 0;  // blocks at the packet's start that are skipped (all of them: the packet is dropped)
  int32_t SkipMs = 0;      // a skip starts with this packet: the ms it takes, else 0
};

// A packet of aBlocks (5, or 1 for a short one) that arrived aRealMs after
// the reception started. A skip starts when the reception is aAlignTimeMs or
// more late and no skip runs; it takes the lateness rounded down to whole
// packets of this size, never more. A skip that ends inside a later packet of
// another size takes that packet's first blocks only: every block a skip
// reports is skipped, and no other.
TQEVRxAlignStep RxAlignPacket(TQEVRxAlignState& aState, int64_t aRealMs, int32_t aBlocks, int32_t aAlignTimeMs);

}  // namespace qev
