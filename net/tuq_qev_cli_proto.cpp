#include "net/tuq_qev_cli_proto.h"

#include <cstring>
#include <string>

#include "audio/tuq_gsmprocessor.h"
#include "audio/tuq_pool_buffers.h"
#include "audio/tuq_qev_sound_writer.h"
#include "engine/tuq_qev_cli_setup.h"
#include "engine/tuq_qev_command_common.h"
#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_punycode.h"
#include "lib/tuq_sockapi.h"
#include "lib/tuq_strutils.h"
#include "lib/tuq_waiter2_base.h"
#include "net/tuq_qev_classes.h"
#include "net/tuq_qev_cli_loop_locker.h"
#include "net/tuq_qev_cli_proto_clients.h"
#include "net/tuq_qev_cli_proto_lists.h"
#include "net/tuq_qev_cli_proto_req.h"
#include "net/tuq_qev_conn.h"
#include "net/tuq_qev_conn_mk.h"
#include "net/tuq_qev_exception.h"
#include "net/tuq_qev_funcs.h"
#include "net/tuq_qev_gsm_pass_codec.h"
#include "net/tuq_qev_hexlen.h"
#include "net/tuq_qev_link_attr.h"
#include "net/tuq_qev_message.h"
#include "net/tuq_qev_mq.h"
#include "net/tuq_qev_qflat.h"
#include "net/tuq_qev_utils.h"

namespace qev {

namespace {

constexpr int32_t kMaxLineBytes = 2300;
constexpr int32_t kDispatchBatch = 32;
constexpr int32_t kTxTakeBatch = 64;
constexpr TTuqTick32 kIdleWait = 10000;
constexpr TTuqTick32 kLockerInterval = 10000;
constexpr TTuqTick32 kKeepAliveGap = 450;
constexpr TTuqTick32 kBlockTicks = 40;

UnicodeString U(const std::string& aUtf8) { return Utf8StrToUnicodeStr(aUtf8); }
UnicodeString Widen(const RawByteString& aBytes) { return WidenRawToUnicode(aBytes); }

const char* ClassNameOf(const std::exception& e) {
  if (const auto* q = dynamic_cast<const Exception*>(&e)) return q->className();
  return "Exception";
}

std::mutex g_RuleLock;
TQEVControlValueAnswer g_ControlValueAnswer;

}  // namespace

// ---- handed-over messages ----

TQEVQueueMessage::TQEVQueueMessage(std::unique_ptr<TQEVMessage> aMessage) : Message(std::move(aMessage)) {}
TQEVQueueMessage::~TQEVQueueMessage() = default;

// ---- login handlers ----

RawByteString DefaultControlValueAnswer(const RawByteString& aSixDigits) {
  uint32_t v = 0;
  for (const char c : aSixDigits) v = v * 10 + static_cast<uint32_t>(c - '0');
  const uint32_t answer = (v * 7u + 12345u) % 100000u;
  char buf[6];
  PutFixedDigitsA(buf, answer, 5);
  return RawByteString(buf, 5);
}

void SetControlValueAnswer(TQEVControlValueAnswer aRule) {
  std::lock_guard<std::mutex> lock(g_RuleLock);
  g_ControlValueAnswer = std::move(aRule);
}

static RawByteString ControlValueAnswer(const RawByteString& aSixDigits) {
  TQEVControlValueAnswer rule;
  {
    std::lock_guard<std::mutex> lock(g_RuleLock);
    rule = g_ControlValueAnswer;
  }
  RawByteString r = rule ? rule(aSixDigits) : DefaultControlValueAnswer(aSixDigits);
  if (r.size() != 5) throw Exception("Invalid control value answer");
  for (const char c : r)
    if (c < '0' || c > '9') throw Exception("Invalid control value answer");
  return r;
}

std::unique_ptr<TQevProtoCustom> CreateLoginHandler(int32_t aServerVersion, int32_t aClientVersion,
                                                    TQEVProtocol* aProcessor) {
  const bool older = aServerVersion == 2013002 ? aClientVersion == 2011002
                                               : (aServerVersion != 2012000 && aServerVersion < 2014000);
  if (older) return std::make_unique<TQevProto2010002>(aProcessor);
  return std::make_unique<TQevProto2012000>(aProcessor);
}

RawByteString MaskLoginLine(const RawByteString& aLine) {
  RawByteString s = aLine;
  for (const char* tag : {"PW", "U8TF"}) {
    const std::string open = std::string("<") + tag + ">";
    const std::string close = std::string("</") + tag + ">";
    size_t from = 0;
    for (;;) {
      const size_t a = s.find(open, from);
      if (a == std::string::npos) break;
      const size_t v = a + open.size();
      size_t b = s.find(close, v);
      if (b == std::string::npos) b = s.size();
      s.replace(v, b - v, "***");
      from = v + 3;
    }
  }
  return s;
}

void TQevProtoCustom::LoginPhase1(bool, TAnsiUnicodeConverter&, TTagScanCtlRecord&) {
  throw Exception("Empty method TQevProtoCustom.LoginPhase1");
}

void TQevProtoCustom::LoginPhase2() { throw Exception("Empty method TQevProtoCustom.LoginPhase2"); }

void TQevProtoCustom::LoginPhase1Common(bool aUTF8, TAnsiUnicodeConverter& aAuth, TTagScanCtlRecord& Ctrl) {
  const TTagScanDataRecord* bn = FindScannedTag(Ctrl, "BN", 2);
  if (!bn) return;
  const char* p = bn->tsdr_ValPtr;
  int32_t len = bn->tsdr_ValLen;
  TrimBufferRange(p, len);
  if (len <= 0) return;
  UnicodeString name;
  if (IsAsciiBuffer(p, len)) {
    try {
      name = HostFromPunycode(AnsiString(p, static_cast<size_t>(len)));
    } catch (const std::exception&) {
      return;
    }
  } else {
    name = aUTF8 ? Utf8BufToUnicodeStr(p, len) : aAuth.AnsiBufToUnicode(p, len);
  }
  name = AsciiLowerCaseUnicode(name);
  if (name.empty()) return;
  const TTagScanDataRecord* bp = FindScannedTag(Ctrl, "BP", 2);
  if (!bp) return;
  const char* pp = bp->tsdr_ValPtr;
  int32_t plen = bp->tsdr_ValLen;
  TrimBufferRange(pp, plen);
  int64_t port = 0;
  if (plen <= 0 || !TryBufToInt64A(pp, plen, port) || !IsValidPortNumber(port)) return;
  int kind = 0;
  UnicodeString normalized;
  NormalizeIPText(name, false, kind, normalized);
  // Only a plain host name or address is taken from the server.
  if (!TQEVServer::IsValidBackupHost(normalized)) return;
  e_Processor->SetBackupServer(normalized, static_cast<int32_t>(port));
}

void TQevProto2012000::LoginPhase1(bool aUTF8, TAnsiUnicodeConverter& aAuth, TTagScanCtlRecord& Ctrl) {
  LoginPhase1Common(aUTF8, aAuth, Ctrl);
}

void TQevProto2012000::LoginPhase2() {}

void TQevProto2010002::LoginPhase1(bool aUTF8, TAnsiUnicodeConverter& aAuth, TTagScanCtlRecord& Ctrl) {
  const TTagScanDataRecord* kp = FindScannedTag(Ctrl, "KP", 2);
  if (!kp) RaiseInvalidServerResponse("No control value tag", e_Processor->f_ServerHandshakeResponse);
  const char* p = kp->tsdr_ValPtr;
  int32_t len = kp->tsdr_ValLen;
  TrimBufferRange(p, len);
  int64_t v = 0;
  bool digits = len == 6;
  for (int32_t i = 0; digits && i < len; ++i) digits = p[i] >= '0' && p[i] <= '9';
  if (!digits || !TryBufToInt64A(p, len, v))
    RaiseInvalidServerResponse("Invalid control value", RawByteString(p, static_cast<size_t>(len > 0 ? len : 0)));
  f_ControlValue.assign(p, 6);
  LoginPhase1Common(aUTF8, aAuth, Ctrl);
}

void TQevProto2010002::LoginPhase2() {
  e_Processor->WriteRequest(ControlValueAnswer(f_ControlValue) + "\r\n");
}

// ---- arrays handed to other threads ----

class TQEVProtocol::TArrays {
 public:
  template <class T>
  struct Slot {
    std::shared_ptr<const T> Value = std::make_shared<const T>();
  };
  mutable std::mutex Lock;
  Slot<TQEVClientsArray> Clients;
  Slot<TQEVNetworksArray> Networks;
  Slot<TQEVBlockMuteArray> Blocks, Mutes;
  Slot<TQEVAdminsArray> Admins;
  Slot<TQEVRightsArray> Rights;
  Slot<std::vector<int32_t>> Modes;
  Slot<std::vector<UnicodeString>> Notices;
  TQEVClientRec SpeakerInfo, MessengerInfo;

