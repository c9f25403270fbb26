/*
 * Converts blocks of 16-bit mono samples between a device's rate and the network rate, using
 * either the tuq_resample functions or libsamplerate, chosen by a quality table. Open picks the
 * library and the ratio, and Close frees whichever state is held. The Convert variants always fill
 * the whole output block: converted samples are placed at its end with zeros in front, capture
 * gain is applied, and the result is converted back to 16-bit. A processing error zeroes the
 * output and returns false with its text, while a wrong state or a wrong sample count throws. A
 * test hook can inject an error code in place of the library call.
 */
#include "audio/tuq_qev_resampler.h"

#include <samplerate.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace qev {

namespace {
// When nonzero, the next process calls use this code as their error and skip the library call.
std::atomic<int> g_ResampleFault{0};
}  // namespace

void SetResampleFaultForTests(int aCode) { g_ResampleFault.store(aCode); }

// Indexed by the quality value. For resa_RESAMPLE, the second field is passed as the first
// argument of tuq_resample_open.
const TQEVResampleQualityEntry QEVResampleQualityTable[5] = {
    {resa_SAMPLERATE, SRC_ZERO_ORDER_HOLD},  // acq_NO
    {resa_SAMPLERATE, SRC_LINEAR},           // acq_LOW
    {resa_RESAMPLE, 0},                      // acq_MEDIUM: normal quality
    {resa_SAMPLERATE, SRC_SINC_FASTEST},     // acq_HIGH
    {resa_RESAMPLE, 1},                      // acq_SUPER: high quality
};
// The build fails if libsamplerate's converter constants differ from the values the table relies
// on.
static_assert(SRC_ZERO_ORDER_HOLD == 3 && SRC_LINEAR == 4 && SRC_SINC_FASTEST == 2);

void TQEVResampler::Open(bool aCapture, TQEVAudioConvertQuality aQuality, int32_t aDeviceRate) {
  Close();
  // At the network rate the resampler stays closed (resa_NONE), so any later Convert with output
  // throws. With a device at twice the network rate, the capture ratio is 0.5 and the play ratio
  // is 2.0.
  if (aDeviceRate == QEV_NETWORK_SAMPLE_RATE) return;
  if (aDeviceRate < 1) throw EQEVResampleError("Invalid sample rate: " + std::to_string(aDeviceRate));
  const int q = static_cast<int>(aQuality);
  // A quality outside 0..4 yields resa_NONE and the "Resample mode {3}" exception below.
  const TQEVResampleAlgorithm lib = (q >= 0 && q < 5) ? QEVResampleQualityTable[q].Library : resa_NONE;
  const int32_t type = (q >= 0 && q < 5) ? QEVResampleQualityTable[q].ConverterType : 0;
  const double ratio = aCapture ? double(QEV_NETWORK_SAMPLE_RATE) / aDeviceRate
                                : double(aDeviceRate) / QEV_NETWORK_SAMPLE_RATE;
  if (lib == resa_RESAMPLE) {
    const int r = tuq_resample_open(type, ratio, ratio, &f_ResampleHandle);
    if (r != 0) {
      // Nulling the handle makes Close skip it, because f_Algorithm is still resa_NONE after the
      // earlier Close.
      f_ResampleHandle = nullptr;
      throw EQEVResampleError("resample_open: " + ResampleErrorText(r));
    }
  } else if (lib == resa_SAMPLERATE) {
    int error = 0;
    f_SrcState = src_new(type, 1, &error);
    if (error != 0 || f_SrcState == nullptr) {
      SampleRateFree(f_SrcState);
      throw EQEVResampleError("SRC_new: " + SampleRateErrorText(error));
    }
  } else {
    throw EQEVResampleError("Resample mode {3}");
  }
  // These fields are set only after success, so an Open that throws leaves the resampler closed.
  f_Algorithm = lib;
  f_Type = type;
  f_Ratio = ratio;
}

void TQEVResampler::Close() noexcept {
  if (f_Algorithm == resa_RESAMPLE || f_ResampleHandle != nullptr) tuq_resample_close(&f_ResampleHandle);
  SampleRateFree(f_SrcState);
  f_Algorithm = resa_NONE;
}

void TQEVResampler::EnsureWork(int32_t aInputCount, int32_t aOutputCount) {
  // The work buffers only grow, so a smaller block never reallocates.
  if (f_In.size() < static_cast<size_t>(aInputCount)) f_In.resize(aInputCount);
  if (f_Out.size() < static_cast<size_t>(aOutputCount)) f_Out.resize(aOutputCount);
}

bool TQEVResampler::ConvertCapture(const int16_t* aInput, int32_t aInputCount, int16_t* aOutput,
                                   int32_t aOutputCount, float aGain, AnsiString& aError) {
  return Convert(Pass::Capture, aInput, aInputCount, aOutput, aOutputCount, aGain, aError);
}

