// Conversion between a sound device's rate and the network's 8000 Hz, one
// direction per object, with the library chosen by the direction's quality.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/tuq_libresample.h"
#include "audio/tuq_libsamplerate.h"
#include "lib/tuq_types.h"
#include "net/tuq_qev_cli_types.h"

namespace qev {

enum TQEVResampleAlgorithm : int32_t { resa_NONE = 0, resa_RESAMPLE, resa_SAMPLERATE };

struct TQEVResampleQualityEntry {
  TQEVResampleAlgorithm Library;
  int32_t ConverterType;
};
// Index: the quality.
extern const TQEVResampleQualityEntry QEVResampleQualityTable[5];

constexpr int32_t QEV_NETWORK_SAMPLE_RATE = 8000;

QEV_DECLARE_EXCEPTION(EQEVResampleError, Exception);

// Test seam, safe from any thread: a non-zero code makes every block
// conversion fail as if the library had returned that error code; 0 ends it.
void SetResampleFaultForTests(int aCode);

class TQEVResampler {
 public:
  TQEVResampler() = default;
  ~TQEVResampler() { Close(); }
  TQEVResampler(const TQEVResampler&) = delete;
  TQEVResampler& operator=(const TQEVResampler&) = delete;

  // Closes any open converter; at 8000 Hz nothing is opened. Capture converts
  // device rate -> 8000, playback 8000 -> device rate.
  void Open(bool aCapture, TQEVAudioConvertQuality aQuality, int32_t aDeviceRate);
  void Close() noexcept;

  // One block each way. On a converter error the output is silence, aError
  // holds the report and the result is false; impossible counts raise.
  bool ConvertCapture(const int16_t* aInput, int32_t aInputCount, int16_t* aOutput, int32_t aOutputCount,
                      float aGain, AnsiString& aError);
  bool ConvertPlay(const int16_t* aInput, int32_t aInputCount, int16_t* aOutput, int32_t aOutputCount,
                   AnsiString& aError);
  // Converted silence keeps the converter's history continuous while idle.
  bool ConvertSilence(int32_t aInputCount, int16_t* aOutput, int32_t aOutputCount, AnsiString& aError);

  TQEVResampleAlgorithm Algorithm() const { return f_Algorithm; }
  int32_t ConverterType() const { return f_Type; }
  double Ratio() const { return f_Ratio; }
  bool IsOpen() const { return f_Algorithm != resa_NONE; }

 private:
  enum class Pass { Capture, Play, Silence };
  bool Convert(Pass aPass, const int16_t* aInput, int32_t aInputCount, int16_t* aOutput,
               int32_t aOutputCount, float aGain, AnsiString& aError);
  void EnsureWork(int32_t aInputCount, int32_t aOutputCount);

  TQEVResampleAlgorithm f_Algorithm = resa_NONE;
  int32_t f_Type = 0;
  double f_Ratio = 1.0;
  void* f_ResampleHandle = nullptr;
  TSampleRateState f_SrcState = nullptr;
  TSecretRabbitCodeData f_SrcData{};
  std::vector<float> f_In;
  std::vector<float> f_Out;
  std::vector<int16_t> f_Zeros;
};

}  // namespace qev
