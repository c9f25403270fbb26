/*
 * Keeps a fixed-size ring of raw pointers guarded by one mutex: f_Head and f_Tail wrap at
 * f_Capacity while f_Used counts the filled slots, so a full ring (head equal to tail) is told
 * from an empty one by the count alone. Every public put or get takes f_Critical, moves entries
 * through PutLocked or GetLocked, then hands the lock to WarnAfterAdd or WarnAfterRemove. Those
 * compare the count before and after to see whether a warning level was crossed, and run the
 * callback after unlocking. Moves between rings pull batches from the source through its own
 * locked bulk get.
 */
#include "lib/tuq_buffer_ptr.h"

#include <algorithm>
#include <cmath>

namespace qev {

namespace {
int32_t CheckedCapacity(int32_t aCapacity) {
  if (aCapacity < 1) throw Exception("Capacity can not be 0");
  return aCapacity;
}
}  // namespace

TTuqBufferPtr::TTuqBufferPtr(int32_t aCapacity, int32_t aFactor) : f_Capacity(CheckedCapacity(aCapacity)) {
  const double factor = aFactor >= 1 ? aFactor : 1;  // a factor below 1 would divide by zero
  // With capacity 100 and factor 4 the underflow level is 25 and the overflow level 75; with
  // factor 1 they are 100 and 0; with capacity 5 and factor 2 both 2.5 round to 2.
  f_ThresholdUnderflow = static_cast<int32_t>(std::nearbyint(aCapacity / factor));
  f_ThresholdOverflow = static_cast<int32_t>(std::nearbyint(aCapacity * (factor - 1) / factor));
  // Slots start null, and GetLocked and Clean put null back, so a slot outside the used range
  // always holds null.
  f_Buffer.assign(static_cast<size_t>(aCapacity), nullptr);
}

void TTuqBufferPtr::PutLocked(void* aPointer) {
  f_Buffer[f_Head] = aPointer;
  if (++f_Head == f_Capacity) f_Head = 0;
  // f_Used is atomic only so CanGetCount can read it without the lock; every write happens under
  // f_Critical, so the separate load and store lose no update.
  f_Used.store(f_Used.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void* TTuqBufferPtr::GetLocked() {
  void* p = f_Buffer[f_Tail];
  f_Buffer[f_Tail] = nullptr;
  if (++f_Tail == f_Capacity) f_Tail = 0;
  f_Used.store(f_Used.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  return p;
}

void TTuqBufferPtr::WarnAfterAdd(int32_t aOld, int32_t aNew, std::unique_lock<std::mutex>& aLock) {
  TTuqEventBufferWarning event;
  // Fires only on the upward crossing: with level 75, going from 74 to 75 or from 70 to 80 fires,
  // 75 to 76 does not, and an unchanged count never does.
  if (aOld < f_ThresholdOverflow && f_ThresholdOverflow <= aNew) event = f_OnOverflowWarning;
  // The callback is copied under the lock and run after unlocking, so it may call back into this
  // ring; running it with the non-recursive mutex held would deadlock.
  aLock.unlock();
  if (event) event();
}

void TTuqBufferPtr::WarnAfterRemove(int32_t aOld, int32_t aNew, std::unique_lock<std::mutex>& aLock) {
  TTuqEventBufferWarning event;
  // The downward mirror: with level 25, going from 26 to 25 or from 30 to 20 fires, and 25 to 24
  // does not.
  if (aOld > f_ThresholdUnderflow && f_ThresholdUnderflow >= aNew) event = f_OnUnderflowWarning;
  aLock.unlock();
  if (event) event();
}

void TTuqBufferPtr::PutPointerToBuffer(void* aPointer) {
  std::unique_lock lock(f_Critical);
  const int32_t old = f_Used.load(std::memory_order_relaxed);
  // A full ring stores nothing and fires no warning.
  if (old >= f_Capacity) {
    lock.unlock();
    throw EPtrBufferErrorOverflow("pointer buffer overflow");
  }
  PutLocked(aPointer);
  WarnAfterAdd(old, old + 1, lock);
}

int32_t TTuqBufferPtr::PutPointerArrayToBuffer(void* const* aPointers, int32_t aCount) {
  if (aCount < 1) return 0;
  std::unique_lock lock(f_Critical);
  const int32_t old = f_Used.load(std::memory_order_relaxed);
  // On a full ring n is 0, so old equals the new count and no warning fires.
  const int32_t n = std::min(aCount, f_Capacity - old);
  for (int32_t i = 0; i < n; ++i) PutLocked(aPointers[i]);
  WarnAfterAdd(old, old + n, lock);
  return n;
}

void* TTuqBufferPtr::GetPointerFromBuffer() {
  std::unique_lock lock(f_Critical);
  const int32_t old = f_Used.load(std::memory_order_relaxed);
  if (old < 1) {
    lock.unlock();
    throw EPtrBufferErrorUnderflow("pointer buffer underflow");
  }
  void* p = GetLocked();
  WarnAfterRemove(old, old - 1, lock);
  return p;
}

void* TTuqBufferPtr::GetPointerFromBufferNOBUFFER() {
  std::unique_lock lock(f_Critical);
  const int32_t old = f_Used.load(std::memory_order_relaxed);
  // An empty ring gives nullptr instead of throwing; a null pointer that was stored comes back the
  // same way.
  if (old < 1) return nullptr;
  void* p = GetLocked();
  WarnAfterRemove(old, old - 1, lock);
  return p;
}

int32_t TTuqBufferPtr::GetPointerArrayFromBuffer(void** aPointers, int32_t aCount) {
  if (aCount < 1) return 0;
  std::unique_lock lock(f_Critical);
  const int32_t old = f_Used.load(std::memory_order_relaxed);
  const int32_t n = std::min(aCount, old);
  for (int32_t i = 0; i < n; ++i) aPointers[i] = GetLocked();
  WarnAfterRemove(old, old - n, lock);
  return n;
}

void TTuqBufferPtr::GetArrayFromBuffer(void** aPointers, TTuqBufferGetParams& aParams) {
  std::unique_lock lock(f_Critical);
  const int32_t old = f_Used.load(std::memory_order_relaxed);
  // A negative request counts as 0. Asking for 3 of 10 stored gives GotElements 3 and
  // CanGetMoreElements 7; asking for 10 of 4 gives 4 and 0.
  const int32_t n = std::clamp(aParams.ToGetElements, 0, old);
  for (int32_t i = 0; i < n; ++i) aPointers[i] = GetLocked();
  aParams.GotElements = n;
  aParams.CanGetMoreElements = old - n;
  WarnAfterRemove(old, old - n, lock);
}

int32_t TTuqBufferPtr::MoveFrom(TTuqBufferPtr& aOther, int32_t aLimit) {
  // A move into itself would lock f_Critical twice through GetPointerArrayFromBuffer.
  if (&aOther == this || aLimit < 1) return 0;
  void* step[kMoveStep];
  std::unique_lock lock(f_Critical);
  const int32_t old = f_Used.load(std::memory_order_relaxed);
  int32_t moved = 0;
  for (;;) {
    // Room is recomputed for each batch: with limit 1000 and 700 free, batches ask for 512 and
    // then 188, and the third finds no room.
    const int32_t room = f_Capacity - f_Used.load(std::memory_order_relaxed);
    const int32_t want = std::min({room, aLimit - moved, kMoveStep});
    if (want < 1) break;
    // This takes aOther's lock and may fire aOther's underflow warning while this ring's lock is
    // still held.
    const int32_t got = aOther.GetPointerArrayFromBuffer(step, want);
    if (got < 1) break;
    for (int32_t i = 0; i < got; ++i) PutLocked(step[i]);
    moved += got;
  }
  // One overflow check covers the whole move, from the count before it to the count after.
  WarnAfterAdd(old, old + moved, lock);
  return moved;
}

int32_t TTuqBufferPtr::PutAllFromOtherBuffer(TTuqBufferPtr& aOtherBuffer) {
  return MoveFrom(aOtherBuffer, INT32_MAX);
}

int32_t TTuqBufferPtr::PutCountFromOtherBuffer(TTuqBufferPtr& aOtherBuffer, int32_t aCount) {
  return MoveFrom(aOtherBuffer, aCount);
}

void TTuqBufferPtr::Clean() {
  std::lock_guard lock(f_Critical);
  std::fill(f_Buffer.begin(), f_Buffer.end(), nullptr);
  // Emptying fires no underflow warning.
  f_Head = f_Tail = 0;
  f_Used.store(0, std::memory_order_relaxed);
}

void TTuqBufferPtr::GetStatus(TTuqBufferStatus& aBufferStatus) {
  std::lock_guard lock(f_Critical);
  const int32_t used = f_Used.load(std::memory_order_relaxed);
  aBufferStatus.Capacity = f_Capacity;
  aBufferStatus.CanGetFromBuffer = used;
  aBufferStatus.CanPutToBuffer = f_Capacity - used;
}

int32_t TTuqBufferPtr::CanPutCount() {
  std::lock_guard lock(f_Critical);
  return f_Capacity - f_Used.load(std::memory_order_relaxed);
}

TTuqEventBufferWarning TTuqBufferPtr::OnUnderflowWarning() {
  std::lock_guard lock(f_Critical);
  return f_OnUnderflowWarning;
}
void TTuqBufferPtr::SetOnUnderflowWarning(TTuqEventBufferWarning aEvent) {
  std::lock_guard lock(f_Critical);
  f_OnUnderflowWarning = std::move(aEvent);
}
TTuqEventBufferWarning TTuqBufferPtr::OnOverflowWarning() {
  std::lock_guard lock(f_Critical);
  return f_OnOverflowWarning;
}
void TTuqBufferPtr::SetOnOverflowWarning(TTuqEventBufferWarning aEvent) {
  std::lock_guard lock(f_Critical);
  f_OnOverflowWarning = std::move(aEvent);
}

}  // namespace qev
