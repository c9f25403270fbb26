// A collector that reads from a non-blocking socket.
#pragma once

#include "lib/tuq_collector_base.h"
#include "lib/tuq_sockapi.h"

namespace qev {

class TCollectorSocket : public TCollectorBase {
 public:
  using TCollectorBase::TCollectorBase;
  TSocket f_Socket = INVALID_SOCKET;

 protected:
  int ReadData(uint8_t* aBuf, uint32_t aLen, uint32_t& aRead) override;
};

}  // namespace qev
