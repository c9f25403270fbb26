/*
 * Reads integer PCM WAV files of 8 to 32 bits and any channel count as mono 16-bit samples,
 * optionally resampled with libsamplerate. FillRing reads whole frames into f_Ring. ReadBlocks
 * takes frames from it and either converts them straight into the caller's buffer or, when the
 * target rate differs from the file's, downmixes and resamples them into f_ConvertSR and hands
 * those out on later passes. Here a block is one output sample.
 */
#include "audio/tuq_wave_file_pcm.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qev {

namespace {

// The tail of every PCM sub-format GUID of the extensible header.
constexpr uint8_t kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

[[noreturn]] void HeaderCorrupted() {
  throw EWaveFileErrorWaveCorrupted("Header of wave file is corrupted");
}

}  // namespace

TWaveFilePcm::TWaveFilePcm(int32_t aSampleRateConvertTo)
    : f_PcmBuffer(kReadBufferBytes),
      f_ConvertCH(kConvertFrames),
      f_ConvertSR(kConvertFrames),
      f_Int16(kConvertFrames),
      f_Ring(kRingBytes),
      f_SampleRateToConvert(aSampleRateConvertTo) {}

TWaveFilePcm::~TWaveFilePcm() { FreeConverter(); }

void TWaveFilePcm::FreeConverter() noexcept { SampleRateFree(f_SRC_State); }

void TWaveFilePcm::CheckFormat() {
  if (FmtChunkSize() < 16) HeaderCorrupted();
  const TWaveHeaderFormatPart f = Format();
  if (f.AudioFormat != WAVE_FORMAT_PCM && f.AudioFormat != WAVE_FORMAT_EXTENSIBLE)
    throw EWaveFileErrorNotWave("Not PCM wave");
  if (f.AudioFormat == WAVE_FORMAT_EXTENSIBLE) {
    // Only integer PCM inside the extensible header; float or anything else is refused.
    if (FmtChunkSize() < 40 || ReadLE16(f_HFmt.Fmt + 16) < 22) HeaderCorrupted();
    // The sub-format starts at offset 24, after the 16 common bytes, the extra size, the valid
    // bits and the channel mask; its first two bytes must be the PCM code.
    const uint8_t* guid = f_HFmt.Fmt + 24;
    if (ReadLE16(guid) != WAVE_FORMAT_PCM || std::memcmp(guid + 2, kSubFormatTail, 14) != 0)
      throw EWaveFileErrorNotWave("Not PCM wave");
  }
  // Everything the reader divides by or steps with must be sound.
  const int32_t bits = f.BitsPerSample;
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32) HeaderCorrupted();
  if (f.NumChannels < 1) HeaderCorrupted();
  // These checks keep f_Align and f_Channels nonzero for the divisions in Open and ReadBlocks;
  // e.g. stereo 16-bit must give a BlockAlign of 4.
  if (f.BlockAlign != f.NumChannels * (bits / 8)) HeaderCorrupted();
  if (f.SampleRate < 1 || f.SampleRate > 1000000) HeaderCorrupted();
}

void TWaveFilePcm::Open(std::istream& aStream) {
  TWaveFile::Open(aStream);
  try {
    const TWaveHeaderFormatPart f = Format();
    f_Align = f.BlockAlign;
    f_BytesPerSample = f.BitsPerSample / 8;
    f_Channels = f.NumChannels;
    // Rounds the read size down to whole frames, so the ring never holds a split frame.
    f_MaxReadByteSize = (kReadBufferBytes / f_Align) * f_Align;
    f_Ring.Clean();
    f_Eof = false;
    f_SRC_Offset = f_SRC_Count = 0;
    FreeConverter();
    f_ConvertMinByteSize = 16384;
    f_SRC_K = 1.0;
    const int32_t fileRate = static_cast<int32_t>(f.SampleRate);
    if (f_SampleRateToConvert >= 1 && f_SampleRateToConvert != fileRate) {
      // E.g. a 44100 Hz file read at 8000 Hz gives a ratio of about 0.181, and 8000 at 48000 gives
      // 6.
      f_SRC_K = double(f_SampleRateToConvert) / fileRate;
      if (!src_is_valid_ratio(f_SRC_K)) HeaderCorrupted();
      int error = 0;
      f_SRC_State = src_new(SRC_SINC_FASTEST, 1, &error);
      if (f_SRC_State == nullptr || error != 0) {
        FreeConverter();
        throw EWaveFileError("SRC_new: " + SampleRateErrorText(error));
      }
      if (fileRate < f_SampleRateToConvert)
        f_ConvertMinByteSize = int32_t((int64_t(fileRate) * 16384) / f_SampleRateToConvert) - 2 * f_Align;
      f_ConvertMinByteSize = std::min(f_ConvertMinByteSize, kConvertFrames * 4);
      f_ConvertMinByteSize -= f_ConvertMinByteSize % 4;
      // At least one frame per pass, or a large frame would never be converted.
      f_ConvertMinByteSize = std::max(f_ConvertMinByteSize, f_Align);
    }
  } catch (...) {
    // Closing the base on any failure here leaves the reader unopened rather than opened with a
    // half-built converter.
    TWaveFile::Close();
    throw;
  }
}

void TWaveFilePcm::Close() {
  f_Eof = false;
  f_Ring.Clean();
  f_SRC_Offset = f_SRC_Count = 0;
  FreeConverter();
  TWaveFile::Close();
}

