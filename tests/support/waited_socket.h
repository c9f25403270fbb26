// A TCP socket whose every wait runs in a waiter, wired the way the server
// connection wires it, so that another thread can cut any wait short.
#pragma once

#include <memory>

#include "lib/tuq_blocksock.h"
#include "lib/tuq_waiter2_socket.h"

namespace qev::test {

class TWaitedSocket {
 public:
  TWaitedSocket();
  ~TWaitedSocket();
  TTCPBlockSocket& Sock() { return *f_Sock; }
  TWaiter2Socket& Waiter() { return f_Waiter; }
  // Runs a step-by-step connect to the end, as an owner does.
  TSocketAsyncResult ConnectAsync(const std::string& aIP, const std::string& aPort, int aTimeoutMs);
  // One wait of the socket for the given flags (the error code as the hooks give it).
  bool WaitFor(uint8_t aFlags, int aTimeout, int& aError);
  void Unregister();
  // The cause of the last step-by-step connect that ended in an error.
  int f_AsyncError = 0;

 private:
  TWaiter2Socket f_Waiter{1};
  PWaiter2Resource f_Resource = nullptr;
  std::unique_ptr<TTCPBlockSocket> f_Sock;
};

}  // namespace qev::test
