#include "net/tuq_qev_mq.h"

namespace qev {

void TQEVMessageQueue::PutMessage(std::unique_ptr<TQEVMessage> aMessage) {
  if (aMessage) Base::PushData(std::move(aMessage));
}

std::unique_ptr<TQEVMessage> TQEVMessageQueue::GetMessage() {
  std::unique_ptr<TQEVMessage> m;
  Base::PullData(m);
  return m;
}

}  // namespace qev
