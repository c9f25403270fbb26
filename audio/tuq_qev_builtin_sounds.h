// The four service sounds built into the program (GSM WAV files in memory).
#pragma once

#include <cstddef>

namespace qev {

struct TQEVBuiltinSound {
  const unsigned char* Data;
  size_t Size;
};

extern const TQEVBuiltinSound QEVBuiltinSoundWake;      // connect, begin of transmission
extern const TQEVBuiltinSound QEVBuiltinSoundCourtesy;  // not used by any service sound
extern const TQEVBuiltinSound QEVBuiltinSoundOver;      // courtesy, end of transmission
extern const TQEVBuiltinSound QEVBuiltinSoundError;     // no connection, reject, error, disconnect

}  // namespace qev
