// A waiter lets one thread sleep until one of its sockets is ready, a time-out
// passes or another thread interrupts it. This base keeps the table of
// registered sockets and the rules; the subclass does the system wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "lib/tuq_sockapi.h"
#include "lib/tuq_types.h"

namespace qev {

// Wait flags and event flags: 1 read, 2 write, 4 accept, 8 connect.
constexpr uint8_t WAITER_FLAG_READ = 1;
constexpr uint8_t WAITER_FLAG_WRITE = 2;
constexpr uint8_t WAITER_FLAG_ACCEPT = 4;
constexpr uint8_t WAITER_FLAG_CONNECT = 8;

constexpr TTuqTick32 WAITER_INFINITE = 0xFFFFFFFFu;
constexpr TTuqTick32 WAITER_MAX_TIMEOUT = 86390000u;

struct TWaiter2Resource {
  void* wtr_Context = nullptr;
  TSocket wtr_Socket = INVALID_SOCKET;
  int32_t wtr_InternalIndex = 0;
  int32_t wtr_Tag = 0;
  uint8_t wtr_BadMarker = 0;
  uint8_t wtr_LastWaiterFlags = 0;
  uint8_t wtr_OccuredEventsFlags = 0;
};
using PWaiter2Resource = TWaiter2Resource*;

struct TWaiter2HandlerParams {
  PWaiter2Resource w2hp_Resource = nullptr;
  void* w2hp_WaiterContext = nullptr;
  int32_t w2hp_PassNumber = 0;
  int32_t w2hp_PassTotal = 0;
  uint8_t w2hp_EventFlags = 0;
};

using TWaiter2Handler = std::function<void(TWaiter2HandlerParams&)>;

struct TWaiter2WaitParams {
  TWaiter2Handler w2wp_StartHandler;
  TWaiter2Handler w2wp_IterHandler;
  void* w2wp_WaiterContext = nullptr;
  TTuqTick32 w2wp_TimeoutTicks = 0;
  int32_t w2wp_PassTotal = 1;
};

class TWaiter2Base {
 public:
  virtual ~TWaiter2Base();
  TWaiter2Base(const TWaiter2Base&) = delete;
  TWaiter2Base& operator=(const TWaiter2Base&) = delete;

  PWaiter2Resource RegisterResource(void* aContext, TSocket aSocket);
  void UnregisterResource(PWaiter2Resource aResource);
  void UnregisterResourceByIdx(int aExternalIndex);
  PWaiter2Resource GetResource(int aExternalIdx) const;
  void VerifyResource(PWaiter2Resource aResource) const;
  static void VerifyWaitFlags(uint8_t aFlags);

  virtual void SetWaitMode(PWaiter2Resource aResource, uint8_t aWaiterFlags) = 0;
  virtual TWaiterResult WaitForHandler(TWaiter2WaitParams& aParams) = 0;
  // Any thread may call this: the next (or running) wait ends with wr_Interrupt.
  virtual void SetInterrupt() = 0;
  virtual void Reset() = 0;
  virtual size_t GetMemoryUsage() const;

  // The interruptible sleep of a thread that owns no sockets.
  TWaiterResult WaitFor(TTuqTick32 aTimeout);

  // Raises when a registrant forgot to unregister; call before freeing the
  // waiter (the destructor itself never raises).
  void VerifyAllReleased() const;

  int ResourceCount() const { return f_ResourceCount; }
  int MemCount() const { return f_MemCount; }
  int Capacity() const { return f_Capacity; }
  int MaxCapacity() const { return f_MaxCapacity; }
  int Count() const { return f_Count; }
  int LastWaitErrorCode() const { return f_LastWaitErrorCode; }

 protected:
  TWaiter2Base(int aWishedCapacity, int aMaxCapacity);
  // Called by the subclass's constructor once it knows its record size.
  void InitRecords(size_t aAllocSize);
  void FreeRecords() noexcept;

  virtual void ResourceAdded(int /*aIndex*/) {}
  virtual void ResourceRemoved(int /*aIndex*/) {}
  virtual void ResourceMovedDown(int /*aToIndex*/) {}
  virtual void SlotCleared(int /*aIndex*/) {}

  // Set while a wait or its handlers run; register and unregister are refused.
  class THandlingGuard {
   public:
    explicit THandlingGuard(TWaiter2Base& aWaiter) : f_Waiter(aWaiter) { f_Waiter.f_Handling = true; }
    ~THandlingGuard() { f_Waiter.f_Handling = false; }

   private:
    TWaiter2Base& f_Waiter;
  };

  size_t f_AllocSize = 0;
  int f_ResourceCount = 0;
  int f_MemCount = 0;
  int f_MaxCapacity = 0;
  int f_Capacity = 0;
  int f_InterruptCount = 0;
  int f_DescriptorCount = 0;
  int f_TotalCount = 0;
  int f_Count = 0;
  int f_LastWaitErrorCode = 0;
  std::vector<std::unique_ptr<TWaiter2Resource>> f_IntObjs;
  bool f_Handling = false;

 private:
  void UnregisterAt(int aIndex);
};

}  // namespace qev
