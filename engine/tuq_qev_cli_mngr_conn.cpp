// Connection control: when to connect, to which server, with which password,
// how long to pause after a failure, when to fall back to the backup server
// and when to return to the main server. Runs in the manager thread.
//
// A session ends in one of five ways, each of them final: the protocol's
// OnDisconnected; OnPeerDisconnected alone; a login refusal alone; a connect
// error; OnServerTimeout followed by OnDisconnected. Each ending but the
// manager's own disconnect is followed by a reconnect pause (a refused
// password goes on to the next one of the round first). A connect is asked
// for as soon as the manager decides on it, whatever the protocol is doing
// at that moment: the protocol ends a session still open before it begins
// the next (its connect and disconnect requests are taken in the order they
// were asked), so no state that the manager reads or misses decides whether
// a connect happens. CONNECTING has a deadline of its own: an attempt that
// nothing ends is given up as failed.
//
// Every report that ends or completes a session carries the session's
// number, and the manager numbers the sessions it asks for. Once the manager
// has ended a session (its own disconnect, or the first report of the end it
// acted on) the further reports of that session are dropped, however late
// they come: they never end or complete the session that runs by then.
#include <algorithm>

#include "audio/tuq_qev_paudio.h"
#include "audio/tuq_qev_sound_reader.h"
#include "engine/tuq_qev_backup_servers.h"
#include "engine/tuq_qev_cli_mngr.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_cli_checkmain.h"
#include "net/tuq_qev_clq.h"
#include "net/tuq_qev_conn_mk.h"
#include "net/tuq_qev_dyn_pass.h"
#include "net/tuq_qev_link_attr.h"
#include "net/tuq_qev_logininfo.h"
#include "net/tuq_qev_qflat.h"
#include "net/tuq_qev_server.h"
#include "net/tuq_qev_texts.h"

