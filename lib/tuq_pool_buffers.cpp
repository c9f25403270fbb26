/*
 * Hands out equal-size blocks carved from one allocation, passing their pointers in and out
 * through the pointer buffer f_Ptrs. Block sizes are rounded up to a multiple of 8. With the
 * ownership check on, f_Out keeps one flag per block saying whether it is out, so a foreign
 * pointer or a second return throws EPoolBufferException before f_Ptrs is touched. TTuqPoolBlock
 * gives its block back on Reset. TTuqPoolFifo queues one pool's block pointers and gives its base
 * a callback that returns a pointer to that pool without throwing.
 */
#include "lib/tuq_pool_buffers.h"

#include <algorithm>
#include <cstring>

namespace qev {

namespace {
#ifdef NDEBUG
// The ownership check is on by default only in builds without NDEBUG.
constexpr bool kCheckByDefault = false;
#else
constexpr bool kCheckByDefault = true;
#endif
// Clear refills f_Ptrs in groups of this size from a stack array; 1000 blocks go in as 256, 256,
// 256 and 232.
constexpr int32_t kClearGroup = 256;
}  // namespace

// The block goes back only when both the block and its pool are set. A failed return is counted,
// not thrown, and the handle ends empty either way.
void TTuqPoolBlock::Reset() noexcept {
  if (f_Block != nullptr && e_Pool != nullptr) e_Pool->ReturnBufferToPoolNoThrow(f_Block);
  f_Block = nullptr;
}

// Rounding example: a size of 13 becomes 16, and 16 stays 16.
TTuqPoolBuffers::TTuqPoolBuffers(uint32_t aBufferSize, uint32_t aBuffersCount)
    : f_Count(aBuffersCount),
      f_Size((aBufferSize + 7u) & ~7u),
      f_Ptrs(static_cast<int32_t>(aBuffersCount), 4),
      f_OwnershipCheck(kCheckByDefault) {
  // The product is taken in size_t so count times size cannot wrap at 32 bits.
  const size_t bytes = size_t(f_Count) * f_Size;
  // operator new[] aligns to at least 16 bytes, so every block is 8-aligned.
  f_Memo.reset(new uint8_t[bytes]);
  std::memset(f_Memo.get(), 0xFF, bytes);
  f_Out.reset(new std::atomic<uint8_t>[f_Count]);
  Clear();
}

// Every flag is set to "in the pool", then every block pointer goes back in address order. A short
// put means f_Ptrs cannot hold f_Count pointers, which raises ExcOverflow.
void TTuqPoolBuffers::Clear() {
  f_Ptrs.Clean();
  for (uint32_t i = 0; i < f_Count; ++i) f_Out[i].store(0, std::memory_order_relaxed);
  void* group[kClearGroup];
  uint32_t next = 0;
  while (next < f_Count) {
    const int32_t n = static_cast<int32_t>(std::min<uint32_t>(kClearGroup, f_Count - next));
    for (int32_t i = 0; i < n; ++i) group[i] = f_Memo.get() + size_t(next + i) * f_Size;
    if (f_Ptrs.PutPointerArrayToBuffer(group, n) != n) ExcOverflow();
    next += n;
  }
}

void TTuqPoolBuffers::ExcUnderflow() { throw EPoolBufferException("pool of buffers is underflow"); }
void TTuqPoolBuffers::ExcOverflow() { throw EPoolBufferException("pool of buffers is overflow"); }

// The pointer must lie inside the allocation and on a block boundary; with size 16, base+40 is
// inside, but 40 % 16 = 8, so it is refused.
bool TTuqPoolBuffers::IsPoolBlock(const void* aPtr) const {
  const auto* p = static_cast<const uint8_t*>(aPtr);
  const uint8_t* base = f_Memo.get();
  if (p < base || p >= base + size_t(f_Count) * f_Size) return false;
  return (size_t(p - base) % f_Size) == 0;
}

size_t TTuqPoolBuffers::IndexOf(const void* aPtr) const {
  return size_t(static_cast<const uint8_t*>(aPtr) - f_Memo.get()) / f_Size;
}

void TTuqPoolBuffers::MarkTaken(void* const* aBlocks, int32_t aCount) {
  if (!f_OwnershipCheck) return;
  for (int32_t i = 0; i < aCount; ++i)
    if (IsPoolBlock(aBlocks[i])) f_Out[IndexOf(aBlocks[i])].store(1, std::memory_order_relaxed);
}

// Each pointer is checked before any is stored; the first bad one restores the flags of those
// before it, then throws.
void TTuqPoolBuffers::MarkReturning(void* const* aBlocks, int32_t aCount) {
  if (!f_OwnershipCheck) return;
  for (int32_t i = 0; i < aCount; ++i) {
    const char* problem = nullptr;
    if (!IsPoolBlock(aBlocks[i]))
      problem = "pool of buffers: not a block of this pool";
    else if (f_Out[IndexOf(aBlocks[i])].exchange(0, std::memory_order_relaxed) == 0)
      problem = "pool of buffers: block returned twice";
    if (problem != nullptr) {
      // Leave the ones already marked as they were: nothing has been returned.
      UnmarkReturning(aBlocks, i);
      throw EPoolBufferException(problem);
    }
  }
}

void TTuqPoolBuffers::UnmarkReturning(void* const* aBlocks, int32_t aCount) {
  if (!f_OwnershipCheck) return;
  for (int32_t i = 0; i < aCount; ++i)
    if (IsPoolBlock(aBlocks[i])) f_Out[IndexOf(aBlocks[i])].store(1, std::memory_order_relaxed);
}

void* TTuqPoolBuffers::GetBufferFromPool() {
  void* p = f_Ptrs.GetPointerFromBuffer();
  MarkTaken(&p, 1);
  return p;
}

// Returns null when no pointer is available, and marks a block only when one was taken.
void* TTuqPoolBuffers::GetBufferFromPoolNOBUFFER() {
  void* p = f_Ptrs.GetPointerFromBufferNOBUFFER();
  if (p != nullptr) MarkTaken(&p, 1);
  return p;
}

// Only the n pointers actually taken are marked.
int32_t TTuqPoolBuffers::GetBufferArrayFromPool(void** aArray, int32_t aCount) {
  const int32_t n = f_Ptrs.GetPointerArrayFromBuffer(aArray, aCount);
  MarkTaken(aArray, n);
  return n;
}

TTuqPoolBlock TTuqPoolBuffers::TryAcquireBlock() {
  void* p = GetBufferFromPoolNOBUFFER();
  return p != nullptr ? TTuqPoolBlock(*this, p) : TTuqPoolBlock();
}

// When the put throws, the flag is set back so the caller still owns the block.
void TTuqPoolBuffers::ReturnBufferToPool(void* aBuffer) {
  MarkReturning(&aBuffer, 1);
  try {
    f_Ptrs.PutPointerToBuffer(aBuffer);
  } catch (...) {
    UnmarkReturning(&aBuffer, 1);
    throw;
  }
}

// Failures are counted in f_BadReturns instead of being thrown.
bool TTuqPoolBuffers::ReturnBufferToPoolNoThrow(void* aBuffer) noexcept {
  try {
    ReturnBufferToPool(aBuffer);
    return true;
  } catch (...) {
    f_BadReturns.fetch_add(1);
    return false;
  }
}

int32_t TTuqPoolBuffers::ReturnBufferArrayToPool(void* const* aArray, int32_t aCount) {
  if (aCount < 1) return 0;
  MarkReturning(aArray, aCount);
  const int32_t n = f_Ptrs.PutPointerArrayToBuffer(aArray, aCount);
  // The pointers past n were not stored, so their flags are restored.
  UnmarkReturning(aArray + n, aCount - n);  // those stay with the caller
  return n;
}

// Without the check, pointers move directly; with it, each step is capped by kMoveStep and by the
// free room, so a pool with room for 10 asks for at most 10.
int32_t TTuqPoolBuffers::ReturnBuffersCount(TTuqBufferPtr& aBufferPtr, int32_t aCount) {
  if (!f_OwnershipCheck) return f_Ptrs.PutCountFromOtherBuffer(aBufferPtr, aCount);
  // With the check every pointer passes through the marks on its way.
  void* step[TTuqBufferPtr::kMoveStep];
  int32_t moved = 0;
  while (moved < aCount) {
    const int32_t want = std::min({aCount - moved, TTuqBufferPtr::kMoveStep, f_Ptrs.CanPutCount()});
    if (want < 1) break;
    const int32_t got = aBufferPtr.GetPointerArrayFromBuffer(step, want);
    if (got < 1) break;
    int32_t stored;
    try {
      stored = ReturnBufferArrayToPool(step, got);
    } catch (...) {
      // A bad pointer refused the whole batch: it goes back where it came from.
      aBufferPtr.PutPointerArrayToBuffer(step, got);
      throw;
    }
    moved += stored;
    if (stored < got) {
      // Someone returned blocks meanwhile: the rest go back where they came from.
      aBufferPtr.PutPointerArrayToBuffer(step + stored, got - stored);
      break;
    }
  }
  return moved;
}

int32_t TTuqPoolBuffers::ReturnBuffers(TTuqBufferPtr& aBufferPtr) {
  // With INT32_MAX the move ends only when the source is empty or the pool is full.
  return f_OwnershipCheck ? ReturnBuffersCount(aBufferPtr, INT32_MAX) : f_Ptrs.PutAllFromOtherBuffer(aBufferPtr);
}

uint32_t TTuqPoolBuffers::CanGetBuffersFromPool() const { return static_cast<uint32_t>(f_Ptrs.CanGetCount()); }

uint32_t TTuqPoolBuffers::CanReturnBuffersIntoPool() { return static_cast<uint32_t>(f_Ptrs.CanPutCount()); }

TTuqPoolFifo::TTuqPoolFifo(TTuqPoolBuffers& aPool, int32_t aBlockSize)
    : TFifoThreadSafe(aBlockSize, [pool = &aPool](void* p) { pool->ReturnBufferToPoolNoThrow(p); }),
      e_Pool(&aPool) {}

TTuqPoolFifo::~TTuqPoolFifo() = default;

// Returns how many pointers moved; on a throw the unpushed pointers are back in aBuffer.
int32_t TTuqPoolFifo::PushFromBuffer(TTuqBufferPtr& aBuffer, int32_t aCount) {
  void* step[TTuqBufferPtr::kMoveStep];
  int32_t moved = 0;
  while (moved < aCount) {
    const int32_t got = aBuffer.GetPointerArrayFromBuffer(step, std::min(aCount - moved, TTuqBufferPtr::kMoveStep));
    if (got < 1) break;
    // One at a time, so a failing push knows which pointers the FIFO already holds.
    int32_t pushed = 0;
    try {
      for (; pushed < got; ++pushed) PushData(step[pushed]);
    } catch (...) {
      aBuffer.PutPointerArrayToBuffer(step + pushed, got - pushed);  // not lost: back where they were
      throw;
    }
    moved += got;
  }
  return moved;
}

// An empty block is ignored and a block of another pool is refused. Release comes after PushData,
// so a failed push leaves the block with aBlock.
void TTuqPoolFifo::PushBlock(TTuqPoolBlock&& aBlock) {
  if (!aBlock) return;
  if (aBlock.Pool() != e_Pool) throw EPoolBufferException("pool of buffers: block of another pool");
  PushData(aBlock.Get());
  (void)aBlock.Release();
}

// The pulled pointer is wrapped so it returns to the pool when dropped; an empty FIFO gives an
// empty handle.
TTuqPoolBlock TTuqPoolFifo::PullBlock() {
  void* p = nullptr;
  if (!PullData(p)) return TTuqPoolBlock();
  return TTuqPoolBlock(*e_Pool, p);
}

}  // namespace qev