void TWaveFilePcm::FillRing() {
  if (f_Eof) return;
  while (f_Ring.CanPutToBuffer() >= f_MaxReadByteSize) {
    const size_t want = std::min<size_t>(f_MaxReadByteSize, f_DataLength);
    const size_t got = want > 0 ? ReadData(f_PcmBuffer.data(), want) : 0;
    f_Ring.PutToBuffer(f_PcmBuffer.data(), static_cast<int32_t>(got));
    // After EOF FillRing returns at once and the ring only drains.
    if (got == 0 || f_DataLength == 0) {
      f_Eof = true;
      return;
    }
  }
}

void TWaveFilePcm::FramesToInt16(const uint8_t* aFrames, int32_t aCount, int16_t* aOut) const {
  const int32_t ch = f_Channels;
  for (int32_t i = 0; i < aCount; ++i) {
    const uint8_t* p = aFrames + size_t(i) * f_Align;
    int64_t sum = 0;  // wide enough for any channel count of 32-bit samples
    int64_t v;
    switch (f_BytesPerSample) {
      case 1:
        // 8-bit samples are unsigned: byte 0 becomes -32768, 128 becomes 0 and 255 becomes 32512.
        // Each channel is summed and the sum divided by the channel count to downmix.
        for (int32_t c = 0; c < ch; ++c) sum += int64_t(p[c]) * 256 - 32768;
        v = sum / ch;
        break;
      case 2:
        for (int32_t c = 0; c < ch; ++c) sum += int16_t(ReadLE16(p + 2 * c));
        v = sum / ch;
        break;
      case 3:
        for (int32_t c = 0; c < ch; ++c) {
          const uint8_t* s = p + 3 * c;
          int32_t x = int32_t(uint32_t(s[0]) | (uint32_t(s[1]) << 8) | (uint32_t(s[2]) << 16));
          if (x & 0x800000) x -= 0x1000000;
          sum += x;
        }
        v = (sum / ch) / 256;
        break;
      default:
        for (int32_t c = 0; c < ch; ++c) sum += int32_t(ReadLE32(p + 4 * c));
        v = (sum / ch) / 65536;
        break;
    }
    // Clamping to ±32767 also turns -32768 into -32767.
    aOut[i] = static_cast<int16_t>(std::clamp<int64_t>(v, -32767, 32767));
  }
}

int32_t TWaveFilePcm::ReadBlocks(void* aBuffer, int32_t aBlocks) {
  CheckOpened();
  auto* out = static_cast<int16_t*>(aBuffer);
  int32_t delivered = 0;
  while (delivered < aBlocks && !f_ReadTerminated.load()) {
    // 1. Converted samples still waiting.
    if (f_SRC_Count > f_SRC_Offset) {
      // Converted samples from an earlier pass go out before any more frames are read, so output
      // stays in order.
      const int32_t n = std::min(f_SRC_Count - f_SRC_Offset, aBlocks - delivered);
      FloatToInt16Scaled(f_ConvertSR.data() + f_SRC_Offset, out + delivered, n);
      f_SRC_Offset += n;
      delivered += n;
      continue;
    }
    // 2. Keep the ring filled.
    FillRing();
    // 3. Frames to work on now.
    int32_t frames = f_Ring.Size() / f_Align;
    if (frames == 0) break;
    const bool converting = f_SRC_State != nullptr;
    if (!converting) {
      frames = std::min(frames, aBlocks - delivered);
    } else {
      frames = std::min(frames, f_ConvertMinByteSize / f_Align);
      // When upsampling, the input is capped so that its output, about frames times f_SRC_K, fits
      // the kConvertFrames of f_ConvertSR.
      if (f_SRC_K >= 1.0) frames = std::min(frames, int32_t(std::lrint(kConvertFrames / f_SRC_K)) - 1);
    }
    frames = std::max(1, std::min(frames, kConvertFrames));
    if (!converting) frames = std::min(frames, f_MaxReadByteSize / f_Align);
    f_Ring.GetFromBuffer(f_PcmBuffer.data(), frames * f_Align);
    const uint8_t* src = f_PcmBuffer.data();
    if (!converting) {
      if (f_Channels == 1 && f_BytesPerSample == 2) {
        if (f_Align != 2) throw EWaveFileError("Align must be 2");
        for (int32_t i = 0; i < frames; ++i) out[delivered + i] = int16_t(ReadLE16(src + 2 * i));
      } else {
        FramesToInt16(src, frames, out + delivered);
      }
      delivered += frames;
      f_Samples += frames;
      continue;
    }
    // 6. Convert to the target rate; the result waits for step 1.
    FramesToInt16(src, frames, f_Int16.data());
    Int16ToFloatScaled(f_Int16.data(), f_ConvertCH.data(), frames);
    src_set_data(f_SRC_Data, f_SRC_K, f_ConvertCH.data(), f_ConvertSR.data(), frames, kConvertFrames, 0);
    const int r = src_process_data(f_SRC_State, f_SRC_Data);
    if (r != 0) throw EWaveFileError(SampleRateErrorText(r));
    long used = 0, generated = 0;
    src_get_data(f_SRC_Data, used, generated);
    // The frames were already taken from the ring, so any the converter left unused could not be
    // fed again.
    if (used != frames)
      throw EWaveFileError("input count does not match used count: " + std::to_string(frames) + " <> " +
                           std::to_string(used));
    f_SRC_Offset = 0;
    // A pass that generates nothing just goes round again for more frames.
    f_SRC_Count = static_cast<int32_t>(std::clamp<long>(generated, 0, kConvertFrames));
    // f_Samples counts input frames here but output samples in the direct path.
    f_Samples += frames;
  }
  return delivered;
}

}  // namespace qev
