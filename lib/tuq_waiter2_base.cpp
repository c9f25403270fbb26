/*
 * Keeps the waiter's socket table. Slot 0 holds the record made by InitRecords, and slots
 * 1..f_Count hold registered resources. A removal shifts the later records down, so the table has
 * no gaps. Each change is reported to the subclass through the ResourceAdded, ResourceRemoved,
 * ResourceMovedDown and SlotCleared hooks, and register and unregister are refused while
 * f_Handling is set. External indexes are 0-based and map to slot index+1. f_MemCount counts live
 * records, which is why VerifyAllReleased accepts one left over.
 */
#include "lib/tuq_waiter2_base.h"

#include <algorithm>
#include <cstdio>

namespace qev {

TWaiter2Base::TWaiter2Base(int aWishedCapacity, int aMaxCapacity) {
  // A maximum of 0 means 1000000; a negative wish is clamped to 0.
  f_MaxCapacity = aMaxCapacity == 0 ? 1000000 : aMaxCapacity;
  f_Capacity = std::clamp(aWishedCapacity, 0, f_MaxCapacity);
  // One slot more than the capacity, because slot 0 is not for resources: a capacity of 10 gives
  // 11 slots.
  f_IntObjs.resize(static_cast<size_t>(f_Capacity) + 1);
}

TWaiter2Base::~TWaiter2Base() { FreeRecords(); }

void TWaiter2Base::InitRecords(size_t aAllocSize) {
  f_AllocSize = aAllocSize;
  f_IntObjs[0] = std::make_unique<TWaiter2Resource>();
  f_MemCount = 1;
}

void TWaiter2Base::FreeRecords() noexcept {
  for (int i = static_cast<int>(f_IntObjs.size()) - 1; i >= 0; --i) {
    if (f_IntObjs[i]) {
      f_IntObjs[i].reset();
      --f_MemCount;
    }
  }
}

void TWaiter2Base::VerifyAllReleased() const {
  if (f_ResourceCount != 0) throw Exception("Resource count: " + std::to_string(f_ResourceCount));
  if (f_MemCount > 1) throw Exception("Memory count: " + std::to_string(f_MemCount - 1));
}

PWaiter2Resource TWaiter2Base::RegisterResource(void* aContext, TSocket aSocket) {
  if (f_Handling)
    throw EWaiterRegisterNotAllowed("Register or unregister operations are not allowed during event handling");
  const int index = f_Count + 1;
  // With a capacity of 10 and 10 registered, index 11 is refused.
  if (index > f_Capacity) throw EWaiterNoFreeResources("No free wait resources");
  auto record = std::make_unique<TWaiter2Resource>();
  record->wtr_Context = aContext;
  record->wtr_Socket = aSocket;
  record->wtr_InternalIndex = index;
  PWaiter2Resource result = record.get();
  f_IntObjs[index] = std::move(record);
  ++f_MemCount;
  f_Count = index;
  // If the subclass hook throws, the record and counts are undone, so f_ResourceCount grows only
  // on success and the pointer is never handed out.
  try {
    ResourceAdded(index);
  } catch (...) {
    f_IntObjs[index].reset();
    --f_MemCount;
    f_Count = index - 1;
    throw;
  }
  ++f_ResourceCount;
  return result;
}

void TWaiter2Base::UnregisterResource(PWaiter2Resource aResource) {
  VerifyResource(aResource);
  UnregisterAt(aResource->wtr_InternalIndex);
}

void TWaiter2Base::UnregisterResourceByIdx(int aExternalIndex) {
  const int index = aExternalIndex + 1;
  if (index < 1 || index > f_Count) throw EWaiterIndexOutOfRange("Index out of range");
  UnregisterAt(index);
}

void TWaiter2Base::UnregisterAt(int aIndex) {
  if (f_Handling)
    throw EWaiterRegisterNotAllowed("Register or unregister operations are not allowed during event handling");
  // The hook runs before the record is freed, so the subclass still sees the slot's content.
  ResourceRemoved(aIndex);
  f_IntObjs[aIndex].reset();
  --f_MemCount;
  // Removing slot 2 of 4 moves 3 to 2 and 4 to 3, then clears slot 4 and leaves f_Count at 3. Each
  // moved record's wtr_InternalIndex is updated so VerifyResource keeps matching it.
  for (int j = aIndex; j < f_Count; ++j) {
    f_IntObjs[j] = std::move(f_IntObjs[j + 1]);
    f_IntObjs[j]->wtr_InternalIndex = j;
    ResourceMovedDown(j);
  }
  f_IntObjs[f_Count].reset();
  SlotCleared(f_Count);
  --f_Count;
  --f_ResourceCount;
}

PWaiter2Resource TWaiter2Base::GetResource(int aExternalIdx) const {
  const size_t index = static_cast<size_t>(aExternalIdx) + 1;
  // Not checked against f_Count; empty slots past it read as nullptr.
  return index < f_IntObjs.size() ? f_IntObjs[index].get() : nullptr;
}

void TWaiter2Base::VerifyResource(PWaiter2Resource aResource) const {
  if (!aResource) throw EWaiterResourceIsNULL("Resource is null");
  const int index = aResource->wtr_InternalIndex;
  if (index < 1 || index > f_Count) throw EWaiterIndexOutOfRange("Index out of range");
  // Catches a pointer whose stored index now holds a different record.
  if (f_IntObjs[index].get() != aResource) throw EWaiterResourcesNotMatch("Resources not match");
}

void TWaiter2Base::VerifyWaitFlags(uint8_t aFlags) {
  // Only the low nibble counts: no flag, a single flag, or read with write (3). So 0x13 passes,
  // while 0x05 (read with accept) raises.
  switch (aFlags & 0x0F) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 8:
      return;
    default: {
      char text[64];
      std::snprintf(text, sizeof(text), "Invalid wait flags: %2.2X", aFlags);
      throw EWaiterInvalidWaitFlags(text);
    }
  }
}

// An estimate: the record size times the live records, slot 0 included.
size_t TWaiter2Base::GetMemoryUsage() const { return f_AllocSize * static_cast<size_t>(f_MemCount); }

TWaiterResult TWaiter2Base::WaitFor(TTuqTick32 aTimeout) {
  // Only a waiter with no registered sockets may sleep this way; it waits with no handlers and one
  // pass.
  if (f_Count > 0) throw EWaiterTooManyResources("Too many resources");
  TWaiter2WaitParams params;
  params.w2wp_TimeoutTicks = aTimeout;
  params.w2wp_PassTotal = 1;
  return WaitForHandler(params);
}

}  // namespace qev
