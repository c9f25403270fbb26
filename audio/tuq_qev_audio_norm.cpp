/*
 * Brings each audio setting into its range, with a negative value meaning the default; e.g. a
 * play-buffer limit of 100 gives 400 and -1 gives 1200. Thread priority instead maps anything
 * outside 0..3 to 3.
 */
#include "audio/tuq_qev_audio_norm.h"

#include <algorithm>

namespace qev {

int32_t NormalizeThreadPriority(int32_t v) { return (v < 0 || v > 3) ? 3 : v; }
int32_t NormalizeAudioFactor(int32_t v) { return v < 0 ? 2 : std::clamp(v, 1, 5); }
int32_t NormalizePlayBufferLimitTime(int32_t v) { return v < 0 ? 1200 : std::clamp(v, 400, 3000); }
int32_t NormalizeDtmfSilenceThreshold(int32_t v) { return v < 0 ? 800 : std::min(v, 32767); }
int32_t NormalizeDtmfQualityThreshold(int32_t v) { return v < 0 ? 25 : std::clamp(v, 5, 100); }
int32_t NormalizeDtmfFactor(int32_t v) { return v < 0 ? 1 : std::clamp(v, 1, 20); }

}  // namespace qev
