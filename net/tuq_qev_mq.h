// The thread-safe hand-over of text messages: the queue owns what it holds
// and frees whatever is still queued when it is cleared or destroyed.
#pragma once

#include <cstdint>
#include <memory>

#include "lib/tuq_fifo_ts.h"
#include "net/tuq_qev_message.h"

namespace qev {

class TQEVMessageQueue : private TFifoThreadSafeOf<TQEVMessage> {
  using Base = TFifoThreadSafeOf<TQEVMessage>;

 public:
  explicit TQEVMessageQueue(int32_t aBlockCapacity = 16) : Base(aBlockCapacity) {}

  // A nil message is ignored.
  void PutMessage(std::unique_ptr<TQEVMessage> aMessage);
  // The oldest message, or nil when none is waiting.
  std::unique_ptr<TQEVMessage> GetMessage();

  using Base::Clear;
  using Base::Count;
};

}  // namespace qev
