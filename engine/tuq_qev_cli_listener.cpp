#include "engine/tuq_qev_cli_listener.h"

#include <unistd.h>

#include <algorithm>

#include "engine/tuq_qev_command_common.h"
#include "lib/tuq_sockapi.h"

namespace qev {

TQEVCLIListenerSNPS::TQEVCLIListenerSNPS(bool aLogStartStop)
    : TSocketListenerThread(aLogStartStop ? LISTENER_FLAG_LOG_START_STOP : 0),
      f_OwnUid(static_cast<uint32_t>(geteuid())) {
  f_MaxWaitConn = QEV_CHANNEL_LISTEN_BACKLOG;
}

void TQEVCLIListenerSNPS::SetPeerCheckForTests(const std::string& aProcNetDir, uint32_t aOwnUid) {
  f_PeerOwners.UseTablesOnlyForTests(aProcNetDir);
  f_OwnUid = aOwnUid;
}

bool TQEVCLIListenerSNPS::PeerAllowed(TSocket aSocket, const TVarSin& aLocal, const TVarSin& aRemote,
                                      std::string& rReason) {
  // The channel reaches the client's administrative rights and has no
  // login of its own: only processes of the same user may use it.
  // The peers of a batch are all decided before the refused ones are told.
  if (f_GoneBatch != PeerBatches()) {
    f_GonePeers.clear();
    f_GoneBatch = PeerBatches();
  }
  uint32_t uid = 0;
  TLoopbackPeerOwner owner = f_PeerOwners.Find(aSocket, aLocal, aRemote, uid);
  if (owner == lpo_Owned && uid == f_OwnUid) return true;
  if (owner == lpo_NotFound) {
    // The system drops the socket of a peer that has closed at once when
    // its table of closing connections is full, as in a long connect
    // flood (and a new socket, not connected, may take its port): a peer
    // that is nowhere while its connection has ended is a closed one, not
    // one of an unknown owner.
    int received = 0;
    if (SocketRecvNonBlocking(aSocket, nullptr, 0, received, 0) != 0) owner = lpo_Closed;
  }
  const std::string peer = JoinHostPort(SockAddrToIPText(aRemote), std::to_string(SockAddrGetPort(aRemote)));
  switch (owner) {
    case lpo_Closed:
      f_GonePeers.push_back(aSocket);
      rReason = "got already closed connection from " + peer;
      break;
    case lpo_NotFound:
      rReason = "refused connection from " + peer + ": its owner cannot be found";
      break;
    case lpo_Owned:
      rReason = "refused connection from " + peer + ": it belongs to another user (uid " + std::to_string(uid) + ")";
      break;
  }
  return false;
}

void TQEVCLIListenerSNPS::AnswerRefused(TSocket aSocket) {
  // A peer whose process has closed its socket reads nothing: in a flood of
  // such connections the answer would only cost time.
  if (std::find(f_GonePeers.begin(), f_GonePeers.end(), aSocket) != f_GonePeers.end()) return;
  // Told why, so that its program does not take the silence for a hung
  // client; nothing else is served to it.
  AnswerRefusedPeer(aSocket, fsca_Denied);
}

void TQEVCLIListenerSNPS::PeerBatchEnded() {
  f_PeerOwners.EndBatch();
}

}  // namespace qev
