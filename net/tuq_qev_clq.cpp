/*
 * Wraps the thread-safe FIFO so that each push replaces whatever is queued with one boxed
 * snapshot, and each pull moves a snapshot out into the caller's variable.
 */
#include "net/tuq_qev_clq.h"

namespace qev {

void TQEVClientListQueue::PushData(TQEVClientsSnapshot aClientsArray) {
  Base::Clear();
  Base::PushData(std::make_unique<TQEVClientsSnapshot>(std::move(aClientsArray)));
}

bool TQEVClientListQueue::PullData(TQEVClientsSnapshot& rClientArray) {
  std::unique_ptr<TQEVClientsSnapshot> holder;
  if (!Base::PullData(holder)) return false;
  rClientArray = std::move(*holder);
  return true;
}

bool TQEVClientListQueue::PullLastData(TQEVClientsSnapshot& rClientArray) {
  std::unique_ptr<TQEVClientsSnapshot> holder;
  bool any = false;
  // Drains the queue, and each pull overwrites rClientArray, so the snapshot pulled last is the
  // one the caller keeps.
  while (Base::PullData(holder)) {
    rClientArray = std::move(*holder);
    any = true;
  }
  return any;
}

}  // namespace qev
