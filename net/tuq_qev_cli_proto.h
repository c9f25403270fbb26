// The protocol thread's shared records.
#pragma once

#include <cstdint>

namespace qev {

// One reception or transmission, as the protocol counted it.
struct TQEVProtocolStatistic {
  uint32_t prstat_TotalTicks = 0;  // ms from its start to its end
  uint32_t prstat_SoundTicks = 0;  // GSM blocks x 40 ms
  uint32_t prstat_Loops = 0;       // main-loop passes
  uint32_t prstat_Waits = 0;       // waits of the main loop
};

}  // namespace qev
