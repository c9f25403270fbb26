// Reader of GSM 06.10 WAV files in the WAV49 packing (the network's 65-byte
// blocks), decoded to 320-sample blocks.
#pragma once

#include <functional>
#include <vector>

#include "audio/tuq_wave_file.h"
#include "lib/tuq_ringbuf.h"
#include "net/tuq_gsmprocessor.h"

namespace qev {

// Called with every block that decoded.
using TGSMReaderOnGSM49Block = std::function<void(const uint8_t* aBlock)>;

class TWaveFileGsm : public TWaveFile {
 public:
  TWaveFileGsm();
  ~TWaveFileGsm() override = default;

  int32_t BytesPerChannelSample() const override { return 2; }
  int32_t BytesPerBlock() const override { return QEV_PCM_BLOCK_BYTES; }
  int32_t Align() const override { return QEV_PCM_BLOCK_BYTES; }
  int32_t SamplesPerBlock() const override;
  void CheckFormat() override;
  void Open(std::istream& aStream) override;
  void Close() override;
  // Up to aBlocks decoded blocks of 640 bytes; blocks that fail to decode are skipped.
  int32_t ReadBlocks(void* aBuffer, int32_t aBlocks) override;
  // Up to aBlocks undecoded 65-byte blocks.
  int32_t ReadBlocksGSMRaw(void* aBuffer, int32_t aBlocks);

  TGSMReaderOnGSM49Block f_OnGSM49Block;

 protected:
  const char* ClassName() const override { return "TWaveFileGsm"; }

 private:
  static constexpr int32_t kPieceBlocks = 252;
  static constexpr int32_t kPieceBytes = kPieceBlocks * QEV_GSM_BLOCK_BYTES;  // 16380

  void FillRing();
  // Takes up to aMax whole blocks out of the ring into f_GsmBuffer.
  int32_t TakeBlocks(int32_t aMax);

  std::vector<uint8_t> f_GsmBuffer;
  TTuqBufferThreadUnSafe f_FileRing;  // file bytes read ahead
  bool f_EOF = false;
  TGSM49Processor f_GsmProc;
};

}  // namespace qev
