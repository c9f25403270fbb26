// Connection control: when to connect, to which server, with which password,
// how long to pause after a failure, when to fall back to the backup server
// and when to return to the main server. Runs in the manager thread.
#include "engine/tuq_qev_cli_mngr.h"

namespace qev {

// Work mode changed by the owner: lines dropped, counters reset, disconnect when off.
void TQEVManager::ApplyWorkMode(bool aValue) {
  f_WorkMode = aValue;
}

// The password to connect by the dynamic-password mode, then DoConnect.
void TQEVManager::ConnectFromWorkMode() {}

// Connect from DISCONNECTED or DYN_PASS: server rotation, server choice, password cycle, CONNECTING.
void TQEVManager::DoConnect() {}

// Main, backup or forced server into the protocol's connect settings.
void TQEVManager::ChooseServer() {}

// The system-manager request: DYN_PASS, the request handed to the dynamic-password thread.
void TQEVManager::StartDynamicPassword() {}

// A refused login: the answer stored for the cycle, reported, next cycle or summary and pause.
void TQEVManager::OnDisconnectedCycle(int32_t /*aAnswer*/, TQEVCLIManagerQueueRecord& /*aRec*/) {}

// Login complete: CONNECTED, CONNECT line up, session countdown, connect sound or receive enable.
void TQEVManager::Handle_ProtoInitiated() {}

// The server moved the client to another network.
void TQEVManager::Handle_NetChanged() {}

// The protocol's own server time-out.
void TQEVManager::Handle_ServerTimedout() {}

// The TCP connect failed: reset, counter down, pause.
void TQEVManager::Handle_ServerConnectError(TQEVCLIManagerQueueRecord& /*aRec*/) {}

// A protocol error: disconnect sound, reset, report, pause (a connect error before CONNECTED).
void TQEVManager::Handle_ProtocolError(TQEVCLIManagerQueueRecord& /*aRec*/) {}

// A proxy failed: reset, report, pause.
void TQEVManager::Handle_ProxyConnectError(TQEVCLIManagerQueueRecord& /*aRec*/) {}

// The protocol starts to disconnect: audio back to background, own transmission ended.
void TQEVManager::Handle_Disconnecting() {}

// The protocol has disconnected: disconnect sound, reset, report.
void TQEVManager::Handle_Disconnected() {}

// The server closed the connection: pause, sounds, reset, report.
void TQEVManager::Handle_PeerDisconnected() {}

// A disconnect asked for by the command channel: disconnect, static cycle, pause.
void TQEVManager::Handle_DisconnectRequest() {}

// The main server answers again: back from the backup server.
void TQEVManager::Handle_CheckerServerOnline(int32_t /*aServerType*/) {}

// A dynamic password arrived: stored, reported, connect.
void TQEVManager::Handle_DynPassGotPassword(TQEVCLIManagerQueueRecord& /*aRec*/) {}

// The service refused the static password: reset, report, pause.
void TQEVManager::Handle_DynPassInvalidStaticPassword(TQEVCLIManagerQueueRecord& /*aRec*/) {}

// The system-manager dialogue failed: fall back to a known password or pause.
void TQEVManager::Handle_DynPassManagerError(TQEVCLIManagerQueueRecord& /*aRec*/) {}

// The dynamic-password client's proxy failed.
void TQEVManager::Handle_DynPassProxyConnectError(TQEVCLIManagerQueueRecord& /*aRec*/) {}

// Server time-out: reset, disconnect sound, report, protocol asked to disconnect.
void TQEVManager::_tr_Timeout() {}

// Session maximum time reached: report, then disconnect.
void TQEVManager::_tr_SessionExpired() {}

// Disconnect at once: DISCONNECTING, CONNECT line down, then the disconnecting and disconnected reactions.
void TQEVManager::Disconnect() {}

// Back to DISCONNECTED: CONNECT line down, client id and speaker forgotten, client lists dropped.
void TQEVManager::ResetToDisconnected() {
  SetState(MGR_STATE_DISCONNECTED);
}

// A deferred DTMF command changes the server: report, backup lookup, disconnect, pause.
void TQEVManager::ChangeServer(const UnicodeString& /*aAddress*/, int32_t /*aPort*/,
                               const UnicodeString& /*aNetwork*/) {}

}  // namespace qev
