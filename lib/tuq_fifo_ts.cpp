/*
 * Wraps the unlocked block chain in one re-entrant mutex. Each public method holds f_Crit for its
 * whole call and forwards to f_Chain. The discarding methods hand the chain a lambda that calls
 * the virtual DeleteData, so every release runs while the lock is held.
 */
#include "lib/tuq_fifo_ts.h"

#include <algorithm>

namespace qev {

namespace {
int32_t ClampCapacity(int32_t aBlockCapacity) { return std::clamp(aBlockCapacity, 16, 4096); }
}  // namespace

// ClampCapacity is applied to both the chain and f_BlockCapacity, so BlockCapacity() reports what
// the chain really uses; for example, 5 becomes 16 and 10000 becomes 4096.
TFifoThreadSafe::TFifoThreadSafe(int32_t aBlockCapacity, TFifoDeleter aDeleter)
    : f_Chain(ClampCapacity(aBlockCapacity)),
      f_BlockCapacity(ClampCapacity(aBlockCapacity)),
      f_Deleter(std::move(aDeleter)) {}

TFifoThreadSafe::~TFifoThreadSafe() {
  // A destructor never throws; a failing deleter loses at most its batch,
  // and each pass removes elements, so this ends.
  while (f_Chain.Count() > 0) {
    try {
      Clear();
    } catch (...) {
    }
  }
}

void TFifoThreadSafe::PushData(void* aData) {
  std::lock_guard<std::recursive_mutex> lock(f_Crit);
  f_Chain.Push(aData);
}

void TFifoThreadSafe::PushDataArray(void* const* aArray, int32_t aCount) {
  std::lock_guard<std::recursive_mutex> lock(f_Crit);
  f_Chain.PushArray(aArray, aCount);
}

bool TFifoThreadSafe::PullData(void*& rData) {
  std::lock_guard<std::recursive_mutex> lock(f_Crit);
  return f_Chain.Pull(rData);
}

void* TFifoThreadSafe::PeekData() {
  std::lock_guard<std::recursive_mutex> lock(f_Crit);
  return f_Chain.Peek();
}

int32_t TFifoThreadSafe::PullDataArray(void** aArray, int32_t aCount) {
  std::lock_guard<std::recursive_mutex> lock(f_Crit);
  return f_Chain.PullArray(aArray, aCount);
}

void TFifoThreadSafe::Clear() {
  std::lock_guard<std::recursive_mutex> lock(f_Crit);
  // The lock stays held across every batch and its releases, so other threads' pushes and pulls
  // wait until Clear has finished.
  f_Chain.Clear([this](void* p) { DeleteData(p); });
}

void TFifoThreadSafe::KeepLast(int32_t aCount) {
  std::lock_guard<std::recursive_mutex> lock(f_Crit);
  f_Chain.KeepLast(aCount, [this](void* p) { DeleteData(p); });
}

void TFifoThreadSafe::Skip(int32_t aCount) {
  std::lock_guard<std::recursive_mutex> lock(f_Crit);
  f_Chain.Skip(aCount, [this](void* p) { DeleteData(p); });
}

int32_t TFifoThreadSafe::Count() {
  std::lock_guard<std::recursive_mutex> lock(f_Crit);
  return f_Chain.Count();
}

int32_t TFifoThreadSafe::BlockCount() {
  std::lock_guard<std::recursive_mutex> lock(f_Crit);
  return f_Chain.BlockCount();
}

int64_t TFifoThreadSafe::GetBlocksMemory() {
  std::lock_guard<std::recursive_mutex> lock(f_Crit);
  return f_Chain.BlocksMemory();
}

// With no deleter, a discarded pointer is only dropped from the chain and nothing releases it
// here.
void TFifoThreadSafe::DeleteData(void* aData) {
  if (f_Deleter) f_Deleter(aData);
}

}  // namespace qev
