/*
 * Implements the byte ring on one storage block, with head fH and tail fT between fB and fE. All
 * puts and gets go through PutPieces and GetPieces. These check the whole size first and then copy
 * at most two pieces, the second one from the storage start, so a call that raises changes
 * nothing. f_Size tells a full ring from an empty one, because fH == fT holds for both.
 */
#include "lib/tuq_ringbuf.h"

#include <algorithm>
#include <cstring>

namespace qev {

namespace {
[[noreturn]] void RaiseNoData() { throw ETuqBufferNotEnoughtData("Not enough data in buffer"); }
[[noreturn]] void RaiseNoSpace() { throw ETuqBufferNotEnoughtFreeSpace("Not enough free space in buffer"); }
[[noreturn]] void RaiseOffset() { throw ETuqBufferInvalidOffset("Invalid offset"); }
}  // namespace

TTuqBufferThreadUnSafe::TTuqBufferThreadUnSafe(int32_t aCapacity)
    : fCapacity((std::max(aCapacity, 8) + 7) / 8 * 8) {
  f_Storage = std::make_unique<uint8_t[]>(static_cast<size_t>(fCapacity));
  std::memset(f_Storage.get(), 0xFF, static_cast<size_t>(fCapacity));
  fB = f_Storage.get();
  fE = fB + fCapacity;
  fH = fB;
  fT = fB;
}

template <class F>
void TTuqBufferThreadUnSafe::PutPieces(int32_t aSize, F&& aWrite) {
  if (aSize < 1) return;
  if (aSize > CanPutToBuffer()) RaiseNoSpace();
  // With capacity 16, the tail at 12 and 6 bytes to put, 4 bytes go to offsets 12..15 and 2 go to
  // the start, and the tail ends at 2. The callback's second argument is the offset into the
  // caller's data.
  const int32_t first = std::min<int32_t>(aSize, static_cast<int32_t>(fE - fT));
  aWrite(fT, 0, first);
  if (first < aSize) aWrite(fB, first, aSize - first);
  fT = first < aSize ? fB + (aSize - first) : fT + first;
  // A put that ends exactly at fE wraps the tail back to the start.
  if (fT == fE) fT = fB;
  f_Size += aSize;
}

template <class F>
void TTuqBufferThreadUnSafe::GetPieces(int32_t aSize, F&& aRead) {
  if (aSize < 1) return;
  if (aSize > f_Size) RaiseNoData();
  const int32_t first = std::min<int32_t>(aSize, static_cast<int32_t>(fE - fH));
  aRead(fH, 0, first);
  if (first < aSize) aRead(fB, first, aSize - first);
  fH = first < aSize ? fB + (aSize - first) : fH + first;
  if (fH == fE) fH = fB;
  f_Size -= aSize;
  // An emptied ring starts again at the storage start, so later puts that fit run in one piece.
  if (f_Size == 0) Clean();
}

void TTuqBufferThreadUnSafe::PutToBuffer(const void* aPtrPutFrom, int32_t aSize) {
  const auto* src = static_cast<const uint8_t*>(aPtrPutFrom);
  PutPieces(aSize, [src](uint8_t* dst, int32_t at, int32_t n) { std::memcpy(dst, src + at, static_cast<size_t>(n)); });
}

void TTuqBufferThreadUnSafe::InsertFill(int32_t aSize, uint8_t aChar) {
  PutPieces(aSize, [aChar](uint8_t* dst, int32_t, int32_t n) { std::memset(dst, aChar, static_cast<size_t>(n)); });
}

void TTuqBufferThreadUnSafe::GetFromBuffer(void* aPtrGetTo, int32_t aSize) {
  auto* dst = static_cast<uint8_t*>(aPtrGetTo);
  GetPieces(aSize, [dst](const uint8_t* src, int32_t at, int32_t n) {
    std::memcpy(dst + at, src, static_cast<size_t>(n));
  });
}

void TTuqBufferThreadUnSafe::Skip(int32_t aSize) {
  GetPieces(aSize, [](const uint8_t*, int32_t, int32_t) {});
}

const uint8_t* TTuqBufferThreadUnSafe::At(int32_t aOffset) const {
  const int32_t toEnd = static_cast<int32_t>(fE - fH);
  // Callers keep aOffset below f_Size, which keeps it below the capacity, so one wrap is enough.
  return aOffset < toEnd ? fH + aOffset : fB + (aOffset - toEnd);
}

uint8_t TTuqBufferThreadUnSafe::PeekByte(int32_t aOffset) const {
  if (aOffset < 0) RaiseOffset();
  if (aOffset >= f_Size) RaiseNoData();
  return *At(aOffset);
}

int32_t TTuqBufferThreadUnSafe::ScanChar(uint8_t aChar) const {
  for (int32_t i = 0; i < f_Size; ++i)
    if (*At(i) == aChar) return i;
  return -1;
}

int32_t TTuqBufferThreadUnSafe::CountChar(uint8_t aChar) const {
  int32_t n = 0;
  for (int32_t i = 0; i < f_Size; ++i)
    if (*At(i) == aChar) ++n;
  return n;
}

void TTuqBufferThreadUnSafe::Clean() {
  fH = fB;
  fT = fB;
  f_Size = 0;
}

}  // namespace qev
