// TFifoThreadSafe: the FIFO of pointers behind nearly every hand-over between
// threads. Every operation holds one re-entrant lock for its whole duration,
// so a DeleteData override may call the same FIFO from the same thread.
// See tuq_fifo_unsafe.h for how discarded elements reach their release.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "lib/tuq_fifo_unsafe.h"
#include "lib/tuq_types.h"

namespace qev {

class TFifoThreadSafe {
 public:
  // The capacity of a block is clamped to 16..4096 entries.
  explicit TFifoThreadSafe(int32_t aBlockCapacity, TFifoDeleter aDeleter = nullptr);
  virtual ~TFifoThreadSafe();
  TFifoThreadSafe(const TFifoThreadSafe&) = delete;
  TFifoThreadSafe& operator=(const TFifoThreadSafe&) = delete;

  void PushData(void* aData);
  void PushDataArray(void* const* aArray, int32_t aCount);
  bool PullData(void*& rData);
  void* PeekData();
  // Takes from the first block only: call again until it returns 0 for all.
  int32_t PullDataArray(void** aArray, int32_t aCount);
  void Clear();
  void KeepLast(int32_t aCount);
  void Skip(int32_t aCount);

  int32_t Count();
  int32_t BlockCapacity() const { return f_BlockCapacity; }
  int32_t BlockCount();
  int64_t GetBlocksMemory();

  // Frees a discarded element; the base calls the deleter given at construction.
  virtual void DeleteData(void* aData);

 private:
  std::recursive_mutex f_Crit;
  fifo_detail::TFifoChain f_Chain;
  const int32_t f_BlockCapacity;
  TFifoDeleter f_Deleter;
};

// The locked FIFO owning elements of type T, released through D.
template <class T, class D = std::default_delete<T>>
class TFifoThreadSafeOf : public TFifoThreadSafe {
 public:
  explicit TFifoThreadSafeOf(int32_t aBlockCapacity)
      : TFifoThreadSafe(aBlockCapacity, [](void* p) { D()(static_cast<T*>(p)); }) {}

  void PushData(std::unique_ptr<T, D> aData) {
    // Released only once the FIFO holds it, so a failing push loses nothing.
    TFifoThreadSafe::PushData(aData.get());
    aData.release();
  }
  bool PullData(std::unique_ptr<T, D>& rData) {
    void* p = nullptr;
    if (!TFifoThreadSafe::PullData(p)) return false;
    rData.reset(static_cast<T*>(p));
    return true;
  }
  // The oldest element, still owned by the FIFO; only meaningful while no
  // other thread pulls.
  T* PeekData() { return static_cast<T*>(TFifoThreadSafe::PeekData()); }
  // Takes up to aCount of the oldest elements (first block only).
  int32_t PullDataArray(std::unique_ptr<T, D>* aArray, int32_t aCount) {
    void* batch[64];
    int32_t total = 0;
    while (total < aCount) {
      const int32_t want = aCount - total < 64 ? aCount - total : 64;
      const int32_t n = TFifoThreadSafe::PullDataArray(batch, want);
      for (int32_t i = 0; i < n; ++i) aArray[total + i].reset(static_cast<T*>(batch[i]));
      total += n;
      if (n < want) break;
    }
    return total;
  }

 private:
  using TFifoThreadSafe::PushDataArray;
};

// The FIFO of strings for log lines and file names; each element is the
// FIFO's own copy, so later changes by the caller do not reach it.
class TFifoStringThreadSafeU : public TFifoThreadSafeOf<UnicodeString> {
 public:
  explicit TFifoStringThreadSafeU(int32_t aBlockCapacity) : TFifoThreadSafeOf<UnicodeString>(aBlockCapacity) {}
  using TFifoThreadSafeOf<UnicodeString>::PushData;
  using TFifoThreadSafeOf<UnicodeString>::PullData;
  void PushData(const UnicodeString& aUnicodeString) {
    TFifoThreadSafeOf<UnicodeString>::PushData(std::make_unique<UnicodeString>(aUnicodeString));
  }
  bool PullData(UnicodeString& rUnicodeString) {
    std::unique_ptr<UnicodeString> s;
    if (!TFifoThreadSafeOf<UnicodeString>::PullData(s)) return false;
    rUnicodeString = std::move(*s);
    return true;
  }
};

}  // namespace qev
