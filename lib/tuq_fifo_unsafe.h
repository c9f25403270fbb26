// FIFOs of pointers kept in a chain of fixed-size ring blocks: the lock-free
// core shared by every FIFO and TFifoThreadUnSafe, the one without a lock.
//
// Element release: discarding operations (Clear, KeepLast, Skip, the
// destructor) hand each discarded pointer to DeleteData. A C++ base destructor
// cannot reach a derived override, so either pass a deleter at construction
// (the base's DeleteData calls it, also from the destructor), or use the typed
// FIFOs (TFifo...Of<T>), or - when overriding DeleteData - call Clear() in the
// derived destructor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "lib/tuq_types.h"

namespace qev {

// Frees one element that a FIFO discards.
using TFifoDeleter = std::function<void(void* aData)>;

namespace fifo_detail {

struct TFifoBlock {
  std::unique_ptr<TFifoBlock> Next;  // the newer block, null for the last
  int32_t Head = 0;                  // where the next push goes
  int32_t Tail = 0;                  // the oldest element
  int32_t Used = 0;
  std::unique_ptr<void*[]> Elements;
};

// The chain itself, without lock and without knowledge of what elements are.
class TFifoChain {
 public:
  explicit TFifoChain(int32_t aBlockCapacity);
  ~TFifoChain();
  TFifoChain(const TFifoChain&) = delete;
  TFifoChain& operator=(const TFifoChain&) = delete;

  void Push(void* aData);
  void PushArray(void* const* aArray, int32_t aCount);
  bool Pull(void*& rData);
  void* Peek() const;
  // From the first block only, as the oldest elements lie there.
  int32_t PullArray(void** aArray, int32_t aCount);
  // Discards everything, up to 64 elements of the first block per step.
  void Clear(const std::function<void(void*)>& aDelete);
  void KeepLast(int32_t aCount, const std::function<void(void*)>& aDelete);
  void Skip(int32_t aCount, const std::function<void(void*)>& aDelete);

  int32_t Count() const { return f_Count; }
  int32_t BlockCapacity() const { return f_BlockCapacity; }
  int32_t BlockCount() const;
  int64_t BlocksMemory() const;

 private:
  std::unique_ptr<TFifoBlock> NewBlock() const;
  void* TakeOldest();

  std::unique_ptr<TFifoBlock> f_First;
  TFifoBlock* f_Last;
  int32_t f_Count = 0;
  int32_t f_BlockCapacity;
};

}  // namespace fifo_detail

// The FIFO for use by one thread at a time. Capacity at least 16, no upper bound.
class TFifoThreadUnSafe {
 public:
  explicit TFifoThreadUnSafe(int32_t aBlockCapacity, TFifoDeleter aDeleter = nullptr);
  virtual ~TFifoThreadUnSafe();
  TFifoThreadUnSafe(const TFifoThreadUnSafe&) = delete;
  TFifoThreadUnSafe& operator=(const TFifoThreadUnSafe&) = delete;

  void PushData(void* aData) { f_Chain.Push(aData); }
  bool PullData(void*& rData) { return f_Chain.Pull(rData); }
  void* PeekData() const { return f_Chain.Peek(); }
  int32_t PullDataArray(void** aArray, int32_t aCount) { return f_Chain.PullArray(aArray, aCount); }
  void Clear();

  int32_t Count() const { return f_Chain.Count(); }
  int32_t BlockCapacity() const { return f_Chain.BlockCapacity(); }
  int32_t BlockCount() const { return f_Chain.BlockCount(); }
  int64_t GetBlocksMemory() const { return f_Chain.BlocksMemory(); }
  // The blocks as the FIFO accounts for them: a 24-byte header and 4 bytes an
  // entry each, whatever the size of a pointer here.
  int64_t GetFifoMemoryUsage() const {
    return static_cast<int64_t>(BlockCount()) * (24 + 4 * static_cast<int64_t>(BlockCapacity()));
  }

  // Frees a discarded element; the base calls the deleter given at construction.
  virtual void DeleteData(void* aData);

 private:
  fifo_detail::TFifoChain f_Chain;
  TFifoDeleter f_Deleter;
};

// The unlocked FIFO owning elements of type T, released through D.
template <class T, class D = std::default_delete<T>>
class TFifoThreadUnSafeOf : public TFifoThreadUnSafe {
 public:
  explicit TFifoThreadUnSafeOf(int32_t aBlockCapacity)
      : TFifoThreadUnSafe(aBlockCapacity, [](void* p) { D()(static_cast<T*>(p)); }) {}

  void PushData(std::unique_ptr<T, D> aData) {
    // Released only once the FIFO holds it, so a failing push loses nothing.
    TFifoThreadUnSafe::PushData(aData.get());
    aData.release();
  }
  bool PullData(std::unique_ptr<T, D>& rData) {
    void* p = nullptr;
    if (!TFifoThreadUnSafe::PullData(p)) return false;
    rData.reset(static_cast<T*>(p));
    return true;
  }
  T* PeekData() const { return static_cast<T*>(TFifoThreadUnSafe::PeekData()); }

 private:
  using TFifoThreadUnSafe::PullDataArray;
};

}  // namespace qev
