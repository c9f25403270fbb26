// The owner's side of the manager: properties and methods. What changes the
// state machine is posted to the manager's queue; settings that the manager
// thread reads are atomic values or go through a locked record; settings of
// a worker go straight to that worker; administrative requests go to the
// protocol's own queue.
#include <algorithm>

#include "lib/tuq_pool_buffers.h"
#include "audio/tuq_qev_sound_reader.h"
#include "engine/tuq_qev_cli_mngr.h"
#include "lib/tuq_fileutils.h"
#include "net/tuq_qev_cli_checkmain.h"
#include "net/tuq_qev_conn_mk.h"
#include "net/tuq_qev_dyn_pass.h"
#include "net/tuq_qev_link_attr.h"
#include "net/tuq_qev_logininfo.h"
#include "net/tuq_qev_message.h"
#include "net/tuq_qev_server.h"
#include "net/tuq_qev_utils.h"

namespace qev {

namespace {

// Upper bound, in milliseconds, that SetRadioModeWithoutThread waits for the manager thread to
// take a new radio mode.
constexpr uint32_t kRadioModeWaitMs = 5000;

// Returns a copy taken while holding aLock, so the caller never reads the string while a setter
// writes it.
UnicodeString Locked(std::mutex& aLock, const UnicodeString& aText) {
  std::lock_guard<std::mutex> g(aLock);
  return aText;
}

void SetLocked(std::mutex& aLock, UnicodeString& aField, const UnicodeString& aValue) {
  std::lock_guard<std::mutex> g(aLock);
  aField = aValue;
}

}  // namespace

// ---- posted to the manager queue

void TQEVManager::SetWorkMode(bool aValue) {
  // Posted to the manager queue: the change is made later in the manager thread, and this returns
  // before it is applied.
  auto r = NewManagerQueueRecord(mqc_Cmd_WorkMode);
  r->mqr_Bool1 = aValue;
  Post(std::move(r));
}

void TQEVManager::SetRadioMode(bool aValue) {
  auto r = NewManagerQueueRecord(mqc_Cmd_RadioMode);
  r->mqr_Bool1 = aValue;
  Post(std::move(r));
}

// Applies the radio mode either by handing it to the running manager thread and waiting, or
// directly in the caller's thread when that thread has not started or has stopped.
void TQEVManager::SetRadioModeWithoutThread(bool aValue) {
  // While the manager thread runs it alone drives the lines: hand the change
  // over and wait for it.
  if (f_Started && !f_MngrThreadIsStopped) {
    SetRadioMode(aValue);
    // Returns when the manager thread has taken the value or stopped, or after 5000 ms; a timeout
    // goes unreported, so the mode may still be the old one.
    e_Owner.WaitServing([&] { return f_RadioMode == aValue || f_MngrThreadIsStopped; }, kRadioModeWaitMs);
    return;
  }
  ApplyRadioMode(aValue);
}

// Switches the radio lines on or off under the signaler lock and then publishes the new mode; a
// call with the current mode does nothing.
void TQEVManager::ApplyRadioMode(bool aValue) {
  if (aValue == f_RadioMode) return;
  {
    std::lock_guard<std::recursive_mutex> g(f_SignalerLock);
    const TTuqTick32 tick = Now();
    // When turning off, every line is lowered before the interfaces are closed.
    if (!aValue) f_Signaler->DownAll(tick);
    f_Signaler->OpenAll(aValue, tick);
    if (aValue) {
      f_Signaler->StaticSignalSetValue(true, tick);
      // PTT is raised only when it is enabled and its line state is on; LIGHT and CONNECT follow
      // their last known line states.
      f_Signaler->SignalSetValue(ist_PTT, f_PttEnabled && f_PttLineStatus, tick);
      f_Signaler->SignalSetValue(ist_LIGHT, f_LightLineStatus, tick);
      f_Signaler->SignalSetValue(ist_CONNECT, f_ConnectLineStatus, tick);
      // All three push times start at the same tick as the lines just set.
      f_LastPushStaticTick = f_LastPushPttTick = f_LastPushLightTick = tick;
    }
  }
  f_RadioMode = aValue;
  // The hours schedule depends on the radio mode, so it is recomputed when hours are enabled.
  if (f_Hour_Enabled) f_Hour_RecomputeRequested = true;
  // Waking the owner lets a WaitServing in SetRadioModeWithoutThread re-check its condition.
  e_Owner.Wake();
}

void TQEVManager::SetLocalMuteMode(TQEVLocalMuteMode aValue) {
  // The mode goes through the queue as an integer and is applied in the manager thread.
  PostInt(mqc_Cmd_LocalMute, aValue);
}

void TQEVManager::SignalToReopenLog() {
  PostCode(mqc_ReopenLog);
}
void TQEVManager::Emu_FastCarrier() {
  PostCode(mqc_Emu_FastCarrier);
}
void TQEVManager::TxRequest() {
  PostCode(mqc_TxRequest);
}
// The transmit state belongs to the manager thread: the stop is done there.
void TQEVManager::TxStop() {
  // Posted, like the other codes here, so the caller returns before the stop takes effect.
  PostCode(mqc_ProtoIn_TxStop);
}

void TQEVManager::RegisterExternalFile(const UnicodeString& aFileName) {
  // Checked in the caller's thread so that a bad name raises here instead of failing later inside
  // the manager thread; the name is converted to UTF-8 for the exception text.
  if (aFileName.empty()) throw EQEVManagerException("Empty external file name");
  if (!FileExists(aFileName))
    throw EQEVManagerException("File does not exist: \"" + UnicodeStrToUtf8(aFileName) + "\"");
  PostText(mqc_Cmd_RegisterExternalFileForPlay, aFileName);
}

void TQEVManager::PlayExternalFiles() {
  PostCode(mqc_Cmd_PlayExternalFiles);
}

void TQEVManager::PlayCurrentHour() {
  int32_t y, mo, d, h, mi, s, ms;
  // Only the local hour and minute are used; the other decoded parts are discarded.
  DecodeDateTime(LocalNow(), y, mo, d, h, mi, s, ms);
  PlayTheHour(h, mi);
}

void TQEVManager::PlayTheHour(int32_t aHour, int32_t aMinute) {
  // The file name is built in the caller's thread, with the debug flag as read now, and only the
  // resulting text is posted.
  PostText(mqc_Cmd_Hour, HourName(aHour, aMinute, f_Hour_Debug));
}

void TQEVManager::MngrQueue_Info(const UnicodeString& aText) {
  // Posted as a log entry with an empty first field, so the line reaches the log through the
  // manager thread.
  PostLog(UnicodeString(), aText);
}

// ---- carrier and radio timing

void TQEVManager::SetCTCSSWakeTime(int32_t aValue) {
  // The exchange tells whether the value really changed; only then, and only with hours enabled,
  // is a recompute of the schedule requested.
  const uint32_t v = static_cast<uint32_t>(ClampCtcssWakeTime(aValue));
  if (f_CTCSS_WakeTime.exchange(v) != v && f_Hour_Enabled) f_Hour_RecomputeRequested = true;
}

void TQEVManager::SetCourtesyDelay(int32_t aValue) {
  // Held between 0 and 2000.
  f_CourtesyDelay = std::clamp(aValue, 0, 2000);
}
void TQEVManager::SetSquelchSettlingTime(int32_t aValue) {
  f_SquelchSettlingTicks = ClampSquelchSettlingTime(aValue);
}

void TQEVManager::SetSkipShortTime(int32_t aValue) {
  const int32_t v = ClampSkipShortTime(aValue);
  f_SkipShortTime = v;
  // Block count by integer division: 200 gives 5, 130 gives 3, so a time below 40 gives no blocks.
  f_SkipShortBlocks = v / 40;
}

void TQEVManager::SetCarrierCatchTime(int32_t aValue) {
  f_CarrierCatchTime = ClampCarrierTime(aValue);
}
void TQEVManager::SetCarrierLostTime(int32_t aValue) {
  f_CarrierLostTime = ClampCarrierTime(aValue);
}

// ---- connection settings

void TQEVManager::SetServerReconnectCount(int32_t aValue) {
  // Held between 2 and 10 attempts.
  f_ReconnectMaxCount = std::clamp(aValue, 2, 10);
}
void TQEVManager::SetServerReconnectInterval(int32_t aValue) {
  f_Reconnect_Interval = ClampServerReconnectInterval(aValue);
}

void TQEVManager::SetInvalidStaticPasswordGuardTime(int32_t aValue) {
  // Values below 1 fall back to 20; 1 is raised to 2 and anything above 120 lowered to 120. The
  // ticks are minutes times 60000, so 20 gives 1200000.
  const int32_t v = aValue < 1 ? 20 : std::clamp(aValue, 2, 120);
  f_InvalidStaticPasswordGuardTime = v;
  f_InvalidStaticPasswordGuardTicks = static_cast<TTuqTick32>(v) * 60000u;
}

UnicodeString TQEVManager::Invalid_StaticPasswordScript() const {
  // Script texts share f_TextLock with the other strings here; reading copies under it.
  return Locked(f_TextLock, f_InvalidStaticPasswordScript);
}
void TQEVManager::SetInvalid_StaticPasswordScript(const UnicodeString& aValue) {
  SetLocked(f_TextLock, f_InvalidStaticPasswordScript, aValue);
}

UnicodeString TQEVManager::RxTx_HookScript() const {
  return Locked(f_TextLock, f_RxTx_HookScript);
}
void TQEVManager::SetRxTx_HookScript(const UnicodeString& aValue) {
  // Kept for the owner; this system never starts a script.
  const UnicodeString work = aValue.empty() ? UnicodeString() : ExpandProgramPath(aValue);
  std::lock_guard<std::mutex> g(f_TextLock);
  f_RxTx_HookScript = aValue;
  f_WorkRxTx_HookScript = work;
}

UnicodeString TQEVManager::ManagerAddress() const {
  return Locked(f_TextLock, f_ManagerAddress);
}
void TQEVManager::SetManagerAddress(const UnicodeString& aValue) {
  SetLocked(f_TextLock, f_ManagerAddress, aValue);
}
UnicodeString TQEVManager::StaticPassEMail() const {
  return Locked(f_TextLock, f_StaticPass_EMail);
}
UnicodeString TQEVManager::ForcedBackupServerAddress() const {
  return Locked(f_TextLock, f_ForcedBackupServerAddress);
}
void TQEVManager::SetForcedBackupServerAddress(const UnicodeString& aValue) {
  SetLocked(f_TextLock, f_ForcedBackupServerAddress, aValue);
}
UnicodeString TQEVManager::ForcedBackupServerNetwork() const {
  return Locked(f_TextLock, f_ForcedBackupServetNetwork);
}
void TQEVManager::SetForcedBackupServerNetwork(const UnicodeString& aValue) {
  SetLocked(f_TextLock, f_ForcedBackupServetNetwork, aValue);
}

// Reports main unless the current server is in backup mode; then yes maps to backup, forced to
// forced, and any other mode to main.
TQEVBackupMode TQEVManager::FactBackupMode() const {
  const TQEVServerRef server = f_Attr->Server();
  const bool backup = server && server->BackupMode;
  if (!backup) return bm_MAIN;
  switch (f_BackupServerMode.load()) {
    case bsm_YES:
      return bm_BACKUP;
    case bsm_FORCED:
      return bm_FORCED;
    default:
      return bm_MAIN;
  }
}

int32_t TQEVManager::CheckServerInterval() const {
  // The check interval is owned by the checker; both calls pass straight through to it.
  return f_Checker->CheckInterval();
}
void TQEVManager::SetCheckServerInterval(int32_t aSeconds) {
  f_Checker->SetCheckInterval(aSeconds);
}

TQEVServerRef TQEVManager::Server() const {
  return f_Attr->Server();
}
void TQEVManager::SetServer(TQEVServerRef aServer) {
  f_Attr->SetServer(std::move(aServer));
}
std::shared_ptr<const TQEVLoginInfo> TQEVManager::LoginInfo() const {
  return f_Attr->LoginInfo();
}
void TQEVManager::SetLoginInfo(const TQEVLoginInfo& aLoginInfo) {
  f_Attr->SetLoginInfo(aLoginInfo);
}

UnicodeString TQEVManager::NetworkName() const {
  // While connected, the network the protocol reports wins over the configured one.
  if (f_Proto->Connected()) return f_Proto->FactNetworkName();
  return Locked(f_TextLock, f_ConfigNetworkName);
}

void TQEVManager::SetNetworkName(const UnicodeString& aValue) {
  // The configured name is kept for reading back and for DtmfReset, and is also handed to the link
  // attributes.
  SetLocked(f_TextLock, f_ConfigNetworkName, aValue);
  f_Attr->Set_attr_NetworkName(aValue);
}

TQEVVisibleStatus TQEVManager::VisibleStatus() const {
  return f_Proto->VisibleStatus();
}
void TQEVManager::SetVisibleStatus(TQEVVisibleStatus aValue) {
  f_Proto->SetVisibleStatus(aValue);
}
int32_t TQEVManager::ClientVersion() const {
  return f_Proto->ClientVersion();
}
void TQEVManager::SetClientVersion(int32_t aValue) {
  f_Proto->SetClientVersion(aValue);
}
int32_t TQEVManager::TxStartGap() const {
  return f_TxStartGap.load();
}
void TQEVManager::SetTxStartGap(int32_t aValue) {
  f_TxStartGap = aValue;
}
bool TQEVManager::DisableAck() const {
  return f_DisableAck.load();
}
void TQEVManager::SetDisableAck(bool aValue) {
  f_DisableAck = aValue;
}

// ---- internet settings

void TQEVManager::SetInternetParams(const TQEVInternetParameters& aParams) {
  // Each value goes through its own setter in this order, so clamping and conversion match a
  // single setter call.
  SetProxyType(aParams.int_ProxyType);
  SetProxyAddress(aParams.int_ProxyAddress);
  SetProxyPort(aParams.int_ProxyPort);
  SetProxyCharsetName(aParams.int_ProxyCharsetName);
  SetProxyUsername(aParams.ProxyUsername);
  SetProxyPassword(aParams.ProxyPassword);
  SetProxyConnectTimeout(aParams.int_ProxyConnectTimeout);
  SetServerConnectTimeout(aParams.int_ServerConnectTimeout);
  SetServerActivityTimeout(aParams.int_ServerActivityTimeout);
  SetServerPreferIPv4(aParams.PreferIPv4);
}

int32_t TQEVManager::ProxyConnectTimeout() const {
  // Stored as ticks, 1000 per second, and divided back with truncation: 2500 ticks read as 2
  // seconds.
  return static_cast<int32_t>(f_Maker->ProxyConnectTimeoutTicks() / 1000);
}
void TQEVManager::SetProxyConnectTimeout(int32_t aSeconds) {
  // Seconds are clamped first and then multiplied by 1000; ServerConnectTimeout below works the
  // same way.
  f_Maker->SetProxyConnectTimeoutTicks(static_cast<TTuqTick32>(ClampProxyConnectTimeout(aSeconds)) * 1000u);
}
int32_t TQEVManager::ServerConnectTimeout() const {
  return static_cast<int32_t>(f_Maker->ServerConnectTimeoutTicks() / 1000);
}
void TQEVManager::SetServerConnectTimeout(int32_t aSeconds) {
  f_Maker->SetServerConnectTimeoutTicks(static_cast<TTuqTick32>(ClampServerConnectTimeout(aSeconds)) * 1000u);
}
TQEVProxyType TQEVManager::ProxyType() const {
  return f_Maker->ProxyType();
}
void TQEVManager::SetProxyType(TQEVProxyType aValue) {
  f_Maker->SetProxyType(aValue);
}
UnicodeString TQEVManager::ProxyAddress() const {
  return f_Maker->ProxyAddress();
}
void TQEVManager::SetProxyAddress(const UnicodeString& aValue) {
  f_Maker->SetProxyAddress(aValue);
}
int32_t TQEVManager::ProxyPort() const {
  return f_Maker->ProxyPort();
}
void TQEVManager::SetProxyPort(int32_t aValue) {
  f_Maker->SetProxyPort(aValue);
}
UnicodeString TQEVManager::ProxyCharsetName() const {
  return f_Maker->ProxyCharsetName();
}
void TQEVManager::SetProxyCharsetName(const UnicodeString& aValue) {
  f_Maker->SetProxyCharsetName(aValue);
}
UnicodeString TQEVManager::ProxyUsername() const {
  return f_Maker->ProxyUsername();
}
void TQEVManager::SetProxyUsername(const UnicodeString& aValue) {
  f_Maker->SetProxyUsername(aValue);
}
UnicodeString TQEVManager::ProxyPassword() const {
  return f_Maker->ProxyPassword();
}
void TQEVManager::SetProxyPassword(const UnicodeString& aValue) {
  f_Maker->SetProxyPassword(aValue);
}
int32_t TQEVManager::ServerActivityTimeout() const {
  return f_Maker->ServerActivityTimeout();
}
void TQEVManager::SetServerActivityTimeout(int32_t aSeconds) {
  f_Maker->SetServerActivityTimeout(aSeconds);
}
bool TQEVManager::ServerPreferIPv4() const {
  return f_Maker->PreferIPv4();
}
void TQEVManager::SetServerPreferIPv4(bool aValue) {
  f_Maker->SetPreferIPv4(aValue);
}

// ---- what the server reported

TQEVClientPrivilege TQEVManager::Privilege() const {
  return f_Proto->Privilege();
}
uint32_t TQEVManager::ProtocolExtFlagsWork() const {
  return f_Proto->ProtoExtFlagsWork();
}
int32_t TQEVManager::ProtocolMaxSpeechLimitTime() const {
  return f_Proto->ProtoMaxSpeechLimitTime();
}
int32_t TQEVManager::ProtocolCacheListSize() const {
  return f_Proto->ProtoCacheSize();
}
bool TQEVManager::ProtoNetChangeInfo() const {
  return f_Proto->ProtoNetChangeInfo();
}
bool TQEVManager::ProtoCacheList() const {
  return f_Proto->ProtoCacheList();
}
bool TQEVManager::ProtoTempMuteBlock() const {
  return f_Proto->ProtoTempMuteBlock();
}
bool TQEVManager::ProtoMoveClient() const {
  return f_Proto->ProtoMoveClient();
}
UnicodeString TQEVManager::AccessInfo() const {
  return f_Proto->AccessInfo();
}
UnicodeString TQEVManager::FactConnectedAddress() const {
  return f_Proto->ServerAddress();
}
UnicodeString TQEVManager::FactConnectedIP() const {
  return f_Proto->ServerIP();
}
int32_t TQEVManager::FactConnectedPort() const {
  return f_Proto->ServerPort();
}
int32_t TQEVManager::FactManagerMode() const {
  return f_Proto->FactManagerMode();
}
int64_t TQEVManager::FactServerUptime() const {
  return f_Proto->FactServerUptime();
}
UnicodeString TQEVManager::FactVesqaServerInfo() const {
  return f_Proto->VesqaServerInfo();
}
TTuqTick32 TQEVManager::TxTicks() const {
  return f_Proto->TxTicks();
}
UnicodeString TQEVManager::FactClientIdU() const {
  return Locked(f_TextLock, f_FactClientIdU);
}
uint32_t TQEVManager::BufferPoolCount() const {
  // The count is whatever the pool reports as still available to take.
  return f_Pool->CanGetBuffersFromPool();
}

// ---- administrative requests

void TQEVManager::ClientMove(const UnicodeString& aClientId, const UnicodeString& aNetwork, int32_t aTime) {
  // Administrative requests from here down are queued on the protocol and return at once,
  // connected or not; any failure shows up later through the protocol.
  f_Proto->ProtoQueue_MoveClient(aClientId, aNetwork, aTime);
}
void TQEVManager::ClientMute(const UnicodeString& aClientId, int32_t aTime) {
  f_Proto->ProtoQueue_ClientMute(aClientId, aTime);
}
void TQEVManager::ClientUnmute(const UnicodeString& aClientId) {
  f_Proto->ProtoQueue_ClientUnmute(aClientId);
}
void TQEVManager::ClientBlock(const UnicodeString& aClientId, int32_t aTime) {
  f_Proto->ProtoQueue_ClientBlock(aClientId, aTime);
}
void TQEVManager::ClientUnblock(const UnicodeString& aClientId) {
  f_Proto->ProtoQueue_ClientUnblock(aClientId);
}
void TQEVManager::Admin_Add(const UnicodeString& aClientId) {
  f_Proto->ProtoQueue_AdminAdd(aClientId);
}
void TQEVManager::Admin_Delete(const UnicodeString& aClientId) {
  f_Proto->ProtoQueue_AdminDelete(aClientId);
}
void TQEVManager::AccessAddEmail(const UnicodeString& aEMail) {
  f_Proto->ProtoQueue_AccessAddEMail(aEMail);
}
void TQEVManager::AccessDeleteEmail(const UnicodeString& aEMail) {
  f_Proto->ProtoQueue_AccessDeleteEMail(aEMail);
}
void TQEVManager::AccessMarkEmail(const UnicodeString& aEMail) {
  f_Proto->ProtoQueue_AccessEMailMark(aEMail);
}
void TQEVManager::AccessUnmarkEmail(const UnicodeString& aEMail) {
  f_Proto->ProtoQueue_AccessEMailUnmark(aEMail);
}
void TQEVManager::NoticeSet(const UnicodeString& aText) {
  f_Proto->ProtoQueue_NoticeSet(aText);
}
void TQEVManager::SendUnknownCommand() {
  f_Proto->ProtoQueue_SendUnknownCommand();
}
void TQEVManager::SendEmptyMessage() {
  f_Proto->ProtoQueue_SendEmptyMessage();
}
void TQEVManager::SetAccessListEnabled(bool aValue) {
  // Turns on or off the rule that only marked addresses may connect; SetAccessMarkedEnabled below
  // does the same for talking.
  f_Proto->ProtoQueue_RightsConnectMarkedOnly(aValue);
}
void TQEVManager::SetAccessMarkedEnabled(bool aValue) {
  f_Proto->ProtoQueue_RightsTalkMarkedOnly(aValue);
}

void TQEVManager::SendMessage(std::unique_ptr<TQEVMessage> aMessage) {
  // A null message or one sent while disconnected is dropped, and the unique_ptr frees it on
  // return.
  if (aMessage && IsConnected()) f_Proto->ProtoQueue_SendMessageFromGUI(std::move(aMessage));
}

void TQEVManager::SendMessageSimpleFromGUI(const UnicodeString& aClientId, const UnicodeString& aText) {
  SendMessage(CreateOutgoingMessage(fms_OutGUI, aClientId, aText));
}

// ---- answers for the command channel, from any thread

void TQEVManager::MngrQueue_AnswerToChannelWithText(const RawByteString& aText, TQEVCLICommandThread* aThread,
                                                    int32_t aUniq) {
  // The answer carries the asking thread and aUniq so the manager thread can route it back to that
  // request.
  auto r = NewManagerQueueRecord(mqc_AnswerToChannelWithText);
  r->mqr_Raw1 = aText;
  PostChannel(std::move(r), aThread, aUniq);
}

void TQEVManager::MngrQueue_AnswerToChannelWithCodeOnly(int32_t aCode, TQEVCLICommandThread* aThread, int32_t aUniq) {
  auto r = NewManagerQueueRecord(mqc_AnswerToChannelWithCode);
  r->mqr_Int1 = aCode;
  PostChannel(std::move(r), aThread, aUniq);
}

// ---- passwords requested by the owner

void TQEVManager::StartPasswordRequest(const TQEVAccount& aAccount, bool aDynamic, const UnicodeString& aServerAddress,
                                       int32_t aServerPort) {
  // The address is stored first so StaticPassEMail reflects this request even before it runs.
  SetLocked(f_TextLock, f_StaticPass_EMail, aAccount.acc_EMailAddress);
  const TQEVLoginInfo login(aAccount);
  // Starts from the current request, so fields not set below keep their earlier values; for a
  // static request that includes the static password and server.
  TQEVDynPassRequest rq = f_DynPass->Request();
  rq.ManagerAddress = ManagerAddress();
  rq.ManagerPort = f_ManagerPort;
  rq.EMail = login.li_EMailAddress();
  rq.CallsignOpname = login.li_CallsignOpname();
  rq.BandChannel = login.li_BandChannel();
  rq.Description = login.li_Description();
  rq.Country = login.li_Country();
  rq.CityCityPart = login.li_CityCityPart();
  rq.AuthCharsetName = login.CharsetName();
  if (aDynamic) {
    rq.StaticPassword = login.li_PasswordStatic();
    rq.dp_ServerAddress = aServerAddress;
    rq.dp_ServerPort = aServerPort;
  }
  f_DynPass->SetRequest(rq);
  // Marked as the owner's request before it starts.
  f_PasswordRequestedByOwner = true;
  if (aDynamic)
    f_DynPass->StartDynPass();
  else
    f_DynPass->StartStaticPass();
}

void TQEVManager::GetNewStaticPassword(const TQEVAccount& aAccount) {
  // A static request passes no server: empty address and port 0.
  StartPasswordRequest(aAccount, false, {}, 0);
}

void TQEVManager::GetNewDynamicPassword(const TQEVAccount& aAccount, const UnicodeString& aQEVServerAddress,
                                        int32_t aQEVServerPort) {
  StartPasswordRequest(aAccount, true, aQEVServerAddress, aQEVServerPort);
}

// ---- radio interfaces

void TQEVManager::RegisterStaticInterfaces(const UnicodeString& aConfigStr, TQEVIfcErrorList& aErrors) {
  // Signaler calls share a recursive lock with ApplyRadioMode; being recursive, it can be taken
  // again by a thread already holding it.
  std::lock_guard<std::recursive_mutex> g(f_SignalerLock);
  f_Signaler->RegisterStaticInterfaces(this, aConfigStr, aErrors);
}
void TQEVManager::UnregisterStaticInterfaces() {
  std::lock_guard<std::recursive_mutex> g(f_SignalerLock);
  f_Signaler->UnregisterStaticInterfaces();
}
bool TQEVManager::RegisterSignalInterface(TQEVIfcSignalType aSignal, const UnicodeString& aConfigStr,
                                          UnicodeString& aError) {
  std::lock_guard<std::recursive_mutex> g(f_SignalerLock);
  return f_Signaler->RegisterSignalInterface(this, aSignal, aConfigStr, aError);
}
void TQEVManager::UnRegisterSignalInterface(TQEVIfcSignalType aSignal) {
  std::lock_guard<std::recursive_mutex> g(f_SignalerLock);
  f_Signaler->UnRegisterSignalInterface(aSignal);
}

void TQEVManager::SignalSet(TQEVIfcSignalType aSignal, bool aOn) {
  std::lock_guard<std::recursive_mutex> g(f_SignalerLock);
  // Uses the manager thread's iteration tick, while SignalDownAll below takes the current time.
  f_Signaler->SignalSetValue(aSignal, aOn, f_IterTick);
}

void TQEVManager::SignalDownAll() {
  std::lock_guard<std::recursive_mutex> g(f_SignalerLock);
  f_Signaler->DownAll(Now());
}

// ---- DTMF commands

TQEVCLIDtmfCommands TQEVManager::DtmfCommands() const {
  // Returns a copy made under the lock, so the caller is unaffected by later replacements.
  std::lock_guard<std::mutex> g(f_DtmfLock);
  return f_DtmfCommands;
}

void TQEVManager::SetDtmfCommandsText(const UnicodeString& aText) {
  std::vector<UnicodeString> skipped;
  // Parsed outside the lock; a text with no usable item leaves an empty list, so every earlier
  // command is dropped.
  TQEVCLIDtmfCommands parsed = ParseDtmfCommandsText(aText, f_ExeDir, &skipped);
  {
    std::lock_guard<std::mutex> g(f_DtmfLock);
    f_DtmfCommands = std::move(parsed);
  }
  // Warnings are posted after the lock is released, in the order of their items.
  for (const UnicodeString& line : skipped) MngrQueue_Info(line);
}

void TQEVManager::SetDtmfCommandTimeout(int32_t aSeconds) {
  const int32_t v = ClampDtmfTimeout(aSeconds);
  f_DtmfCommandTimeout = v;
  // Seconds after clamping, multiplied by 1000 into ticks.
  f_DtmfCommandTimeoutTicks = static_cast<TTuqTick32>(v) * 1000u;
}

void TQEVManager::SetDtmfCommandReconnectInterval(int32_t aMs) {
  // Stored clamped in milliseconds.
  f_DtmfDefferedReconnectInterval = ClampDtmfCommandReconnectInterval(aMs);
}

// Puts a tone into the audio engine when there is one; without an engine it goes straight to the
// manager queue as an integer.
void TQEVManager::PutDtmfChar(char16_t aChar) {
  // Through the engine's tone event, as if it had been detected.
  if (f_Audio)
    f_Audio->PutDtmfTone(aChar);
  else
    PostInt(mqc_Audio_DtmfChar, aChar);
}

void TQEVManager::DtmfReset() {
  // Restores the configured network in the link attributes and asks the protocol to disconnect.
  f_Attr->Set_attr_NetworkName(Locked(f_TextLock, f_ConfigNetworkName));
  f_Proto->ProtoQueue_Disconnect();
}

// ---- hours

void TQEVManager::SetHourEnabled(bool aValue) {
  // A recompute is requested only when hours go from off to on; turning them off requests nothing.
  if (f_Hour_Enabled.exchange(aValue) != aValue && aValue) f_Hour_RecomputeRequested = true;
}

void TQEVManager::SetHourCorrection(int32_t aMs) {
  if (f_Hour_Correction.exchange(aMs) != aMs && f_Hour_Enabled) f_Hour_RecomputeRequested = true;
}

void TQEVManager::SetHourInterval(int32_t aMinutes) {
  const int32_t v = ClampHoursIntervalMinutes(aMinutes);
  // Seconds are stored before the minutes, so a recompute requested by the exchange sees both.
  f_Hour_IntervalSeconds = v * 60;
  if (f_Hour_IntervalMinutes.exchange(v) != v && f_Hour_Enabled) f_Hour_RecomputeRequested = true;
}

// ---- audio processing

template <class F>
void TQEVManager::ChangeAudioProc(F&& aChange) {
  // Every change is made under the lock and bumps the overall generation, even when the callback
  // changed nothing.
  std::lock_guard<std::mutex> g(f_AudioProcLock);
  aChange(f_AudioProcSettings);
  ++f_AudioProcGen;
}

// Runs in the manager thread and takes the owner's audio settings: a pending AGC stop switches
// both AGCs off, then, if the generation moved, the settings are copied and only the sections
// whose own generation changed are reset.
void TQEVManager::TakeAudioProcSettings() {
  if (f_AgcStopRequested.exchange(false)) {
    f_Audio_CaptAGC.agcpw_Working = false;
    f_Audio_PlayAGC.agcpw_Working = false;
  }
  const uint32_t gen = f_AudioProcGen.load();
  // Cheap check without the lock: nothing new since the last copy.
  if (gen == f_AudioProcSeenGen) return;
  TAudioProcSettings now;
  {
    std::lock_guard<std::mutex> g(f_AudioProcLock);
    now = f_AudioProcSettings;
    // Read again under the lock, because a setter may have bumped it between the load above and
    // this copy.
    f_AudioProcSeenGen = f_AudioProcGen.load();
  }
  if (now.CaptAGCGen != f_AudioProcSeen.CaptAGCGen) {
    f_Audio_CaptAGC = now.CaptAGC;
    // New AGC settings start idle: the working flag is cleared on every change.
    f_Audio_CaptAGC.agcpw_Working = false;
  }
  if (now.PlayAGCGen != f_AudioProcSeen.PlayAGCGen) {
    f_Audio_PlayAGC = now.PlayAGC;
    f_Audio_PlayAGC.agcpw_Working = false;
  }
  if (now.CaptHPFGen != f_AudioProcSeen.CaptHPFGen) {
    // The filter's state goes; whatever mode used it starts afresh.
    HpfFree(f_HPF);
    f_Audio_HPF_Working = fchwm_None;
  }
  // A playback filter change resets the filter mode only while the playback side is using it.
  if (now.PlayHPFGen != f_AudioProcSeen.PlayHPFGen && f_Audio_HPF_Working == fchwm_Playback)
    f_Audio_HPF_Working = fchwm_None;
  f_AudioProcSeen = now;
}

// Defines getters that read one value of the shared audio settings under the lock.
#define QEV_AUDIO_PROC_GET(Type, Name, Expr)           \
  Type TQEVManager::Name() const {                     \
    std::lock_guard<std::mutex> g(f_AudioProcLock);    \
    const TAudioProcSettings& s = f_AudioProcSettings; \
    return Expr;                                       \
  }

QEV_AUDIO_PROC_GET(bool, CaptAGCEnabled, s.CaptAGC.agcpw_Enabled)
QEV_AUDIO_PROC_GET(bool, PlayAGCEnabled, s.PlayAGC.agcpw_Enabled)
QEV_AUDIO_PROC_GET(int32_t, CaptAGCLevel, s.CaptAGC.agcpw_AGCParams.agcp_Level)
QEV_AUDIO_PROC_GET(int32_t, PlayAGCLevel, s.PlayAGC.agcpw_AGCParams.agcp_Level)
QEV_AUDIO_PROC_GET(float, CaptAGCMaxGain, s.CaptAGC.agcpw_AGCParams.agcp_MaxGain)
QEV_AUDIO_PROC_GET(float, PlayAGCMaxGain, s.PlayAGC.agcpw_AGCParams.agcp_MaxGain)
QEV_AUDIO_PROC_GET(int32_t, CaptAGCTimeConst, s.CaptAGC.agcpw_AGCParams.agcp_TimeConst)
QEV_AUDIO_PROC_GET(int32_t, PlayAGCTimeConst, s.PlayAGC.agcpw_AGCParams.agcp_TimeConst)
QEV_AUDIO_PROC_GET(bool, CaptHPFEnabled, s.CaptHPF_Enabled)
QEV_AUDIO_PROC_GET(int32_t, CaptHPFOrder, s.CaptHPFOrder)
QEV_AUDIO_PROC_GET(int32_t, CaptHPFFreq, s.CaptHPFFreq)
QEV_AUDIO_PROC_GET(float, CaptHPFGain, s.CaptHPFGain)
QEV_AUDIO_PROC_GET(bool, PlayHPFEnabled, s.PlayHPF_Enabled)
QEV_AUDIO_PROC_GET(int32_t, PlayHPFOrder, s.PlayHPFOrder)
QEV_AUDIO_PROC_GET(int32_t, PlayHPFFreq, s.PlayHPFFreq)
#undef QEV_AUDIO_PROC_GET

namespace {

// Applies aValue to aField; true when it changed.
template <class T>
bool Change(T& aField, T aValue) {
  // Returns true only on a real change, so callers bump a generation only then.
  if (aField == aValue) return false;
  aField = aValue;
  return true;
}

}  // namespace

void TQEVManager::SetCaptAGCEnabled(bool aValue) {
  // With the no-AGC flag set, enabling is forced to false: true gives false.
  const bool v = aValue && !(f_MngrFlags & MNGR_FLAG_NO_AGC);
  bool changed = false;
  ChangeAudioProc([&](TAudioProcSettings& s) {
    // Only this section's generation is bumped, so TakeAudioProcSettings resets the capture AGC
    // and leaves the rest alone.
    if ((changed = Change(s.CaptAGC.agcpw_Enabled, v))) ++s.CaptAGCGen;
  });
  // The configuration record mirrors the value, written outside the lock and only on a real
  // change.
  if (changed) f_CL.Audio->CaptAGC.agcpcfg_Enabled = v ? 1 : 0;
}

void TQEVManager::SetPlayAGCEnabled(bool aValue) {
  const bool v = aValue && !(f_MngrFlags & MNGR_FLAG_NO_AGC);
  bool changed = false;
  ChangeAudioProc([&](TAudioProcSettings& s) {
    if ((changed = Change(s.PlayAGC.agcpw_Enabled, v))) ++s.PlayAGCGen;
  });
  if (changed) f_CL.Audio->PlayAGC_c.agcpcfg_Enabled = v ? 1 : 0;
}

void TQEVManager::SetCaptAGCLevel(int32_t aValue) {
  const int32_t v = NormalizeAgcLevel(aValue);
  bool changed = false;
  ChangeAudioProc([&](TAudioProcSettings& s) {
    if ((changed = Change(s.CaptAGC.agcpw_AGCParams.agcp_Level, v))) ++s.CaptAGCGen;
  });
  if (changed) f_CL.Audio->CaptAGC.agcpcfg_Level = v;
}

void TQEVManager::SetPlayAGCLevel(int32_t aValue) {
  const int32_t v = NormalizeAgcLevel(aValue);
  bool changed = false;
  ChangeAudioProc([&](TAudioProcSettings& s) {
    if ((changed = Change(s.PlayAGC.agcpw_AGCParams.agcp_Level, v))) ++s.PlayAGCGen;
  });
  if (changed) f_CL.Audio->PlayAGC_c.agcpcfg_Level = v;
}

void TQEVManager::SetCaptAGCMaxGain(float aValue) {
  const float v = NormalizeAgcMaxGain(aValue);
  bool changed = false;
  ChangeAudioProc([&](TAudioProcSettings& s) {
    if ((changed = Change(s.CaptAGC.agcpw_AGCParams.agcp_MaxGain, v))) ++s.CaptAGCGen;
  });
  if (changed) f_CL.Audio->CaptAGC.agcpcfg_MaxGain = v;
}

void TQEVManager::SetPlayAGCMaxGain(float aValue) {
  const float v = NormalizeAgcMaxGain(aValue);
  bool changed = false;
  ChangeAudioProc([&](TAudioProcSettings& s) {
    if ((changed = Change(s.PlayAGC.agcpw_AGCParams.agcp_MaxGain, v))) ++s.PlayAGCGen;
  });
  if (changed) f_CL.Audio->PlayAGC_c.agcpcfg_MaxGain = v;
}

void TQEVManager::SetCaptAGCTimeConst(int32_t aValue) {
  // The time constant is taken as given, without normalizing.
  bool changed = false;
  ChangeAudioProc([&](TAudioProcSettings& s) {
    if ((changed = Change(s.CaptAGC.agcpw_AGCParams.agcp_TimeConst, aValue))) ++s.CaptAGCGen;
  });
  if (changed) f_CL.Audio->CaptAGC.agcpcfg_TimeConst = aValue;
}

void TQEVManager::SetPlayAGCTimeConst(int32_t aValue) {
  bool changed = false;
  ChangeAudioProc([&](TAudioProcSettings& s) {
    if ((changed = Change(s.PlayAGC.agcpw_AGCParams.agcp_TimeConst, aValue))) ++s.PlayAGCGen;
  });
  if (changed) f_CL.Audio->PlayAGC_c.agcpcfg_TimeConst = aValue;
}

void TQEVManager::SetCaptHPFEnabled(bool aValue) {
  const bool v = aValue && !(f_MngrFlags & MNGR_FLAG_NO_HPF);
  bool changed = false;
  ChangeAudioProc([&](TAudioProcSettings& s) {
    if ((changed = Change(s.CaptHPF_Enabled, v))) ++s.CaptHPFGen;
  });
  if (changed) f_CL.Audio->aud_CaptHpfEnabled = v;
}

void TQEVManager::SetCaptHPFOrder(int32_t aValue) {
  // Filter order, frequency and gain live only in the shared settings; no configuration field is
  // mirrored.
  const int32_t v = NormalizeHpfOrder(aValue);
  ChangeAudioProc([&](TAudioProcSettings& s) {
    if (Change(s.CaptHPFOrder, v)) ++s.CaptHPFGen;
  });
}

void TQEVManager::SetCaptHPFFreq(int32_t aValue) {
  const int32_t v = NormalizeHpfFreq(aValue);
  ChangeAudioProc([&](TAudioProcSettings& s) {
    if (Change(s.CaptHPFFreq, v)) ++s.CaptHPFGen;
  });
}

void TQEVManager::SetCaptHPFGain(float aValue) {
  const float v = NormalizeHpfGain(aValue);
  ChangeAudioProc([&](TAudioProcSettings& s) {
    if (Change(s.CaptHPFGain, v)) ++s.CaptHPFGen;
  });
}

void TQEVManager::SetPlayHPFEnabled(bool aValue) {
  // Forced to false with the no-HPF flag, like the capture side.
  const bool v = aValue && !(f_MngrFlags & MNGR_FLAG_NO_HPF);
  ChangeAudioProc([&](TAudioProcSettings& s) {
    if (Change(s.PlayHPF_Enabled, v)) ++s.PlayHPFGen;
  });
}

void TQEVManager::SetPlayHPFOrder(int32_t aValue) {
  const int32_t v = NormalizeHpfOrder(aValue);
  ChangeAudioProc([&](TAudioProcSettings& s) {
    if (Change(s.PlayHPFOrder, v)) ++s.PlayHPFGen;
  });
}

void TQEVManager::SetPlayHPFFreq(int32_t aValue) {
  const int32_t v = NormalizeHpfFreq(aValue);
  ChangeAudioProc([&](TAudioProcSettings& s) {
    if (Change(s.PlayHPFFreq, v)) ++s.PlayHPFGen;
  });
}

void TQEVManager::InitAgcFromCfg(const TQEVAudioParams& aParams) {
  // The AGC values no setter of CaptParams/PlayParams takes (mode,
  // threshold, time constant) come from the section once, at construction.
  const bool allowed = !(f_MngrFlags & MNGR_FLAG_NO_AGC);
  // Both are built with the same allowed flag; only mode, threshold and time constant are then
  // copied in.
  const TQEVAGCParamsWork capt = AgcWorkParamsFromCfg(aParams.CaptAGC, allowed);
  const TQEVAGCParamsWork play = AgcWorkParamsFromCfg(aParams.PlayAGC_c, allowed);
  ChangeAudioProc([&](TAudioProcSettings& s) {
    TQEVAGCParams& c = s.CaptAGC.agcpw_AGCParams;
    c.agcp_Mode = capt.agcpw_AGCParams.agcp_Mode;
    c.agcp_Threshhold = capt.agcpw_AGCParams.agcp_Threshhold;
    c.agcp_TimeConst = capt.agcpw_AGCParams.agcp_TimeConst;
    TQEVAGCParams& p = s.PlayAGC.agcpw_AGCParams;
    p.agcp_Mode = play.agcpw_AGCParams.agcp_Mode;
    p.agcp_Threshhold = play.agcpw_AGCParams.agcp_Threshhold;
    p.agcp_TimeConst = play.agcpw_AGCParams.agcp_TimeConst;
    // Both generations are bumped even if the copied values were already the same.
    ++s.CaptAGCGen;
    ++s.PlayAGCGen;
  });
}

void TQEVManager::CaptParams(const TQEVAudioParams& aParams) {
  // Each value goes through its setter, so normalizing, flags and generations apply; the whole
  // record then goes to the audio engine when there is one.
  SetCaptAGCEnabled(aParams.CaptAGC.agcpcfg_Enabled > 0);
  SetCaptAGCLevel(aParams.CaptAGC.agcpcfg_Level);
  SetCaptAGCMaxGain(aParams.CaptAGC.agcpcfg_MaxGain);
  SetCaptHPFEnabled(aParams.aud_CaptHpfEnabled);
  SetCaptHPFOrder(aParams.aud_CaptHpfOrder);
  SetCaptHPFFreq(aParams.aud_CaptHpfFreq);
  SetCaptHPFGain(aParams.aud_CaptHpfGain);
  if (f_Audio) f_Audio->CaptParams(&aParams);
}

void TQEVManager::PlayParams(const TQEVAudioParams& aParams) {
  // Same order as CaptParams; there is no playback filter gain setter, so aud_PlayHpfGain is not
  // taken here.
  SetPlayAGCEnabled(aParams.PlayAGC_c.agcpcfg_Enabled > 0);
  SetPlayAGCLevel(aParams.PlayAGC_c.agcpcfg_Level);
  SetPlayAGCMaxGain(aParams.PlayAGC_c.agcpcfg_MaxGain);
  SetPlayHPFEnabled(aParams.aud_PlayHpfEnabled);
  SetPlayHPFOrder(aParams.aud_PlayHpfOrder);
  SetPlayHPFFreq(aParams.aud_PlayHpfFreq);
  if (f_Audio) f_Audio->PlayParams(&aParams);
}

// ---- audio engine

uint64_t TQEVManager::AudioDevicesNamesRefresh() {
  // 0 when there is no audio engine.
  return f_Audio ? f_Audio->RefreshDevicesNamesList() : 0;
}

bool TQEVManager::AudioDevicesNamesRead(uint64_t aReading, uint32_t aWaitMs) {
  // True without an engine, so a caller waiting on a reading does not block.
  return !f_Audio || f_Audio->DevicesNamesListRead(aReading, aWaitMs);
}

TDeviceNamesList TQEVManager::AudioDevicesNamesListIn() {
  TDeviceNamesList l;
  if (f_Audio) f_Audio->GetDevicesNamesListIn(l);
  return l;
}

TDeviceNamesList TQEVManager::AudioDevicesNamesListOut() {
  TDeviceNamesList l;
  if (f_Audio) f_Audio->GetDevicesNamesListOut(l);
  return l;
}

TQEVAudioPASkippedBlocksInfo TQEVManager::GetSkippedBlocksInfo() {
  TQEVAudioPASkippedBlocksInfo i;
  if (f_Audio) f_Audio->GetSkippedBlocksInfo(i);
  return i;
}

void TQEVManager::StopAudio() {
  // The AGC stop is requested even without an engine; the manager thread carries it out in
  // TakeAudioProcSettings.
  f_AgcStopRequested = true;
  if (!f_Audio) return;
  int32_t t = 0;
  // The value written back into t is not used.
  f_Audio->Stop_Audio(t);
}

UnicodeString TQEVManager::CaptDeviceName() const {
  return f_Audio ? f_Audio->CaptDeviceName() : UnicodeString();
}
void TQEVManager::SetCaptDeviceName(const UnicodeString& aValue) {
  if (f_Audio) f_Audio->SetCaptDeviceName(aValue);
}
UnicodeString TQEVManager::PlayDeviceName() const {
  return f_Audio ? f_Audio->PlayDeviceName() : UnicodeString();
}
void TQEVManager::SetPlayDeviceName(const UnicodeString& aValue) {
  if (f_Audio) f_Audio->SetPlayDeviceName(aValue);
}
int32_t TQEVManager::CaptSampleRate() const {
  return f_Audio ? f_Audio->CaptSampleRate() : 0;
}
void TQEVManager::SetCaptSampleRate(int32_t aValue) {
  if (f_Audio) f_Audio->SetCaptSampleRate(aValue);
}
int32_t TQEVManager::PlaySampleRate() const {
  return f_Audio ? f_Audio->PlaySampleRate() : 0;
}
void TQEVManager::SetPlaySampleRate(int32_t aValue) {
  if (f_Audio) f_Audio->SetPlaySampleRate(aValue);
}
TQEVAudioConvertQuality TQEVManager::CaptQuality() const {
  return f_Audio ? f_Audio->CaptQuality() : acq_NO;
}
void TQEVManager::SetCaptQuality(TQEVAudioConvertQuality aValue) {
  if (f_Audio) f_Audio->SetCaptQuality(aValue);
}
TQEVAudioConvertQuality TQEVManager::PlayQuality() const {
  return f_Audio ? f_Audio->PlayQuality() : acq_NO;
}
void TQEVManager::SetPlayQuality(TQEVAudioConvertQuality aValue) {
  if (f_Audio) f_Audio->SetPlayQuality(aValue);
}
int32_t TQEVManager::CaptFactor() const {
  return f_Audio ? f_Audio->CaptFactor() : 0;
}
void TQEVManager::SetCaptFactor(int32_t aValue) {
  if (f_Audio) f_Audio->SetCaptFactor(aValue);
}
int32_t TQEVManager::PlayFactor() const {
  return f_Audio ? f_Audio->PlayFactor() : 0;
}
void TQEVManager::SetPlayFactor(int32_t aValue) {
  if (f_Audio) f_Audio->SetPlayFactor(aValue);
}
float TQEVManager::CaptGainK() const {
  return f_Audio ? f_Audio->CaptGainK() : 0.0f;
}
void TQEVManager::SetCaptGainK(float aValue) {
  if (f_Audio) f_Audio->SetCaptGainK(aValue);
}
float TQEVManager::PlayGainK() const {
  return f_Audio ? f_Audio->PlayGainK() : 0.0f;
}
void TQEVManager::SetPlayGainK(float aValue) {
  if (f_Audio) f_Audio->SetPlayGainK(aValue);
}
bool TQEVManager::CaptDTMFEnabled() const {
  return f_Audio && f_Audio->CaptDTMFEnabled();
}
void TQEVManager::SetCaptDTMFEnabled(bool aValue) {
  if (f_Audio) f_Audio->SetCaptDTMFEnabled(aValue);
}
int32_t TQEVManager::CaptDtmfSilenceThreshold() const {
  // Getters of the DTMF thresholds return -1 when there is no engine.
  return f_Audio ? f_Audio->CaptDtmfSilenceThreshold() : -1;
}
void TQEVManager::SetCaptDtmfSilenceThreshold(int32_t aValue) {
  if (f_Audio) f_Audio->SetCaptDtmfSilenceThreshold(aValue);
}
int32_t TQEVManager::CaptDtmfQualityThreshold() const {
  return f_Audio ? f_Audio->CaptDtmfQualityThreshold() : -1;
}
void TQEVManager::SetCaptDtmfQualityThreshold(int32_t aValue) {
  if (f_Audio) f_Audio->SetCaptDtmfQualityThreshold(aValue);
}
int32_t TQEVManager::CaptDtmfFactor() const {
  return f_Audio ? f_Audio->CaptDtmfFactor() : -1;
}
void TQEVManager::SetCaptDtmfFactor(int32_t aValue) {
  if (f_Audio) f_Audio->SetCaptDtmfFactor(aValue);
}
bool TQEVManager::CaptMode48K() const {
  // True only at the default rate; turning it off sets 8000.
  return CaptSampleRate() == DefaultSampleRate;
}
void TQEVManager::SetCaptMode48K(bool aValue) {
  SetCaptSampleRate(aValue ? DefaultSampleRate : 8000);
}
bool TQEVManager::PlayMode48K() const {
  return PlaySampleRate() == DefaultSampleRate;
}
void TQEVManager::SetPlayMode48K(bool aValue) {
  SetPlaySampleRate(aValue ? DefaultSampleRate : 8000);
}

void TQEVManager::SetAudioDeadTimeout(int32_t aSeconds) {
  const int32_t v = ClampAudioDeadTimeout(aSeconds);
  f_AudioDeadTimeout = v;
  // Seconds after clamping, multiplied by 1000 into ticks, as for the dead interval below.
  f_Audio_DeadTimeoutTicks = static_cast<TTuqTick32>(v) * 1000u;
}

void TQEVManager::SetAudioDeadInterval(int32_t aSeconds) {
  const int32_t v = ClampAudioDeadInterval(aSeconds);
  f_AudioDeadInterval = v;
  f_Audio_DeadIntervalTicks = static_cast<TTuqTick32>(v) * 1000u;
}

UnicodeString TQEVManager::GetControlSoundFileName(TQEVServiceSound aSound) const {
  return f_SoundReader->GetSoundFileName(aSound);
}

bool TQEVManager::GetOpenedFileName(UnicodeString& aFileName) {
  return f_SoundReader->GetOpenedFileName(aFileName);
}

}  // namespace qev
