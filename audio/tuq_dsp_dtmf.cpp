/*
 * Turns 8000 Hz mono 16-bit sound into reported DTMF keys. Write copies samples into a 1000-sample
 * buffer, and ProcessBuf slides a 200-sample window over it in steps of 100. For each window,
 * Run_G fills f_C with the Goertzel magnitudes and energies, and Decod_DTMF runs a state machine
 * that weighs f_C against the saved window f_S. Run_K picks the strongest low and high tone of a
 * window and its quality, and Report hands the key and that quality to the handler.
 */
#include "audio/tuq_dsp_dtmf.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <type_traits>

namespace qev {

namespace {

constexpr double kLowFreqs[4] = {697, 770, 852, 941};
constexpr double kHighFreqs[4] = {1209, 1336, 1477, 1633};
// The coefficients are tuned for the only rate the detector accepts.
constexpr double kCoefRate = 8000;

// Every routine names itself in front of an error raised inside it, so the
// message shows the path down to where it went wrong.
template <typename F>
auto Guarded(const char* prefix, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    throw EDspDTMFDecoderError(std::string(prefix) + e.what());
  }
}

[[noreturn]] void Fail(const char* text) { throw EDspDTMFDecoderError(text); }

// A ratio whose divisor is zero (silence) or that is not a number carries no
// evidence of a key.
double Ratio(double num, double den) {
  // The negated test also sends a NaN divisor to 0.
  if (!(den > 0)) return 0;
  const double r = num / den;
  return std::isfinite(r) ? r : 0;
}

}  // namespace

TDspDTMFDecoder::TDspDTMFDecoder() {
  // Factor is set before setFormat because setFormat calls ResetDTMF, which loads f_factor_cnt
  // from Factor.
  SetSilenceThreshold(500);
  SetFactor(1);
  f_factor_cnt = 1;
  setFormat(8000, 16, 1);
  SetQualityThreshold(25);
}

void TDspDTMFDecoder::setFormat(int32_t samplingRate, int32_t bitsPerSample, int32_t numChannels) {
  Guarded("TDspDTMFDecoder.setFormat: ", [&] {
    if (!(samplingRate > 0 && bitsPerSample >= 8 && numChannels >= 1)) Fail("Invalid arguments");
    f_samplingRate = samplingRate;
    f_bitNum = bitsPerSample;
    f_numChannels = numChannels;
    for (int i = 0; i < 4; ++i) {
      // Each Goertzel coefficient is 2cos(2*pi*f/8000); for 697 Hz that is about 1.71.
      f_KGL[i] = 2.0 * std::cos(2.0 * std::numbers::pi * kLowFreqs[i] / kCoefRate);
      f_KGH[i] = 2.0 * std::cos(2.0 * std::numbers::pi * kHighFreqs[i] / kCoefRate);
    }
    f_NG = kWindowSamples;
    ResetDTMF();
  });
}

void TDspDTMFDecoder::ResetDTMF() {
  f_NMX = 0;
  f_BMX = 0;
  f_state = 0;
  f_last_dtmf = -1;
  f_factor_cnt = Factor();
  f_S = TWindow{};
}

void TDspDTMFDecoder::SetQualityThreshold(int32_t value) {
  f_quality_i.store(value, std::memory_order_relaxed);
  f_quality_f.store(static_cast<float>(value) / 10.0f, std::memory_order_relaxed);
}

void TDspDTMFDecoder::WriteI(const int16_t* data, int32_t samples) {
  Write("TDspDTMFDecoder.WriteI: ", data, samples, f_MX_I);
}

void TDspDTMFDecoder::WriteS(const float* data, int32_t samples) {
  Write("TDspDTMFDecoder.WriteS: ", data, samples, f_MX_S);
}

