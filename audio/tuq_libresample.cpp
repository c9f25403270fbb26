/*
 * Wraps libresample's open, process and close so that each reports one of the TUQ_RESAMPLE codes
 * and checks its arguments before the library sees them. It also adds the int16 and float
 * conversions and the gain used around the resampler. A handle from tuq_resample_open is passed to
 * tuq_resample_process any number of times and then to tuq_resample_close, which also nulls it.
 */
#include "audio/tuq_libresample.h"

#include <libresample.h>

#include <cmath>

namespace qev {

int tuq_resample_open(int aHighQuality, double aMinFactor, double aMaxFactor, void** aHandle) {
  if (aHandle == nullptr) return TUQ_RESAMPLE_ERR_ARGUMENTS;
  *aHandle = nullptr;
  // The negated comparisons also refuse NaN factors, and because *aHandle is already null, a
  // refused call leaves no handle.
  if (!(aMinFactor > 0.0) || !(aMaxFactor >= aMinFactor) || !std::isfinite(aMaxFactor))
    return TUQ_RESAMPLE_ERR_ARGUMENTS;
  void* h = resample_open(aHighQuality, aMinFactor, aMaxFactor);
  if (h == nullptr) return TUQ_RESAMPLE_ERR_OPEN;
  *aHandle = h;
  return TUQ_RESAMPLE_OK;
}

int tuq_resample_process(void* aHandle, double aFactor, float* aInput, int aInputCount, int aLastFlag,
                         int* aInputUsed, float* aOutput, int aOutputCount, int* aError) {
  int dummyUsed = 0;
  int dummyError = 0;
  // Either out-pointer may be null; in that case the value goes to a local, so the code below can
  // always assign.
  int& used = aInputUsed != nullptr ? *aInputUsed : dummyUsed;
  int& error = aError != nullptr ? *aError : dummyError;
  used = 0;
  if (aHandle == nullptr) {
    error = TUQ_RESAMPLE_ERR_HANDLE;
    return 0;
  }
  if (aInputCount < 0 || aOutputCount < 0 || (aInputCount > 0 && aInput == nullptr) ||
      (aOutputCount > 0 && aOutput == nullptr)) {
    error = TUQ_RESAMPLE_ERR_ARGUMENTS;
    return 0;
  }
  const int r = resample_process(aHandle, aFactor, aInput, aInputCount, aLastFlag, &used, aOutput,
                                 aOutputCount);
  if (r < 0) {
    error = TUQ_RESAMPLE_ERR_PROCESS;
    return 0;
  }
  error = TUQ_RESAMPLE_OK;
  return r;
}

void tuq_resample_close(void** aHandle) {
  // Clearing *aHandle makes a second close do nothing.
  if (aHandle != nullptr && *aHandle != nullptr) {
    resample_close(*aHandle);
    *aHandle = nullptr;
  }
}

const char* tuq_resample_error_str(int aCode) {
  switch (aCode) {
    case TUQ_RESAMPLE_OK: return "no error";
    case TUQ_RESAMPLE_ERR_OPEN: return "could not create the resampler";
    case TUQ_RESAMPLE_ERR_HANDLE: return "resampler is not open";
    case TUQ_RESAMPLE_ERR_ARGUMENTS: return "invalid arguments";
    case TUQ_RESAMPLE_ERR_PROCESS: return "resampler refused to process";
    default: return nullptr;
  }
}

AnsiString ResampleErrorText(int aCode) {
  const char* s = tuq_resample_error_str(aCode);
  return s != nullptr ? AnsiString(s) : AnsiString();
}

void Int16ToFloat(const int16_t* aInput, float* aOutput, int32_t aCount) {
  for (int32_t i = 0; i < aCount; ++i) aOutput[i] = static_cast<float>(aInput[i]);
}

void FloatToInt16Clamped(const float* aInput, int16_t* aOutput, int32_t aCount) {
  for (int32_t i = 0; i < aCount; ++i) {
    const float x = aInput[i];
    int16_t v;
    // Examples: 40000 gives 32767, -40000 gives -32767, NaN gives 0, 2.5 gives 2 and 3.5 gives 4.
    if (x >= 32767.0f) {
      v = 32767;
    } else if (x < -32767.0f || std::isnan(x)) {
      v = x < -32767.0f ? -32767 : 0;
    } else {
      v = static_cast<int16_t>(std::lrint(x));  // default rounding: halves to even
      if (v < -32767) v = -32767;
    }
    aOutput[i] = v;
  }
}

void FloatGain(float* aArray, int32_t aCount, float aGain) {
  for (int32_t i = 0; i < aCount; ++i) aArray[i] *= aGain;
}

}  // namespace qev
