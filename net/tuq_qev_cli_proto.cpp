// The protocol unit, thread and states: construction, the thread body, the
// waits and the state step, the link reset and disconnect, the logged-in
// step and the line I/O. The other concerns are in tuq_qev_cli_proto_login,
// _markers, _queue and _sound.cpp.
#include "net/tuq_qev_cli_proto.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "lib/tuq_bytenames.h"
#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_sockapi.h"
#include "lib/tuq_waiter2_base.h"
#include "net/tuq_gsmprocessor.h"
#include "net/tuq_qev_classes.h"
#include "net/tuq_qev_cli_loop_locker.h"
#include "net/tuq_qev_cli_proto_clients.h"
#include "net/tuq_qev_cli_proto_impl.h"
#include "net/tuq_qev_conn.h"
#include "net/tuq_qev_conn_mk.h"
#include "net/tuq_qev_exception.h"
#include "net/tuq_qev_funcs.h"
#include "net/tuq_qev_gsm_pass_codec.h"
#include "net/tuq_qev_link_attr.h"
#include "net/tuq_qev_mq.h"

namespace qev {

using namespace cli_proto;

TQEVQueueMessage::TQEVQueueMessage(std::unique_ptr<TQEVMessage> aMessage) : Message(std::move(aMessage)) {}
TQEVQueueMessage::~TQEVQueueMessage() = default;

// ---- construction ----

TQEVProtocol::TQEVProtocol(TQEVProtoChannelAnswers* aQEVManager, std::shared_ptr<TTuqPoolFifo> aTxPtrs,
                           std::shared_ptr<TTuqPoolBuffers> aPool, std::shared_ptr<TQEVQueueFlat> aFlat,
                           const TQEVProtocolParams& aParams, TQEVConnectionMaker* aConnMaker,
                           const UnicodeString& aNoSoundIdListFileName, TQEVLinkAttr* aAttr, TQEVSoundWriterIntf* aWriter)
    : e_QEVManager(aQEVManager),
      e_Writer(aWriter),
      e_Attr(aAttr),
      e_ConnMaker(aConnMaker),
      e_Pool(std::move(aPool)),
      e_TxPtrs(std::move(aTxPtrs)),
      e_Flat(std::move(aFlat)),
      f_Worker([this] { Execute(); }, [this] { StopSteps(); }) {
  f_AutoReplyLoopLockerEnabled = aParams.AutoReplyLoopLockerEnabled;
  f_Zadrot = aParams.Zadrot;
  f_RxAlignEnabled = aParams.RxAlignEnabled;
  f_RxAlignTime = aParams.RxAlignTime;
  f_VisibleStatus = aParams.VisibleStatus;
  f_GsmPassMode = aParams.GsmPassMode;

  f_Comm = e_ConnMaker->CreateEmptyConnection(false);
  f_Comm->SetAbortCheck([this] { return WaitCut(); });
  f_Comm->SetReadWaitHook([this] { return ServeInsideMarker(); });
  f_ProtoQueue = std::make_unique<TQEVCLIManagerQueue>(64);
  f_MessageRxQueue = std::make_unique<TQEVMessageQueue>(16, kMessageRxQueueMaxMessages, kMessageRxQueueMaxChars);
  f_MessageTxQueue = std::make_unique<TQEVMessageQueue>(16);
  f_GSM = std::make_unique<TGSM49Processor>();
  f_GSMRx = std::make_unique<TGSM49Processor>();
  f_Auth = std::make_unique<TAnsiUnicodeConverter>();
  f_Auth->SetCharsetsCodeList(e_ConnMaker->CharsetsCodeList());
  f_Locker = std::make_unique<TQEVCLILoopLocker>(aParams.LoopDetectionTime, aParams.LoopProtectionTime);
  f_NoSoundIdList = std::make_unique<TQEVSortedAnsiStringList>(true);
  if (!aNoSoundIdListFileName.empty()) {
    // A list that cannot be used (another user's where others change its
    // directory, writable by others, not a regular file, unreadable) is left
    // unused: the client runs without it, and the manager says why.
    try {
      LoadSortedStringListFile(ExpandPathFromBase(aNoSoundIdListFileName, aParams.ConfigDir), f_Fast,
                               *f_NoSoundIdList);
    } catch (const std::exception& e) {
      f_NoSoundIdList->Clear();
      f_NoSoundIdListWarning = u"No-sound id list not used: " + Utf8StrToUnicodeStr(e.what());
    }
  }
  if (f_GsmPassMode) f_GsmPassExtractor = std::make_unique<TGsmPassExtractor>();
  f_Arrays = std::make_unique<TArrays>();
  f_ClientsJournal = std::make_shared<TQEVClientListJournal>();
  f_Ctrl.tscr_Array = f_Tags.data();
  f_Ctrl.tscr_MaxElements = static_cast<int32_t>(f_Tags.size());
  std::memcpy(f_GSMDataTx.data(), "TX1\r\n", 5);
  f_EncBufs.reserve(kTxTakeBatch);
  FastStrReserve(f_Fast, 2048);
  FastStrReserve(f_Fast2, 1024);
  BuilderU.reserve(512);
  f_Handler = std::make_unique<TQevProtoCustom>(this);
  f_Handler->e_Attr = e_Attr;
  ResetLink();
}

TQEVProtocol::~TQEVProtocol() {
  if (!f_Worker.Stopped()) RequestStop();
  // A read blocked in the middle of a marker ends now, not at its time-out.
  f_Comm->StopOperations();
  f_Comm->WaitSetInterrupt();
  f_Worker.Join(TTuqWorkerThread::kNoLimit);
  try {
    f_Comm->Disconnect();
  } catch (...) {
  }
  DropTxBuffers();
}

TTuqTick32 TQEVProtocol::Now() const {
  if (!f_HasTicks.load()) return GetTickCount32();
  std::lock_guard<std::mutex> l(f_TickLock);
  return f_Ticks ? f_Ticks() : GetTickCount32();
}

void TQEVProtocol::SetTickSourceForTests(TTickFunc aTicks) {
  std::lock_guard<std::mutex> l(f_TickLock);
  f_Ticks = std::move(aTicks);
  f_HasTicks = static_cast<bool>(f_Ticks);
}

void TQEVProtocol::StopSteps() {
  if (e_Writer) e_Writer->WriterClose();
  f_ForcedAbortThread = true;
  f_MarkedToDisconnect = true;
  QueueCode(mqc_Disconnect);
}

// ---- results (any thread) ----

std::unique_ptr<TQEVMessage> TQEVProtocol::GetMessage() { return f_MessageRxQueue->GetMessage(); }
int64_t TQEVProtocol::TakeDroppedMessages() { return f_MessageRxQueue->TakeDroppedToSay(Now()); }
uint64_t TQEVProtocol::MessagesTaken() { return f_MessageRxQueue->Taken(); }
bool TQEVProtocol::MessagesWaiting() { return f_MessageRxQueue->Count() > 0; }

void TQEVProtocol::GetStatistic(TQEVProtocolStatistic& aStat) const {
  aStat.prstat_TotalTicks = f_StatEndTick.load() - f_StatStartTick.load();
  aStat.prstat_SoundTicks = f_StatBlocks.load() * kBlockTicks;
  aStat.prstat_Loops = f_Stat_Loops.load();
  aStat.prstat_Waits = f_Stat_Waits.load();
}

void TQEVProtocol::ClearErrors() {
  f_Errors_Unknown = 0;
  f_Errors_Block = 0;
  f_Errors_Wrong = 0;
  f_Errors_Response = 0;
  f_Errors_Handshake = 0;
}

void TQEVProtocol::SetBackupServer(const UnicodeString& aAddress, int32_t aPort) {
  if (!e_Attr) return;
  if (const TQEVServerRef s = e_Attr->Server()) s->SetBackupServer(aAddress, aPort);
}

std::shared_ptr<const TQEVClientsArray> TQEVProtocol::ClientsArray() const { return f_Arrays->Get(f_Arrays->Clients); }
std::shared_ptr<const TQEVNetworksArray> TQEVProtocol::NetworksArray() const {
  return f_Arrays->Get(f_Arrays->Networks);
}
std::shared_ptr<const TQEVBlockMuteArray> TQEVProtocol::BlocksArray() const { return f_Arrays->Get(f_Arrays->Blocks); }
std::shared_ptr<const TQEVBlockMuteArray> TQEVProtocol::MutesArray() const { return f_Arrays->Get(f_Arrays->Mutes); }
std::shared_ptr<const TQEVAdminsArray> TQEVProtocol::AdminsArray() const { return f_Arrays->Get(f_Arrays->Admins); }
std::shared_ptr<const TQEVRightsArray> TQEVProtocol::RightsArray() const { return f_Arrays->Get(f_Arrays->Rights); }
std::shared_ptr<const std::vector<int32_t>> TQEVProtocol::ModesArray() const { return f_Arrays->Get(f_Arrays->Modes); }
std::shared_ptr<const std::vector<UnicodeString>> TQEVProtocol::NoticesArray() const {
  return f_Arrays->Get(f_Arrays->Notices);
}
TQEVClientRec TQEVProtocol::SpeakerInfoRec() const {
  std::lock_guard<std::mutex> l(f_Arrays->Lock);
  return f_Arrays->SpeakerInfo;
}
TQEVClientRec TQEVProtocol::MessengerInfoRec() const {
  std::lock_guard<std::mutex> l(f_Arrays->Lock);
  return f_Arrays->MessengerInfo;
}

int32_t TQEVProtocol::ProtoCacheSize() const {
  std::lock_guard<std::mutex> l(f_InfoLock);
  return static_cast<int32_t>(f_Cache.size());
}

UnicodeString TQEVProtocol::FactNetworkName() const {
  std::lock_guard<std::mutex> l(f_InfoLock);
  return f_FactNetworkName;
}
UnicodeString TQEVProtocol::VesqaServerInfo() const {
  std::lock_guard<std::mutex> l(f_InfoLock);
  return f_VesqaServerInfo;
}
UnicodeString TQEVProtocol::FactClientIdU() const {
  if (!Connected()) return UnicodeString();
  std::lock_guard<std::mutex> l(f_InfoLock);
  return f_FactClientIDFromServerU;
}
UnicodeString TQEVProtocol::NetworkName() const {
  if (Connected()) return FactNetworkName();
  return e_Attr ? e_Attr->attr_NetworkName() : UnicodeString();
}
UnicodeString TQEVProtocol::AccessInfo() const {
  std::lock_guard<std::mutex> l(f_InfoLock);
  return f_AccessInfo;
}
UnicodeString TQEVProtocol::ServerIP() const {
  std::lock_guard<std::mutex> l(f_InfoLock);
  return f_ServerIPText;
}
TTuqTick32 TQEVProtocol::TxTicks() const { return f_LastLoopTick - f_TxApprovedTick.load(); }
const char* TQEVProtocol::HandlerClassName() const {
  std::lock_guard<std::mutex> l(f_InfoLock);
  return f_Handler ? f_Handler->ClassName() : "";
}
UnicodeString TQEVProtocol::ServerAddress() const {
  std::lock_guard<std::mutex> l(f_InfoLock);
  return f_ServerAddress;
}
void TQEVProtocol::SetServerAddress(const UnicodeString& aValue) {
  std::lock_guard<std::mutex> l(f_InfoLock);
  f_ServerAddress = aValue;
}
void TQEVProtocol::SetServerPort(int32_t aValue) {
  std::lock_guard<std::mutex> l(f_InfoLock);
  f_ServerPort = aValue;
}
int32_t TQEVProtocol::ServerPort() const {
  std::lock_guard<std::mutex> l(f_InfoLock);
  return f_ServerPort;
}
TQEVUseProxyFlag TQEVProtocol::ServerProxyUseFlag() const {
  std::lock_guard<std::mutex> l(f_InfoLock);
  return f_ServerProxyUseFlag;
}
void TQEVProtocol::SetServerProxyUseFlag(TQEVUseProxyFlag aValue) {
  std::lock_guard<std::mutex> l(f_InfoLock);
  f_ServerProxyUseFlag = aValue;
}
void TQEVProtocol::SetNetworkNameToConnect(const UnicodeString& aValue) {
  std::lock_guard<std::mutex> l(f_InfoLock);
  f_NetworkNameToConnect = aValue;
}
void TQEVProtocol::SetProtocolName(const UnicodeString& aValue) {
  std::lock_guard<std::mutex> l(f_InfoLock);
  f_Handler_ProtocolName = aValue;
}

// ---- thread body ----

void TQEVProtocol::Execute() {
  f_Comm->WaitFor(WAITER_INFINITE);
  f_LastLockerCheckTick = Now();
  for (;;) {
    try {
      if (f_Worker.StopRequested() && f_State.load() == PROTO_STATE_DISCONNECTED) {
        f_Comm->Disconnect();
        f_Comm->StopOperations();
        break;
      }
      LookAtClock();
      if (RequestsWaiting()) DispatchRequests();
      if (f_State.load() == PROTO_STATE_TX) SendingClock();
      ++f_Stat_Loops;
      while (StateStep()) {
        // Requests left over from a long batch: the wait ends at once, as
        // for a new request.
        if (RequestsWaiting()) f_Comm->WaitSetInterrupt();
        if (!WaitByState()) break;
      }
    } catch (const std::exception& e) {
      if (OnError) OnError(U(std::string("Proto thread execute: ") + ClassNameOf(e) + ": " + e.what()));
      SleepMs(200);
    }
  }
}

void TQEVProtocol::LoopLockerHousekeeping() {
  if (!f_AutoReplyLoopLockerEnabled) return;
  const TTuqTick32 now = Now();
  if (now - f_LastLockerCheckTick >= kLockerInterval) {
    f_LastLockerCheckTick += kLockerInterval;
    f_Locker->ClearCache(now);
  }
}

// The server is judged on the time this thread watched it: a stall of the
// thread itself (the whole process was stopped) moves its last activity on
// by as much. The loop comes here at least every kWatchSliceMs.
void TQEVProtocol::LookAtClock() {
  const TTuqTick32 now = Now();
  f_Last_ServerActivity = now - SilenceOfPeer(TickDiff(f_Last_ServerActivity, now), TickDiff(f_LastLoopTick, now));
  f_LastLoopTick = now;
}

// Returns true when the state step has to run again at once.
bool TQEVProtocol::WaitByState() {
  const TQEVProtocolState st = f_State.load();
  switch (st) {
    case PROTO_STATE_DISCONNECTED:
      while (!f_Worker.StopRequested()) {
        if (f_Comm->WaitFor(kIdleWait) != wr_Timeout) break;
        LoopLockerHousekeeping();
      }
      f_LastLoopTick = Now();
      return false;
    case PROTO_STATE_DISCONNECTING:
      return false;
    case PROTO_STATE_CONNECTING_IN_PROGRESS: {
      const TWaiterResult r =
          f_Comm->WaitForFlags(f_Comm->ConnectAsyncWaitTicks() + 15, f_Comm->ConnectAsyncWaitFlags());
      switch (r) {
        case wr_Timeout:
          if (f_Comm->ConnectAsyncCheckTimeout(Now()) == sar_Error) {
            const int code = f_Comm->LastError();
            f_Comm->ConnectAsyncError(code);
            f_Comm->Disconnect();
            ReportConnectError(U(SocketErrorToText(code)));
            ResetLink();
          } else {
            f_Comm->ConnectAsyncActionOnNextStep(fcansa_DoCheckTimeOut);
          }
          break;
        case wr_Descriptor:
          f_Comm->ConnectAsyncActionOnNextStep(fcansa_DoProcess);
          break;
        case wr_Interrupt:
          f_Comm->ConnectAsyncActionOnNextStep(fcansa_DoCheckTimeOut);
          break;
        case wr_Error:
          f_Comm->ConnectAsyncEnd();
          f_State = PROTO_STATE_DISCONNECTING;
          break;
      }
      return false;
    }
    case PROTO_STATE_TX_REQ_WAITS_APPROVE:
    case PROTO_STATE_TX:
      ++f_Stat_Waits;
      f_Comm->WaitForRead(SendingClockWait());
      return false;
    default: {
      ++f_Stat_Waits;
      LoopLockerHousekeeping();
      // What a flood dropped is said once it has ended, too.
      SayRxDropped();
      const int64_t remaining =
          static_cast<int64_t>(f_Comm->ReadTimeoutTicks()) - static_cast<int64_t>(ServerSilence());
      if (remaining <= 0) {
        if (OnServerTimeout) OnServerTimeout();
        f_State = PROTO_STATE_DISCONNECTING;
        return true;
      }
      f_Comm->WaitForRead(std::min(TPeerWatch::Slice(static_cast<TTuqTick32>(remaining)), ClientsPublishWait()));
      return false;
    }
  }
}

// Returns true when the thread may wait now.
bool TQEVProtocol::StateStep() {
  switch (f_State.load()) {
    case PROTO_STATE_DISCONNECTED:
      return true;
    case PROTO_STATE_CONNECTING:
      return StepConnecting();
    case PROTO_STATE_CONNECTING_IN_PROGRESS:
      return StepConnectingInProgress();
    case PROTO_STATE_HANDSHAKING:
      return StepHandshake();
    case PROTO_STATE_LOGIN_P1:
      return StepLoginPhase1();
    case PROTO_STATE_LOGIN_P2:
      return StepLoginPhase2();
    case PROTO_STATE_DISCONNECTING:
      return StepDisconnecting();
    case PROTO_STATE_LOGIN_SEQ:
    case PROTO_STATE_RX:
    case PROTO_STATE_TX_REQ_WAITS_APPROVE:
    case PROTO_STATE_TX:
    case PROTO_STATE_IDLE:
      return StepLoggedIn();
  }
  throw Exception("Unknown proto state");
}

void TQEVProtocol::ResetLink() {
  {
    std::lock_guard<std::mutex> l(f_InfoLock);
    f_Cache.clear();
    f_FactNetworkName.clear();
    f_VesqaServerInfo.clear();
    f_FactClientIDFromServerU.clear();
    f_AccessInfo.clear();
    f_ServerIPText.clear();
  }
  f_CacheLogCounter = 0;
  f_ShortenedMemberSaid = false;
  f_ShortenedListSaid = false;
  f_DroppedIdSaid = false;
  f_CacheLastSpeakerIdx = -1;
  f_CacheLastMessengerIdx = -1;
  f_FactManagerMode = -1;
  f_FactServUptime = -1;
  f_State = PROTO_STATE_DISCONNECTED;
  f_RxActiveClientIdU.clear();
  f_RxActiveBlackListed = false;
  // Changes not yet published belong to the session that ended.
  f_ClientsWork.reset();
  f_ClientsCountPending = -1;
  f_ClientsDirty = false;
  f_ClientsPublishedOnce = false;
  f_RxNotQueued = false;
  f_RxDroppedUnsaid = 0;
  f_SpeakerInfoIsSet = false;
  f_MessengerInfoIsSet = false;
  f_MarkedToDisconnect = false;
  f_RxEffEnabled = false;
  f_MovingFromNetToNet = false;
  f_ModeConnOnlyMarked = false;
  f_ModeTalkOnlyMarked = false;
  f_Privilege = clpr_USER;
  f_ExtProtoFlagsWork = 0;
  f_SpeechLimitTime = 0;
  DropTxBuffers();
  f_Comm->Disconnect();
}

bool TQEVProtocol::StepDisconnecting() {
  if (OnDisconnecting) OnDisconnecting();
  return DoDisconnect();
}

// The manager asks for a session only once it has ended the one before it,
// and numbers them. A numbered connect that finds the last session not yet
// closed (its disconnect still queued, or not yet run) therefore ends that
// session here, with the reports a disconnect makes, and begins at once: it
// is never lost to a state that the request's sender could not see. A
// connect that repeats the number of a session begun before is not taken;
// an unnumbered one only while DISCONNECTED.
void TQEVProtocol::BeginSession(uint32_t aSession) {
  const uint32_t last = f_SessionNumber.load();
  if (aSession != 0 && aSession <= last) return;
  if (f_State.load() != PROTO_STATE_DISCONNECTED) {
    if (aSession == 0) return;
    StepDisconnecting();
  }
  ResetLink();
  f_SessionNumber = aSession != 0 ? aSession : last + 1;
  f_State = PROTO_STATE_CONNECTING;
}

bool TQEVProtocol::DoDisconnect() {
  try {
    if (f_State.load() != PROTO_STATE_DISCONNECTED) {
      f_State = PROTO_STATE_DISCONNECTING;
      f_MarkedToDisconnect = true;
      f_Comm->Disconnect();
    }
  } catch (const std::exception&) {
  }
  f_State = PROTO_STATE_DISCONNECTED;
  ResetLink();
  CloseWriter();
  if (OnDisconnected) OnDisconnected();
  return true;
}

void TQEVProtocol::ProtocolError(const UnicodeString& aText, const UnicodeString& aDebug) {
  f_State = PROTO_STATE_DISCONNECTING;
  if (OnProtocolError) OnProtocolError(-1, aText, aDebug);
}

// A stop or a disconnect asked for ends a host-name look-up or a read that
// waits for the server at once instead of at its time-out, during the login
// or in the middle of a marker (a long list); such a cut is no failure to
// report.
bool TQEVProtocol::WaitCut() const {
  if (f_Worker.StopRequested()) return true;
  return f_MarkedToDisconnect.load() && f_State.load() >= PROTO_STATE_CONNECTING;
}

void TQEVProtocol::ReportConnectError(const UnicodeString& aText) {
  if (f_ConnectError) return;
  f_ConnectError = true;
  if (ProtoOnConnectError) ProtoOnConnectError(aText);
}

// ---- logged-in step ----

bool TQEVProtocol::StepLoggedIn() {
  if (!f_Comm->Connected()) {
    ResetLink();
    if (OnDisconnected) OnDisconnected();
    return true;
  }
  int32_t n = 0;
  try {
    n = f_Comm->CanReadBytes();
  } catch (const EQEVErrorPeerDisconnected&) {
    f_State = PROTO_STATE_DISCONNECTED;
    ResetLink();
    CloseWriter();
    if (OnPeerDisconnected) OnPeerDisconnected();
    return false;
  } catch (const std::exception& e) {
    f_State = PROTO_STATE_DISCONNECTED;
    CloseWriter();
    ResetLink();
    if (OnError) OnError(U(e.what()));
    return false;
  }
  if (n <= 0) {
    PublishClientsIfDue();
    // Judged only after a look at the socket: after a pause of the whole
    // process (a stop signal, a suspended machine) what the server sent
    // meanwhile is there, and the server was not silent.
    if (ServerSilence() < f_Comm->ReadTimeoutTicks()) return true;
    f_Last_ServerActivity = Now();
    if (OnServerTimeout) OnServerTimeout();
    return DoDisconnect();
  }
  try {
    // While the marker's data comes the owner is served (ServeInsideMarker).
    struct TMarkerSpan {
      bool& InMarker;
      ~TMarkerSpan() { InMarker = false; }
    } span{f_InMarker};
    f_MarkerWatch = TPeerWatch(Now());
    f_MarkerBytes0 = f_Comm->BytesReceived();
    f_InMarker = true;
    ReadExact(&f_Marker, 1);
    HandleMarker();
    PublishClientsIfDue();
  } catch (const std::exception& e) {
    if (WaitCut()) {
      // Cut on purpose: the disconnect goes its ordinary way.
      f_State = PROTO_STATE_DISCONNECTING;
      return false;
    }
    try {
      f_Comm->Disconnect();
    } catch (...) {
    }
    if (OnError) OnError(U(e.what()));
    f_State = PROTO_STATE_DISCONNECTED;
    ResetLink();
    if (OnDisconnected) OnDisconnected();
    return true;
  }
  return false;
}

// ---- I/O ----

void TQEVProtocol::WriteRequest(const RawByteString& aData, bool aCountAsAnswer) {
  f_Comm->Write(aData);
  f_Comm->Flush();
  if (!aCountAsAnswer) return;
  f_Last_P_Answer = f_LastLoopTick;
  if (OnTxDataWritten) OnTxDataWritten();
}

// After each line and block as before each wait: a marker whose data
// comes at full speed waits for nothing, and still lets the owner in.
void TQEVProtocol::ReadLine() {
  f_Comm->ReadLnFast(f_Fast, kMaxLineBytes);
  f_Comm->CheckReadTimeout();
  NoteServerData();
  ServeInsideMarker();
}

void TQEVProtocol::ReadClientLine(TQEVClientLineRead& aRead) {
  f_Comm->ReadLnFast(f_Fast, kMaxClientLineBytes);
  f_Comm->CheckReadTimeout();
  NoteServerData();
  aRead = TQEVClientLineRead{};
  aRead.Cut = f_Comm->LastLineCut();
  ServeInsideMarker();
}

void TQEVProtocol::ReadExact(void* aBuf, int32_t aLen) {
  f_Comm->Read(aBuf, aLen);
  f_Comm->CheckReadTimeout();
  NoteServerData();
  ServeInsideMarker();
}

void TQEVProtocol::CheckMarkerPace() {
  const TTuqTick32 watched = f_MarkerWatch.SilenceAt(Now());
  const uint64_t bytes = f_Comm->BytesReceived() - f_MarkerBytes0;
  if (watched <= f_Comm->ReadTimeoutTicks() + bytes * 1000 / kMarkerLeastBytesPerSecond) return;
  throw EQEVErrorReadTimedout("Read timed out: the server sent " + std::to_string(bytes) + " bytes of a marker in " +
                              std::to_string(watched) + " ms, less than " +
                              std::to_string(kMarkerLeastBytesPerSecond) + " bytes a second");
}

void TQEVProtocol::NoteServerData() {
  const uint64_t n = f_Comm->BytesReceived();
  if (n == f_ServerBytesSeen) return;
  f_ServerBytesSeen = n;
  f_Last_ServerActivity = Now();
}

TTuqTick32 TQEVProtocol::ServerSilence() const {
  // Data read after the pass began is newer than the pass tick.
  const int32_t d = static_cast<int32_t>(f_LastLoopTick.load() - f_Last_ServerActivity);
  return d > 0 ? static_cast<TTuqTick32>(d) : 0;
}

uint64_t TQEVProtocol::ServerBytesRead() const { return f_Comm->BytesReceived(); }

uint64_t TQEVProtocol::ServerProgressRead() const {
  // Each keep-alive is counted after its byte: read the keep-alives first,
  // so that the bytes are never fewer.
  const uint64_t keepAlives = f_ServerKeepAlivesRead.load();
  return f_Comm->BytesReceived() - keepAlives;
}

void TQEVProtocol::NoteIdDropped(const UnicodeString& aName) {
  if (f_DroppedIdSaid) return;
  f_DroppedIdSaid = true;
  const UnicodeString name = aName.empty() ? UnicodeString() : u" (name \"" + StripControlChars(aName) + u"\")";
  Warning(u"A member's id is longer than " + IntToUnicodeStr(static_cast<int32_t>(QEV_MAX_CLIENT_ID)) +
          u" characters and is not kept, so no message or request can name that member" + name +
          u"; said once per connection");
}

void TQEVProtocol::NoteListLineRead(const TQEVClientLineRead& aRead) {
  if (aRead.IdDropped) NoteIdDropped(aRead.IdDroppedName);
  if (!aRead.Shortened || f_ShortenedListSaid) return;
  f_ShortenedListSaid = true;
  Warning(u"Lists: an entry's texts are longer than " + IntToUnicodeStr(static_cast<int32_t>(QEV_MAX_CLIENT_TEXT)) +
          u" characters and are kept shortened; said once per connection");
}

void TQEVProtocol::NoteClientLineRead(const TQEVClientLineRead& aRead) {
  if (aRead.IdDropped) NoteIdDropped(aRead.IdDroppedName);
  if (!aRead.Shortened || f_ShortenedMemberSaid) return;
  f_ShortenedMemberSaid = true;
  // A line cut before its id names no member.
  const UnicodeString who = aRead.ShortenedId.empty() ? UnicodeString(u"the line was cut before the client id")
                                                      : u"client id \"" + OutsideTextShown(aRead.ShortenedId) + u"\"";
  Warning(u"Client list: a member's texts are longer than " +
          IntToUnicodeStr(static_cast<int32_t>(QEV_MAX_CLIENT_TEXT)) + u" characters and are kept shortened (" + who +
          u"); said once per connection");
}

int32_t TQEVProtocol::ReadCountLine(const char* aError) {
  ReadLine();
  int32_t n = 0;
  if (!ParseCountLine(f_Fast.data(), f_Fast.size(), QEV_MAX_LIST_LINES, n)) throw Exception(aError);
  return n;
}

RawByteString TQEVProtocol::EncodeText(const UnicodeString& aText, bool aUtf8) {
  return aUtf8 ? UnicodeStrToUtf8(aText) : CodePageText(aText);
}

RawByteString TQEVProtocol::CodePageText(const UnicodeString& aText) {
  return f_Auth->UnicodeToAnsi(TextForConverter(*f_Auth, aText));
}

}  // namespace qev
