// The conversion-data block of libsamplerate kept in a fixed opaque record
// (filled and read only through src_set_data / src_get_data), and the sample
// format helpers used around the library.
#pragma once

#include <cstdint>

#include "lib/tuq_types.h"

struct SRC_STATE_tag;

namespace qev {

struct alignas(8) TSecretRabbitCodeData {
  unsigned char DoNotTouchInAnyWay[128];
};
static_assert(sizeof(TSecretRabbitCodeData) == 128);

using TSampleRateState = SRC_STATE_tag*;

void src_set_data(TSecretRabbitCodeData& aData, double aRatio, const float* aInput, float* aOutput,
                  long aInputFrames, long aOutputFrames, int aEndOfInput);
// Passes the block to src_process.
int src_process_data(TSampleRateState aState, TSecretRabbitCodeData& aData);
void src_get_data(const TSecretRabbitCodeData& aData, long& aInputFramesUsed, long& aOutputFramesGen);

AnsiString SampleRateErrorText(int aCode);
void SampleRateFree(TSampleRateState& aState);

// Inverse of the library's 1/32768 scaling: 1.0 gives 32767, -1.0 gives -32768.
void FloatToInt16Scaled(const float* aInput, int16_t* aOutput, int32_t aCount);
// The library's scaling (divide by 32768).
void Int16ToFloatScaled(const int16_t* aInput, float* aOutput, int32_t aCount);

}  // namespace qev
