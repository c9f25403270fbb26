// TTuqBufferThreadUnSafe: a fixed-capacity ring of bytes with checked put and
// get, for one thread at a time. An operation that cannot be done whole
// raises and changes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "lib/tuq_types.h"

namespace qev {

QEV_DECLARE_EXCEPTION(ETuqBufferException, Exception);
QEV_DECLARE_EXCEPTION(ETuqBufferNotEnought, ETuqBufferException);
QEV_DECLARE_EXCEPTION(ETuqBufferNotEnoughtData, ETuqBufferNotEnought);
QEV_DECLARE_EXCEPTION(ETuqBufferNotEnoughtFreeSpace, ETuqBufferNotEnought);
QEV_DECLARE_EXCEPTION(ETuqBufferInvalidOffset, ETuqBufferException);

class TTuqBufferThreadUnSafe;

// Hooks for an owner's direct access to the storage; the buffer's own
// operations never call them.
using TTuqBufferOnDirectGetFromBufferEvent =
    std::function<int32_t(TTuqBufferThreadUnSafe* aSender, uint8_t*& aWhereFromInsideBuffer, int32_t aSize,
                          int32_t& aFact)>;
using TTuqBufferOnDirectPutToBufferEvent =
    std::function<int32_t(TTuqBufferThreadUnSafe* aSender, uint8_t*& aWhereToInsideBuffer, int32_t aSize,
                          int32_t& aFact)>;
using TTuqBufferOnDirectPutError = std::function<void(TTuqBufferThreadUnSafe* aSender, int32_t aErrorCode)>;

class TTuqBufferThreadUnSafe {
 public:
  // Capacity: at least 8, rounded up to a multiple of 8; storage starts as 0xFF.
  explicit TTuqBufferThreadUnSafe(int32_t aCapacity);
  TTuqBufferThreadUnSafe(const TTuqBufferThreadUnSafe&) = delete;
  TTuqBufferThreadUnSafe& operator=(const TTuqBufferThreadUnSafe&) = delete;

  int32_t Capacity() const { return fCapacity; }
  int32_t Size() const { return f_Size; }
  int32_t CanPutToBuffer() const { return fCapacity - f_Size; }
  // Where the head and the tail stand, as offsets from the storage start.
  int32_t HeadOffset() const { return static_cast<int32_t>(fH - fB); }
  int32_t TailOffset() const { return static_cast<int32_t>(fT - fB); }

  void PutToBuffer(const void* aPtrPutFrom, int32_t aSize);
  void InsertFill(int32_t aSize, uint8_t aChar);
  void GetFromBuffer(void* aPtrGetTo, int32_t aSize);
  void Skip(int32_t aSize);
  uint8_t PeekByte(int32_t aOffset) const;
  // Offset from the head of the first byte equal to aChar, -1 when none.
  int32_t ScanChar(uint8_t aChar) const;
  int32_t CountChar(uint8_t aChar) const;
  void PreFetchFromBuffer(uint8_t*& aWhereFetchTo, int32_t aSize) {
    (void)aWhereFetchTo;
    (void)aSize;
  }
  void Clean();

  TTuqBufferOnDirectGetFromBufferEvent f_OnDirectGetFromBuffer;
  TTuqBufferOnDirectPutToBufferEvent f_OnDirectPutToBuffer;
  TTuqBufferOnDirectPutError f_OnDirectPutError;

 private:
  // Reserves aSize bytes at the tail and calls aWrite(dst, n) for each piece.
  template <class F>
  void PutPieces(int32_t aSize, F&& aWrite);
  template <class F>
  void GetPieces(int32_t aSize, F&& aRead);
  // The byte aOffset places after the head.
  const uint8_t* At(int32_t aOffset) const;

  std::unique_ptr<uint8_t[]> f_Storage;
  uint8_t* fB;
  uint8_t* fE;
  uint8_t* fH;
  uint8_t* fT;
  int32_t fCapacity;
  int32_t f_Size = 0;
};

}  // namespace qev
