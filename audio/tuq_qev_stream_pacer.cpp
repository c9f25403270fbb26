#include "audio/tuq_qev_stream_pacer.h"

#include <algorithm>

namespace qev {

void TQEVStreamPacer::Reset(TTuqTick32 aNow, int64_t aAheadMs, int64_t aBacklogMs) {
  f_Start = aNow;
  f_Shift = 0;
  f_SoundMs = 0;
  f_AheadMs = std::max<int64_t>(0, aAheadMs);
  f_BacklogMs = std::max<int64_t>(0, aBacklogMs);
  f_Clockless = false;
}

void TQEVStreamPacer::Passed(int64_t aMs, bool aInstant, TTuqTick32 aNow) {
  f_SoundMs += std::max<int64_t>(0, aMs);
  const int64_t elapsed = ElapsedMs(aNow);
  // Behind the clock: make up at most the backlog a device could hold.
  if (elapsed - f_SoundMs > f_BacklogMs) f_Shift -= elapsed - f_SoundMs - f_BacklogMs;
  const int64_t ahead = f_SoundMs - ElapsedMs(aNow) - f_AheadMs;
  if (ahead <= 0) return;
  if (aInstant) {
    f_Clockless = true;
  } else {
    // A device that made the stream wait keeps time itself: follow it.
    f_Clockless = false;
    f_Shift += ahead;
  }
}

void TQEVStreamPacer::KeepsTime(TTuqTick32 aNow) {
  f_Clockless = false;
  const int64_t ahead = f_SoundMs - ElapsedMs(aNow) - f_AheadMs;
  if (ahead > 0) f_Shift += ahead;
}

int64_t TQEVStreamPacer::WaitMs(TTuqTick32 aNow) const {
  if (!f_Clockless) return 0;
  return std::max<int64_t>(0, f_SoundMs - ElapsedMs(aNow) - f_AheadMs);
}

}  // namespace qev
