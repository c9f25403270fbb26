#include "lib/tuq_waiter2_win.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace qev {

namespace {

constexpr uint32_t NE_READ = 1;
constexpr uint32_t NE_WRITE = 2;
constexpr uint32_t NE_ACCEPT = 8;
constexpr uint32_t NE_CONNECT = 16;
constexpr uint32_t NE_CLOSE = 32;

uint32_t MaskForFlags(uint8_t aFlags) {
  switch (aFlags & 0x0F) {
    case 0:
      return NE_CLOSE;
    case 1:
      return NE_READ | NE_CLOSE;
    case 2:
      return NE_WRITE | NE_CLOSE;
    case 3:
      return NE_READ | NE_WRITE | NE_CLOSE;
    case 4:
      return NE_ACCEPT | NE_CLOSE;
    case 8:
      return NE_CONNECT | NE_CLOSE;
    default:
      return 0;
  }
}

[[noreturn]] void RaiseSystemError(int aCode) { throw EWaiterException(SocketErrorDescription(aCode)); }

}  // namespace

TWaiter2Win::TWaiter2Win(int aWishedCapacity) : TWaiter2Base(aWishedCapacity, 63) {
  InitRecords(sizeof(TWaiter2Resource) + sizeof(TSlot));
  f_SEvents.resize(static_cast<size_t>(f_Capacity) + 1);
}

TWaiter2Win::~TWaiter2Win() = default;

void TWaiter2Win::ResourceAdded(int aIndex) { f_SEvents[aIndex] = TSlot(); }

void TWaiter2Win::ResourceRemoved(int aIndex) { f_SEvents[aIndex] = TSlot(); }

void TWaiter2Win::ResourceMovedDown(int aToIndex) {
  f_SEvents[aToIndex] = f_SEvents[aToIndex + 1];
  f_SEvents[aToIndex + 1] = TSlot();
}

void TWaiter2Win::SlotCleared(int aIndex) { f_SEvents[aIndex] = TSlot(); }

uint32_t TWaiter2Win::SelectedMask(PWaiter2Resource aResource) const {
  VerifyResource(aResource);
  return f_SEvents[aResource->wtr_InternalIndex].mask;
}

void TWaiter2Win::SetWaitMode(PWaiter2Resource aResource, uint8_t aWaiterFlags) {
  VerifyResource(aResource);
  if (aWaiterFlags == aResource->wtr_LastWaiterFlags) return;
  aResource->wtr_LastWaiterFlags = aWaiterFlags;
  VerifyWaitFlags(aWaiterFlags);
  const uint32_t mask = MaskForFlags(aWaiterFlags);
  TSlot& slot = f_SEvents[aResource->wtr_InternalIndex];
  if (mask != slot.mask) {
    // Every socket a waiter watches is non-blocking.
    const int rc = SocketSetNonBlocking(aResource->wtr_Socket, true);
    if (rc != 0) RaiseSystemError(rc);
    slot.mask = mask;
    // A new selection reports what already happened once more, as the
    // system's event selection does: a close taken by a wait for writing
    // must still wake the next wait for reading.
    slot.connectReported = false;
    slot.closeReported = false;
    slot.badReported = false;
    ++f_SelectCalls;
  }
}

short TWaiter2Win::PollEventsFor(int aIndex) const {
  const TSlot& slot = f_SEvents[aIndex];
  if (slot.mask == 0) return 0;
  if (slot.mask & NE_CONNECT) return slot.connectReported ? 0 : POLLOUT;
  short events = 0;
  if (slot.mask & (NE_READ | NE_ACCEPT)) events |= POLLIN;
  if (slot.mask & NE_WRITE) events |= POLLOUT;
  events |= POLLRDHUP;
  if (slot.closeReported) {
    // Only writability is left to wait for on a closed socket.
    events = (slot.mask & NE_WRITE) ? POLLOUT : 0;
  }
  return events;
}

