/*
 * Reads GSM 06.10 WAV files. File bytes are read ahead in pieces into the ring; TakeBlocks moves
 * whole 65-byte blocks out into f_GsmBuffer, which ReadBlocks decodes and ReadBlocksGSMRaw copies
 * as they are. Open rebuilds the decoder and empties the ring, so no bytes or decoder state carry
 * over from an earlier file.
 */
#include "audio/tuq_wave_file_gsm.h"

#include <algorithm>
#include <cstring>

namespace qev {

TWaveFileGsm::TWaveFileGsm() : f_GsmBuffer(kPieceBytes), f_FileRing(2 * kPieceBytes) {}

int32_t TWaveFileGsm::SamplesPerBlock() const {
  CheckOpened();
  return ReadLE16(f_HFmt.Fmt + 18);
}

void TWaveFileGsm::CheckFormat() {
  // 20 bytes is the 16-byte common format plus a 2-byte extra size, which must be 2, and the
  // 2-byte samples per block checked below.
  if (FmtChunkSize() != 20)
    throw EWaveGsmFileErrorCorrupted("Header of wave gsm 610 file is corrupted");
  const TWaveHeaderFormatPart f = Format();
  if (f.AudioFormat != WAVE_FORMAT_GSM610) throw EWaveGsmFileErrorNotGSM("Not GSM format");
  if (f.NumChannels != 1) throw EWaveGsmFileErrorInvalidChannelsNumber("Not mono sound");
  if (f.SampleRate != 8000) throw EWaveGsmFileErrorInvalidSampleRate("Sample rate is not 8000 Hz");
  if (f.BlockAlign != QEV_GSM_BLOCK_BYTES) throw EWaveGsmFileErrorNotGSM("Not GSM format");
  if (ReadLE16(f_HFmt.Fmt + 16) != 2 || ReadLE16(f_HFmt.Fmt + 18) != QEV_PCM_BLOCK_SAMPLES)
    throw EWaveGsmFileErrorCorrupted("Unknown format of header of wave gsm 610 file");
  if (f_HFact.Basis == nullptr || ReadLE32(f_HFact.Basis + 4) != 4)
    throw EWaveGsmFileErrorNoFactChunk("No \"fact\" chunk in wave");
}

void TWaveFileGsm::Open(std::istream& aStream) {
  TWaveFile::Open(aStream);
  f_GsmProc.Reopen();  // every file starts its own stream
  f_EOF = false;
  f_FileRing.Clean();
}

void TWaveFileGsm::Close() {
  f_EOF = false;
  f_FileRing.Clean();
  TWaveFile::Close();
}

void TWaveFileGsm::FillRing() {
  // Reads only while a whole piece fits, so the ring, twice a piece, is never overfilled; a read
  // of nothing or the data chunk's end marks EOF.
  while (!f_EOF && f_FileRing.CanPutToBuffer() >= kPieceBytes) {
    const size_t got = ReadData(f_GsmBuffer.data(), kPieceBytes);
    f_FileRing.PutToBuffer(f_GsmBuffer.data(), static_cast<int32_t>(got));
    if (got == 0 || f_DataLength == 0) f_EOF = true;
  }
}

int32_t TWaveFileGsm::TakeBlocks(int32_t aMax) {
  FillRing();
  // Capped at kPieceBlocks so the blocks fit f_GsmBuffer; a partial block stays in the ring, e.g.
  // 200 bytes give 3 blocks and leave 5.
  const int32_t k = std::min({f_FileRing.Size() / QEV_GSM_BLOCK_BYTES, aMax, kPieceBlocks});
  if (k > 0) f_FileRing.GetFromBuffer(f_GsmBuffer.data(), k * QEV_GSM_BLOCK_BYTES);
  return k;
}

int32_t TWaveFileGsm::ReadBlocks(void* aBuffer, int32_t aBlocks) {
  CheckOpened();
  auto* out = static_cast<int16_t*>(aBuffer);
  int32_t count = 0;
  while (count < aBlocks && !f_ReadTerminated.load()) {
    const int32_t k = TakeBlocks(aBlocks - count);
    if (k == 0) break;
    for (int32_t i = 0; i < k; ++i) {
      const uint8_t* block = f_GsmBuffer.data() + size_t(i) * QEV_GSM_BLOCK_BYTES;
      // A block that fails to decode is dropped without advancing count, so the next good block
      // takes its place in the output and leaves no gap.
      if (f_GsmProc.DecodeBlock49(block, out + size_t(count) * QEV_PCM_BLOCK_SAMPLES) != 0) continue;
      ++count;
      f_Samples += QEV_PCM_BLOCK_SAMPLES;
      if (f_OnGSM49Block) f_OnGSM49Block(block);
    }
  }
  return count;
}

int32_t TWaveFileGsm::ReadBlocksGSMRaw(void* aBuffer, int32_t aBlocks) {
  CheckOpened();
  auto* out = static_cast<uint8_t*>(aBuffer);
  int32_t count = 0;
  while (count < aBlocks && !f_ReadTerminated.load()) {
    const int32_t k = TakeBlocks(aBlocks - count);
    if (k == 0) break;
    std::memcpy(out + size_t(count) * QEV_GSM_BLOCK_BYTES, f_GsmBuffer.data(), size_t(k) * QEV_GSM_BLOCK_BYTES);
    count += k;
  }
  return count;
}

}  // namespace qev
