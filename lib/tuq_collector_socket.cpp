/*
 * Feeds the collector from a non-blocking socket: success passes the received count on, a
 * connection reset counts as end of input, and any other code is an error with its description.
 */
#include "lib/tuq_collector_socket.h"

namespace qev {

int TCollectorSocket::ReadData(uint8_t* aBuf, uint32_t aLen, uint32_t& aRead) {
  int received = 0;
  const int rc = SocketRecvNonBlocking(f_Socket, aBuf, static_cast<int>(aLen), received, 0);
  f_ErrorCode = rc;
  aRead = 0;
  if (rc == 0) {
    aRead = static_cast<uint32_t>(received);
    return COLLECTOR_READ_OK;
  }
  if (rc == WSAECONNRESET) return COLLECTOR_READ_EOF;
  f_ErrorDesc = SocketErrorDescription(rc);
  return COLLECTOR_READ_ERROR;
}

}  // namespace qev
