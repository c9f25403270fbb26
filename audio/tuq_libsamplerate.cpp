/*
 * Keeps libsamplerate's SRC_DATA inside a fixed 128-byte record so that callers do not need the
 * library header. src_set_data builds the block in place and must come before src_process_data and
 * src_get_data, which reach it through AsSrc. The static_asserts stop the build if the library's
 * block does not fit.
 */
#include "audio/tuq_libsamplerate.h"

#include <samplerate.h>

#include <cmath>
#include <new>

namespace qev {

static_assert(sizeof(SRC_DATA) <= sizeof(TSecretRabbitCodeData));
static_assert(alignof(SRC_DATA) <= alignof(TSecretRabbitCodeData));

namespace {
SRC_DATA* AsSrc(TSecretRabbitCodeData& aData) {
  return std::launder(reinterpret_cast<SRC_DATA*>(aData.DoNotTouchInAnyWay));
}
const SRC_DATA* AsSrc(const TSecretRabbitCodeData& aData) {
  return std::launder(reinterpret_cast<const SRC_DATA*>(aData.DoNotTouchInAnyWay));
}
}  // namespace

void src_set_data(TSecretRabbitCodeData& aData, double aRatio, const float* aInput, float* aOutput,
                  long aInputFrames, long aOutputFrames, int aEndOfInput) {
  // Value-initialisation zeroes the fields not set below, including the used and generated counts.
  SRC_DATA* d = ::new (static_cast<void*>(aData.DoNotTouchInAnyWay)) SRC_DATA{};
  d->data_in = aInput;
  d->data_out = aOutput;
  d->input_frames = aInputFrames;
  d->output_frames = aOutputFrames;
  d->end_of_input = aEndOfInput;
  d->src_ratio = aRatio;
}

int src_process_data(TSampleRateState aState, TSecretRabbitCodeData& aData) {
  return src_process(aState, AsSrc(aData));
}

void src_get_data(const TSecretRabbitCodeData& aData, long& aInputFramesUsed, long& aOutputFramesGen) {
  const SRC_DATA* d = AsSrc(aData);
  aInputFramesUsed = d->input_frames_used;
  aOutputFramesGen = d->output_frames_gen;
}

AnsiString SampleRateErrorText(int aCode) {
  const char* s = src_strerror(aCode);
  return s != nullptr ? AnsiString(s) : AnsiString();
}

void SampleRateFree(TSampleRateState& aState) {
  // aState is nulled so that a second free does nothing.
  if (aState != nullptr) src_delete(aState);
  aState = nullptr;
}

void FloatToInt16Scaled(const float* aInput, int16_t* aOutput, int32_t aCount) {
  for (int32_t i = 0; i < aCount; ++i) {
    // Example: 0.5 scales to 1073741824, and the shift by 16 gives 16384; 1.0 reaches the top test
    // and gives 32767.
    const double v = static_cast<double>(aInput[i]) * 2147483648.0;
    if (v >= 2147483647.0) {
      aOutput[i] = 32767;
    } else if (v <= -2147483648.0) {
      aOutput[i] = -32768;
    } else if (std::isnan(v)) {
      aOutput[i] = 0;
    } else {
      // The shift rounds toward minus infinity, so -0.00001 gives -1 while 0.00001 gives 0.
      aOutput[i] = static_cast<int16_t>(std::lrint(v) >> 16);
    }
  }
}

void Int16ToFloatScaled(const int16_t* aInput, float* aOutput, int32_t aCount) {
  // Counts below 1 skip the library call.
  if (aCount < 1) return;
  src_short_to_float_array(aInput, aOutput, aCount);
}

}  // namespace qev
