// The main-server checker's work modes and the queue of its requests.
#pragma once

#include <cstdint>

#include "lib/tuq_fifo_ts.h"

namespace qev {

enum TQEVCheckServerWorkMode { cswm_Idle, cswm_CheckingMAIN, cswm_CheckingBOTH };

// Request kinds.
constexpr uint8_t QEV_CHECKER_REQ_MAIN = 0;
constexpr uint8_t QEV_CHECKER_REQ_BOTH = 1;
constexpr uint8_t QEV_CHECKER_REQ_STOP = 2;

struct TQEVCheckerRequest {
  uint8_t Kind = QEV_CHECKER_REQ_STOP;
  uint8_t WaitOkAnswer = 0;  // carried for the caller, not used by the checker
};

class TQEVCLICheckerQueue : public TFifoThreadSafeOf<TQEVCheckerRequest> {
 public:
  explicit TQEVCLICheckerQueue(int32_t aBlockCapacity = 16) : TFifoThreadSafeOf(aBlockCapacity) {}
};

}  // namespace qev