  template <class T>
  std::shared_ptr<const T> Get(const Slot<T>& s) const {
    std::lock_guard<std::mutex> l(Lock);
    return s.Value;
  }
  template <class T>
  void Set(Slot<T>& s, std::shared_ptr<const T> v) {
    std::lock_guard<std::mutex> l(Lock);
    s.Value = std::move(v);
  }
};

// ---- construction ----

TQEVProtocol::TQEVProtocol(TQEVProtoChannelAnswers* aQEVManager, std::shared_ptr<TTuqPoolFifo> aTxPtrs,
                           std::shared_ptr<TTuqPoolBuffers> aPool, std::shared_ptr<TQEVQueueFlat> aFlat,
                           const TQEVConfigLinker& pCL, TQEVConnectionMaker* aConnMaker,
                           const UnicodeString& aNoSoundIdListFileName, TQEVLinkAttr* aAttr, TQEVSoundWriter* aWriter)
    : e_QEVManager(aQEVManager),
      e_Writer(aWriter),
      e_Attr(aAttr),
      e_ConnMaker(aConnMaker),
      e_Pool(std::move(aPool)),
      e_TxPtrs(std::move(aTxPtrs)),
      e_Flat(std::move(aFlat)),
      f_Worker([this] { Execute(); }, [this] { StopSteps(); }) {
  if (pCL.cln_Message)
    f_AutoReplyLoopLockerEnabled = !pCL.cln_Message->msg_AutoReply.empty() && pCL.cln_Message->msg_LoopProtection;
  if (pCL.Server) {
    f_Zadrot = pCL.Server->Conn.ser_Zadrot;
    f_RxAlignEnabled = pCL.Server->Work.RxAlignEnabled;
    f_RxAlignTime = pCL.Server->Work.RxAlignTime;
  }
  if (pCL.Startup) f_VisibleStatus = pCL.Startup->fsp_VisibleStatus;
  if (pCL.Audio) f_GsmPassMode = pCL.Audio->aud_GsmPassMode;

  f_Comm = e_ConnMaker->CreateEmptyConnection(false);
  f_ProtoQueue = std::make_unique<TQEVCLIManagerQueue>(64);
  f_MessageRxQueue = std::make_unique<TQEVMessageQueue>(16);
  f_MessageTxQueue = std::make_unique<TQEVMessageQueue>(16);
  f_GSM = std::make_unique<TGSM49Processor>();
  f_Auth = std::make_unique<TAnsiUnicodeConverter>();
  f_Auth->SetCharsetsCodeList(e_ConnMaker->CharsetsCodeList());
  f_Locker = pCL.cln_Message ? std::make_unique<TQEVCLILoopLocker>(*pCL.cln_Message)
                             : std::make_unique<TQEVCLILoopLocker>(6, 60);
  f_NoSoundIdList = std::make_unique<TQEVSortedAnsiStringList>(true);
  if (!aNoSoundIdListFileName.empty()) {
    const UnicodeString base = pCL.System ? pCL.System->ConfigDir : UnicodeString();
    LoadSortedStringListFile(ExpandPathFromBase(aNoSoundIdListFileName, base), f_Fast, *f_NoSoundIdList);
  }
  if (f_GsmPassMode) f_GsmPassExtractor = std::make_unique<TGsmPassExtractor>();
  f_Arrays = std::make_unique<TArrays>();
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

// ---- queuing calls (any thread) ----

void TQEVProtocol::Queue(TQEVCLIManagerQueueRecordPtr aRec) {
  f_ProtoQueue->PushData(std::move(aRec));
  f_Comm->WaitSetInterrupt();
}

void TQEVProtocol::QueueCode(TQEVCLIManagerQueueCommand aCmd) { Queue(NewManagerQueueRecord(aCmd)); }

void TQEVProtocol::Connect() {
  if (f_State.load() != PROTO_STATE_DISCONNECTED) return;
  if (!e_Attr) throw EQEVError("connect attributes server not provided");
  if (!e_Attr->Server()) throw EQEVError("server not provided");
  QueueCode(mqc_Connect);
}

void TQEVProtocol::ProtoQueue_Disconnect() { QueueCode(mqc_Disconnect); }

void TQEVProtocol::ForceDisconnect() {
  f_MarkedToDisconnect = true;
  if (e_Writer) e_Writer->WriterClose();
  QueueCode(mqc_Disconnect);
}

void TQEVProtocol::StopSteps() {
  if (e_Writer) e_Writer->WriterClose();
  f_ForcedAbortThread = true;
  f_MarkedToDisconnect = true;
  QueueCode(mqc_Disconnect);
}

void TQEVProtocol::ProtoQueue_TxRequest(bool aResetEncoded) {
  auto r = NewManagerQueueRecord(mqc_TxRequest);
  r->mqr_Bool1 = aResetEncoded;
  Queue(std::move(r));
}

void TQEVProtocol::ProtoQueue_TxStop() { QueueCode(mqc_ProtoIn_TxStop); }
void TQEVProtocol::TxWaitForEndOfTxData() { QueueCode(mqc_ProtoIn_TxWaitsEndTxData); }
void TQEVProtocol::ProtoQueue_ResetTxBuf() { QueueCode(mqc_ProtoIn_ResetTxBuf); }
void TQEVProtocol::WakeUp() { f_Comm->WaitSetInterrupt(); }
void TQEVProtocol::ProtoQueue_RxRequest() { QueueCode(mqc_RxRequest); }
void TQEVProtocol::ProtoQueue_RxEnable() { QueueCode(mqc_RxEnable); }
void TQEVProtocol::ProtoQueue_RxDisable() { QueueCode(mqc_RxDisable); }

void TQEVProtocol::SetVisibleStatus(TQEVVisibleStatus aStatus) {
  auto r = NewManagerQueueRecord(mqc_VisibleStatus);
  r->mqr_Int1 = static_cast<int32_t>(aStatus);
  Queue(std::move(r));
}

void TQEVProtocol::ProtoQueue_SendUnknownCommand() { QueueCode(mqc_SendUnknownCommand); }
void TQEVProtocol::ProtoQueue_SendEmptyMessage() { QueueCode(mqc_SendEmptyMessage); }

void TQEVProtocol::ProtoQueue_SendMessageFromGUI(std::unique_ptr<TQEVMessage> aMessage) {
  f_MessageTxQueue->PutMessage(std::move(aMessage));
  QueueCode(mqc_SendMessageFromGUI);
}

void TQEVProtocol::ProtoQueue_GetClientsList(TQEVCLICommandThread* aCommandThread, int32_t aUniq) {
  auto r = NewManagerQueueRecord(mqc_GetListOfClientsToChannel);
  r->mqr_Obj2 = aCommandThread;
  r->mqr_Int2 = aUniq;
  Queue(std::move(r));
}

void TQEVProtocol::ProtoQueuePush(TQEVCLIManagerQueueRecordPtr p) {
  if (p) Queue(std::move(p));
}

void TQEVProtocol::CheckAdmin(uint32_t aRight) const {
  if (!Connected()) RaiseNotConnected();
  const auto priv = static_cast<size_t>(f_Privilege.load());
  if (priv >= PrivilegeRights.size() || (PrivilegeRights[priv] & aRight) == 0) RaiseNoRights();
}

namespace {
TQEVCLIManagerQueueRecordPtr AdminRecord(TQEVCLIManagerQueueCommand aCmd, const UnicodeString& aText, bool aOn,
                                         int32_t aInt = 0) {
  auto r = NewManagerQueueRecord(aCmd);
  r->mqr_Uni1 = aText;
  r->mqr_Bool1 = aOn;
  r->mqr_Int1 = aInt;
  return r;
}
}  // namespace

void TQEVProtocol::ProtoQueue_AdminAdd(const UnicodeString& aId) {
  CheckAdmin(QEV_RIGHT_ADMINS);
  Queue(AdminRecord(mqc_AdminAddDel, aId, true));
}
void TQEVProtocol::ProtoQueue_AdminDelete(const UnicodeString& aId) {
  CheckAdmin(QEV_RIGHT_ADMINS);
  Queue(AdminRecord(mqc_AdminAddDel, aId, false));
}
void TQEVProtocol::ProtoQueue_ClientMute(const UnicodeString& aId, int32_t aTime) {
  CheckAdmin(QEV_RIGHT_MUTE_BLOCK);
  Queue(AdminRecord(mqc_ClientMuteUnmute, aId, true, aTime));
}
void TQEVProtocol::ProtoQueue_ClientUnmute(const UnicodeString& aId) {
  CheckAdmin(QEV_RIGHT_MUTE_BLOCK);
  Queue(AdminRecord(mqc_ClientMuteUnmute, aId, false));
}
void TQEVProtocol::ProtoQueue_ClientBlock(const UnicodeString& aId, int32_t aTime) {
  CheckAdmin(QEV_RIGHT_MUTE_BLOCK);
  Queue(AdminRecord(mqc_ClientBlockUnblock, aId, true, aTime));
}
void TQEVProtocol::ProtoQueue_ClientUnblock(const UnicodeString& aId) {
  CheckAdmin(QEV_RIGHT_MUTE_BLOCK);
  Queue(AdminRecord(mqc_ClientBlockUnblock, aId, false));
}
void TQEVProtocol::ProtoQueue_NoticeSet(const UnicodeString& aNewNotice) {
  CheckAdmin(QEV_RIGHT_NOTICES_ACCESS);
  Queue(AdminRecord(mqc_NoticeSet, aNewNotice, false));
}
void TQEVProtocol::ProtoQueue_RightsTalkMarkedOnly(bool aEnable) {
  CheckAdmin(QEV_RIGHT_NOTICES_ACCESS);
  Queue(AdminRecord(mqc_RightsTalkMarkedOnly, UnicodeString(), aEnable));
}
void TQEVProtocol::ProtoQueue_RightsConnectMarkedOnly(bool aEnable) {
  CheckAdmin(QEV_RIGHT_NOTICES_ACCESS);
  Queue(AdminRecord(mqc_RightsConnectMarkedOnly, UnicodeString(), aEnable));
}
void TQEVProtocol::ProtoQueue_AccessAddEMail(const UnicodeString& aEMail) {
  CheckAdmin(QEV_RIGHT_NOTICES_ACCESS);
  Queue(AdminRecord(mqc_RightsEmailAddDel, aEMail, true));
}
void TQEVProtocol::ProtoQueue_AccessDeleteEMail(const UnicodeString& aEMail) {
  CheckAdmin(QEV_RIGHT_NOTICES_ACCESS);
  Queue(AdminRecord(mqc_RightsEmailAddDel, aEMail, false));
}
void TQEVProtocol::ProtoQueue_AccessEMailMark(const UnicodeString& aEMailU) {
  CheckAdmin(QEV_RIGHT_NOTICES_ACCESS);
  Queue(AdminRecord(mqc_RightsEmailMarkUnmark, aEMailU, true));
}
void TQEVProtocol::ProtoQueue_AccessEMailUnmark(const UnicodeString& aEMailU) {
  CheckAdmin(QEV_RIGHT_NOTICES_ACCESS);
  Queue(AdminRecord(mqc_RightsEmailMarkUnmark, aEMailU, false));
}
void TQEVProtocol::ProtoQueue_MoveClient(const UnicodeString& aClientIdUCS2, const UnicodeString& aNetToUCS2,
                                         int32_t aTime) {
  if (!Connected()) RaiseNotConnected();
  if (!ProtoMoveClient()) RaiseNoRights();
  auto r = AdminRecord(mqc_MoveClient, aClientIdUCS2, false, aTime);
  r->mqr_Uni2 = aNetToUCS2;
  Queue(std::move(r));
}

std::unique_ptr<TQEVMessage> TQEVProtocol::GetMessage() { return f_MessageRxQueue->GetMessage(); }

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

// ---- results ----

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
      f_LastLoopTick = Now();
      if (f_ProtoQueue->Count() > 0) DispatchRequests();
      if (f_State.load() == PROTO_STATE_TX) SendingClock();
      ++f_Stat_Loops;
      while (StateStep()) {
        // Requests left over from a long batch: the wait ends at once, as
        // for a new request.
        if (f_ProtoQueue->Count() > 0) f_Comm->WaitSetInterrupt();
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
    case PROTO_STATE_TX: {
      ++f_Stat_Waits;
      TTuqTick32 t = kBlockTicks;
      if (!f_WaitTxFirstFrameLock && st == PROTO_STATE_TX) {
        const int32_t d = static_cast<int32_t>(f_LastLoopTick - f_LastTxTick);
        t = d >= 0 ? kBlockTicks - static_cast<TTuqTick32>(d % static_cast<int32_t>(kBlockTicks))
                   : static_cast<TTuqTick32>(-d);
      }
      f_Comm->WaitForRead(t);
      return false;
    }
    default: {
      ++f_Stat_Waits;
      LoopLockerHousekeeping();
      const int64_t remaining = static_cast<int64_t>(f_Comm->ReadTimeoutTicks()) -
                                static_cast<int64_t>(f_LastLoopTick - f_Last_ServerActivity);
      if (remaining <= 0) {
        if (OnServerTimeout) OnServerTimeout();
        f_State = PROTO_STATE_DISCONNECTING;
        return true;
      }
      f_Comm->WaitForRead(static_cast<TTuqTick32>(remaining));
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
      try {
        if (OnLoggingIn1) OnLoggingIn1();
        f_Handler->LoginPhase1(Utf8Texts(), *f_Auth, f_Ctrl);
        f_Last_ServerActivity = Now();
        if (OnLoggedIn1) OnLoggedIn1(f_Privilege.load());
        f_State = PROTO_STATE_LOGIN_P2;
      } catch (const std::exception& e) {
        ProtocolError(U(e.what()), DecodeServerText(f_ServerHandshakeResponse.data(),
                                                    static_cast<int32_t>(f_ServerHandshakeResponse.size()), false,
                                                    f_Auth.get()));
      }
      return false;
    case PROTO_STATE_LOGIN_P2:
      try {
        if (OnLogin2) OnLogin2();
        f_Handler->LoginPhase2();
        f_Last_ServerActivity = Now();
        if (OnLogged2) OnLogged2();
        SendReceiveRequest();
        if (OnLogin3) OnLogin3();
        f_State = PROTO_STATE_LOGIN_SEQ;
      } catch (const std::exception& e) {
        ProtocolError(U(e.what()), u"PROTO_STATE_LOGIN_P2");
      }
      return false;
    case PROTO_STATE_DISCONNECTING:
      if (OnDisconnecting) OnDisconnecting();
      return DoDisconnect();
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
  f_CacheLastSpeakerIdx = -1;
  f_CacheLastMessengerIdx = -1;
  f_FactManagerMode = -1;
  f_FactServUptime = -1;
  f_State = PROTO_STATE_DISCONNECTED;
  f_RxActiveClientIdU.clear();
  f_RxActiveBlackListed = false;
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

void TQEVProtocol::ReportConnectError(const UnicodeString& aText) {
  if (f_ConnectError) return;
  f_ConnectError = true;
  if (ProtoOnConnectError) ProtoOnConnectError(aText);
}

void TQEVProtocol::BindConnectionEvents() {
  f_Comm->SetOnProxyConnecting([this](TQEVProxyType t, const UnicodeString& a, int32_t p) {
    if (OnProxyConnecting) OnProxyConnecting(t, a, p);
  });
  f_Comm->SetOnProxyConnected([this] {
    if (OnProxyConnected) OnProxyConnected();
  });
  f_Comm->SetOnProxyConnectError([this](TQEVProxyType t, const UnicodeString& s) {
    if (OnProxyConnectError) OnProxyConnectError(t, s);
  });
  f_Comm->SetOnConnecting([this](const UnicodeString& a, int32_t p) {
    if (OnConnecting) OnConnecting(a, p);
  });
  f_Comm->SetOnConnected([this] {
    if (!f_MarkedToDisconnect && OnConnected) OnConnected();
  });
  f_Comm->SetOnConnectError([this](const UnicodeString& s) { ReportConnectError(s); });
  auto failure = [this](const char16_t* aPrefix) {
    return [this, aPrefix](const UnicodeString& s) {
      const UnicodeString text = aPrefix + s;
      if (Connected()) {
        if (OnError) OnError(text);
      } else {
        ReportConnectError(text);
      }
    };
  };
  f_Comm->SetOnReadError(failure(u"Read error: "));
  f_Comm->SetOnWriteError(failure(u"Write error: "));
  f_Comm->SetOnFatalError(failure(u"Fatal error: "));
  f_Comm->SetOnReadTimedout(nullptr);
  f_Comm->SetOnWriteTimedout(nullptr);
}

bool TQEVProtocol::StepConnecting() {
  try {
    UnicodeString address;
    int32_t port = 0;
    TQEVUseProxyFlag flag;
    {
      std::lock_guard<std::mutex> l(f_InfoLock);
      address = f_ServerAddress;
      port = f_ServerPort;
      flag = f_ServerProxyUseFlag;
    }
    if (address.empty() && e_Attr) {
      if (const TQEVServerRef s = e_Attr->Server()) {
        address = s->MainServerAddress();
        port = s->MainServerPort();
        flag = s->MainServerUseProxy();
      }
    }
    f_Comm->SetConnectAddress(address);
    f_Comm->SetConnectPort(port);
    TQEVConnectionParams params;
    e_ConnMaker->GetConnectionParams(params, flag, address);
    if (const TTuqTick32 t = f_ReadTimeoutOverride.load()) params.ReadTimeoutTicks = params.WriteTimeoutTicks = t;
    f_Comm->SetConnectionParams(params);
    f_Comm->SetFastEOF(false);
    BindConnectionEvents();
    f_ConnectError = false;
    f_Comm->WaitResetInterrupt();
    switch (f_Comm->ConnectAsyncStart()) {
      case sar_Error: {
        const int code = f_Comm->LastError();
        f_Comm->ConnectAsyncEnd();
        ReportConnectError(U(SocketErrorToText(code)));
        ResetLink();
        return true;
      }
      case sar_Wait:
        f_State = PROTO_STATE_CONNECTING_IN_PROGRESS;
        return true;
      case sar_Ready:
        EnterHandshaking();
        return false;
    }
  } catch (const std::exception& e) {
    ConnectStepFailed(e);
    return true;
  }
  return true;
}

// A proxy that refused has its own event; every other failure is a connect error.
void TQEVProtocol::ConnectStepFailed(const std::exception& e) {
  if (const auto* proxy = dynamic_cast<const EQEVErrorConnectionProxy*>(&e)) {
    if (OnProxyConnectError) OnProxyConnectError(proxy->ProxyType, U(e.what()));
  } else {
    ReportConnectError(U(e.what()));
  }
  ResetLink();
}

bool TQEVProtocol::StepConnectingInProgress() {
  try {
    switch (f_Comm->ConnectAsyncStep(Now())) {
      case sar_Ready:
        f_Comm->ConnectAsyncEnd();
        EnterHandshaking();
        return false;
      case sar_Error: {
        const int code = f_Comm->LastError();
        f_Comm->ConnectAsyncEnd();
        ReportConnectError(U(SocketErrorToText(code)));
        ResetLink();
        return false;
      }
      case sar_Wait:
        return true;
    }
  } catch (const std::exception& e) {
    ConnectStepFailed(e);
    return true;
  }
  return true;
}

void TQEVProtocol::EnterHandshaking() {
  f_Last_P_Answer = Now() - 500;
  f_State = PROTO_STATE_HANDSHAKING;
  f_Comm->SetFastEOF(false);
  const UnicodeString ip = f_Comm->ServerIP();
  std::lock_guard<std::mutex> l(f_InfoLock);
  f_ServerIPText = ip;
}

bool TQEVProtocol::StepHandshake() {
  f_ServerHandshakeResponse.clear();
  f_VersionLine.clear();
  bool answerRead = false;
  try {
    ++f_Errors_Handshake;
    const TQEVLinkAttrSnapshot attr = e_Attr->Snapshot();
    e_Attr->SetClientVersion(f_ClientVersion.load());
    {
      std::lock_guard<std::mutex> l(f_InfoLock);
      f_Handler = std::make_unique<TQevProtoCustom>(this);
      f_Handler->e_Attr = e_Attr;
    }
    if (!attr.LoginInfo) throw EQEVError("login information not provided");
    f_Auth->SetCharsetName(attr.LoginInfo->CharsetName());
    RawByteString line;
    UnicodeString network;
    {
      std::lock_guard<std::mutex> l(f_InfoLock);
      network = f_NetworkNameToConnect;
    }
    BuildLoginLine(f_ClientVersion.load(), *attr.LoginInfo, network, line, *f_Auth,
                   NormalizeProtoExtFlags(attr.ExtProtoFlagsCfg));
    if (OnHandshaking) {
      RawByteString shown = MaskLoginLine(line);
      const char* p = shown.data();
      int32_t len = static_cast<int32_t>(shown.size());
      TrimBufferRange(p, len);
      OnHandshaking(f_ClientVersion.load(), WidenBufferToUnicode(p, len));
    }
    try {
      f_Comm->Write(line);
      f_Comm->Flush();
    } catch (const std::exception& e) {
      ReportConnectError(U(e.what()));
      ResetLink();
      return true;
    }
    f_Last_P_Answer = f_LastLoopTick;
    if (OnTxDataWritten) OnTxDataWritten();
    f_Comm->SetFastEOF(true);
    f_VersionLine = f_Comm->ReadLnAnsi(kMaxLineBytes);
    int32_t lastVersion = 0;
    if (!TryStrToInt32A(f_VersionLine, lastVersion)) lastVersion = 9999999;
    f_LastClientVersion = lastVersion;
    f_Last_ServerActivity = f_LastLoopTick;
    RawByteString answer = f_Comm->ReadLnAnsi(kMaxLineBytes);
    answerRead = true;
    f_ServerHandshakeResponse = answer;
    f_ScannedLine = answer;
    f_Ctrl.tscr_FactElements = 0;
    ScanTags(f_Ctrl, f_ScannedLine.data(), static_cast<int32_t>(f_ScannedLine.size()));
    const TTagScanDataRecord* sv = FindScannedTag(f_Ctrl, "SV", 2);
    if (!sv) RaiseInvalidServerResponse("No server version tag", answer);
    const char* p = sv->tsdr_ValPtr;
    int32_t len = sv->tsdr_ValLen;
    TrimBufferRange(p, len);
    int32_t serverVersion = 0;
    if (len <= 0 || !TryBufToInt32A(p, len, serverVersion))
      RaiseInvalidServerVersion(RawByteString(p, static_cast<size_t>(len > 0 ? len : 0)));
    f_ServerVersion = serverVersion;
    if (OnHandshaked) OnHandshaked(lastVersion, serverVersion, Widen(answer));
    f_ExtProtoFlagsWork = 0;
    ParseLoginAnswer(answer);
    {
      std::lock_guard<std::mutex> l(f_InfoLock);
      f_Handler = CreateLoginHandler(serverVersion, f_ClientVersion.load(), this);
      f_Handler->e_Attr = e_Attr;
    }
    ClearErrors();
    f_State = PROTO_STATE_LOGIN_P1;
    return false;
  } catch (const EQEVErrorProtocolAnswerDupl& e) {
    ResetLink();
    if (!OnProtocolAnswerDupl) throw;
    OnProtocolAnswerDupl(e.QEVAccessInfo);
    return true;
  } catch (const EQEVErrorProtocolAnswerWrong& e) {
    ResetLink();
    if (!OnProtocolAnswerWrong) throw;
    OnProtocolAnswerWrong(e.WrongPassword, e.QEVAccessInfo);
    return true;
  } catch (const EQEVErrorProtocolAnswerBlocked& e) {
    ResetLink();
    if (!OnProtocolAnswerBlock) throw;
    OnProtocolAnswerBlock(e.QEVAccessInfo);
    return true;
  } catch (const EQEVErrorProtocolAnswerError& e) {
    ResetLink();
    if (!OnProtocolAnswerError) throw;
    OnProtocolAnswerError(e.QEVAccessInfo);
    return true;
  } catch (const EQEVErrorPeerDisconnected& e) {
    ReportConnectError(U(e.what()));
    ResetLink();
    return true;
  } catch (const EQEVErrorConnection& e) {
    ReportConnectError(U(std::string("Connect error: ") + e.what()));
    ResetLink();
    return true;
  } catch (const std::exception& e) {
    UnicodeString debug = Widen(f_VersionLine);
    if (answerRead) debug += u": " + Widen(f_ServerHandshakeResponse);
    ProtocolError(U(e.what()), debug);
    return false;
  }
}

UnicodeString TQEVProtocol::TagTextScanned(const char* aTag, bool aUtf8) {
  const TTagScanDataRecord* t = FindScannedTag(f_Ctrl, aTag, static_cast<int32_t>(std::strlen(aTag)));
  if (!t) return UnicodeString();
  return DecodeServerTextTrimmed(t->tsdr_ValPtr, t->tsdr_ValLen, aUtf8, f_Auth.get());
}

void TQEVProtocol::ParseLoginAnswer(const RawByteString& aLine) {
  auto value = [this](const char* aTag, const char*& p, int32_t& len) {
    const TTagScanDataRecord* t = FindScannedTag(f_Ctrl, aTag, static_cast<int32_t>(std::strlen(aTag)));
    if (!t) return false;
    p = t->tsdr_ValPtr;
    len = t->tsdr_ValLen;
    TrimBufferRange(p, len);
    return true;
  };
  const char* p = nullptr;
  int32_t len = 0;
  f_GSMDataTx[2] = '1';
  if (value("SEF", p, len)) {
    int32_t flags = 0;
    if (len > 0 && TryBufToInt32A(p, len, flags)) {
      f_ExtProtoFlagsWork = static_cast<uint32_t>(flags);
      if (f_ExtProtoFlagsWork.load() & QEV_EXT_SHORT_FRAMES) f_GSMDataTx[2] = '8';
    }
  }
  UnicodeString access;
  bool fromMTU = false;
  if (Utf8Texts() && value("MTU", p, len) && len > 0) {
    access = Utf8BufToUnicodeStr(p, Utf8PrefixByteLength(p, len, 500));
    fromMTU = true;
  }
  if (!fromMTU && value("MT", p, len) && len > 0) access = f_Auth->AnsiBufToUnicode(p, len > 500 ? 500 : len);
  {
    std::lock_guard<std::mutex> l(f_InfoLock);
    f_AccessInfo = access;
  }
  if (!value("AL", p, len)) {
    ++f_Errors_Response;
    RaiseInvalidServerResponse("No access level tag", aLine);
  }
  const std::string al = AsciiUpperCaseAnsi(std::string(p, static_cast<size_t>(len > 0 ? len : 0)));
  if (al == "WRONG") {
    ++f_Errors_Wrong;
    ProtoQueue_Disconnect();
    UnicodeString password;
    if (const auto li = e_Attr->LoginInfo()) password = li->li_PasswordToConnect;
    RaiseProtocolAnswerWrong("WRONG AUTH DATA OR PASSWORD", password, access);
  }
  if (al == "BLOCK") {
    ++f_Errors_Block;
    RaiseProtocolAnswerBlocked("ACCOUNT IS BLOCKED", access);
  }
  if (al == "DUPL") {
    ++f_Errors_Unknown;
    RaiseProtocolAnswerDupl("ACCOUNT IS ALREADY CONNECTED", access);
  }
  if (al == "ERROR") {
    ++f_Errors_Unknown;
    RaiseProtocolAnswerError("UNKNOWN SERVER ERROR", access);
  }
  if (al == "ADMIN") f_Privilege = clpr_ADMIN;
  else if (al == "NETOWNER") f_Privilege = clpr_NETOWNER;
  else if (al == "OWNER") f_Privilege = clpr_SERVOWNER;
  else f_Privilege = clpr_USER;

  const bool utf8 = Utf8Texts();
  const UnicodeString network = TagTextScanned("NT", utf8);
  const UnicodeString id = TagTextScanned("ID", utf8);
  const UnicodeString info = TagTextScanned("AVR", utf8);
  {
    std::lock_guard<std::mutex> l(f_InfoLock);
    f_FactNetworkName = network;
    f_FactClientIDFromServerU = id;
    f_Cache.assign(QEV_CLIENT_CACHE_SIZE, TQEVCLIClientCacheRec());
    if (FindScannedTag(f_Ctrl, "AVR", 3)) f_VesqaServerInfo = info;
  }
  f_CacheLastSpeakerIdx = -1;
  f_CacheLastMessengerIdx = -1;
  if (value("TT", p, len)) {
    int32_t tt = 0;
    if (len > 0 && TryBufToInt32A(p, len, tt)) f_SpeechLimitTime = tt;
  }
  if (value("EM", p, len) && len > 0) {
    switch (p[0]) {
      case 'F': case 'f': f_FactManagerMode = 3; break;
      case 'L': case 'l': f_FactManagerMode = 2; break;
      case 'N': case 'n': f_FactManagerMode = 1; break;
      case 'S': case 's': f_FactManagerMode = 0; break;
      default: break;
    }
  }
  if (value("UT", p, len)) {
    int64_t ut = 0;
    if (len > 0 && TryBufToInt64A(p, len, ut)) f_FactServUptime = ut;
  }
}

// ---- logged-in step ----

bool TQEVProtocol::StepLoggedIn() {
  if (!f_Comm->Connected()) {
    ResetLink();
    if (OnDisconnected) OnDisconnected();
    return true;
  }
  if (f_LastLoopTick - f_Last_ServerActivity >= f_Comm->ReadTimeoutTicks()) {
    f_Last_ServerActivity = Now();
    if (OnServerTimeout) OnServerTimeout();
    return DoDisconnect();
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
  if (n <= 0) return true;
  try {
    ReadExact(&f_Marker, 1);
    HandleMarker();
  } catch (const std::exception& e) {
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

void TQEVProtocol::ReadLine() {
  f_Comm->ReadLnFast(f_Fast, kMaxLineBytes);
  f_Comm->CheckReadTimeout();
}

void TQEVProtocol::ReadExact(void* aBuf, int32_t aLen) {
  f_Comm->Read(aBuf, aLen);
  f_Comm->CheckReadTimeout();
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

// ---- markers ----

void TQEVProtocol::HandleMarker() {
  f_Last_ServerActivity = f_LastLoopTick;
  const uint32_t flags = f_ExtProtoFlagsWork.load();
  const bool info = (flags & (QEV_EXT_SPEAKER_INFO | QEV_EXT_CACHE_LIST)) != 0;
  switch (f_Marker) {
    case 0x00: MarkerKeepAlive(); break;
    case 0x01: MarkerOwnIndex(); break;
    case 0x02: MarkerSound(false); break;
    case 0x03: MarkerClientsForm0(); break;
    case 0x04: MarkerMessage(false); break;
    case 0x05: MarkerNetworks(); break;
    case 0x06: MarkerAdminsTagged(); break;
    case 0x07: MarkerRightsTagged(); break;
    case 0x08: MarkerBlocksMutes(false, false); break;
    case 0x09: MarkerBlocksMutes(true, false); break;
    case 0x0A: MarkerModes(); break;
    case 0x0B: MarkerNotices(false); break;
    case 0x81: MarkerSound(true); break;
    case 0x82: MarkerClientsCount(); break;
    case 0x83: MarkerClientsForm3(); break;
    case 0x84: MarkerClientsChanges(); break;
    case 0x85: MarkerMessage(true); break;
    case 0x86: MarkerBlocksMutes(false, true); break;
    case 0x87: MarkerBlocksMutes(true, true); break;
    case 0x8B: MarkerRightsBinary(); break;
    case 0x88:
      if (!(flags & QEV_EXT_UTF8)) goto unknown;
      MarkerAdminsBinary();
      break;
    case 0x89:
      if (!(flags & QEV_EXT_SOUND_ACK)) goto unknown;
      if (OnKeepalive) OnKeepalive();
      break;
    case 0x8A:
      if (!(flags & QEV_EXT_UTF8)) goto unknown;
      MarkerNotices(true);
      break;
    case 0x8E:
    case 0x8F:
      if (!info) goto unknown;
      MarkerInfo(f_Marker == 0x8F);
      break;
    case 0x90:
      if (!(flags & QEV_EXT_NET_CHANGE_INFO)) goto unknown;
      MarkerNetChange();
      break;
    case 0x91:
      if (!(flags & QEV_EXT_CACHE_LIST)) goto unknown;
      MarkerCacheSet();
      break;
    case 0x92:
    case 0x93:
      if (!(flags & QEV_EXT_CACHE_LIST)) goto unknown;
      MarkerCacheIndex(f_Marker == 0x93);
      break;
    default:
    unknown:
      if (OnUnknownMarker) OnUnknownMarker(f_Marker);
      throw Exception("Unknown marker: " + std::to_string(f_Marker));
  }
  const TQEVProtocolState st = f_State.load();
  if (st < PROTO_STATE_LOGIN_SEQ || st == PROTO_STATE_TX_REQ_WAITS_APPROVE || st == PROTO_STATE_TX) return;
  if (Now() - f_Last_P_Answer > kKeepAliveGap) WriteRequest(ReqKeepAlive());
}

void TQEVProtocol::MarkerKeepAlive() {
  const TQEVProtocolState st = f_State.load();
  switch (st) {
    case PROTO_STATE_DISCONNECTED:
    case PROTO_STATE_DISCONNECTING:
      return;
    case PROTO_STATE_LOGIN_SEQ:
    case PROTO_STATE_IDLE:
      if (OnKeepalive) OnKeepalive();
      return;
    case PROTO_STATE_RX:
      RxStop();
      return;
    case PROTO_STATE_TX_REQ_WAITS_APPROVE:
      if (OnTxNotApproved) OnTxNotApproved();
      return;
    case PROTO_STATE_TX:
      TxEndByServer();
      return;
    default:
      Warning(U(std::string("Got KA(0) in state ") + ProtocolStateName(st)));
      throw Exception(std::string("Got KA(0) at f_State=") + ProtocolStateName(st));
  }
}

namespace {
int32_t ReadIndex16(const uint8_t* aTwo) { return ((static_cast<int32_t>(aTwo[0]) << 8) | aTwo[1]) - 1; }
}  // namespace

void TQEVProtocol::MarkerOwnIndex() {
  uint8_t two[2];
  ReadExact(two, 2);
  const int32_t index = ReadIndex16(two);
  UnicodeString own;
  {
    std::lock_guard<std::mutex> l(f_InfoLock);
    own = f_FactClientIDFromServerU;
  }
  if (own.empty()) {
    const auto list = ClientsArray();
    // Index 0 and indexes past the list name nobody.
    if (index >= 0 && static_cast<size_t>(index) < list->size()) {
      own = (*list)[static_cast<size_t>(index)].cr_ClientIdU;
      std::lock_guard<std::mutex> l(f_InfoLock);
      f_FactClientIDFromServerU = own;
    }
  }
  // The own id as known, also before the login is complete.
  if (e_Writer) e_Writer->SetWriterClientIdU_WO(own);
  switch (f_State.load()) {
    case PROTO_STATE_RX:
    case PROTO_STATE_IDLE:
      SendReceiveRequest();
      break;
    case PROTO_STATE_TX_REQ_WAITS_APPROVE:
      f_State = PROTO_STATE_TX;
      f_TxApprovedTick = f_LastLoopTick.load();
      if (OnTxApproved) OnTxApproved();
      break;
    default:
      break;
  }
}

void TQEVProtocol::PublishClients(std::shared_ptr<const TQEVClientsArray> aList) {
  f_Arrays->Set(f_Arrays->Clients, aList);
  if (e_Flat) e_Flat->AddClients(TQEVClientsArray(*aList));
  if (OnClientsArray) OnClientsArray();
}

void TQEVProtocol::MarkerClientsForm0() {
  uint8_t two[2];
  ReadExact(two, 2);
  const int32_t n = ReadCountLine("invalid number of lines at list of client");
  auto list = std::make_shared<TQEVClientsArray>();
  list->reserve(static_cast<size_t>(n < 1024 ? n : 1024));
  for (int32_t i = 0; i < n; ++i) {
    ReadLine();
    list->emplace_back();
    ParseTaggedClientLine(f_Fast.data(), f_Fast.size(), f_Auth.get(), list->back());
  }
  PublishClients(list);
  if (f_Zadrot) {
    TQEVVisibleStatus s = f_VisibleStatus.load();
    s = s == vs_Available ? vs_NotAvailable : vs_Available;
    f_VisibleStatus = s;
    SendVisibleStatus();
  }
}

void TQEVProtocol::MarkerClientsCount() {
  const int32_t n = ReadCountLine("invalid number of lines at list of client");
  PublishClients(std::make_shared<TQEVClientsArray>(static_cast<size_t>(n)));
}

void TQEVProtocol::MarkerClientsForm3() {
  uint8_t two[2];
  ReadExact(two, 2);
  const int32_t n = ReadCountLine("invalid number of lines at list of client");
  auto list = std::make_shared<TQEVClientsArray>();
  list->reserve(static_cast<size_t>(n < 1024 ? n : 1024));
  for (int32_t i = 0; i < n; ++i) {
    ReadLine();
    list->emplace_back();
    ParseBinaryClientLine(f_Fast.data(), f_Fast.size(), f_Auth.get(), list->back());
  }
  PublishClients(list);
}

void TQEVProtocol::MarkerClientsChanges() {
  uint8_t two[2];
  ReadExact(two, 2);
  const int32_t n = ReadCountLine("invalid number of lines at list of client");
  // The changes go into a copy; readers in other threads keep the list they hold.
  auto list = std::make_shared<TQEVClientsArray>(*ClientsArray());
  try {
    for (int32_t i = 0; i < n; ++i) {
      ReadLine();
      ApplyClientListChange(*list, f_Fast.data(), f_Fast.size(), f_Auth.get());
    }
  } catch (...) {
    // Changes before the failing line stay applied.
    f_Arrays->Set(f_Arrays->Clients, std::shared_ptr<const TQEVClientsArray>(list));
    throw;
  }
  PublishClients(list);
}

void TQEVProtocol::MarkerNetworks() {
  ReadLine();
  int32_t n = 0;
  if (!ParseCountLine(f_Fast.data(), f_Fast.size(), QEV_MAX_LIST_LINES, n))
    RaiseInvalidServerResponse("networks", f_Fast.str());
  auto list = std::make_shared<TQEVNetworksArray>();
  const bool utf8 = Utf8Texts();
  for (int32_t i = 0; i < n; ++i) {
    ReadLine();
    list->push_back({DecodeServerText(f_Fast.data(), f_Fast.size(), utf8, f_Auth.get())});
  }
  f_Arrays->Set(f_Arrays->Networks, std::shared_ptr<const TQEVNetworksArray>(list));
  if (OnNetworksArray) OnNetworksArray(f_LastLoopTick);
  if (f_State.load() == PROTO_STATE_LOGIN_SEQ) {
    if (list->empty()) {
      ProtocolError(u"empty networks list", UnicodeString());
      return;
    }
    if (OnLogged3) OnLogged3();
    UnicodeString toConnect;
    {
      std::lock_guard<std::mutex> l(f_InfoLock);
      toConnect = f_NetworkNameToConnect;
    }
    UnicodeString fact = FactNetworkName();
    if (fact.empty()) {
      const int32_t i = FindNetworkIndex(*list, toConnect);
      fact = (*list)[static_cast<size_t>(i >= 0 ? i : 0)].nr_NetworkName;
      std::lock_guard<std::mutex> l(f_InfoLock);
      f_FactNetworkName = fact;
    }
    f_State = PROTO_STATE_IDLE;
    if (e_Attr) {
      if (const TQEVServerRef s = e_Attr->Server()) {
        UnicodeString name;
        {
          std::lock_guard<std::mutex> l(f_InfoLock);
          name = f_Handler_ProtocolName;
        }
        s->SetProtocolName(name);
        s->ConnectedSuccessfully(fact);
      }
    }
    if (OnProtocolInitiated) OnProtocolInitiated();
  } else if (f_MovingFromNetToNet) {
    f_MovingFromNetToNet = false;
    if (OnNetChanged) OnNetChanged();
  }
}

template <class TArray>
std::shared_ptr<const TArray> TQEVProtocol::ReadListLines(
    const char* aCountError,
    void (*aParse)(const char*, int32_t, TAnsiUnicodeConverter*, typename TArray::value_type&)) {
  const int32_t n = ReadCountLine(aCountError);
  auto list = std::make_shared<TArray>();
  for (int32_t i = 0; i < n; ++i) {
    ReadLine();
    list->emplace_back();
    aParse(f_Fast.data(), f_Fast.size(), f_Auth.get(), list->back());
  }
  return list;
}

namespace {
constexpr const char* kAdminsCountError = "invalid number of lines at list of admins";
constexpr const char* kRightsCountError = "invalid number of lines at access list";
}  // namespace

void TQEVProtocol::MarkerAdminsTagged() {
  f_Arrays->Set(f_Arrays->Admins, ReadListLines<TQEVAdminsArray>(kAdminsCountError, ParseTaggedAdminLine));
  if (OnAdminsArray) OnAdminsArray(f_LastLoopTick);
}

void TQEVProtocol::MarkerAdminsBinary() {
  f_Arrays->Set(f_Arrays->Admins, ReadListLines<TQEVAdminsArray>(kAdminsCountError, ParseBinaryAdminLine));
  if (OnAdminsArray) OnAdminsArray(f_LastLoopTick);
}

void TQEVProtocol::MarkerRightsTagged() {
  f_Arrays->Set(f_Arrays->Rights, ReadListLines<TQEVRightsArray>(kRightsCountError, ParseTaggedRightLine));
  if (OnRightsArray) OnRightsArray(f_LastLoopTick);
}

void TQEVProtocol::MarkerRightsBinary() {
  f_Arrays->Set(f_Arrays->Rights, ReadListLines<TQEVRightsArray>(kRightsCountError, ParseBinaryRightLine));
  if (OnRightsArray) OnRightsArray(f_LastLoopTick);
}

void TQEVProtocol::MarkerBlocksMutes(bool aMutes, bool aBinary) {
  auto list = ReadListLines<TQEVBlockMuteArray>("invalid number of lines at list of bans",
                                                aBinary ? ParseBinaryBlockMuteLine : ParseTaggedBlockMuteLine);
  if (aMutes) {
    f_Arrays->Set(f_Arrays->Mutes, std::move(list));
    if (OnMutesArray) OnMutesArray(f_LastLoopTick);
  } else {
    f_Arrays->Set(f_Arrays->Blocks, std::move(list));
    if (OnBlocksArray) OnBlocksArray(f_LastLoopTick);
  }
}

void TQEVProtocol::MarkerModes() {
  const int32_t n = ReadCountLine("invalid number of lines at access mode");
  auto list = std::make_shared<std::vector<int32_t>>();
  for (int32_t i = 0; i < n; ++i) {
    ReadLine();
    int32_t v = 0;
    const char* p = f_Fast.data();
    int32_t len = f_Fast.size();
    TrimBufferRange(p, len);
    if (len <= 0 || !TryBufToInt32A(p, len, v)) throw Exception("invalid access mode(s)");
    list->push_back(v);
  }
  f_Arrays->Set(f_Arrays->Modes, std::shared_ptr<const std::vector<int32_t>>(list));
  if (list->size() >= 2) {
    f_ModeConnOnlyMarked = (*list)[0] != 0;
    f_ModeTalkOnlyMarked = (*list)[1] != 0;
  }
  if (OnModesArray) OnModesArray(f_LastLoopTick);
}

void TQEVProtocol::MarkerNotices(bool aUtf8) {
  ReadLine();
  int32_t n = 0;
  if (!ParseCountLine(f_Fast.data(), f_Fast.size(), QEV_MAX_LIST_LINES, n))
    RaiseInvalidServerResponse("notices", f_Fast.str());
  auto list = std::make_shared<std::vector<UnicodeString>>();
  for (int32_t i = 0; i < n; ++i) {
    ReadLine();
    list->push_back(DecodeServerText(f_Fast.data(), f_Fast.size(), aUtf8, f_Auth.get()));
  }
  f_Arrays->Set(f_Arrays->Notices, std::shared_ptr<const std::vector<UnicodeString>>(list));
  if (OnNoticesArray) OnNoticesArray(f_LastLoopTick);
}

void TQEVProtocol::MarkerMessage(bool aUtf8) {
  ReadLine();
  int32_t n = 0;
  if (!ParseCountLine(f_Fast.data(), f_Fast.size(), QEV_MAX_LIST_LINES, n) || n < 2) return;
  auto msg = std::make_unique<TQEVMessage>(fms_In);
  ReadLine();
  const UnicodeString sender = DecodeServerText(f_Fast.data(), f_Fast.size(), Utf8Texts(), f_Auth.get());
  bool found = false;
  const TQEVProtoListFormat form = ListFormat();
  if (form == fplf_NOLIST || form == fplf_COUNT) {
    if (f_MessengerInfoIsSet) {
      msg->ClientFromRec = f_MessengerInfoRec;
      found = true;
    }
  } else {
    const auto list = ClientsArray();
    for (const auto& c : *list)
      if (c.cr_ClientIdU == sender) {
        msg->ClientFromRec = c;
        found = true;
        break;
      }
  }
  if (!found) {
    ClearClientRec(msg->ClientFromRec);
    msg->ClientFromRec.cr_ClientIdU = sender;
  }
  for (int32_t i = 2; i < n; ++i) {
    ReadLine();
    msg->AddOriginal(f_Fast.data(), f_Fast.size());
    msg->AddLine(DecodeServerText(f_Fast.data(), f_Fast.size(), aUtf8, f_Auth.get()));
  }
  ReadLine();
  if (f_Fast.size() != 1 || (f_Fast.data()[0] != 'A' && f_Fast.data()[0] != 'P'))
    throw Exception("Invalid message's private flag");
  msg->PrivateMessage = f_Fast.data()[0] == 'P';
  if (msg->PrivateMessage && f_AutoReplyLoopLockerEnabled)
    msg->AutoReplyEnabled = f_Locker->Check(sender, msg->OriginalRaw(), f_LastLoopTick);
  f_MessageRxQueue->PutMessage(std::move(msg));
  if (OnMessageFromServer) OnMessageFromServer();
}

void TQEVProtocol::MarkerInfo(bool aMessenger) {
  ReadLine();
  TQEVClientRec rec;
  ParseBinaryClientLine(f_Fast.data(), f_Fast.size(), f_Auth.get(), rec);
  {
    std::lock_guard<std::mutex> l(f_Arrays->Lock);
    (aMessenger ? f_Arrays->MessengerInfo : f_Arrays->SpeakerInfo) = rec;
  }
  if (aMessenger) {
    f_MessengerInfoRec = rec;
    f_MessengerInfoIsSet = true;
  } else {
    f_SpeakerInfoRec = rec;
    f_SpeakerInfoIsSet = true;
  }
  const TEvClientRec& ev = aMessenger ? OnMessengerInfo : OnSpeakerInfo;
  if (LogCache && ev) {
    ++f_CacheLogCounter;
    rec.cr_CacheCounter = f_CacheLogCounter;
    ev(rec);
  }
}

void TQEVProtocol::MarkerNetChange() {
  ReadLine();
  f_ScannedLine = f_Fast.str();
  f_Ctrl.tscr_FactElements = 0;
  ScanTags(f_Ctrl, f_ScannedLine.data(), static_cast<int32_t>(f_ScannedLine.size()));
  ParseLoginAnswer(f_ScannedLine);
  f_MovingFromNetToNet = true;
}

int32_t TQEVProtocol::ReadCacheIndexLine(const char*& aRest, int32_t& aRestLen) {
  ReadLine();
  aRest = f_Fast.data();
  aRestLen = f_Fast.size();
  uint32_t index = 0;
  int32_t size;
  {
    std::lock_guard<std::mutex> l(f_InfoLock);
    size = static_cast<int32_t>(f_Cache.size());
  }
  if (!ReadHexVarNumber(aRest, aRestLen, index) || index >= static_cast<uint32_t>(size))
    throw Exception("Cache index is out of cache range");
  return static_cast<int32_t>(index);
}

void TQEVProtocol::MarkerCacheSet() {
  const char* rest = nullptr;
  int32_t restLen = 0;
  const int32_t index = ReadCacheIndexLine(rest, restLen);
  TQEVClientRec rec;
  ParseBinaryClientLine(rest, restLen, f_Auth.get(), rec);
  {
    std::lock_guard<std::mutex> l(f_InfoLock);
    f_Cache[static_cast<size_t>(index)].ccr_Rec = rec;
    f_Cache[static_cast<size_t>(index)].ccr_IsSet = true;
  }
  if (index == f_CacheLastSpeakerIdx) {
    f_SpeakerInfoRec = rec;
    f_SpeakerInfoIsSet = true;
    std::lock_guard<std::mutex> l(f_Arrays->Lock);
    f_Arrays->SpeakerInfo = rec;
  }
  if (index == f_CacheLastMessengerIdx) {
    f_MessengerInfoRec = rec;
    f_MessengerInfoIsSet = true;
    std::lock_guard<std::mutex> l(f_Arrays->Lock);
    f_Arrays->MessengerInfo = rec;
  }
  if (LogCache && OnCacheSet) {
    ++f_CacheLogCounter;
    rec.cr_CacheCounter = f_CacheLogCounter;
    OnCacheSet(index, rec, BuilderU);
  }
}

void TQEVProtocol::MarkerCacheIndex(bool aMessenger) {
  const char* rest = nullptr;
  int32_t restLen = 0;
  const int32_t index = ReadCacheIndexLine(rest, restLen);
  TQEVClientRec rec;
  {
    std::lock_guard<std::mutex> l(f_InfoLock);
    const TQEVCLIClientCacheRec& e = f_Cache[static_cast<size_t>(index)];
    if (!e.ccr_IsSet) throw Exception("Cache value is not set");
    rec = e.ccr_Rec;
  }
  if (aMessenger) {
    f_CacheLastMessengerIdx = index;
    f_MessengerInfoRec = rec;
    f_MessengerInfoIsSet = true;
  } else {
    f_CacheLastSpeakerIdx = index;
    f_SpeakerInfoRec = rec;
    f_SpeakerInfoIsSet = true;
  }
  {
    std::lock_guard<std::mutex> l(f_Arrays->Lock);
    (aMessenger ? f_Arrays->MessengerInfo : f_Arrays->SpeakerInfo) = rec;
  }
  const TEvCacheIndex& ev = aMessenger ? OnCacheMessenger : OnCacheSpeaker;
  if (LogCache && ev) ev(index, rec);
}

// ---- requests ----

void TQEVProtocol::SendReceiveRequest() { WriteRequest(ReqReceive(f_VisibleStatus.load())); }

void TQEVProtocol::SendVisibleStatus() { WriteRequest(ReqVisibleStatus(f_VisibleStatus.load())); }

void TQEVProtocol::DispatchRequests() {
  TQEVCLIManagerQueueRecordPtr batch[kDispatchBatch];
  const int32_t n = f_ProtoQueue->PullDataArray(batch, kDispatchBatch);
  std::exception_ptr first;
  for (int32_t i = 0; i < n; ++i) {
    // Every request of the batch is handled, whatever an earlier one did.
    try {
      DispatchOne(*batch[i]);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  for (int32_t i = 0; i < n; ++i) batch[i].reset();
  if (first) std::rethrow_exception(first);
}

void TQEVProtocol::DispatchOne(TQEVCLIManagerQueueRecord& r) {
  const TQEVProtocolState st = f_State.load();
  switch (r.mqr_Cmd) {
    case mqc_ProtoIn_ResetTxBuf:
      DropTxBuffers();
      break;
    case mqc_ProtoIn_TxStop:
      TxStopOwn();
      break;
    case mqc_ProtoIn_TxWaitsEndTxData:
      f_TxWaitsEndStatus = ptwes_WAITING;
      break;
    case mqc_TxRequest:
      TxRequest(r.mqr_Bool1);
      break;
    case mqc_Disconnect:
      if (st > PROTO_STATE_DISCONNECTING) f_State = PROTO_STATE_DISCONNECTING;
      break;
    case mqc_RxRequest:
      if (ProtocolStateLoggedIn(st)) SendReceiveRequest();
      break;
    case mqc_RxEnable:
      if (ProtocolStateLoggedIn(st)) f_RxEffEnabled = true;
      break;
    case mqc_RxDisable:
      f_RxEffEnabled = false;
      break;
    case mqc_VisibleStatus:
      if (r.mqr_Int1 >= vs_Available && r.mqr_Int1 <= vs_Absent) {
        f_VisibleStatus = static_cast<TQEVVisibleStatus>(r.mqr_Int1);
        if (ProtocolStateLoggedIn(st)) SendVisibleStatus();
      }
      break;
    case mqc_SendUnknownCommand:
      if (ProtocolStateLoggedIn(st)) WriteRequest(ReqUnknownCommand(), false);
      break;
    case mqc_SendEmptyMessage:
      if (ProtocolStateLoggedIn(st)) WriteRequest(ReqEmptyMessage(), false);
      break;
    case mqc_Connect:
      if (st == PROTO_STATE_DISCONNECTED) {
        ResetLink();
        f_State = PROTO_STATE_CONNECTING;
      }
      break;
    case mqc_AdminAddDel:
    case mqc_ClientMuteUnmute:
    case mqc_ClientBlockUnblock:
    case mqc_NoticeSet:
    case mqc_RightsTalkMarkedOnly:
    case mqc_RightsConnectMarkedOnly:
    case mqc_RightsEmailAddDel:
    case mqc_RightsEmailMarkUnmark:
    case mqc_MoveClient:
      RequestAdmin(r);
      break;
    case mqc_SendMessageFromGUI:
      while (auto m = f_MessageTxQueue->GetMessage()) SendMessage(m.get());
      break;
    case mqc_MessageToServerFromChannel:
    case mqc_GetListOfClientsToChannel:
    case mqc_ChannelClientMuteUnmute:
    case mqc_ChannelClientBlockUnblock:
    case mqc_ChannelAdminAddDel:
    case mqc_ChannelRightAddDel:
    case mqc_ChannelRightMarkUnmark:
    case mqc_ChannelModeConn:
    case mqc_ChannelModeTalk:
    case mqc_ChannelMoveClient:
    case mqc_ChannelNotice:
      RequestChannel(r);
      break;
    default:
      if (OnError) OnError(u"Unknown protocol queue command");
      break;
  }
}

void TQEVProtocol::SendMessage(const TQEVMessage* aMessage) {
  if (aMessage && !Connected()) {
    if (OnError) OnError(U("Not connected to server"));
    return;
  }
  UnicodeString error;
  RawByteString request;
  if (!BuildMessageRequest(aMessage, Utf8Texts(), *f_Auth, request, error)) {
    if (OnError) OnError(error);
    return;
  }
  WriteRequest(request);
}

void TQEVProtocol::RequestAdmin(TQEVCLIManagerQueueRecord& r) {
  if (!Connected()) return;
  const bool utf8 = Utf8Texts();
  switch (r.mqr_Cmd) {
    case mqc_AdminAddDel:
      WriteRequest(ReqAdminAddDel(r.mqr_Bool1, EncodeText(r.mqr_Uni1, utf8)));
      break;
    case mqc_ClientMuteUnmute:
      if (!f_Comm->Connected()) return;
      WriteRequest(ReqMuteUnmute(r.mqr_Bool1, EncodeText(r.mqr_Uni1, utf8), r.mqr_Int1));
      break;
    case mqc_ClientBlockUnblock:
      WriteRequest(ReqBlockUnblock(r.mqr_Bool1, EncodeText(r.mqr_Uni1, utf8), r.mqr_Int1));
      break;
    case mqc_NoticeSet:
      WriteRequest(utf8 ? ReqNoticeUtf8(CodePageText(r.mqr_Uni1), UnicodeStrToUtf8(r.mqr_Uni1))
                        : ReqNotice(CodePageText(r.mqr_Uni1)));
      break;
    case mqc_RightsTalkMarkedOnly:
      WriteRequest(ReqTalkMarkedOnly(r.mqr_Bool1));
      break;
    case mqc_RightsConnectMarkedOnly:
      WriteRequest(ReqConnectMarkedOnly(r.mqr_Bool1));
      break;
    case mqc_RightsEmailAddDel:
      WriteRequest(ReqAccessEMailAddDel(r.mqr_Bool1, CodePageText(r.mqr_Uni1), UnicodeStrToUtf8(r.mqr_Uni1),
                                        utf8));
      break;
    case mqc_RightsEmailMarkUnmark:
      WriteRequest(ReqAccessEMailMarkUnmark(r.mqr_Bool1, CodePageText(r.mqr_Uni1),
                                            UnicodeStrToUtf8(r.mqr_Uni1), utf8));
      break;
    case mqc_MoveClient:
      WriteRequest(ReqMoveClient(EncodeText(r.mqr_Uni1, utf8), EncodeText(r.mqr_Uni2, utf8), r.mqr_Int1));
      break;
    default:
      break;
  }
}

bool TQEVProtocol::LinkUsable() { return Connected() && f_Comm->Connected(); }

void TQEVProtocol::AnswerChannel(TQEVCLIManagerQueueRecord& r, int32_t aCode) {
  if (e_QEVManager) e_QEVManager->MngrQueue_AnswerToChannelWithCodeOnly(aCode, r.mqr_Obj2, r.mqr_Int2);
}

RawByteString TQEVProtocol::ChannelClientsListText() {
  const auto list = ClientsArray();
  RawByteString out = "+" + std::to_string(list->size()) + "\r\n";
  for (const auto& c : *list) out += ChannelClientLine(c) + "\r\n";
  return out;
}

void TQEVProtocol::RequestChannel(TQEVCLIManagerQueueRecord& r) {
  if (r.mqr_Cmd == mqc_MessageToServerFromChannel) {
    std::unique_ptr<TQEVQueueMessage> holder = r.TakeObj1<TQEVQueueMessage>();
    std::unique_ptr<TQEVMessage> msg = holder ? std::move(holder->Message) : nullptr;
    if (!LinkUsable() || !msg) {
      AnswerChannel(r, fsca_NotConnectedToServer);
      return;
    }
    if (msg->Source() == fms_OutChannel) msg->DoNofFreeAfterSendOut = true;
    if (msg->PrivateMessage) {
      const UnicodeString id = TrimWhiteSpace(msg->ClientIdToU);
      const uint32_t flags = f_ExtProtoFlagsWork.load();
      const TQEVProtoListFormat form = ListFormat();
      if (flags & QEV_EXT_SPEAKER_INFO) {
        if (f_MessengerInfoIsSet && f_MessengerInfoRec.cr_ClientIdU == id)
          msg->ClientFromRec = f_MessengerInfoRec;
        else if (f_SpeakerInfoIsSet && f_SpeakerInfoRec.cr_ClientIdU == id)
          msg->ClientFromRec = f_SpeakerInfoRec;
      } else if (flags & QEV_EXT_CACHE_LIST) {
        std::lock_guard<std::mutex> l(f_InfoLock);
        for (const auto& e : f_Cache)
          if (e.ccr_IsSet && e.ccr_Rec.cr_ClientIdU == id) {
            msg->ClientFromRec = e.ccr_Rec;
            break;
          }
      } else if (form == fplf_QEV || form == fplf_DIFF) {
        for (const auto& c : *ClientsArray())
          if (c.cr_ClientIdU == id) {
            msg->ClientFromRec = c;
            break;
          }
      }
    }
    const bool keep = msg->DoNofFreeAfterSendOut;
    try {
      SendMessage(msg.get());
    } catch (...) {
      AnswerChannel(r, fsca_NotConnectedToServer);
      throw;
    }
    if (keep && OnChannelMessageBack) {
      msg->DoNofFreeAfterSendOut = false;
      OnChannelMessageBack(std::move(msg));
    }
    AnswerChannel(r, fsca_OK);
    return;
  }
  if (!LinkUsable()) {
    AnswerChannel(r, fsca_NotConnectedToServer);
    return;
  }
  const auto priv = static_cast<size_t>(f_Privilege.load());
  const uint32_t rights = priv < PrivilegeRights.size() ? PrivilegeRights[priv] : 0;
  const uint32_t flags = f_ExtProtoFlagsWork.load();
  const bool utf8 = Utf8Texts();
  RawByteString request;
  switch (r.mqr_Cmd) {
    case mqc_GetListOfClientsToChannel: {
      const TQEVProtoListFormat form = ListFormat();
      if (form == fplf_NOLIST || form == fplf_COUNT) {
        AnswerChannel(r, fsca_NoListMode);
        return;
      }
      if (e_QEVManager) e_QEVManager->MngrQueue_AnswerToChannelWithText(ChannelClientsListText(), r.mqr_Obj2, r.mqr_Int2);
      return;
    }
    case mqc_ChannelClientMuteUnmute:
    case mqc_ChannelClientBlockUnblock:
      if (!(rights & QEV_RIGHT_MUTE_BLOCK)) return AnswerChannel(r, fsca_NotAdmin);
      if (r.mqr_Bool1 && r.mqr_Int1 > 0 && !(flags & QEV_EXT_TEMP_MUTE_BLOCK))
        return AnswerChannel(r, fsca_NotSupported);
      request = r.mqr_Cmd == mqc_ChannelClientMuteUnmute
                    ? ReqMuteUnmute(r.mqr_Bool1, EncodeText(r.mqr_Uni1, utf8), r.mqr_Int1)
                    : ReqBlockUnblock(r.mqr_Bool1, EncodeText(r.mqr_Uni1, utf8), r.mqr_Int1);
      break;
    case mqc_ChannelAdminAddDel:
      if (!(rights & QEV_RIGHT_ADMINS)) return AnswerChannel(r, fsca_NotOwner);
      request = ReqAdminAddDel(r.mqr_Bool1, EncodeText(r.mqr_Uni1, utf8));
      break;
    case mqc_ChannelRightAddDel:
      if (!(rights & QEV_RIGHT_NOTICES_ACCESS)) return AnswerChannel(r, fsca_NotOwner);
      request = ReqAccessEMailAddDel(r.mqr_Bool1, CodePageText(r.mqr_Uni1), UnicodeStrToUtf8(r.mqr_Uni1), utf8);
      break;
    case mqc_ChannelRightMarkUnmark:
      if (!(rights & QEV_RIGHT_NOTICES_ACCESS)) return AnswerChannel(r, fsca_NotOwner);
      request =
          ReqAccessEMailMarkUnmark(r.mqr_Bool1, CodePageText(r.mqr_Uni1), UnicodeStrToUtf8(r.mqr_Uni1), utf8);
      break;
    case mqc_ChannelNotice:
      if (!(rights & QEV_RIGHT_NOTICES_ACCESS)) return AnswerChannel(r, fsca_NotOwner);
      request = utf8 ? ReqNoticeUtf8(CodePageText(r.mqr_Uni1), UnicodeStrToUtf8(r.mqr_Uni1))
                     : ReqNotice(CodePageText(r.mqr_Uni1));
      break;
    case mqc_ChannelMoveClient:
      if (!(rights & QEV_RIGHT_NOTICES_ACCESS)) return AnswerChannel(r, fsca_NotOwner);
      if (!(flags & QEV_EXT_MOVE_CLIENT)) return AnswerChannel(r, fsca_NotSupported);
      request = ReqMoveClient(EncodeText(r.mqr_Uni1, utf8), EncodeText(r.mqr_Uni2, utf8), r.mqr_Int1);
      break;
    case mqc_ChannelModeConn:
    case mqc_ChannelModeTalk: {
      if (!(rights & QEV_RIGHT_NOTICES_ACCESS)) return AnswerChannel(r, fsca_NotOwner);
      const bool conn = r.mqr_Cmd == mqc_ChannelModeConn;
      if (r.mqr_Int1 == -1) {
        const bool on = conn ? f_ModeConnOnlyMarked.load() : f_ModeTalkOnlyMarked.load();
        if (e_QEVManager)
          e_QEVManager->MngrQueue_AnswerToChannelWithText(on ? "+1\r\n1\r\n" : "+1\r\n0\r\n", r.mqr_Obj2, r.mqr_Int2);
        return;
      }
      if (r.mqr_Int1 != 0 && r.mqr_Int1 != 1) return AnswerChannel(r, fsca_NotSupported);
      request = conn ? ReqConnectMarkedOnly(r.mqr_Int1 == 1) : ReqTalkMarkedOnly(r.mqr_Int1 == 1);
      break;
    }
    default:
      return;
  }
  try {
    WriteRequest(request);
  } catch (...) {
    AnswerChannel(r, fsca_NotConnectedToServer);
    throw;
  }
  AnswerChannel(r, fsca_OK);
}

// ---- sound ----

bool TQEVProtocol::WriterRecordsOwn() const { return e_Writer && e_Writer->AllowRadio(); }
bool TQEVProtocol::WriterRecordsServer() const { return e_Writer && e_Writer->AllowServer(); }

void TQEVProtocol::CloseWriter() {
  if (e_Writer) e_Writer->WriterClose();
}

void TQEVProtocol::TxPrepare() {
  f_WaitTxFirstFrameLock = true;
  const TTuqTick32 now = Now();
  f_StatStartTick = now;
  f_StatEndTick = now;
  f_StatBlocks = 0;
  f_Stat_Loops = 0;
  f_Stat_Waits = 0;
  f_TxWaitsEndStatus = ptwes_NONE;
  if (WriterRecordsOwn() && e_Attr) {
    if (const auto li = e_Attr->LoginInfo())
      e_Writer->WriterPrepare(fsd_fromRadio, li->li_BandChannel(), li->li_Description(), li->li_CallsignOpname(),
                              li->li_CityCityPart(), li->li_Country());
  }
}

void TQEVProtocol::TxRequest(bool aReset) {
  const TQEVProtocolState st = f_State.load();
  switch (st) {
    case PROTO_STATE_IDLE:
    case PROTO_STATE_TX_REQ_WAITS_APPROVE:
      if (aReset && st == PROTO_STATE_IDLE) {
        if (!f_EncBufs.empty()) e_Pool->ReturnBufferArrayToPool(f_EncBufs.data(), static_cast<int32_t>(f_EncBufs.size()));
        f_EncBufs.clear();
        f_EncBlocksToEncode = f_EncBlocksEncoded = 0;
        f_EncodedGSMFrames = 0;
      }
      TxPrepare();
      f_State = PROTO_STATE_TX_REQ_WAITS_APPROVE;
      WriteRequest(ReqTransmit());
      f_Last_TxRequest = f_LastLoopTick;
      break;
    case PROTO_STATE_TX:
      break;
    default:
      TxRefuse();
      break;
  }
}

void TQEVProtocol::TxRefuse() {
  // A refusal ends an own transmission in the making, never a reception or a login.
  const TQEVProtocolState st = f_State.load();
  if (st == PROTO_STATE_TX_REQ_WAITS_APPROVE || st == PROTO_STATE_TX) f_State = PROTO_STATE_IDLE;
  DropTxBuffers();
  if (WriterRecordsOwn()) CloseWriter();
  if (OnTxRejected) OnTxRejected();
}

void TQEVProtocol::DropTxBuffers() {
  if (!f_EncBufs.empty() && e_Pool)
    e_Pool->ReturnBufferArrayToPool(f_EncBufs.data(), static_cast<int32_t>(f_EncBufs.size()));
  f_EncBufs.clear();
  f_EncBlocksToEncode = 0;
  f_EncBlocksEncoded = 0;
  f_EncodedGSMFrames = 0;
  f_WaitTxFirstFrameLock = false;
  if (f_GsmPassExtractor) f_GsmPassExtractor->Reset();
  if (e_TxPtrs) e_TxPtrs->Clear();
}

bool TQEVProtocol::TakeTxBlocks() {
  if (!f_EncBufs.empty())
    e_Pool->ReturnBufferArrayToPool(f_EncBufs.data(), static_cast<int32_t>(f_EncBufs.size()));
  f_EncBufs.clear();
  f_EncBlocksToEncode = f_EncBlocksEncoded = 0;
  void* taken[kTxTakeBatch];
  int32_t total = 0;
  while (total < kTxTakeBatch) {
    const int32_t got = e_TxPtrs->PullDataArray(taken + total, kTxTakeBatch - total);
    if (got <= 0) break;
    total += got;
  }
  f_EncBufs.assign(taken, taken + total);
  f_EncBlocksToEncode = total;
  return total > 0;
}

void TQEVProtocol::WriteTxSlot(bool aShort) {
  if (aShort) {
    WriteRequest(RawByteString(reinterpret_cast<const char*>(f_GSMDataTx.data()), 70));
  } else {
    WriteRequest(RawByteString(reinterpret_cast<const char*>(f_GSMDataTx.data()), 330));
  }
  if (!(f_ExtProtoFlagsWork.load() & QEV_EXT_SOUND_ACK)) f_Last_ServerActivity = f_LastLoopTick;
  if (OnTxSentFullFrame) OnTxSentFullFrame();
  f_EncodedGSMFrames = 0;
}

void TQEVProtocol::SendingClock() {
  const bool shortFrames = (f_ExtProtoFlagsWork.load() & QEV_EXT_SHORT_FRAMES) != 0;
  if (f_WaitTxFirstFrameLock) {
    if (f_EncBlocksEncoded >= f_EncBlocksToEncode && e_TxPtrs->Count() == 0) {
      // Asked to end before anything was captured: there is nothing to
      // wait for, and the manager waits for this report.
      if (f_TxWaitsEndStatus.load() == ptwes_WAITING) {
        f_TxWaitsEndStatus = ptwes_FIXED;
        f_StatEndTick = Now();
        if (OnTxDataEnded) OnTxDataEnded();
      }
      return;
    }
    f_WaitTxFirstFrameLock = false;
    f_LastTxTick = f_LastLoopTick - (shortFrames ? kBlockTicks : 5 * kBlockTicks);
  }
  const int32_t d = static_cast<int32_t>(f_LastLoopTick - f_LastTxTick);
  if (d < 0) return;
  const int32_t n = d / static_cast<int32_t>(kBlockTicks);
  int32_t handled = 0;
  bool dataLeft = true;
  while (handled < n) {
    if (f_EncBlocksEncoded >= f_EncBlocksToEncode && !TakeTxBlocks()) {
      dataLeft = false;
      break;
    }
    auto* pcm = static_cast<int16_t*>(f_EncBufs[static_cast<size_t>(f_EncBlocksEncoded)]);
    uint8_t* slot = f_GSMDataTx.data() + 5 + (shortFrames ? 0 : f_EncodedGSMFrames * QEV_GSM_BLOCK_BYTES);
    bool placed = false;
    if (f_GsmPassMode) {
      if (f_GsmPassExtractor->CanPut()) {
        f_GsmPassExtractor->Put(pcm);
        ++f_EncBlocksEncoded;
      }
      if (const TQEVGSMBlock* g = f_GsmPassExtractor->GetGsm()) {
        std::memcpy(slot, g->data(), QEV_GSM_BLOCK_BYTES);
        placed = true;
      }
    } else {
      f_GSM->EncodeBlock49(pcm, slot);
      if (WriterRecordsOwn()) e_Writer->WriterData(pcm, QEV_PCM_BLOCK_BYTES);
      ++f_EncBlocksEncoded;
      placed = true;
    }
    ++handled;
    if (!placed) continue;
    ++f_EncodedGSMFrames;
    ++f_StatBlocks;
    if (shortFrames || f_EncodedGSMFrames == 5) WriteTxSlot(shortFrames);
  }
  if (!dataLeft && f_TxWaitsEndStatus.load() == ptwes_WAITING) {
    if (!shortFrames && !f_GsmPassMode) {
      while (f_EncodedGSMFrames > 0 && handled < n) {
        std::memcpy(f_GSMDataTx.data() + 5 + f_EncodedGSMFrames * QEV_GSM_BLOCK_BYTES,
                    QEV_GSM_END_OF_DATA_FILLER.data(), QEV_GSM_BLOCK_BYTES);
        ++f_EncodedGSMFrames;
        ++f_StatBlocks;
        ++handled;
        if (f_EncodedGSMFrames == 5) WriteTxSlot(false);
      }
    } else {
      f_EncodedGSMFrames = 0;
    }
    if (f_EncodedGSMFrames == 0) {
      f_TxWaitsEndStatus = ptwes_FIXED;
      f_StatEndTick = Now();
      if (OnTxDataEnded) OnTxDataEnded();
    }
  }
  f_LastTxTick += kBlockTicks * static_cast<TTuqTick32>(handled);
}

void TQEVProtocol::TxStopOwn() {
  const TQEVProtocolState st = f_State.load();
  DropTxBuffers();
  if (WriterRecordsOwn()) CloseWriter();
  if (st != PROTO_STATE_TX_REQ_WAITS_APPROVE && st != PROTO_STATE_TX) return;
  f_State = PROTO_STATE_IDLE;
  SendReceiveRequest();
}

void TQEVProtocol::TxEndByServer() {
  ProtoQueue_RxRequest();
  f_State = PROTO_STATE_IDLE;
  f_StatEndTick = f_Last_ServerActivity;
  DropTxBuffers();
  CloseWriter();
  if (OnTxAbortedByServer) OnTxAbortedByServer();
}

TQEVClientRec TQEVProtocol::SpeakerRecord(int32_t aIndex) {
  const TQEVProtoListFormat form = ListFormat();
  if (form == fplf_QEV || form == fplf_DIFF) {
    const auto list = ClientsArray();
    if (aIndex >= 0 && static_cast<size_t>(aIndex) < list->size()) return (*list)[static_cast<size_t>(aIndex)];
  } else if ((f_ExtProtoFlagsWork.load() & (QEV_EXT_SPEAKER_INFO | QEV_EXT_CACHE_LIST)) && f_SpeakerInfoIsSet) {
    return f_SpeakerInfoRec;
  }
  TQEVClientRec unknown;
  unknown.cr_ClientIdU = u"-";
  return unknown;
}

bool TQEVProtocol::SpeakerListed(const UnicodeString& aId) {
  const TQEVProtoListFormat form = ListFormat();
  const bool lists = form == fplf_QEV || form == fplf_DIFF ||
                     (f_ExtProtoFlagsWork.load() & (QEV_EXT_SPEAKER_INFO | QEV_EXT_CACHE_LIST)) != 0;
  if (!lists || aId.empty() || f_NoSoundIdList->Count() == 0) return false;
  return f_NoSoundIdList->FindExact(PadAnsiTo4(UnicodeStrToUtf8(aId))) >= 0;
}

void TQEVProtocol::RxStart(int32_t aIndex) {
  const TQEVClientRec rec = SpeakerRecord(aIndex);
  f_State = PROTO_STATE_RX;
  f_SoundTime = 0;
  f_SkipBlocks = 0;
  f_StatStartTick = f_CurFrameTick;
  f_StatEndTick = f_CurFrameTick;
  f_StatBlocks = 0;
  f_Stat_Loops = 0;
  f_Stat_Waits = 0;
  f_RxActiveClientIdU = rec.cr_ClientIdU;
  if (WriterRecordsServer()) {
    e_Writer->SetWriterClientIdU_WO(rec.cr_ClientIdU);
    e_Writer->WriterPrepare(fsd_fromServer, rec.cr_BandChannel, rec.cr_Description, rec.cr_CallsignOpname,
                            rec.cr_CityCityPart, rec.cr_Country);
    e_Writer->WriterApprove();
  }
  if (SpeakerListed(rec.cr_ClientIdU)) {
    f_RxActiveBlackListed = true;
    return;
  }
  if (e_Flat) e_Flat->AddRxStarted(rec);
  if (OnRxStart) OnRxStart();
}

void TQEVProtocol::RxStop() {
  f_State = PROTO_STATE_IDLE;
  f_RxActiveClientIdU.clear();
  if (WriterRecordsServer()) CloseWriter();
  if (f_RxActiveBlackListed) {
    f_RxActiveBlackListed = false;
    return;
  }
  f_StatEndTick = Now();
  TQEVProtocolStatistic s;
  GetStatistic(s);
  if (e_Flat && !e_Flat->AddRxStop(s.prstat_TotalTicks, s.prstat_SoundTicks, s.prstat_Loops, s.prstat_Waits))
    throw Exception("Command queue overflowed");
  if (OnRxStop) OnRxStop();
}

void TQEVProtocol::MarkerSound(bool aShort) {
  const int32_t blocks = aShort ? 1 : 5;
  ReadExact(f_GSMDataRx.data(), 2 + blocks * QEV_GSM_BLOCK_BYTES);
  const int32_t index = ReadIndex16(f_GSMDataRx.data());
  f_CurFrameTick = f_LastLoopTick;
  if (!f_RxEffEnabled) return;
  const TQEVProtocolState st = f_State.load();
  switch (st) {
    case PROTO_STATE_LOGIN_SEQ:
      return;
    case PROTO_STATE_IDLE:
      RxStart(index);
      break;
    case PROTO_STATE_RX:
      if (SpeakerRecord(index).cr_ClientIdU != f_RxActiveClientIdU) {
        RxStop();
        RxStart(index);
      }
      break;
    case PROTO_STATE_TX_REQ_WAITS_APPROVE:
      TxRefuse();
      RxStart(index);
      break;
    case PROTO_STATE_TX:
      TxEndByServer();
      RxStart(index);
      break;
    default:
      Warning(U(std::string(aShort ? "Got marker SOUND_SHORT(81H) in state " : "Got marker SOUND(2) in state ") +
                ProtocolStateName(st)));
      return;
  }
  f_StatBlocks += static_cast<uint32_t>(blocks);
  if (f_RxAlignEnabled) {
    if (f_SkipBlocks <= 0) {
      const int64_t real = static_cast<int64_t>(f_CurFrameTick - f_StatStartTick.load());
      const int64_t excess = real - f_SoundTime;
      if (f_RxAlignTime > 0 && excess >= f_RxAlignTime) {
        f_SkipBlocks = static_cast<int32_t>(excess / kBlockTicks);
        f_SoundTime += static_cast<int64_t>(f_SkipBlocks) * kBlockTicks;
        if (OnRxSkipTime) OnRxSkipTime(f_SkipBlocks * static_cast<int32_t>(kBlockTicks));
      }
    }
    if (f_SkipBlocks > 0) {
      f_SkipBlocks -= blocks;
      return;
    }
    f_SoundTime += static_cast<int64_t>(blocks) * kBlockTicks;
  }
  if (f_RxActiveBlackListed) return;
  DecodePacket(f_GSMDataRx.data() + 2, blocks);
}

void TQEVProtocol::DecodePacket(const uint8_t* aGsm, int32_t aBlocks) {
  void* taken[5];
  const int32_t got = e_Pool->GetBufferArrayFromPool(taken, aBlocks);
  if (got < aBlocks) {
    if (got > 0) e_Pool->ReturnBufferArrayToPool(taken, got);
    if (OnBufferPoolUnderflow) OnBufferPoolUnderflow();
    return;
  }
  TTuqPoolBlock handles[5];
  for (int32_t i = 0; i < aBlocks; ++i) handles[i] = e_Pool->AdoptBlock(taken[i]);
  bool failed = false;
  for (int32_t i = 0; i < aBlocks; ++i) {
    const uint8_t* gsm = aGsm + i * QEV_GSM_BLOCK_BYTES;
    int16_t* pcm = handles[i].Samples();
    if (f_GsmPassMode) {
      TQEVGSMBlock b;
      std::memcpy(b.data(), gsm, QEV_GSM_BLOCK_BYTES);
      GsmPassEmbed(b, pcm);
    } else if (f_GSM->DecodeBlock49(gsm, pcm) != 0) {
      handles[i].Reset();
      f_GSM->Reset49();
      failed = true;
      continue;
    }
    if (WriterRecordsServer()) e_Writer->WriterData(pcm, QEV_PCM_BLOCK_BYTES);
    if (e_Flat) e_Flat->AddRxData(std::move(handles[i]));
    if (OnRxData) OnRxData();
  }
  if (failed) Warning(u"Bad GSM blocks");
}

}  // namespace qev