namespace qev {

namespace {

bool SameHost(const UnicodeString& a, const UnicodeString& b) {
  return AsciiLowerCaseUnicode(a) == AsciiLowerCaseUnicode(b);
}

// The answers of the password cycle.
constexpr uint8_t kAnswerError = 0;
constexpr uint8_t kAnswerBlocked = 1;
constexpr uint8_t kAnswerWrong = 2;
constexpr uint8_t kAnswerDupl = 3;
// A password of the cycle that this round has not tried (yet).
constexpr uint8_t kAnswerNone = 0xFF;

// What the system-manager request may take beyond one connect and one read
// time-out of the service: the worker's pause before it tries again.
constexpr TTuqTick32 kDynPassMarginMs = 5000;
// What a login may take beyond one connect to the server and one to a proxy
// and two read time-outs of the server: the passes that carry its reports.
constexpr TTuqTick32 kLoginMarginMs = 5000;

}  // namespace

// ---- helpers

void TQEVManager::ReconnectPause(int32_t aInterval) {
  StartReconnectPause(aInterval > 0 ? aInterval : f_Reconnect_Interval.load());
}

// Every password of the cycle is tried anew, the static one first.
void TQEVManager::StartPasswordRound() {
  f_PasswordCycle = dpc_Static;
  f_Pass_Answers.fill(kAnswerNone);
}

void TQEVManager::CountReconnectFailure() {
  // Never below zero: a counter at zero rotates the server at the next connect.
  if (f_ReconnectCounter > 0) --f_ReconnectCounter;
}

bool TQEVManager::TakeSessionInitiated() {
  const bool initiated = f_ConnectFlagForDisconnectSound && !Terminated();
  f_ConnectFlagForDisconnectSound = false;
  return initiated;
}

void TQEVManager::ChangeLoginInfo(const std::function<void(TQEVLoginInfo&)>& aChange) {
  const std::shared_ptr<const TQEVLoginInfo> li = f_Attr->LoginInfo();
  if (!li) throw EQEVManagerException("login information is not assigned");
  TQEVLoginInfo copy(*li);
  aChange(copy);
  f_Attr->SetLoginInfo(copy);
}

void TQEVManager::ReadStoredDynPass(const UnicodeString& aServerAddress) {
  const std::shared_ptr<const TQEVLoginInfo> li = f_Attr->LoginInfo();
  if (!li) throw EQEVManagerException("login information is not assigned");
  f_OnReadDynPass_LoginInfo = std::make_unique<TQEVLoginInfo>(*li);
  TQEVLoginInfo& copy = *f_OnReadDynPass_LoginInfo;
  const UnicodeString email = li->li_EMailAddress();
  Deliver(OnReadDynPass, email, aServerAddress, copy);
  f_Attr->SetLoginInfo(copy);
  f_OnReadDynPass_LoginInfo.reset();
}

void TQEVManager::EndOwnTransmissionOnLoss() {
  const TQEVManagerState st = f_State;
  if (st != MGR_STATE_TX && st != MGR_STATE_TX_WAITS_END_DATA) return;
  f_Proto->ProtoQueue_TxStop();
  DropLight();
}

// ---- work mode and connecting

// Work mode changed by the owner: lines dropped, counters reset, disconnect when off.
void TQEVManager::ApplyWorkMode(bool aValue) {
  if (aValue == f_WorkMode) return;
  DropPtt();
  DropLight();
  f_WorkMode = aValue;
  if (aValue) {
    f_Proto->ClearErrors();
    f_ReconnectCounter = std::max(1, f_ReconnectMaxCount.load());
    f_CheckerWaitOK = false;
    f_ReconnectPause = false;
    if (const TQEVServerRef s = f_Attr->Server()) s->BackupMode = false;
    StartPasswordRound();
  } else {
    f_DynPass->StopWork();
    f_Checker->StopChecking();
  }
  Deliver(OnWorkModeChanged, aValue);
  if (!aValue) {
    f_ConnectFlagForDisconnectSound = false;
    Disconnect();
  }
}

// The password to connect by the dynamic-password mode, then DoConnect.
void TQEVManager::ConnectFromWorkMode() {
  ChangeLoginInfo([this](TQEVLoginInfo& li) {
    li.li_PasswordToConnect = f_DynamicPasswordMode == dpm_NO ? li.li_PasswordStatic() : li.PassDynEMailOnly();
  });
  DoConnect();
}

// Connect from DISCONNECTED or DYN_PASS: server rotation, server choice, password cycle, CONNECTING.
void TQEVManager::DoConnect() {
  const TQEVManagerState st = f_State;
  if (st != MGR_STATE_DISCONNECTED && st != MGR_STATE_DYN_PASS) return;
  f_ConnectFlagForDisconnectSound = false;
  const TQEVServerRef server = f_Attr->Server();
  if (!server) throw EQEVManagerException("server is not assigned");
  const bool dynamic = f_DynamicPasswordMode != dpm_NO;

  if (dynamic && f_PasswordCycle != dpc_Static) {
    std::shared_ptr<const TQEVLoginInfo> li = f_Attr->LoginInfo();
    if (li && li->PassDynEMailOnly().empty()) {
      UnicodeString address = f_Proto->ServerAddress();
      if (address.empty()) address = server->MainServerAddress();
      ReadStoredDynPass(address);
      li = f_Attr->LoginInfo();
      if (li->PassDynEMailOnly().empty()) {
        StartDynamicPassword();
        return;
      }
    }
  }

  f_Flat->Clear();

  const bool wasBackup = server->BackupMode;
  if (f_ReconnectCounter <= 0) {
    if (f_BackupServerMode == bsm_NO)
      server->BackupMode = false;
    else
      server->BackupMode = !server->BackupMode;
    f_ReconnectCounter = std::max(1, f_ReconnectMaxCount.load());
    f_CheckerWaitOK = false;
  }
  ChooseServer();
  const bool nowBackup = server->BackupMode;
  if (nowBackup != wasBackup) {
    f_OnBackupModeChanged_BackupMode = nowBackup;
    Deliver(OnBackupModeChanged, nowBackup);
    if (nowBackup) {
      f_Checker->SetAttr(f_Attr.get());
      f_Checker->StartCheckingMAIN(f_CheckerWaitOK);
    } else {
      f_Checker->StopChecking();
    }
  }

  if (!dynamic) {
    ChangeLoginInfo([](TQEVLoginInfo& li) { li.li_PasswordToConnect = li.li_PasswordStatic(); });
  } else {
    const UnicodeString address = f_Proto->ServerAddress();
    const std::shared_ptr<const TQEVLoginInfo> li = f_Attr->LoginInfo();
    if (!li) throw EQEVManagerException("login information is not assigned");
    const bool forThisServer = SameHost(li->li_ServerAddressDynamicPasswordFor, address);
    if (li->li_PasswordToConnect.empty() || !forThisServer) {
      ReadStoredDynPass(address);
      const int32_t port = f_Proto->ServerPort();
      ChangeLoginInfo([&](TQEVLoginInfo& l) {
        l.li_ServerAddressDynamicPasswordFor = address;
        l.li_ServerPortDymamicPasswordFor = port;
      });
    } else if (li->PassDynEMailOnly().empty() && li->PassDynEmailServ().empty()) {
      StartDynamicPassword();
      return;
    }
    const TQEVPasswordCycle cycle = f_PasswordCycle;
    ChangeLoginInfo([cycle](TQEVLoginInfo& l) {
      switch (cycle) {
        case dpc_Static:
          l.li_PasswordToConnect = l.li_PasswordStatic();
          break;
        case dpc_DynEMailOnly:
          l.li_PasswordToConnect = l.PassDynEMailOnly();
          break;
        case dpc_DynEMailServer:
          l.li_PasswordToConnect = l.PassDynEmailServ();
          break;
        default:
          throw EQEVManagerException("Unknown password cycle");
      }
    });
  }

  SetState(MGR_STATE_CONNECTING);
  f_ConnectStartTick = f_IterTick;
  f_Proto->Connect(++f_ProtoSessionAsked);
}

// Main, backup or forced server into the protocol's connect settings.
void TQEVManager::ChooseServer() {
  const TQEVServerRef server = f_Attr->Server();
  if (!server) throw EQEVManagerException("server is not assigned");
  UnicodeString address = server->MainServerAddress();
  int32_t port = server->MainServerPort();
  UnicodeString network = f_Attr->attr_NetworkName();
  TQEVUseProxyFlag proxy = f_MainServerUseProxyFlag;
  switch (FactBackupMode()) {
    case bm_MAIN:
      break;
    case bm_BACKUP: {
      const UnicodeString backup = server->BackupServerAddress();
      const int32_t backupPort = server->BackupServerPort();
      if (!backup.empty() && backupPort > 0) {
        address = backup;
        port = backupPort;
        proxy = f_BackupServerUseProxyFlag;
      } else {
        server->BackupMode = false;
      }
      break;
    }
    case bm_FORCED: {
      const UnicodeString forced = ForcedBackupServerAddress();
      if (!forced.empty()) {
        address = forced;
        if (f_ForcedBackupServerPort > 0) port = f_ForcedBackupServerPort;
        const UnicodeString forcedNetwork = ForcedBackupServerNetwork();
        if (!forcedNetwork.empty()) network = forcedNetwork;
        proxy = f_ForcedBackupServerUseProxyFlag;
      } else {
        server->BackupMode = false;
      }
      break;
    }
  }
  f_Proto->SetNetworkNameToConnect(network);
  f_Proto->SetServerAddress(address);
  f_Proto->SetServerPort(port);
  f_Proto->SetServerProxyUseFlag(proxy);
}

// The system-manager request: DYN_PASS, the request handed to the dynamic-password thread.
void TQEVManager::StartDynamicPassword() {
  const std::shared_ptr<const TQEVLoginInfo> li = f_Attr->LoginInfo();
  if (!li) throw EQEVManagerException("login information is not assigned");
  SetState(MGR_STATE_DYN_PASS);
  f_DynPassStartTick = f_IterTick;
  TQEVDynPassRequest rq = f_DynPass->Request();
  rq.ManagerAddress = ManagerAddress();
  rq.ManagerPort = f_ManagerPort;
  rq.EMail = li->li_EMailAddress();
  rq.StaticPassword = li->li_PasswordStatic();
  rq.AuthCharsetName = li->CharsetName();
  rq.ClientVersion = f_Proto->ClientVersion();
  rq.DynPassLatency = static_cast<TTuqTick32>(std::max(0, f_DynamicPasswordLatency.load()));
  ChooseServer();
  rq.dp_ServerAddress = f_Proto->ServerAddress();
  rq.dp_ServerPort = f_Proto->ServerPort();
  f_DynPass->SetRequest(rq);
  f_DynPass->StartDynPass();
  Deliver(OnManagerStart);
}

void TQEVManager::ConnectionTimers() {
  if (f_State == MGR_STATE_CONNECTING) {
    LoginDeadline();
    return;
  }
  if (f_State != MGR_STATE_DYN_PASS) return;
  const TTuqTick32 bound = DynPassDeadlineTicks();
  if (TickDiff(f_DynPassStartTick, f_IterTick) < bound) return;
  f_DynPass->StopWork();
  DynPassFailed(QEV_DYNPASS_EXIT_NO_ANSWER, u"PROTOCOL: no answer", u"no answer in " + IntToUnicodeStr(bound) + u" ms");
}

// The worker tries a silent service again and again; the manager gives up
// after one attempt's worth of time.
TTuqTick32 TQEVManager::DynPassDeadlineTicks() const {
  return f_Maker->ServerConnectTimeoutTicks() + f_Maker->ServerActivityTimeoutTicks() +
         static_cast<TTuqTick32>(std::max(0, f_DynamicPasswordLatency.load())) + kDynPassMarginMs;
}

TTuqTick32 TQEVManager::LoginDeadlineTicks() const {
  return f_Maker->ServerConnectTimeoutTicks() + f_Maker->ProxyConnectTimeoutTicks() +
         2 * f_Maker->ServerActivityTimeoutTicks() + kLoginMarginMs;
}

// The protocol ends every attempt with a report of its own within its
// time-outs; an attempt that nothing has ended is cut and counts as failed,
// so the last start never waits without an end. The bound counts from the
// start or from the last data that arrived other than keep-alives, so a long
// list that completes the login is never cut while it flows, and a server
// that only keeps the link alive never completes it.
void TQEVManager::LoginDeadline() {
  NoteServerHeard();
  const TTuqTick32 bound = LoginDeadlineTicks();
  const TTuqTick32 since =
      std::min(TickDiff(f_ConnectStartTick, f_IterTick), TickDiff(f_ServerProgressTick, f_IterTick));
  if (since < bound) return;
  f_Proto->ForceDisconnect();
  ConnectAttemptFailed(f_ProtoSessionAsked,
                       u"Login timed out: no progress from the server in " + IntToUnicodeStr(bound) + u" ms");
}

// ---- refused logins

// A refused login: the answer stored for the cycle, reported, next cycle or summary and pause.
void TQEVManager::OnDisconnectedCycle(int32_t aAnswer, TQEVCLIManagerQueueRecord& aRec) {
  SetState(MGR_STATE_DISCONNECTED);
  CloseProtoSession(aRec.mqr_Session);
  const std::shared_ptr<const TQEVLoginInfo> li = f_Attr->LoginInfo();
  int32_t highest = 2;
  if (f_DynamicPasswordMode == dpm_NO || !li || li->PassDynEMailOnly().empty())
    highest = 0;
  else if (li->PassDynEmailServ().empty() || li->PassDynEmailServ() == li->PassDynEMailOnly())
    highest = 1;
  const int32_t cycle = std::clamp(static_cast<int32_t>(f_PasswordCycle), 0, 2);
  f_Pass_Answers[cycle] = static_cast<uint8_t>(aAnswer);

  const UnicodeString& serverText = aRec.mqr_Uni2;
  // The error this cycle's answer reported; the round's summary does not
  // say it a second time right after it.
  UnicodeString reported;
  switch (aAnswer) {
    case kAnswerError:
      Deliver(OnServerAnswerError, serverText);
      reported = TextUnknownServerError();
      break;
    case kAnswerBlocked:
      Deliver(OnServerAnswerBlock, serverText);
      reported = TextAccountIsBlocked();
      break;
    case kAnswerWrong:
      DeliverServerAnswerWrong(f_PasswordCycle, aRec.mqr_Uni1, serverText);
      break;
    case kAnswerDupl:
      Deliver(OnServerAnswerDupl, serverText);
      reported = TextAccountIsAlreadyConnected();
      break;
    default:
      break;
  }
  if (!reported.empty()) Deliver(OnServerProtocolError, -1, reported, serverText);
  auto summary = [&](const UnicodeString& aText) {
    if (aText != reported) Deliver(OnServerProtocolError, -1, aText, UnicodeString());
  };

  if (cycle < highest) {
    f_PasswordCycle = static_cast<TQEVPasswordCycle>(cycle + 1);
    if (f_WorkMode) DoConnect();
    return;
  }

  // Every password of this round was tried; answers of cycles beyond it are
  // from earlier rounds and do not count.
  auto any = [&](uint8_t aWhat) {
    for (int32_t i = 0; i <= highest; ++i)
      if (f_Pass_Answers[i] == aWhat) return true;
    return false;
  };
  const bool work = f_WorkMode;
  if (any(kAnswerBlocked)) {
    summary(TextAccountIsBlocked());
    if (work) ReconnectPause();
    return;
  }
  if (any(kAnswerDupl)) {
    summary(TextAccountIsAlreadyConnected());
    if (work) ReconnectPause();
    return;
  }
  const bool staticWrong = f_Pass_Answers[0] == kAnswerWrong;
  bool dynamicWrong = false;
  for (int32_t i = 1; i <= highest; ++i) dynamicWrong = dynamicWrong || f_Pass_Answers[i] == kAnswerWrong;
  const TQEVServerRef server = f_Attr->Server();
  if (server && server->BackupMode && staticWrong) {
    summary(TextAccountIsBlockedOrInvalidPassword());
    if (work) {
      CountReconnectFailure();
      ReconnectPause();
    }
    return;
  }
  if (staticWrong || dynamicWrong) {
    UnicodeString which;
    if (staticWrong && dynamicWrong)
      which = TextStatic() + u" & " + TextDynamic();
    else
      which = staticWrong ? TextStatic() : TextDynamic();
    summary(TextWrongAuthDataOrPassword() + u": " + which);
    if (!work) return;
    if (staticWrong) {
      CountReconnectFailure();
      ReconnectPause();
    } else {
      StartDynamicPassword();
    }
    return;
  }
  summary(TextUnknownServerError());
  if (work) {
    CountReconnectFailure();
    ReconnectPause();
  }
}

// ---- events of the protocol

// Login complete: CONNECTED, CONNECT line up, session countdown, connect sound or receive enable.
// Only the login the manager waits for counts (the report of a session it has
// ended meanwhile never reaches here).
void TQEVManager::Handle_ProtoInitiated() {
  if (f_State != MGR_STATE_CONNECTING) return;
  f_ReconnectCounter = std::max(1, f_ReconnectMaxCount.load());
  f_CheckerWaitOK = false;
  SetState(MGR_STATE_CONNECTED);
  if (!f_ConnectLineStatus) {
    f_ConnectLineStatus = true;
    Deliver(OnConnectStatusChanged);
  }
  SignalSet(ist_CONNECT, true);
  f_LastPushConnectTick = f_IterTick;
  f_Initiated = true;
  {
    const UnicodeString id = f_Proto->FactClientIdU();
    std::lock_guard<std::mutex> g(f_TextLock);
    f_FactClientIdU = id;
  }
  f_ConnectFlagForDisconnectSound = true;
  if (f_SessionMaxTime > 0) {
    f_SessionTimeCountDown = f_SessionMaxTime;
    f_SessionStartTick = f_IterTick;
  } else {
    f_SessionTimeCountDown = 0;
  }
  Deliver(OnProtocolInitiated);
  if (!f_Proto->AccessInfo().empty()) Deliver(OnProtocolAccessInfo);
  if (f_SoundReader->SoundEnabled(csnd_Connect)) {
    if (!f_CL.Sounds->ConnectSoundSupremacy) f_Proto->ProtoQueue_RxEnable();
    StartConnectSound();
  } else {
    f_Proto->ProtoQueue_RxEnable();
    if (f_CarrierDetected) {
      f_TxRequestNotApproved = false;
      TxRequestAction(false);
    }
  }
}

// The server moved the client to another network.
void TQEVManager::Handle_NetChanged() {
  Deliver(OnProtocolNetChanged);
  if (!f_Proto->AccessInfo().empty()) Deliver(OnProtocolAccessInfo);
}

// The protocol's own server time-out.
void TQEVManager::Handle_ServerTimedout(uint32_t aSession) {
  f_TxRequestError = tre_NoConnection;
  // In the login the protocol's disconnect that follows ends the session.
  if (!(StateFlags() & MGR_SF_ONLINE)) return;
  CloseProtoSession(aSession);
  _tr_Timeout();
  ReconnectPause();
}

// The TCP connect failed: reset, counter down, pause.
void TQEVManager::Handle_ServerConnectError(TQEVCLIManagerQueueRecord& aRec) {
  ConnectAttemptFailed(aRec.mqr_Session, aRec.mqr_Uni1);
}

void TQEVManager::ConnectAttemptFailed(uint32_t aSession, const UnicodeString& aText) {
  CloseProtoSession(aSession);
  Deliver(OnConnectError, aText);
  if (f_State == MGR_STATE_DISCONNECTED) return;
  ResetToDisconnected();
  CountReconnectFailure();
  ReconnectPause();
}

// A protocol error: disconnect sound, reset, report, pause (a connect error before CONNECTED).
void TQEVManager::Handle_ProtocolError(TQEVCLIManagerQueueRecord& aRec) {
  if (f_State < MGR_STATE_CONNECTED) {
    Handle_ServerConnectError(aRec);
    return;
  }
  CloseProtoSession(aRec.mqr_Session);
  f_TxRequestError = tre_NoConnection;
  EndOwnTransmissionOnLoss();
  PlayDisconnectSoundOrBackground(TakeSessionInitiated());
  ResetToDisconnected();
  Deliver(OnServerProtocolError, aRec.mqr_Int1, aRec.mqr_Uni1, aRec.mqr_Uni2);
  ReconnectPause();
}

// A proxy failed: reset, report, pause.
void TQEVManager::Handle_ProxyConnectError(TQEVCLIManagerQueueRecord& aRec) {
  CloseProtoSession(aRec.mqr_Session);
  ResetToDisconnected();
  Deliver(OnProxyConnectError, static_cast<TQEVProxyType>(aRec.mqr_Int1), aRec.mqr_Uni1);
  ReconnectPause();
}

// The protocol starts to disconnect: audio back to background, own transmission ended.
void TQEVManager::Handle_Disconnecting() {
  f_TxRequestError = tre_NoConnection;
  const TQEVManagerState st = f_State;
  if (st == MGR_STATE_DISCONNECTED || st == MGR_STATE_DYN_PASS) return;
  Deliver(OnDisconnecting);
  switch (f_Sound_Mode) {
    case msm_Normal:
    case msm_Transit:
      ReturnToBackgroundCapture();
      break;
    case msm_Conn:
    case msm_ConnExt:
      f_SoundReader->ReaderStop();
      if (f_Audio) f_Audio->ClearBuf();
      ReturnToBackgroundCapture();
      break;
    default:
      break;
  }
  f_Flat->Clear();
  EndOwnTransmissionOnLoss();
  f_Proto->ProtoQueue_Disconnect();
}

// The protocol has disconnected: disconnect sound, reset, report. A session
// that the protocol gave up on its own (a broken marker or list, a reset
// connection) is a failure like any other: counted, and followed by a pause.
void TQEVManager::Handle_Disconnected(uint32_t aSession) {
  CloseProtoSession(aSession);
  f_TxRequestError = tre_NoConnection;
  const TQEVManagerState st = f_State;
  if (st == MGR_STATE_DISCONNECTED || st == MGR_STATE_DYN_PASS) return;
  const bool initiated = TakeSessionInitiated();
  if (f_Sound_Mode == msm_Normal || f_Sound_Mode == msm_Transit)
    PlayDisconnectSoundOrBackground(initiated);
  else
    ReturnToBackgroundCapture();
  ResetToDisconnected();
  Deliver(OnDisconnected);
  // DISCONNECTING is the manager's own disconnect; a stop ends every session.
  if (st == MGR_STATE_DISCONNECTING || Terminated()) return;
  CountReconnectFailure();
  ReconnectPause();
}

// The server closed the connection: pause, sounds, reset, report.
void TQEVManager::Handle_PeerDisconnected(uint32_t aSession) {
  CloseProtoSession(aSession);
  const TQEVManagerState st = f_State;
  if (st == MGR_STATE_DYN_PASS) return;
  f_TxRequestError = tre_NoConnection;
  EndOwnTransmissionOnLoss();
  switch (f_Sound_Mode) {
    case msm_Normal:
      PlayDisconnectSoundOrBackground(TakeSessionInitiated());
      break;
    case msm_Conn:
    case msm_ConnExt: {
      const bool ack = f_Sound_Mode_Ack;
      const TQEVSoundMode mode = f_Sound_Mode;
      f_SoundReader->ReaderStop();
      if (f_Audio) f_Audio->ClearBuf();
      if (mode == msm_Conn) {
        if (ack) Deliver(OnServiceSoundStopped, f_LastServiceSoundStarted);
      } else {
        Deliver(OnExternalSoundAborted);
      }
      ReturnToBackgroundCapture();
      break;
    }
    case msm_Transit:
      ReturnToBackgroundCapture();
      break;
    default:
      break;
  }
  f_ConnectFlagForDisconnectSound = false;
  ResetToDisconnected();
  if (st == MGR_STATE_DISCONNECTING)
    Deliver(OnDisconnected);
  else
    Deliver(OnPeerDisconnected);
  // Said after the loss it follows.
  ReconnectPause();
}

// A disconnect asked for by the command channel: disconnect, static cycle, pause.
void TQEVManager::Handle_DisconnectRequest() {
  Disconnect();
  ReconnectPause();
}

// ---- the main-server checker

// The main server answers again: back from the backup server.
void TQEVManager::Handle_CheckerServerOnline(int32_t /*aServerType*/) {
  const TQEVServerRef server = f_Attr->Server();
  // A report that comes after the client left the backup server is stale:
  // a session on the main server is never cut for it.
  if (!server || !server->BackupMode) {
    f_Checker->StopChecking();
    return;
  }
  server->BackupMode = false;
  f_OnBackupModeChanged_BackupMode = false;
  Deliver(OnBackupModeChanged, false);
  f_Checker->StopChecking();
  Disconnect();
  ReconnectPause();
}

// ---- the dynamic-password client

// A dynamic password arrived: stored, reported, connect.
void TQEVManager::Handle_DynPassGotPassword(TQEVCLIManagerQueueRecord& aRec) {
  f_DynPass->StopWork();
  const UnicodeString password = aRec.mqr_Uni1;
  const TQEVDynPassRequest rq = f_DynPass->Request();
  const bool owner = f_PasswordRequestedByOwner;
  const std::shared_ptr<const TQEVLoginInfo> li = f_Attr->LoginInfo();
  if (!li) throw EQEVManagerException("login information is not assigned");
  TQEVLoginInfo copy(*li);
  copy.li_PasswordToConnect = password;
  const bool known =
      password == copy.PassDynEMailOnly() && SameHost(copy.li_ServerAddressDynamicPasswordFor, rq.dp_ServerAddress);
  if (known) {
    f_Attr->SetLoginInfo(copy);
    if (owner) f_DynPassAbortMode = dpam_Any;
    Deliver(OnGotDynamicPassword, password, f_DynPassAbortMode == dpam_Any);
  } else {
    copy.f_PassDynEMailOnly = password;
    copy.f_PassDynEMailServer = password;
    copy.li_ServerAddressDynamicPasswordFor = rq.dp_ServerAddress;
    copy.li_ServerPortDymamicPasswordFor = rq.dp_ServerPort;
    f_Attr->SetLoginInfo(copy);
    if (owner) f_DynPassAbortMode = dpam_New;
    Deliver(OnGotDynamicPassword, password, f_DynPassAbortMode == dpam_Any);
    Deliver(OnGotNewDynamicPassword, copy.li_EMailAddress(), rq.dp_ServerAddress, password,
            f_DynPassAbortMode == dpam_New);
  }
  if (f_WorkMode) DoConnect();
}

// The service refused the static password: reset, report, pause.
void TQEVManager::Handle_DynPassInvalidStaticPassword(TQEVCLIManagerQueueRecord& aRec) {
  f_DynPass->StopWork();
  const bool idle = !SessionRuns();
  if (idle) ResetToDisconnected();
  DeliverManagerWrongStaticPassword(aRec.mqr_Uni1);
  if (idle) ReconnectPause();
}

bool TQEVManager::SessionRuns() const {
  // The owner's own password request, or a request already given up, may
  // answer while a session runs: that session stays.
  const TQEVManagerState st = f_State;
  return st != MGR_STATE_DISCONNECTED && st != MGR_STATE_DYN_PASS;
}

void TQEVManager::DynPassFailed(int32_t aExitCode, const UnicodeString& aText, const UnicodeString& aDebug) {
  const TQEVDynamicPasswordMode mode = f_DynamicPasswordMode;
  const bool dynamic = mode == dpm_SOFT || mode == dpm_YES;
  const std::shared_ptr<const TQEVLoginInfo> li = f_Attr->LoginInfo();
  const UnicodeString known = li ? li->PassDynEMailOnly() : UnicodeString();
  // Without dynamic passwords the manager never asks the service itself: the
  // failed request was the owner's, and the connection is none of its business.
  if (dynamic && !known.empty()) {
    ChangeLoginInfo([&](TQEVLoginInfo& l) { l.li_PasswordToConnect = known; });
  } else if (dynamic && !SessionRuns()) {
    f_DynPass->StopWork();
    ResetToDisconnected();
    ReconnectPause();
  }
  Deliver(OnManagerError, aExitCode, aText, aDebug);
  if (!f_WorkMode || !dynamic) return;
  const std::shared_ptr<const TQEVLoginInfo> now = f_Attr->LoginInfo();
  if (now && !now->li_PasswordToConnect.empty()) DoConnect();
}

// The system-manager dialogue failed: fall back to a known password or pause.
// A request the worker would try again (Bool1) ends here.
void TQEVManager::Handle_DynPassManagerError(TQEVCLIManagerQueueRecord& aRec) {
  if (aRec.mqr_Bool1) f_DynPass->StopWork();
  DynPassFailed(aRec.mqr_Int1, aRec.mqr_Uni1, aRec.mqr_Uni2);
}

// The dynamic-password client's proxy failed.
void TQEVManager::Handle_DynPassProxyConnectError(TQEVCLIManagerQueueRecord& aRec) {
  if (!f_PasswordRequestedByOwner && !SessionRuns()) {
    ResetToDisconnected();
    ReconnectPause();
  }
  Deliver(OnProxyConnectError, static_cast<TQEVProxyType>(aRec.mqr_Int1), aRec.mqr_Uni1);
}

// ---- transitions

// Server time-out: reset, disconnect sound, report, protocol asked to disconnect.
// The session is ended here: the protocol's own report of its end may come
// after the pause, once the next connect has begun, and must not end that one.
void TQEVManager::_tr_Timeout() {
  EndOwnTransmissionOnLoss();
  ResetToDisconnected();
  f_TxRequestError = tre_NoConnection;
  PlayDisconnectSoundOrBackground(TakeSessionInitiated());
  Deliver(OnServerTimeout);
  f_Flat->Clear();
  CloseProtoSession(std::max(f_ProtoSessionAsked, f_Proto->SessionNumber()));
  f_Proto->ProtoQueue_Disconnect();
}

// Session maximum time reached: report, then disconnect.
void TQEVManager::_tr_SessionExpired() {
  f_TxRequestError = tre_NoConnection;
  ReturnToBackgroundCapture();
  Deliver(OnSessionExpired);
  Disconnect();
}

// Disconnect at once: DISCONNECTING, CONNECT line down, then the disconnecting and disconnected reactions.
void TQEVManager::Disconnect() {
  f_Proto->ClearErrors();
  const TQEVManagerState st = f_State;
  if (st == MGR_STATE_DISCONNECTED || st == MGR_STATE_DISCONNECTING) return;
  if (st == MGR_STATE_DYN_PASS) f_DynPass->StopWork();
  // A handshake, a login or a marker (a long list) that waits for the
  // server is cut at once, not left to its read time-out or its end.
  if (st != MGR_STATE_DYN_PASS) f_Proto->ForceDisconnect();
  EndOwnTransmissionOnLoss();
  SetState(MGR_STATE_DISCONNECTING);
  if (f_ConnectLineStatus) {
    f_ConnectLineStatus = false;
    Deliver(OnConnectStatusChanged);
  }
  SignalSet(ist_CONNECT, false);
  f_LastPushConnectTick = f_IterTick;
  f_Initiated = false;
  f_SessionTimeCountDown = 0;
  // The protocol's own records of this ending come later, maybe after a new connect has begun: they are
  // told by their session number and change nothing. The session asked for last may not have begun yet.
  CloseProtoSession(std::max(f_ProtoSessionAsked, f_Proto->SessionNumber()));
  Handle_Disconnecting();
  Handle_Disconnected();
}

bool TQEVManager::IsClosedProtoSession(uint32_t aSession) const {
  return aSession != 0 && aSession <= f_ClosedProtoSession;
}

void TQEVManager::CloseProtoSession(uint32_t aSession) {
  f_ClosedProtoSession = std::max(f_ClosedProtoSession, aSession);
}

// Back to DISCONNECTED: CONNECT line down, client id and speaker forgotten, client lists dropped.
void TQEVManager::ResetToDisconnected() {
  if (f_ConnectLineStatus) {
    f_ConnectLineStatus = false;
    Deliver(OnConnectStatusChanged);
    SignalSet(ist_CONNECT, false);
    f_LastPushConnectTick = f_IterTick;
  }
  {
    std::lock_guard<std::mutex> g(f_TextLock);
    f_FactClientIdU.clear();
  }
  f_Initiated = false;
  f_SessionTimeCountDown = 0;
  SetState(MGR_STATE_DISCONNECTED);
  f_Last_ClientIdU.clear();
  if (f_CLQ) f_CLQ->Clear();
  f_ClientsCount = 0;
}

// A deferred DTMF command changes the server: report, backup lookup, disconnect, pause.
void TQEVManager::ChangeServer(const UnicodeString& aAddress, int32_t aPort, const UnicodeString& aNetwork) {
  Deliver(OnChangeServer, aAddress, aPort, aNetwork);
  const TQEVServerRef server = f_Attr->Server();
  if (server) {
    UnicodeString backupHost;
    int32_t backupPort = 0;
    bool found = false;
    try {
      found = LookupBackupServer(*f_CL.System, aAddress, aPort, backupPort, backupHost);
    } catch (const std::exception& e) {
      Log(u"ERROR: " + Utf8StrToUnicodeStr(e.what()));
    }
    if (found) {
      server->SetBackupServerAddress(backupHost);
      server->SetBackupServerPort(backupPort);
    } else {
      server->SetBackupServerAddress(aAddress);
      server->SetBackupServerPort(aPort);
    }
    server->SetMainServerAddress(aAddress);
    server->SetMainServerPort(aPort);
  }
  f_Attr->Set_attr_NetworkName(aNetwork);
  Disconnect();
  ReconnectPause(f_DtmfDefferedReconnectInterval);
}

}  // namespace qev
