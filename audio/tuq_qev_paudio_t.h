// The audio engine's modes.
#pragma once

#include <cstdint>

namespace qev {

enum TQEVAudioMode : int32_t { AMODE_STOP, AMODE_CAPT_BACK, AMODE_CAPT, AMODE_PLAY };

// "STOP", "CAPT_BACK", "CAPT", "PLAY".
const char* AudioModeName(TQEVAudioMode aMode);

}  // namespace qev
