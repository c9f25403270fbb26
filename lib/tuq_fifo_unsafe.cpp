/*
 * Keeps pointers in a singly linked chain of equal-size ring buffers. Pushes go into the last
 * block and pulls come from the first, with f_Count tracking the total across blocks. The chain
 * always holds at least one block, so f_First and f_Last are never null, and no block except the
 * last is ever empty. Every discarding operation takes elements through TakeOldest or PullArray
 * and passes each one to the caller's delete function.
 */
#include "lib/tuq_fifo_unsafe.h"

#include <algorithm>

namespace qev {

namespace fifo_detail {

TFifoChain::TFifoChain(int32_t aBlockCapacity) : f_BlockCapacity(aBlockCapacity) {
  f_First = NewBlock();
  f_Last = f_First.get();
}

TFifoChain::~TFifoChain() {
  // Unlinks block by block so that a long chain is not freed recursively.
  while (f_First) f_First = std::move(f_First->Next);
}

std::unique_ptr<TFifoBlock> TFifoChain::NewBlock() const {
  auto block = std::make_unique<TFifoBlock>();
  block->Elements = std::make_unique<void*[]>(static_cast<size_t>(f_BlockCapacity));
  return block;
}

// Head wraps, so a partly pulled block reuses its freed slots. With capacity 16, pushing 16 and
// pulling 3 leaves Head 0, Tail 3 and Used 13, and the next push lands in slot 0.
void TFifoChain::Push(void* aData) {
  if (f_Last->Used == f_BlockCapacity) {
    f_Last->Next = NewBlock();
    f_Last = f_Last->Next.get();
  }
  f_Last->Elements[f_Last->Head] = aData;
  f_Last->Head = (f_Last->Head + 1) % f_BlockCapacity;
  ++f_Last->Used;
  ++f_Count;
}

void TFifoChain::PushArray(void* const* aArray, int32_t aCount) {
  for (int32_t i = 0; i < aCount; ++i) Push(aArray[i]);
}

void* TFifoChain::TakeOldest() {
  TFifoBlock* first = f_First.get();
  void* data = first->Elements[first->Tail];
  first->Tail = (first->Tail + 1) % f_BlockCapacity;
  --first->Used;
  --f_Count;
  // An emptied first block is dropped only when a newer one follows. The last remaining block is
  // kept and its indices are reset to 0.
  if (first->Used == 0) {
    if (first->Next) {
      f_First = std::move(first->Next);
    } else {
      first->Head = 0;
      first->Tail = 0;
    }
  }
  return data;
}

bool TFifoChain::Pull(void*& rData) {
  if (f_Count == 0) return false;
  rData = TakeOldest();
  return true;
}

void* TFifoChain::Peek() const {
  if (f_Count == 0) return nullptr;
  return f_First->Elements[f_First->Tail];
}

int32_t TFifoChain::PullArray(void** aArray, int32_t aCount) {
  if (aCount < 1) return 0;
  // A block other than the last is never empty, so this returns 0 only when the FIFO is empty or
  // aCount is below 1. Clear relies on this to stop.
  const int32_t n = std::min(aCount, f_First->Used);
  for (int32_t i = 0; i < n; ++i) aArray[i] = TakeOldest();
  return n;
}

void TFifoChain::Clear(const std::function<void(void*)>& aDelete) {
  void* batch[64];
  for (;;) {
    const int32_t n = PullArray(batch, 64);
    if (n == 0) break;
    for (int32_t i = 0; i < n; ++i) aDelete(batch[i]);
  }
}

void TFifoChain::KeepLast(int32_t aCount, const std::function<void(void*)>& aDelete) {
  // A negative count discards everything. With 10 elements, KeepLast(3) releases the 7 oldest.
  if (aCount < 0) aCount = 0;
  while (f_Count > aCount) aDelete(TakeOldest());
}

void TFifoChain::Skip(int32_t aCount, const std::function<void(void*)>& aDelete) {
  // Stops early once the FIFO is empty; a count of 0 or less releases nothing.
  for (int32_t i = 0; i < aCount && f_Count > 0; ++i) aDelete(TakeOldest());
}

int32_t TFifoChain::BlockCount() const {
  int32_t n = 0;
  for (const TFifoBlock* b = f_First.get(); b; b = b->Next.get()) ++n;
  return n;
}

int64_t TFifoChain::BlocksMemory() const {
  return static_cast<int64_t>(BlockCount()) *
         static_cast<int64_t>(sizeof(TFifoBlock) + sizeof(void*) * static_cast<size_t>(f_BlockCapacity));
}

}  // namespace fifo_detail

TFifoThreadUnSafe::TFifoThreadUnSafe(int32_t aBlockCapacity, TFifoDeleter aDeleter)
    : f_Chain(std::max(aBlockCapacity, 16)), f_Deleter(std::move(aDeleter)) {}

TFifoThreadUnSafe::~TFifoThreadUnSafe() {
  // A destructor never throws; a failing deleter loses at most its batch,
  // and each pass removes elements, so this ends.
  while (f_Chain.Count() > 0) {
    try {
      Clear();
    } catch (...) {
    }
  }
}

void TFifoThreadUnSafe::Clear() {
  f_Chain.Clear([this](void* p) { DeleteData(p); });
}

void TFifoThreadUnSafe::DeleteData(void* aData) {
  if (f_Deleter) f_Deleter(aData);
}

}  // namespace qev
