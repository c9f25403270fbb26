// The listener of the local command channel: the general listener with a
// small backlog that serves only peers of the same user.
#pragma once

#include <cstdint>
#include <string>

#include "lib/tuq_listen_thread.h"

namespace qev {

// Listen backlog of the channel.
constexpr int32_t QEV_CHANNEL_LISTEN_BACKLOG = 5;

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
};

}  // namespace qev
