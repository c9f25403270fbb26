// DTMF key detector for captured 8000 Hz sound: Goertzel measures of the eight
// key frequencies on half-overlapping windows of 200 samples and a small state
// machine that reports each key once, at its strongest window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "lib/tuq_types.h"

namespace qev {

QEV_DECLARE_EXCEPTION(EDspDTMFDecoderError, Exception);

using tDtmfd_md4 = double[4];
using tDTMFCodeDetectedEvent = std::function<void(char code, float param)>;
using tDTMFDebug = std::function<void(const UnicodeString& text)>;

// The keys by index k = (iH - 1) * 4 + iL, 1-based.
inline constexpr char kDtmfKeyTable[] = "147*2580369#ABCD";

class TDspDTMFDecoder {
 public:
  static constexpr int kBufferSamples = 1000;
  static constexpr int kWindowSamples = 200;
  static constexpr int kWindowStep = 100;

  TDspDTMFDecoder();

  void setFormat(int32_t samplingRate, int32_t bitsPerSample, int32_t numChannels);
  void ResetDTMF();

  void WriteI(const int16_t* data, int32_t samples);
  void WriteS(const float* data, int32_t samples);

  // The thresholds may be set from another thread while the detector runs.
  int32_t QualityThreshold() const { return f_quality_i.load(std::memory_order_relaxed); }
  void SetQualityThreshold(int32_t value);
  int32_t Factor() const { return f_factor.load(std::memory_order_relaxed); }
  void SetFactor(int32_t value) { f_factor.store(value, std::memory_order_relaxed); }
  int32_t SilenceThreshold() const { return f_dtmfd_LVS.load(std::memory_order_relaxed); }
  void SetSilenceThreshold(int32_t value) { f_dtmfd_LVS.store(value, std::memory_order_relaxed); }

  void SetOnDTMFCodeDetected(tDTMFCodeDetectedEvent handler) { f_onCode = std::move(handler); }
  void SetOnDebug(tDTMFDebug handler) { f_onDebug = std::move(handler); }

 private:
  // Measures of one window.
  struct TWindow {
    double E = 0;
    double T = 0;
    double NL = 0;
    double NH = 0;
    double ML[4] = {0, 0, 0, 0};
    double MH[4] = {0, 0, 0, 0};
    int iL = 0;
    int iH = 0;
    float Q = 0;
  };

  template <typename Sample>
  void Write(const char* prefix, const Sample* data, int32_t samples, Sample* buffer);
  template <typename Sample>
  void ProcessBuf(Sample* buffer);
  template <typename Sample>
  void Run_G(const Sample* window);
  void Run_K(TWindow& w);
  void Decod_DTMF(const char* runKPrefix);
  void ResetToIdle();
  void GoToRelease();
  void Report(int k);
  static int KeyIndex(const TWindow& w) { return (w.iH - 1) * 4 + w.iL; }

  int32_t f_samplingRate = 0;
  int32_t f_bitNum = 0;
  int32_t f_numChannels = 0;
  int32_t f_NMX = 0;
  int32_t f_BMX = 0;
  int16_t f_MX_I[kBufferSamples] = {};
  float f_MX_S[kBufferSamples] = {};
  int32_t f_NG = kWindowSamples;
  tDtmfd_md4 f_KGL = {0, 0, 0, 0};
  tDtmfd_md4 f_KGH = {0, 0, 0, 0};
  std::atomic<int32_t> f_factor{1};
  int32_t f_factor_cnt = 1;
  std::atomic<int32_t> f_dtmfd_LVS{500};
  std::atomic<int32_t> f_quality_i{0};
  std::atomic<float> f_quality_f{0};
  int32_t f_state = 0;
  int32_t f_last_dtmf = -1;
  tDTMFCodeDetectedEvent f_onCode;
  tDTMFDebug f_onDebug;

  TWindow f_C;  // current window
  TWindow f_S;  // saved (strongest so far) window
};

}  // namespace qev
