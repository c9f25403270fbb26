// The requests a commanding thread makes of the audio engine thread.
#pragma once

#include <array>

namespace qev {

enum TQEVAudioWakeFlagTypes { awf_StartCapt, awf_StartCaptBack, awf_StartPlay, awf_StopCapt, awf_StopPlay };
constexpr int QEVAudioWakeFlagCount = 5;
using TQEVAudioWakeFlags = std::array<bool, QEVAudioWakeFlagCount>;

}  // namespace qev
