// A locked ring of pointers with single and bulk put and get and fill-level
// warnings. It stores pointers only and never owns what they point to.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "lib/tuq_types.h"

namespace qev {

using TTuqEventBufferWarning = std::function<void()>;

struct TTuqBufferStatus {
  int32_t Capacity = 0;
  int32_t CanGetFromBuffer = 0;
  int32_t CanPutToBuffer = 0;
};

struct TTuqBufferGetParams {
  int32_t ToGetElements = 0;       // in
  int32_t GotElements = 0;         // out
  int32_t CanGetMoreElements = 0;  // out
};

QEV_DECLARE_EXCEPTION(EPtrBufferError, Exception);
QEV_DECLARE_EXCEPTION(EPtrBufferErrorUnderflow, EPtrBufferError);
QEV_DECLARE_EXCEPTION(EPtrBufferErrorOverflow, EPtrBufferError);

class TTuqBufferPtr {
 public:
  // Raises "Capacity can not be 0" when aCapacity < 1. The warning levels are
  // capacity / factor and capacity * (factor - 1) / factor, rounded half to even.
  TTuqBufferPtr(int32_t aCapacity, int32_t aFactor);
  TTuqBufferPtr(const TTuqBufferPtr&) = delete;
  TTuqBufferPtr& operator=(const TTuqBufferPtr&) = delete;

  void PutPointerToBuffer(void* aPointer);
  // Stores as many as fit, in array order; returns how many.
  int32_t PutPointerArrayToBuffer(void* const* aPointers, int32_t aCount);
  void* GetPointerFromBuffer();
  void* GetPointerFromBufferNOBUFFER();
  int32_t GetPointerArrayFromBuffer(void** aPointers, int32_t aCount);
  void GetArrayFromBuffer(void** aPointers, TTuqBufferGetParams& aParams);
  // Hold this ring's lock for the whole move and take the source's lock step
  // by step: never let two rings move into each other from two threads.
  int32_t PutAllFromOtherBuffer(TTuqBufferPtr& aOtherBuffer);
  int32_t PutCountFromOtherBuffer(TTuqBufferPtr& aOtherBuffer, int32_t aCount);
  void Clean();
  void GetStatus(TTuqBufferStatus& aBufferStatus);

  int32_t Capacity() const { return f_Capacity; }
  // Read without the lock: may be stale by the time the caller acts.
  int32_t CanGetCount() const { return f_Used.load(std::memory_order_relaxed); }
  int32_t CanPutCount();
  int32_t ThresholdUnderflow() const { return f_ThresholdUnderflow; }
  int32_t ThresholdOverflow() const { return f_ThresholdOverflow; }

  TTuqEventBufferWarning OnUnderflowWarning();
  void SetOnUnderflowWarning(TTuqEventBufferWarning aEvent);
  TTuqEventBufferWarning OnOverflowWarning();
  void SetOnOverflowWarning(TTuqEventBufferWarning aEvent);

  static constexpr int32_t kMoveStep = 512;

 private:
  int32_t MoveFrom(TTuqBufferPtr& aOther, int32_t aLimit);
  // Both under the lock.
  void PutLocked(void* aPointer);
  void* GetLocked();
  void WarnAfterAdd(int32_t aOld, int32_t aNew, std::unique_lock<std::mutex>& aLock);
  void WarnAfterRemove(int32_t aOld, int32_t aNew, std::unique_lock<std::mutex>& aLock);

  std::vector<void*> f_Buffer;
  const int32_t f_Capacity;
  std::atomic<int32_t> f_Used{0};
  int32_t f_Head = 0;  // slot of the next put
  int32_t f_Tail = 0;  // slot of the next get
  std::mutex f_Critical;
  int32_t f_ThresholdUnderflow = 0;
  int32_t f_ThresholdOverflow = 0;
  TTuqEventBufferWarning f_OnUnderflowWarning;
  TTuqEventBufferWarning f_OnOverflowWarning;
};

}  // namespace qev
