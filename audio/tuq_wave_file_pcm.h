// Reader of PCM WAV files: any common sample width and channel count, handed
// out as 16-bit mono samples, converted to a target rate when one is given.
#pragma once

#include <vector>

#include "audio/tuq_libsamplerate.h"
#include "audio/tuq_wave_file.h"
#include "lib/tuq_ringbuf.h"

namespace qev {

class TWaveFilePcm : public TWaveFile {
 public:
  // aSampleRateConvertTo < 1: no conversion.
  explicit TWaveFilePcm(int32_t aSampleRateConvertTo);
  ~TWaveFilePcm() override;

  int32_t SamplesPerBlock() const override { return 1; }
  int32_t BytesPerBlock() const override { return f_Align; }
  void CheckFormat() override;
  void Open(std::istream& aStream) override;
  void Close() override;
  // Up to aBlocks 16-bit samples into aBuffer.
  int32_t ReadBlocks(void* aBuffer, int32_t aBlocks) override;

 protected:
  const char* ClassName() const override { return "TWaveFilePcm"; }

 private:
  static constexpr int32_t kReadBufferBytes = 65536;
  static constexpr int32_t kRingBytes = 131072;
  static constexpr int32_t kConvertFrames = 4096;

  void FreeConverter() noexcept;
  void FillRing();
  void FramesToInt16(const uint8_t* aFrames, int32_t aCount, int16_t* aOut) const;

  double f_SRC_K = 1.0;
  std::vector<uint8_t> f_PcmBuffer;  // one read of the file, then one step of frames
  TSampleRateState f_SRC_State = nullptr;
  std::vector<float> f_ConvertCH;  // samples offered to the converter
  std::vector<float> f_ConvertSR;  // converted samples waiting to be handed out
  std::vector<int16_t> f_Int16;
  TTuqBufferThreadUnSafe f_Ring;    // file bytes read ahead
  int32_t f_Align = 0;
  int32_t f_BytesPerSample = 0;
  int32_t f_Channels = 0;
  int32_t f_MaxReadByteSize = 0;
  bool f_Eof = false;
  int32_t f_SampleRateToConvert = 0;
  TSecretRabbitCodeData f_SRC_Data{};
  int32_t f_ConvertMinByteSize = 0;
  int32_t f_SRC_Offset = 0;
  int32_t f_SRC_Count = 0;
};

}  // namespace qev
