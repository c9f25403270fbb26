/*
 * Parses a RIFF/WAVE header for the readers and builds the 44-byte header of recordings.
 * ParseHeader copies the chunk headers and the "fmt " and "fact" bodies one after another into the
 * 128-byte f_Buf and keeps pointers into it, which Format and the subclasses read. It stops at the
 * "data" header, leaving the stream at the first sound byte. Open parses first, then lets the
 * subclass's CheckFormat refuse the file before it counts as opened.
 */
#include "audio/tuq_wave_file.h"

#include <algorithm>
#include <cstring>

namespace qev {

namespace {

// Packs four characters with the first in the lowest byte, so the result equals ReadLE32 of those
// four bytes in the file: Tag("RIFF") matches a file that starts with the bytes R, I, F, F.
constexpr uint32_t Tag(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | (uint32_t(uint8_t(s[1])) << 8) | (uint32_t(uint8_t(s[2])) << 16) |
         (uint32_t(uint8_t(s[3])) << 24);
}

void PutLE16(uint8_t*& p, uint16_t v) {
  *p++ = uint8_t(v);
  *p++ = uint8_t(v >> 8);
}
// Writes the low half first, so PutLE32(p, 0x11223344) yields the bytes 44 33 22 11 and advances p
// by four.
void PutLE32(uint8_t*& p, uint32_t v) {
  PutLE16(p, uint16_t(v));
  PutLE16(p, uint16_t(v >> 16));
}

[[noreturn]] void Corrupted() { throw EWaveFileErrorWaveCorrupted("WAVE file is corrupted"); }
[[noreturn]] void HeaderTooLong() { throw EWaveFileErrorHeaderIsTooLong("WAVE file header is too long"); }

}  // namespace

uint32_t ReadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint16_t ReadLE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

TWaveFileFlatHeader MakeRecordingWaveHeader() {
  TWaveFileFlatHeader h{};
  h.RiffSign = Tag("RIFF");
  h.WaveSign = Tag("WAVE");
  h.FmtSign = Tag("fmt ");
  h.FmtSize = 16;
  h.Fmt.AudioFormat = WAVE_FORMAT_PCM;
  h.Fmt.NumChannels = 1;
  h.Fmt.SampleRate = 8000;
  h.Fmt.ByteRate = 16000;
  h.Fmt.BlockAlign = 2;
  h.Fmt.BitsPerSample = 16;
  h.DataSign = Tag("data");
  return h;
}

void SetRecordingWaveSizes(TWaveFileFlatHeader& aHeader, uint32_t aDataBytes) {
  // 36 is the 44-byte header less the 8 bytes of the "RIFF" tag and its size field, which the RIFF
  // size does not count; 16000 data bytes give a RiffSize of 16036.
  aHeader.RiffSize = aDataBytes + 36;
  aHeader.DataSize = aDataBytes;
}

std::array<uint8_t, 44> WaveHeaderBytes(const TWaveFileFlatHeader& aHeader) {
  std::array<uint8_t, 44> out{};
  uint8_t* p = out.data();
  PutLE32(p, aHeader.RiffSign);
  PutLE32(p, aHeader.RiffSize);
  PutLE32(p, aHeader.WaveSign);
  PutLE32(p, aHeader.FmtSign);
  PutLE32(p, aHeader.FmtSize);
  PutLE16(p, aHeader.Fmt.AudioFormat);
  PutLE16(p, aHeader.Fmt.NumChannels);
  PutLE32(p, aHeader.Fmt.SampleRate);
  PutLE32(p, aHeader.Fmt.ByteRate);
  PutLE16(p, aHeader.Fmt.BlockAlign);
  PutLE16(p, aHeader.Fmt.BitsPerSample);
  PutLE32(p, aHeader.DataSign);
  PutLE32(p, aHeader.DataSize);
  return out;
}

// The message takes the virtual ClassName, so a subclass is named in it, e.g.
// "TWaveFileGsm.ReadBlocks: no implementation".
void TWaveFile::NoImplementation(const char* aWhat) const {
  throw EWaveFileError(std::string(ClassName()) + "." + aWhat + ": no implementation");
}

void TWaveFile::CheckOpened() const {
  if (!f_Opened) throw EWaveFileError("File is not opened");
}

TWaveHeaderFormatPart TWaveFile::Format() const {
  TWaveHeaderFormatPart f{};
  if (f_HFmt.Fmt == nullptr) return f;
  // A short "fmt " chunk reads as zeros where it ends, never as the bytes after it.
  uint8_t body[16] = {};
  std::memcpy(body, f_HFmt.Fmt, std::min<size_t>(FmtChunkSize(), sizeof(body)));
  const uint8_t* p = body;
  f.AudioFormat = ReadLE16(p);
  f.NumChannels = ReadLE16(p + 2);
  f.SampleRate = ReadLE32(p + 4);
  f.ByteRate = ReadLE32(p + 8);
  f.BlockAlign = ReadLE16(p + 12);
  f.BitsPerSample = ReadLE16(p + 14);
  return f;
}

uint32_t TWaveFile::FmtChunkSize() const { return f_HFmt.Basis != nullptr ? ReadLE32(f_HFmt.Basis + 4) : 0; }

int32_t TWaveFile::Channels() const {
  CheckOpened();
  return Format().NumChannels;
}
int32_t TWaveFile::BytesPerChannelSample() const {
  CheckOpened();
  return Format().BitsPerSample / 8;
}
int32_t TWaveFile::SampleRate() const {
  CheckOpened();
  return static_cast<int32_t>(Format().SampleRate);
}
int32_t TWaveFile::AudioFormat() const {
  CheckOpened();
  return Format().AudioFormat;
}
int32_t TWaveFile::Align() const { return Format().BlockAlign; }
int32_t TWaveFile::BytesPerBlock() const { NoImplementation("_get_BytesPerBlock"); }
int32_t TWaveFile::SamplesPerBlock() const { NoImplementation("_get_SamplesPerBlock"); }
int32_t TWaveFile::ReadBlocks(void*, int32_t) { NoImplementation("ReadBlocks"); }

// Appends aCount stream bytes at f_Len and returns where they went; f_Buf is a fixed array, so
// pointers returned earlier stay valid. More than the free space raises HeaderTooLong, and a
// stream that ends early raises Corrupted.
uint8_t* TWaveFile::ReadIntoBuffer(size_t aCount) {
  if (aCount > f_Buf.size() - static_cast<size_t>(f_Len)) HeaderTooLong();
  uint8_t* at = f_Buf.data() + f_Len;
  e_Stream->read(reinterpret_cast<char*>(at), static_cast<std::streamsize>(aCount));
  if (static_cast<size_t>(e_Stream->gcount()) != aCount) Corrupted();
  f_Len += static_cast<int32_t>(aCount);
  return at;
}

// Moves past bytes without buffering them, so chunks the reader ignores take none of f_Buf; a
// failed seek raises Corrupted.
void TWaveFile::SkipForward(uint64_t aCount) {
  if (aCount == 0) return;
  e_Stream->seekg(static_cast<std::streamoff>(aCount), std::ios::cur);
  if (!*e_Stream) Corrupted();
}

void TWaveFile::ParseHeader() {
  const uint8_t* riff = ReadIntoBuffer(8);
  if (ReadLE32(riff) != Tag("RIFF")) throw EWaveFileErrorNotRiff("File is not RIFF");
  const uint8_t* wave = ReadIntoBuffer(4);
  if (ReadLE32(wave) != Tag("WAVE")) throw EWaveFileErrorNotWave("File is not WAVE");
  f_HDesc.Basis = riff;
  f_HDesc.Descriptor = wave;
  for (;;) {
    const uint8_t* chunk = ReadIntoBuffer(8);
    const uint32_t id = ReadLE32(chunk);
    const uint32_t size = ReadLE32(chunk + 4);
    // An odd-sized chunk is followed by one pad byte, which is skipped so the next chunk header is
    // read at the right place.
    const bool padded = (size & 1u) != 0;  // RIFF chunks are word aligned
    if (id == Tag("fmt ") || id == Tag("fact")) {
      const bool isFmt = id == Tag("fmt ");
      if ((isFmt ? f_HFmt.Basis : f_HFact.Basis) != nullptr) Corrupted();
      // Sizes with the top bit set are refused before they reach the size_t and streamoff
      // arithmetic; smaller bodies still raise HeaderTooLong in ReadIntoBuffer once they outgrow
      // f_Buf.
      if ((size & 0x80000000u) != 0) HeaderTooLong();
      const uint8_t* body = ReadIntoBuffer(size);
      if (isFmt) {
        f_HFmt.Basis = chunk;
        f_HFmt.Fmt = body;
      } else {
        f_HFact.Basis = chunk;
        f_HFact.Fact = body;
      }
      if (padded) SkipForward(1);
    } else if (id == Tag("data")) {
      if ((size & 0x80000000u) != 0) throw EWaveFileErrorHeaderIsTooLong("WAVE file data is too long");
      f_HData.Basis = chunk;
      f_DataLength = size;
      break;
    } else {
      if ((size & 0x80000000u) != 0) HeaderTooLong();
      SkipForward(uint64_t(size) + (padded ? 1 : 0));
    }
  }
  // A "data" chunk met before any "fmt " chunk ends the loop with no format and fails here; a
  // stream that ends without a "data" chunk has already failed in ReadIntoBuffer.
  if (f_HFmt.Basis == nullptr || f_HData.Basis == nullptr) Corrupted();
}

void TWaveFile::Open(std::istream& aStream) {
  if (f_Opened) throw Exception("already opened");
  e_Stream = &aStream;
  f_Len = 0;
  f_HDesc = {};
  f_HFmt = {};
  f_HFact = {};
  f_HData = {};
  f_DataLength = 0;
  f_Samples = 0;
  f_ReadTerminated.store(false);
  ParseHeader();
  // f_Opened is set only after CheckFormat succeeds, so after a refused file every query guarded
  // by CheckOpened raises.
  CheckFormat();
  f_Opened = true;
}

void TWaveFile::Close() { f_Opened = false; }

// Clamps the request to what is left of the data chunk, so chunks after it are never returned as
// sound; f_DataLength falls by what the stream actually gave, e.g. asking 4096 with 1000 left
// reads 1000 and leaves 0.
size_t TWaveFile::ReadData(uint8_t* aTo, size_t aCount) {
  if (aCount > f_DataLength) aCount = f_DataLength;
  if (aCount == 0 || e_Stream == nullptr) return 0;
  e_Stream->read(reinterpret_cast<char*>(aTo), static_cast<std::streamsize>(aCount));
  const size_t got = static_cast<size_t>(e_Stream->gcount());
  f_DataLength -= static_cast<uint32_t>(got);
  return got;
}

}  // namespace qev