template <typename Sample>
void TDspDTMFDecoder::Write(const char* prefix, const Sample* data, int32_t samples, Sample* buffer) {
  Guarded(prefix, [&] {
    // An empty write returns before the format checks, while a negative count returns after them.
    if (samples == 0) return;
    if (data == nullptr) Fail("Invalid arguments");
    if (f_numChannels != 1) Fail("Wrong channels number (<>1)");
    if (f_samplingRate != 8000) Fail("Wrong sample rate (<>8000)");
    if (f_bitNum != 16) Fail("Wrong sample formant (not signed int16)");
    if (samples < 0) return;
    int32_t remaining = samples;
    while (remaining > 0) {
      // Example: 450 samples written into an empty buffer fit in one copy; ProcessBuf then
      // measures windows at 0, 100 and 200 and moves the 150 samples not yet used to the front.
      const int32_t n = std::min(kBufferSamples - f_NMX, remaining);
      if (n < 1) break;
      std::memcpy(buffer + f_NMX, data, static_cast<size_t>(n) * sizeof(Sample));
      f_NMX += n;
      ProcessBuf(buffer);
      data += n;
      remaining -= n;
    }
  });
}

template <typename Sample>
void TDspDTMFDecoder::ProcessBuf(Sample* buffer) {
  constexpr bool kInt = std::is_same_v<Sample, int16_t>;
  Guarded(kInt ? "TDspDTMFDecoder._processDTMFBuf_I: " : "TDspDTMFDecoder._processDTMFBuf_S: ", [&] {
    // A window is measured only when 200 unread samples lie past f_BMX; each step moves on by 100,
    // so neighbouring windows share half their samples.
    while (f_NMX - f_BMX >= f_NG) {
      Run_G(buffer + f_BMX);
      Decod_DTMF(kInt ? "Run_K: " : "Run_K_S: ");
      f_BMX += kWindowStep;
    }
    // The unread tail, always fewer than 200 samples, moves to the front, so the next copy has at
    // least 801 free slots.
    if (f_NMX > 0 && f_BMX > 0) {
      std::memmove(buffer, buffer + f_BMX, static_cast<size_t>(f_NMX - f_BMX) * sizeof(Sample));
      f_NMX -= f_BMX;
      f_BMX = 0;
    }
  });
}

template <typename Sample>
void TDspDTMFDecoder::Run_G(const Sample* window) {
  Guarded("Run_G: ", [&] {
    double energy = 0;
    double s1L[4] = {0, 0, 0, 0}, s2L[4] = {0, 0, 0, 0};
    double s1H[4] = {0, 0, 0, 0}, s2H[4] = {0, 0, 0, 0};
    // The second-order Goertzel recursion runs once per key frequency over the window, and the
    // plain energy is summed alongside it.
    for (int n = 0; n < f_NG; ++n) {
      const double x = static_cast<double>(window[n]);
      energy += x * x;
      for (int i = 0; i < 4; ++i) {
        const double sl = f_KGL[i] * s1L[i] + x - s2L[i];
        s2L[i] = s1L[i];
        s1L[i] = sl;
        const double sh = f_KGH[i] * s1H[i] + x - s2H[i];
        s2H[i] = s1H[i];
        s1H[i] = sh;
      }
    }
    const double ng = f_NG;
    double sumL = 0, sumH = 0;
    for (int i = 0; i < 4; ++i) {
      // Rounding can leave a tiny negative value where the true one is zero.
      const double pl = std::max(0.0, s1L[i] * s1L[i] + s2L[i] * s2L[i] - f_KGL[i] * s1L[i] * s2L[i]);
      const double ph = std::max(0.0, s1H[i] * s1H[i] + s2H[i] * s2H[i] - f_KGH[i] * s1H[i] * s2H[i]);
      // Magnitudes are divided by the window length so that they do not grow with f_NG; NL, NH and
      // T are their Euclidean sums.
      f_C.ML[i] = std::sqrt(pl) / ng;
      f_C.MH[i] = std::sqrt(ph) / ng;
      sumL += f_C.ML[i] * f_C.ML[i];
      sumH += f_C.MH[i] * f_C.MH[i];
    }
    f_C.NL = std::sqrt(sumL);
    f_C.NH = std::sqrt(sumH);
    f_C.T = std::sqrt(f_C.NL * f_C.NL + f_C.NH * f_C.NH);
    f_C.E = std::sqrt(energy) / ng;
    f_C.iL = 0;
    f_C.iH = 0;
    f_C.Q = 0;
  });
}

