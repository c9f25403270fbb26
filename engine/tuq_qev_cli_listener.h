// The listener of the local command channel: the general listener with a
// small backlog that serves only peers of the same user.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/tuq_listen_thread.h"

namespace qev {

// Listen backlog of the channel: as many as the system takes. When the
// queue is full the system drops new connects (and the last step of ones it
// has answered), the owner's among them; another user's connect flood kept
// a short queue full. A long one holds a flood's burst while the listener,
// which decides a connection in microseconds, takes it in.
constexpr int32_t QEV_CHANNEL_LISTEN_BACKLOG = SOMAXCONN;

// Thread contract: as TSocketListenerThread.
class TQEVCLIListenerSNPS : public TSocketListenerThread {
 public:
  // aLogStartStop reports the start and stop of each binding.
  explicit TQEVCLIListenerSNPS(bool aLogStartStop);

  // Tests: the tables the same-user check reads in place of asking the
  // kernel, and the uid it compares with; set them before Start.
  void SetPeerCheckForTests(const std::string& aProcNetDir, uint32_t aOwnUid);
  // How the owners of the peers were found (counters, safe from any thread).
  const TLoopbackPeerOwnerFinder& PeerOwners() const { return f_PeerOwners; }

 protected:
  // A loopback peer whose socket belongs to our own user; any other peer
  // is answered "-DENIED" before it is closed.
  bool PeerAllowed(TSocket aSocket, const TVarSin& aLocal, const TVarSin& aRemote, std::string& rReason) override;
  void AnswerRefused(TSocket aSocket) override;
  void PeerBatchEnded() override;

 private:
  TLoopbackPeerOwnerFinder f_PeerOwners;
  uint32_t f_OwnUid;
  // The refused peers of the batch being decided whose process has closed
  // its end (numbered by the batches decided before it).
  std::vector<TSocket> f_GonePeers;
  uint64_t f_GoneBatch = 0;
};

}  // namespace qev