uint8_t TWaiter2Win::EventFlagsFor(int aIndex, short aRevents) {
  TSlot& slot = f_SEvents[aIndex];
  const TSocket sock = f_IntObjs[aIndex]->wtr_Socket;
  uint8_t flags = 0;
  if (slot.mask & NE_CONNECT) {
    if (aRevents & (POLLOUT | POLLERR | POLLHUP)) {
      slot.connectReported = true;
      flags |= WAITER_FLAG_CONNECT;
    }
    return flags;
  }
  if ((slot.mask & NE_WRITE) && (aRevents & POLLOUT)) flags |= WAITER_FLAG_WRITE;
  if (slot.closeReported) return flags;
  if ((slot.mask & NE_ACCEPT) && (aRevents & POLLIN)) flags |= WAITER_FLAG_ACCEPT;
  const bool hangup = (aRevents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  if (slot.mask & NE_READ) {
    if (aRevents & POLLERR) {
      flags |= WAITER_FLAG_READ;
    } else if (aRevents & (POLLIN | POLLRDHUP | POLLHUP)) {
      // Data still waiting is readable; a close with nothing left is
      // reported once.
      char probe;
      const ssize_t n = recv(sock, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        flags |= WAITER_FLAG_READ;
      } else if (n == 0 || hangup || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        slot.closeReported = true;
        flags |= WAITER_FLAG_READ;
      }
    }
  } else if (hangup && !(slot.mask & NE_ACCEPT)) {
    slot.closeReported = true;
    flags |= WAITER_FLAG_READ;
  }
  return flags;
}

TWaiterResult TWaiter2Win::WaitForHandler(TWaiter2WaitParams& aParams) {
  const TTuqTick32 timeout = aParams.w2wp_TimeoutTicks;
  if (timeout != WAITER_INFINITE && timeout > WAITER_MAX_TIMEOUT)
    throw EWaiterTooLargeTime("Timeout is too large: " + std::to_string(timeout));
  THandlingGuard guard(*this);
  TWaiter2HandlerParams hp;
  hp.w2hp_WaiterContext = aParams.w2wp_WaiterContext;
  hp.w2hp_PassTotal = aParams.w2wp_PassTotal;
  hp.w2hp_EventFlags = 0;

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout == WAITER_INFINITE ? 0 : timeout);
  std::vector<pollfd> fds(static_cast<size_t>(f_Count) + 1);
  // Sockets whose events turned out to be nothing to report are left out
  // for the rest of this wait, so the wait never spins.
  std::vector<bool> muted(fds.size(), false);
  while (true) {
    fds[0] = pollfd{f_ExtEvent.Handle(), POLLIN, 0};
    for (int i = 1; i <= f_Count; ++i) {
      TSlot& slot = f_SEvents[i];
      if (f_IntObjs[i]->wtr_BadMarker == 0) slot.badReported = false;
      const short events = (muted[i] || slot.badReported) ? 0 : PollEventsFor(i);
      fds[i] = pollfd{events ? f_IntObjs[i]->wtr_Socket : -1, events, 0};
    }
    // The time left to the nanosecond: whole milliseconds would end the
    // wait up to one early, and callers that count in milliseconds would
    // then wait again and again with nothing left.
    timespec left{};
    timespec* leftPtr = nullptr;
    if (timeout != WAITER_INFINITE) {
      const int64_t ns = std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count());
      left.tv_sec = static_cast<time_t>(ns / 1000000000);
      left.tv_nsec = static_cast<long>(ns % 1000000000);
      leftPtr = &left;
    }
    ++f_SystemWaits;
    const int rc = ppoll(fds.data(), fds.size(), leftPtr, nullptr);
    if (rc < 0) {
      if (errno == EINTR) continue;
      f_LastWaitErrorCode = SocketLastError();
      return wr_Error;
    }
    // The system's clock is the monotonic one of the deadline, so a wait
    // that ran out has reached it.
    if (rc == 0) {
      if (timeout != WAITER_INFINITE && Clock::now() >= deadline) return wr_Timeout;
      continue;
    }
    if (fds[0].revents) {
      f_ExtEvent.ResetEvent();
      return wr_Interrupt;
    }
    for (int i = 1; i <= f_Count; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].revents & POLLNVAL) {
        f_LastWaitErrorCode = WSAENOTSOCK;
        return wr_Error;
      }
      const uint8_t flags = EventFlagsFor(i, fds[i].revents);
      if (!flags) {
        muted[i] = true;
        continue;
      }
      if (aParams.w2wp_StartHandler) aParams.w2wp_StartHandler(hp);
      PWaiter2Resource res = f_IntObjs[i].get();
      if (res->wtr_BadMarker != 0) f_SEvents[i].badReported = true;
      for (int pass = aParams.w2wp_PassTotal - 1; pass >= 0; --pass) {
        if (aParams.w2wp_IterHandler && res->wtr_BadMarker == 0) {
          hp.w2hp_EventFlags = flags;
          hp.w2hp_Resource = res;
          hp.w2hp_PassNumber = pass;
          aParams.w2wp_IterHandler(hp);
        }
      }
      return wr_Descriptor;
    }
  }
}

void TWaiter2Win::SetInterrupt() { f_ExtEvent.SetEvent(); }

void TWaiter2Win::Reset() { f_ExtEvent.ResetEvent(); }

}  // namespace qev
