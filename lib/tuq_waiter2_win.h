// The waiter on socket events: poll() over the registered sockets with the
// interrupt event at index 0.
#pragma once

#include "lib/tuq_multi.h"
#include "lib/tuq_waiter2_base.h"

namespace qev {

class TWaiter2Win : public TWaiter2Base {
 public:
  explicit TWaiter2Win(int aWishedCapacity);
  ~TWaiter2Win() override;

  void SetWaitMode(PWaiter2Resource aResource, uint8_t aWaiterFlags) override;
  TWaiterResult WaitForHandler(TWaiter2WaitParams& aParams) override;
  void SetInterrupt() override;
  void Reset() override;

  // The network-event mask last selected for a resource (32 close, 1 read,
  // 2 write, 8 accept, 16 connect, as the waiter's table says).
  uint32_t SelectedMask(PWaiter2Resource aResource) const;
  // How often a mask really reached the system (tests check it stays quiet).
  int SelectCalls() const { return f_SelectCalls; }
  // How often the thread went to sleep in the system: a wait that runs out
  // its time sleeps once, so tests can tell a spinning caller.
  int SystemWaits() const { return f_SystemWaits; }

 private:
  struct TSlot {
    uint32_t mask = 0;
    // One report of the peer's close per selected mask, as the system's
    // close event is reported once; a closed socket then no longer wakes
    // the waiter until the mask changes.
    bool closeReported = false;
    // A finished connect is reported once per selected mask.
    bool connectReported = false;
    // A resource with its bad marker set ends one wait, then stays out of
    // the waits until its mask changes or the marker is cleared.
    bool badReported = false;
  };

  void ResourceAdded(int aIndex) override;
  void ResourceRemoved(int aIndex) override;
  void ResourceMovedDown(int aToIndex) override;
  void SlotCleared(int aIndex) override;

  short PollEventsFor(int aIndex) const;
  uint8_t EventFlagsFor(int aIndex, short aRevents);

  TEventManual f_ExtEvent;
  std::vector<TSlot> f_SEvents;
  int f_SelectCalls = 0;
  int f_SystemWaits = 0;
};

}  // namespace qev
