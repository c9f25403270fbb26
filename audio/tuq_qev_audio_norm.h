// How the audio settings are brought into range. The configuration and the
// audio engine both apply them, so a value means the same in both places.
#pragma once

#include <cstdint>

namespace qev {

// 0 normal .. 3 time-critical; a negative or larger value counts as 3.
int32_t NormalizeThreadPriority(int32_t v);
// Blocks of 40 ms per engine block: negative 2, else 1..5.
int32_t NormalizeAudioFactor(int32_t v);
// Milliseconds: negative 1200, else 400..3000.
int32_t NormalizePlayBufferLimitTime(int32_t v);
// DTMF detector: silence threshold (negative 800, at most 32767), quality
// threshold (negative 25, else 5..100) and factor (negative 1, else 1..20).
int32_t NormalizeDtmfSilenceThreshold(int32_t v);
int32_t NormalizeDtmfQualityThreshold(int32_t v);
int32_t NormalizeDtmfFactor(int32_t v);

}  // namespace qev