void TDspDTMFDecoder::Run_K(TWindow& w) {
  double maxL = -1, maxH = -1;
  for (int i = 0; i < 4; ++i) {
    // The strict > keeps the first of equal tones; magnitudes are never negative, so each index
    // ends between 1 and 4.
    if (w.ML[i] > maxL) {
      maxL = w.ML[i];
      w.iL = i + 1;
    }
    if (w.MH[i] > maxH) {
      maxH = w.MH[i];
      w.iH = i + 1;
    }
  }
  const float q1 = static_cast<float>(Ratio(w.T, w.E));
  const float q2 = static_cast<float>(Ratio(w.NL, w.T));
  const float q3 = static_cast<float>(Ratio(w.NH, w.T));
  const float q4 = static_cast<float>(Ratio(maxL, w.NL));
  const float q5 = static_cast<float>(Ratio(maxH, w.NH));
  // Q is high only when the tones carry most of the energy, both groups are present and one tone
  // stands out in each group; any ratio of 0 makes Q 0.
  const float q = q1 * q2 * q3 * q4 * q5;
  w.Q = std::isfinite(q) ? q : 0.0f;
}

void TDspDTMFDecoder::ResetToIdle() {
  f_last_dtmf = -1;
  f_state = 0;
  f_factor_cnt = Factor();
}

void TDspDTMFDecoder::GoToRelease() {
  f_S = TWindow{};
  f_state = 3;
  f_factor_cnt = Factor();
  f_last_dtmf = -1;
}

void TDspDTMFDecoder::Report(int k) {
  // Example: iL = 2 (770 Hz) and iH = 3 (1477 Hz) give k = 10, which is the key '6'.
  if (f_onCode && k >= 1 && k <= 16) f_onCode(kDtmfKeyTable[k - 1], f_S.Q);
}

void TDspDTMFDecoder::Decod_DTMF(const char* runKPrefix) {
  Guarded("Decod_DTMF: ", [&] {
    // The states are 0 idle, 1 following the rise to the strongest window, 2 confirming that key
    // over further windows, and 3 waiting for silence after a report or a reject.
    const bool loud = f_C.T >= SilenceThreshold();
    // The quality threshold is stored in tenths, so the default of 25 asks for Q >= 2.5.
    const float minQuality = f_quality_f.load(std::memory_order_relaxed);
    auto saveCurrent = [&] {
      Guarded(runKPrefix, [&] { Run_K(f_C); });
      f_S = f_C;
    };
    // A window without any quality (never measured, silent) is never a key.
    auto qualityOk = [&] { return f_S.Q > 0 && f_S.Q >= minQuality; };
    switch (f_state) {
      case 0:
        // The window that first crosses the threshold is not saved; f_S is cleared so that any
        // louder window after it takes its place.
        if (loud) {
          f_state = 1;
          f_S = TWindow{};
        }
        break;
      case 1:
        // While T keeps rising, the newer window becomes f_S; the first window that is not louder
        // ends the rise, and f_S is then judged.
        if (f_C.T > f_S.T) {
          saveCurrent();
        } else if (!qualityOk()) {
          if (loud)
            GoToRelease();
          else
            ResetToIdle();
        } else {
          const int k = KeyIndex(f_S);
          // With Factor 1 the peak is reported at once; with Factor 2 the detector moves to state
          // 2, and one more matching window is needed.
          if (--f_factor_cnt <= 0) {
            Report(k);
            GoToRelease();
          } else if (loud) {
            saveCurrent();
            f_last_dtmf = k;
            f_state = 2;
          } else {
            ResetToIdle();
          }
        }
        break;
      case 2:
        // f_S here is the window saved on the previous step, so each pass checks that window
        // against the key remembered on entry.
        if (qualityOk() && KeyIndex(f_S) == f_last_dtmf) {
          if (--f_factor_cnt > 0) {
            if (loud)
              saveCurrent();
            else
              ResetToIdle();
          } else {
            Report(f_last_dtmf);
            GoToRelease();
          }
        } else {
          GoToRelease();
        }
        break;
      case 3:
        // A key is released only by a window below the silence threshold.
        if (!loud) ResetToIdle();
        break;
      default:
        ResetToIdle();
        break;
    }
  });
}

}  // namespace qev
