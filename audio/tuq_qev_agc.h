// Automatic gain control for 16-bit (or float in the same range) blocks at 8000 Hz.
#pragma once

#include <cstdint>

#include "lib/tuq_types.h"

namespace qev {

struct TQEVAGCParams {
  int32_t agcp_Level = 0;       // target peak, percent of full scale
  float agcp_MaxGain = 0.0f;    // dB
  int32_t agcp_Mode = 0;        // measuring mode in bits 0-3, flags above
  int32_t agcp_TimeConst = 0;
  float agcp_Threshhold = 0.0f; // dB
};

struct TQEVAGCState {
  float agcs_fgain = 1.0f;
  float agcs_fpeak = 0.0f;
  float agcs_fmaxgain = 1.0f;
  int32_t agcs_ithreashold = 0;
  float agcs_ffix = 1.0f;
  float agcs_fdivisor = 1.0f;
  float agcs_fmultimlicator = 0.0f;
  int32_t agcs_mode = 0;
  int32_t agcs_counter = 0;
};

// The configuration forms of these settings (TQEVAGCParamsCfg, TQEVAGCParamsWork)
// live with the configuration records.

// Mode flag bits above the measuring mode.
enum : int32_t {
  AGC_MODE_MEASURE_MASK = 0x0F,
  AGC_FLAG_UNLIMITED_GAIN = 0x10,
  AGC_FLAG_DECAY_WHEN_QUIET = 0x80,
  AGC_FLAG_NO_QUIET_RULE = 0x100,
  AGC_FLAG_FIXED_DIVISORS = 0x200,
  AGC_FLAG_FIXED_DECAY = 0x400,
};

QEV_DECLARE_EXCEPTION(EQEVAGCError, Exception);

void AgcInit(TQEVAGCState& aState, const TQEVAGCParams& aParams);

// aInput and aOutput are int16_t or float arrays as the flags say; they may be
// the same 16-bit array. The output is always written.
void AgcProcessBlock(const void* aInput, void* aOutput, int32_t aCount, bool aInputIsFloat,
                     bool aOutputIsFloat, TQEVAGCState& aState);
inline void AgcProcessBlock(int16_t* aSamples, int32_t aCount, TQEVAGCState& aState) {
  AgcProcessBlock(aSamples, aSamples, aCount, false, false, aState);
}

}  // namespace qev
