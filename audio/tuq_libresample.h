// The resampler calls as the audio code uses them (open with an error code,
// process with an error out-value), on the distribution's libresample, plus the
// sample-format helpers used around it.
#pragma once

#include <cstdint>

#include "lib/tuq_types.h"

namespace qev {

// Error codes of the calls below; 0 means success.
enum : int {
  TUQ_RESAMPLE_OK = 0,
  TUQ_RESAMPLE_ERR_OPEN = 1,       // the library could not create a converter
  TUQ_RESAMPLE_ERR_HANDLE = 2,     // no converter
  TUQ_RESAMPLE_ERR_ARGUMENTS = 3,  // a count or pointer is out of range
  TUQ_RESAMPLE_ERR_PROCESS = 4,    // the library refused the call (e.g. factor out of range)
};

int tuq_resample_open(int aHighQuality, double aMinFactor, double aMaxFactor, void** aHandle);
// Result: frames produced (0 on failure, with aError set).
int tuq_resample_process(void* aHandle, double aFactor, float* aInput, int aInputCount, int aLastFlag,
                         int* aInputUsed, float* aOutput, int aOutputCount, int* aError);
void tuq_resample_close(void** aHandle);
// nullptr for an unknown code.
const char* tuq_resample_error_str(int aCode);

// Empty text for an unknown code.
AnsiString ResampleErrorText(int aCode);

// Same values as floats (no scaling); for libresample.
void Int16ToFloat(const int16_t* aInput, float* aOutput, int32_t aCount);
// Rounded to nearest (halves to even) and limited to -32767..32767.
void FloatToInt16Clamped(const float* aInput, int16_t* aOutput, int32_t aCount);
void FloatGain(float* aArray, int32_t aCount, float aGain);

}  // namespace qev
