// RIFF/WAVE header parsing shared by the PCM and GSM readers, and the 44-byte
// header of the files the recorder writes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "audio/tuq_sound_file.h"

namespace qev {

struct TWaveHeaderBasis {
  uint32_t ChunkID;
  uint32_t Size;
};
struct TWaveHeaderDescriptorPart {
  uint32_t DescSign2;
};
struct TWaveHeaderFormatPart {
  uint16_t AudioFormat;
  uint16_t NumChannels;
  uint32_t SampleRate;
  uint32_t ByteRate;
  uint16_t BlockAlign;
  uint16_t BitsPerSample;
};
struct TWaveHeaderFactPart {
  uint32_t F1;
};
static_assert(sizeof(TWaveHeaderBasis) == 8 && sizeof(TWaveHeaderFormatPart) == 16);

// Where the parsed chunks lie inside the reader's header buffer (nullptr: not seen).
struct TWaveHeaderDescriptor {
  const uint8_t* Basis = nullptr;
  const uint8_t* Descriptor = nullptr;
};
struct TWaveHeaderFormat {
  const uint8_t* Basis = nullptr;
  const uint8_t* Fmt = nullptr;
};
struct TWaveHeaderFact {
  const uint8_t* Basis = nullptr;
  const uint8_t* Fact = nullptr;
};
struct TWaveHeaderData {
  const uint8_t* Basis = nullptr;
};

// Header of a written recording: 16-bit mono PCM at 8000 Hz.
struct TWaveFileFlatHeader {
  uint32_t RiffSign;
  uint32_t RiffSize;
  uint32_t WaveSign;
  uint32_t FmtSign;
  uint32_t FmtSize;
  TWaveHeaderFormatPart Fmt;
  uint32_t DataSign;
  uint32_t DataSize;
};
static_assert(sizeof(TWaveFileFlatHeader) == 44);

// A recording's header; both sizes are 0 until the file is finished.
TWaveFileFlatHeader MakeRecordingWaveHeader();
void SetRecordingWaveSizes(TWaveFileFlatHeader& aHeader, uint32_t aDataBytes);
// The header as file bytes (little-endian whatever the host).
std::array<uint8_t, 44> WaveHeaderBytes(const TWaveFileFlatHeader& aHeader);

constexpr uint16_t WAVE_FORMAT_PCM = 1;
constexpr uint16_t WAVE_FORMAT_GSM610 = 49;
constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 65534;

QEV_DECLARE_EXCEPTION(EWaveFileError, Exception);
QEV_DECLARE_EXCEPTION(EWaveFileErrorNotRiff, EWaveFileError);
QEV_DECLARE_EXCEPTION(EWaveFileErrorNotWave, EWaveFileError);
QEV_DECLARE_EXCEPTION(EWaveFileErrorWaveCorrupted, EWaveFileError);
QEV_DECLARE_EXCEPTION(EWaveFileErrorHeaderIsTooLong, EWaveFileError);
QEV_DECLARE_EXCEPTION(EWaveGsmFileError, EWaveFileError);
QEV_DECLARE_EXCEPTION(EWaveGsmFileErrorCorrupted, EWaveGsmFileError);
QEV_DECLARE_EXCEPTION(EWaveGsmFileErrorNoFactChunk, EWaveGsmFileError);
QEV_DECLARE_EXCEPTION(EWaveGsmFileErrorNotGSM, EWaveGsmFileError);
QEV_DECLARE_EXCEPTION(EWaveGsmFileErrorInvalidChannelsNumber, EWaveGsmFileError);
QEV_DECLARE_EXCEPTION(EWaveGsmFileErrorInvalidSampleRate, EWaveGsmFileError);

class TWaveFile : public TSoundReader {
 public:
  TWaveFile() = default;
  ~TWaveFile() override = default;

  int32_t Channels() const override;
  int32_t BytesPerChannelSample() const override;
  int32_t BytesPerBlock() const override;
  int32_t SampleRate() const override;
  int32_t SamplesPerBlock() const override;
  int32_t AudioFormat() const override;
  int32_t Align() const override;
  void CheckFormat() override {}
  void Open(std::istream& aStream) override;
  void Close() override;
  int32_t ReadBlocks(void* aBuffer, int32_t aBlocks) override;

  bool Opened() const { return f_Opened; }
  // Bytes of sound data not yet read.
  uint32_t DataLength() const { return f_DataLength; }

 protected:
  virtual const char* ClassName() const { return "TWaveFile"; }
  [[noreturn]] void NoImplementation(const char* aWhat) const;
  void CheckOpened() const;
  // The parsed "fmt " chunk body (16 bytes at least).
  TWaveHeaderFormatPart Format() const;
  uint32_t FmtChunkSize() const;
  // Reads up to aCount bytes of sound data; fewer at its end.
  size_t ReadData(uint8_t* aTo, size_t aCount);

  std::array<uint8_t, 128> f_Buf{};
  int32_t f_Len = 0;
  TWaveHeaderDescriptor f_HDesc;
  TWaveHeaderFormat f_HFmt;
  TWaveHeaderFact f_HFact;
  TWaveHeaderData f_HData;
  uint32_t f_DataLength = 0;
  bool f_Opened = false;
  int64_t f_Samples = 0;

 private:
  uint8_t* ReadIntoBuffer(size_t aCount);
  void SkipForward(uint64_t aCount);
  void ParseHeader();
};

uint32_t ReadLE32(const uint8_t* p);
uint16_t ReadLE16(const uint8_t* p);

}  // namespace qev
