/*
 * Tracks how far a reception's sound runs behind real time, and once that lateness reaches the
 * alignment time, turns it into whole packets to drop; the state carries the remaining skip from
 * one call to the next.
 */
#include "net/tuq_qev_rx_align.h"

#include <algorithm>
#include <limits>

namespace qev {

namespace {
constexpr int64_t kBlockMs = 40;
}

TQEVRxAlignStep RxAlignPacket(TQEVRxAlignState& aState, int64_t aRealMs, int32_t aBlocks, int32_t aAlignTimeMs) {
  TQEVRxAlignStep step;
  if (aBlocks < 1) return step;
  if (aState.SkipBlocks <= 0 && aAlignTimeMs > 0) {
    const int64_t excess = aRealMs - aState.SoundTime;
    if (excess >= aAlignTimeMs) {
      // Excess 1100 ms with 5-block packets: 1100/40 = 27 blocks, rounded down to 25.
      const int64_t blocks = excess / kBlockMs / aBlocks * aBlocks;
      aState.SkipBlocks = static_cast<int32_t>(std::min<int64_t>(blocks, std::numeric_limits<int32_t>::max() / kBlockMs));
      step.SkipMs = static_cast<int32_t>(aState.SkipBlocks * kBlockMs);
    }
  }
  // Every packet is the reception's sound, played or skipped.
  aState.SoundTime += aBlocks * kBlockMs;
  step.DropBlocks = std::min(aState.SkipBlocks, aBlocks);
  aState.SkipBlocks -= step.DropBlocks;
  return step;
}

}  // namespace qev