bool TQEVResampler::ConvertPlay(const int16_t* aInput, int32_t aInputCount, int16_t* aOutput,
                                int32_t aOutputCount, AnsiString& aError) {
  return Convert(Pass::Play, aInput, aInputCount, aOutput, aOutputCount, 1.0f, aError);
}

bool TQEVResampler::ConvertSilence(int32_t aInputCount, int16_t* aOutput, int32_t aOutputCount,
                                   AnsiString& aError) {
  // The zero buffer only grows, and a negative count is treated as 0.
  if (f_Zeros.size() < static_cast<size_t>(std::max(aInputCount, 0))) f_Zeros.assign(aInputCount, 0);
  return Convert(Pass::Silence, f_Zeros.data(), aInputCount, aOutput, aOutputCount, 1.0f, aError);
}

bool TQEVResampler::Convert(Pass aPass, const int16_t* aInput, int32_t aInputCount, int16_t* aOutput,
                            int32_t aOutputCount, float aGain, AnsiString& aError) {
  aError.clear();
  // This check comes before the state check, so an empty output block succeeds even when the
  // resampler is closed.
  if (aOutputCount < 1) return true;
  if (f_Algorithm != resa_RESAMPLE && f_Algorithm != resa_SAMPLERATE) {
    switch (aPass) {
      case Pass::Capture: throw EQEVResampleError("Resample mode {4}");
      case Pass::Play: throw EQEVResampleError("Resample mode {5}");
      case Pass::Silence: throw EQEVResampleError("Resample Mode{1}");
    }
  }
  aInputCount = std::max(aInputCount, 0);
  EnsureWork(aInputCount, aOutputCount);
  float* in = f_In.data();
  float* out = f_Out.data();
  const bool gained = aPass == Pass::Capture && aGain != 1.0f;
  int32_t produced = 0;

  if (f_Algorithm == resa_RESAMPLE) {
    // Each library gets its own pair of conversions into and out of float, matched again at the
    // end of this function.
    Int16ToFloat(aInput, in, aInputCount);
    int used = 0;
    int error = g_ResampleFault.load(std::memory_order_relaxed);
    if (error == 0)
      produced = tuq_resample_process(f_ResampleHandle, f_Ratio, in, aInputCount, 0, &used, out, aOutputCount, &error);
    if (error != 0) {
      std::memset(aOutput, 0, sizeof(int16_t) * aOutputCount);
      aError = (aPass == Pass::Capture ? "CAPT: resample_process: "
                : aPass == Pass::Play  ? "PLAY: resample_process: "
                                       : "resample_process1: ") +
               ResampleErrorText(error);
      return false;
    }
    // Capture must also consume all of its input, otherwise it throws.
    if (produced > aOutputCount || produced < 0) {
      switch (aPass) {
        case Pass::Capture: throw EQEVResampleError("CAPT: resample_process: wrong output frames count");
        case Pass::Play: throw EQEVResampleError("PLAY: resample_process: wrong output frames count");
        case Pass::Silence: throw EQEVResampleError("resample_process: wrong var frames count");
      }
    }
    if (aPass == Pass::Capture && used != aInputCount)
      throw EQEVResampleError("CAPT: resample_process: wrong input frames count");
  } else {
    Int16ToFloatScaled(aInput, in, aInputCount);
    src_set_data(f_SrcData, f_Ratio, in, out, aInputCount, aOutputCount, 0);
    int r = g_ResampleFault.load(std::memory_order_relaxed);
    if (r == 0) r = src_process_data(f_SrcState, f_SrcData);
    if (r != 0) {
      std::memset(aOutput, 0, sizeof(int16_t) * aOutputCount);
      aError = (aPass == Pass::Capture ? "CAPT: SRC_process2: "
                : aPass == Pass::Play  ? "PLAY: SRC_process3: "
                                       : "SRC_process1: ") +
               SampleRateErrorText(r);
      return false;
    }
    long usedFrames = 0;
    long generated = 0;
    src_get_data(f_SrcData, usedFrames, generated);
    // Capture reads the count as well: a short first block must not carry
    // whatever the work area held before.
    produced = static_cast<int32_t>(std::clamp<long>(generated, 0, aOutputCount));
  }

  // The block is full: produced samples at its end, zeros in front.
  if (produced < aOutputCount) {
    // For example, with aOutputCount 8 and produced 5, the gap is 3: the samples move to out[3..7]
    // and out[0..2] become zero. memmove is used because the two ranges overlap.
    const int32_t gap = aOutputCount - produced;
    std::memmove(out + gap, out, sizeof(float) * produced);
    std::fill(out, out + gap, 0.0f);
  }
  // Gain is applied after padding, so the leading zeros stay zero and only capture blocks are
  // scaled.
  if (gained) FloatGain(out, aOutputCount, aGain);
  if (f_Algorithm == resa_RESAMPLE)
    FloatToInt16Clamped(out, aOutput, aOutputCount);
  else
    FloatToInt16Scaled(out, aOutput, aOutputCount);
  return true;
}

}  // namespace qev
