// Snapshots of the server's client list, handed from the protocol thread to
// the manager; a snapshot is immutable and shared, never copied.
#pragma once

#include <cstdint>
#include <memory>

#include "lib/tuq_fifo_ts.h"
#include "net/tuq_qev_types.h"

namespace qev {

class TQEVClientListQueue : private TFifoThreadSafeOf<TQEVClientsSnapshot> {
  using Base = TFifoThreadSafeOf<TQEVClientsSnapshot>;

 public:
  explicit TQEVClientListQueue(int32_t aBlockCapacity = 16) : Base(aBlockCapacity) {}

  // Only the newest list is ever wanted: lists still queued are released,
  // so a queue nobody pulls holds one list at most.
  void PushData(TQEVClientsSnapshot aClientsArray);
  // False when empty (rClientArray unchanged); otherwise the oldest.
  bool PullData(TQEVClientsSnapshot& rClientArray);
  // Takes every queued snapshot and keeps the newest; false when empty.
  bool PullLastData(TQEVClientsSnapshot& rClientArray);

  using Base::Clear;
  using Base::Count;
};

}  // namespace qev
