/*
 * Runs a TTCPBlockSocket with its waits routed through f_Waiter: when the socket creates its
 * handle, the handle is registered there, and the socket's read, write and connect hooks each call
 * WaitFor with a flag of their own. WaitFor turns the waiter's outcome into a socket error code.
 * ConnectAsync drives a non-blocking connect by alternating waits and processing steps until it is
 * ready or fails.
 */
#include "tests/support/waited_socket.h"

namespace qev::test {

TWaitedSocket::TWaitedSocket() : f_Sock(std::make_unique<TTCPBlockSocket>()) {
  TTCPBlockSocket& s = *f_Sock;
  s.FRaiseExcept = false;
  s.f_OnExtSocketCreated = [this](TBlockSocket*, TSocket aHandle) {
    // A new handle replaces any registered earlier, so only the current one is waited on.
    Unregister();
    f_Resource = f_Waiter.RegisterResource(this, aHandle);
  };
  s.FOnExtCanRead = [this](TBlockSocket*, int t, int& e) { return WaitFor(1, t, e); };
  s.FOnExtCanWrite = [this](TBlockSocket*, int t, int& e) { return WaitFor(2, t, e); };
  s.FOnExtCanConnect = [this](TBlockSocket*, int t, int& e) { return WaitFor(8, t, e); };
}

TWaitedSocket::~TWaitedSocket() {
  Unregister();
  f_Sock.reset();
}

void TWaitedSocket::Unregister() {
  if (f_Resource) f_Waiter.UnregisterResource(f_Resource);
  f_Resource = nullptr;
}

bool TWaitedSocket::WaitFor(uint8_t aFlags, int aTimeout, int& aError) {
  TWaiter2WaitParams params;
  // A negative timeout means waiting without limit.
  params.w2wp_TimeoutTicks = aTimeout < 0 ? WAITER_INFINITE : static_cast<TTuqTick32>(aTimeout);
  TWaiterResult r;
  if (f_Resource) {
    f_Waiter.SetWaitMode(f_Resource, aFlags);
    r = f_Waiter.WaitForHandler(params);
  } else {
    r = f_Waiter.WaitFor(params.w2wp_TimeoutTicks);
  }
  switch (r) {
    case wr_Descriptor:
      aError = 0;
      return true;
    case wr_Timeout:
      aError = WSAETIMEDOUT;
      return false;
    case wr_Interrupt:
      aError = WSAEINTR;
      return false;
    case wr_Error:
      aError = f_Waiter.LastWaitErrorCode();
      return false;
  }
  // A result outside the four handled ones is reported as WSAEINVAL.
  aError = WSAEINVAL;
  return false;
}

TSocketAsyncResult TWaitedSocket::ConnectAsync(const std::string& aIP, const std::string& aPort, int aTimeoutMs) {
  TTCPBlockSocket& s = *f_Sock;
  s.SetNonBlockMode(true);
  s.FConnectionTimeout = aTimeoutMs;
  TSocketAsyncResult r = s.ConnectAsyncStart(aIP, aPort);
  while (r == sar_Wait) {
    int err = 0;
    if (WaitFor(s.ConnectAsyncWaitFlags(), static_cast<int>(s.ConnectAsyncWaitTicks()), err)) {
      r = s.ConnectAsyncProcessForNow();
    } else if (err == WSAETIMEDOUT) {
      // A wait that merely timed out is not a failure: the connect's own deadline is checked
      // against the current tick, which may leave sar_Wait.
      r = s.ConnectAsyncCheckTimeForTick(GetTickCount32());
    } else {
      s.ConnectAsyncError(err);
      f_AsyncError = err;
      return sar_Error;
    }
  }
  if (r == sar_Ready) {
    s.ConnectAsyncEnd();
  } else {
    // Any end other than sar_Ready keeps the socket's last error in f_AsyncError.
    f_AsyncError = s.LastError();
    s.ConnectAsyncError(s.LastError());
  }
  return r;
}

}  // namespace qev::test
