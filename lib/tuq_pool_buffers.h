// The fixed pool of equal sound blocks, the RAII handle that owns one taken
// block, and the FIFO of blocks that gives every dropped block back.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "lib/tuq_buffer_ptr.h"
#include "lib/tuq_fifo_ts.h"
#include "lib/tuq_types.h"

namespace qev {

QEV_DECLARE_EXCEPTION(EPoolBufferException, Exception);

class TTuqPoolBuffers;

// Owns one block taken from a pool and gives it back when it goes, on every
// path including exceptions. Move-only.
class TTuqPoolBlock {
 public:
  TTuqPoolBlock() = default;
  TTuqPoolBlock(TTuqPoolBuffers& aPool, void* aBlock) noexcept : e_Pool(&aPool), f_Block(aBlock) {}
  TTuqPoolBlock(TTuqPoolBlock&& aOther) noexcept
      : e_Pool(aOther.e_Pool), f_Block(std::exchange(aOther.f_Block, nullptr)) {}
  TTuqPoolBlock& operator=(TTuqPoolBlock&& aOther) noexcept {
    if (this != &aOther) {
      Reset();
      e_Pool = aOther.e_Pool;
      f_Block = std::exchange(aOther.f_Block, nullptr);
    }
    return *this;
  }
  TTuqPoolBlock(const TTuqPoolBlock&) = delete;
  TTuqPoolBlock& operator=(const TTuqPoolBlock&) = delete;
  ~TTuqPoolBlock() { Reset(); }

  void* Get() const noexcept { return f_Block; }
  uint8_t* Bytes() const noexcept { return static_cast<uint8_t*>(f_Block); }
  int16_t* Samples() const noexcept { return static_cast<int16_t*>(f_Block); }
  explicit operator bool() const noexcept { return f_Block != nullptr; }
  TTuqPoolBuffers* Pool() const noexcept { return e_Pool; }

  // Hands the block to a new owner (a ring or FIFO that will return it).
  [[nodiscard]] void* Release() noexcept { return std::exchange(f_Block, nullptr); }
  // Gives the block back to its pool now.
  void Reset() noexcept;

 private:
  TTuqPoolBuffers* e_Pool = nullptr;
  void* f_Block = nullptr;
};

class TTuqPoolBuffers {
 public:
  // The block size is rounded up to a multiple of 8; every byte starts as 0xFF.
  TTuqPoolBuffers(uint32_t aBufferSize, uint32_t aBuffersCount);
  TTuqPoolBuffers(const TTuqPoolBuffers&) = delete;
  TTuqPoolBuffers& operator=(const TTuqPoolBuffers&) = delete;

  // Puts every block back in address order; only valid while no block is out.
  void Clear();

  void* GetBufferFromPool();
  void* GetBufferFromPoolNOBUFFER();
  int32_t GetBufferArrayFromPool(void** aArray, int32_t aCount);
  void ReturnBufferToPool(void* aBuffer);
  int32_t ReturnBufferArrayToPool(void* const* aArray, int32_t aCount);
  int32_t ReturnBuffers(TTuqBufferPtr& aBufferPtr);
  int32_t ReturnBuffersCount(TTuqBufferPtr& aBufferPtr, int32_t aCount);
  // Free blocks now, read without the lock.
  uint32_t CanGetBuffersFromPool() const;
  // Blocks out now.
  uint32_t CanReturnBuffersIntoPool();
  [[noreturn]] static void ExcUnderflow();
  [[noreturn]] static void ExcOverflow();

  // Handles: the block goes back by itself.
  TTuqPoolBlock AcquireBlock() { return TTuqPoolBlock(*this, GetBufferFromPool()); }
  // Empty handle when no block is free.
  TTuqPoolBlock TryAcquireBlock();
  TTuqPoolBlock AdoptBlock(void* aBlock) noexcept { return TTuqPoolBlock(*this, aBlock); }
  // For destructors and handles: a bad return is reported, never thrown.
  bool ReturnBufferToPoolNoThrow(void* aBuffer) noexcept;

  // Ownership check: every returned pointer must be a block of this pool that
  // is out; a second return of the same block raises. On by default in debug
  // builds; it costs one atomic exchange per block.
  void SetOwnershipCheck(bool aOn) { f_OwnershipCheck = aOn; }
  bool OwnershipCheck() const { return f_OwnershipCheck; }
  // Number of bad returns swallowed by the non-throwing path.
  uint32_t BadReturns() const { return f_BadReturns.load(); }
  bool IsPoolBlock(const void* aPtr) const;

  uint32_t Count() const { return f_Count; }
  uint32_t Size() const { return f_Size; }
  uint8_t* Memory() const { return f_Memo.get(); }

  TTuqEventBufferWarning OnUnderflowWarning() { return f_Ptrs.OnUnderflowWarning(); }
  void SetOnUnderflowWarning(TTuqEventBufferWarning aEvent) { f_Ptrs.SetOnUnderflowWarning(std::move(aEvent)); }
  TTuqEventBufferWarning OnOverflowWarning() { return f_Ptrs.OnOverflowWarning(); }
  void SetOnOverflowWarning(TTuqEventBufferWarning aEvent) { f_Ptrs.SetOnOverflowWarning(std::move(aEvent)); }

 private:
  const uint32_t f_Count;
  const uint32_t f_Size;
  std::unique_ptr<uint8_t[]> f_Memo;

 public:
  TTuqBufferPtr f_Ptrs;  // the free blocks

 private:
  size_t IndexOf(const void* aPtr) const;
  void MarkTaken(void* const* aBlocks, int32_t aCount);
  // Marks blocks free before they enter the ring; raises on a bad pointer.
  void MarkReturning(void* const* aBlocks, int32_t aCount);
  void UnmarkReturning(void* const* aBlocks, int32_t aCount);

  std::unique_ptr<std::atomic<uint8_t>[]> f_Out;
  bool f_OwnershipCheck;
  std::atomic<uint32_t> f_BadReturns{0};
};

// A thread-safe FIFO of pool blocks; every block it drops (clearing, keeping
// the last, skipping, destruction) goes back to the pool.
class TTuqPoolFifo : public TFifoThreadSafe {
 public:
  // The pool must outlive the FIFO: its destruction returns what it holds.
  TTuqPoolFifo(TTuqPoolBuffers& aPool, int32_t aBlockSize);
  ~TTuqPoolFifo() override;

  // Moves up to aCount pointers from a ring to the end of the FIFO.
  int32_t PushFromBuffer(TTuqBufferPtr& aBuffer, int32_t aCount);

  // The FIFO takes the block; if the push fails the handle still returns it.
  void PushBlock(TTuqPoolBlock&& aBlock);
  // Empty handle when the FIFO is empty.
  TTuqPoolBlock PullBlock();

  TTuqPoolBuffers& Pool() const { return *e_Pool; }

  TTuqEventBufferWarning OnUnderflowWarning;
  TTuqEventBufferWarning OnOverflowWarning;

 private:
  TTuqPoolBuffers* e_Pool;
};

}  // namespace qev
