// A reader of sound files that hands out fixed-size blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <istream>

#include "lib/tuq_types.h"

namespace qev {

class TSoundReader {
 public:
  TSoundReader() = default;
  virtual ~TSoundReader() = default;
  TSoundReader(const TSoundReader&) = delete;
  TSoundReader& operator=(const TSoundReader&) = delete;

  virtual int32_t Channels() const = 0;
  virtual int32_t BytesPerChannelSample() const = 0;
  virtual int32_t BytesPerBlock() const = 0;
  virtual int32_t SampleRate() const = 0;
  virtual int32_t SamplesPerBlock() const = 0;
  virtual int32_t AudioFormat() const = 0;
  virtual int32_t Align() const = 0;
  // Called at the end of opening; raises on a format this reader cannot read.
  virtual void CheckFormat() = 0;
  // The stream is not owned and must outlive the reader's use of it.
  virtual void Open(std::istream& aStream) = 0;
  virtual void Close() = 0;
  // Number of blocks delivered; fewer than asked at the end or once terminated.
  virtual int32_t ReadBlocks(void* aBuffer, int32_t aBlocks) = 0;

  // May be called from another thread to cut a running read short.
  void TerminateRead() { f_ReadTerminated.store(true); }
  bool ReadTerminated() const { return f_ReadTerminated.load(); }

 protected:
  std::istream* e_Stream = nullptr;
  std::atomic<bool> f_ReadTerminated{false};
};

}  // namespace qev
