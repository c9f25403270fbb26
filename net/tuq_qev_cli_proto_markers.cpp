// The protocol unit, markers: what the server sends once logged in, and the
// lists, messages and records they carry.
#include "net/tuq_qev_cli_proto.h"

#include <string>

#include "lib/tuq_convert.h"
#include "lib/tuq_waiter2_base.h"
#include "net/tuq_qev_cli_loop_locker.h"
#include "net/tuq_qev_cli_proto_clients.h"
#include "net/tuq_qev_cli_proto_impl.h"
#include "net/tuq_qev_cli_proto_lists.h"
#include "net/tuq_qev_cli_proto_req.h"
#include "net/tuq_qev_conn.h"
#include "net/tuq_qev_exception.h"
#include "net/tuq_qev_funcs.h"
#include "net/tuq_qev_hexlen.h"
#include "net/tuq_qev_link_attr.h"
#include "net/tuq_qev_message.h"
#include "net/tuq_qev_mq.h"
#include "net/tuq_qev_qflat.h"
#include "net/tuq_qev_server.h"
#include "net/tuq_qev_tags.h"
#include "net/tuq_qev_utils.h"

namespace qev {

using namespace cli_proto;

namespace {
constexpr const char* kClientsCountError = "invalid number of lines at list of client";
constexpr const char* kAdminsCountError = "invalid number of lines at list of admins";
constexpr const char* kRightsCountError = "invalid number of lines at access list";
}  // namespace

// Reads a count line, then that many lines, each parsed into a new element. The result is
// published as a shared const array.
template <class TArray>
std::shared_ptr<const TArray> TQEVProtocol::ReadListLines(
    const char* aCountError,
    void (*aParse)(const char*, int32_t, TAnsiUnicodeConverter*, typename TArray::value_type&, TQEVClientLineRead*)) {
  const int32_t n = ReadCountLine(aCountError);
  auto list = std::make_shared<TArray>();
  // The count is bounded; the room grows with the lines that really come.
  list->reserve(static_cast<size_t>(n < 1024 ? n : 1024));
  for (int32_t i = 0; i < n; ++i) {
    ReadLine();
    list->emplace_back();
    TQEVClientLineRead read;
    // f_Fast holds the line that ReadLine has just read. Each line gets a fresh read record.
    aParse(f_Fast.data(), f_Fast.size(), f_Auth.get(), list->back(), &read);
    NoteListLineRead(read);
  }
  return list;
}

// Unlike ReadListLines, one read record is reused across all the lines and passed to
// ReadClientLine as well.
std::shared_ptr<const TQEVClientsArray> TQEVProtocol::ReadClientLines(
    void (*aParse)(const char*, int32_t, TAnsiUnicodeConverter*, TQEVClientRec&, TQEVClientLineRead*)) {
  const int32_t n = ReadCountLine(kClientsCountError);
  auto list = std::make_shared<TQEVClientsArray>();
  list->reserve(static_cast<size_t>(n < 1024 ? n : 1024));
  TQEVClientLineRead read;
  for (int32_t i = 0; i < n; ++i) {
    ReadClientLine(read);
    list->emplace_back();
    aParse(f_Fast.data(), f_Fast.size(), f_Auth.get(), list->back(), &read);
    NoteClientLineRead(read);
  }
  return list;
}

std::vector<UnicodeString> TQEVProtocol::ReadTextLines(const char* aWhat, bool aUtf8) {
  ReadLine();
  int32_t n = 0;
  // The count is bounded by QEV_MAX_LIST_LINES. A bad count raises an error carrying the count
  // line.
  if (!ParseCountLine(f_Fast.data(), f_Fast.size(), QEV_MAX_LIST_LINES, n)) RaiseInvalidServerResponse(aWhat, f_Fast.str());
  std::vector<UnicodeString> lines;
  for (int32_t i = 0; i < n; ++i) {
    ReadLine();
    lines.push_back(DecodeServerText(f_Fast.data(), f_Fast.size(), aUtf8, f_Auth.get()));
  }
  return lines;
}

// Extension markers are accepted only when the SEF flags of the login answer enabled them;
// otherwise they are handled as unknown and the link fails with an exception.
void TQEVProtocol::HandleMarker() {
  f_Last_ServerActivity = f_LastLoopTick;
  ++f_ServerMarkersRead;
  const uint32_t flags = f_ExtProtoFlagsWork.load();
  // Either flag enables the speaker and messenger info markers 0x8E and 0x8F.
  const bool info = (flags & (QEV_EXT_SPEAKER_INFO | QEV_EXT_CACHE_LIST)) != 0;
  switch (f_Marker) {
    case 0x00:
      ++f_ServerKeepAlivesRead;
      MarkerKeepAlive();
      break;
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
      ++f_ServerKeepAlivesRead;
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
  // After any marker, a logged-in link that is not transmitting sends a keepalive request once
  // kKeepAliveGap has passed since the last one.
  if (st < PROTO_STATE_LOGIN_SEQ || st == PROTO_STATE_TX_REQ_WAITS_APPROVE || st == PROTO_STATE_TX) return;
  if (Now() - f_Last_P_Answer > kKeepAliveGap) WriteRequest(ReqKeepAlive());
}

// A bare keepalive means something different in each state: in RX it stops reception, in a waiting
// TX request it means refusal, and in TX it means the server ended the transmission.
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

void TQEVProtocol::MarkerOwnIndex() {
  uint8_t two[2];
  ReadExact(two, 2);
  const int32_t index = ReadIndex16(two);
  UnicodeString own;
  {
    std::lock_guard<std::mutex> l(f_InfoLock);
    own = f_FactClientIDFromServerU;
  }
  // When the login answer named no own id, the id is taken from the entry at this index in the
  // current client list.
  if (own.empty()) {
    const TQEVClientListEditor& list = ClientsWork();
    // Index 0 and indexes past the list name nobody.
    if (index >= 0 && static_cast<size_t>(index) < list.size()) {
      own = list.At(static_cast<size_t>(index)).cr_ClientIdU;
      std::lock_guard<std::mutex> l(f_InfoLock);
      f_FactClientIDFromServerU = own;
    }
  }
  // The own id as known, also before the login is complete.
  if (e_Writer) e_Writer->SetWriterClientIdU_WO(own);
  // In RX or IDLE a new receive request is sent. A waiting TX request becomes an approved
  // transmission, stamped with the loop tick.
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

// The work list is created on first use from the published array. A pending count replaces it with
// that many blank entries; for example, a count of 3 gives three empty records.
TQEVClientListEditor& TQEVProtocol::ClientsWork() {
  if (!f_ClientsWork) f_ClientsWork = std::make_unique<TQEVClientListEditor>(ClientsArray());
  if (f_ClientsCountPending >= 0) {
    f_ClientsWork->Replace(std::make_shared<const TQEVClientsArray>(static_cast<size_t>(f_ClientsCountPending)));
    f_ClientsCountPending = -1;
  }
  return *f_ClientsWork;
}

void TQEVProtocol::PublishClients(std::shared_ptr<const TQEVClientsArray> aList) {
  // The pending count is dropped first, so ClientsWork does not build a blank list that is
  // replaced at once.
  f_ClientsCountPending = -1;
  ClientsWork().Replace(std::move(aList));
  ClientsChanged();
}

void TQEVProtocol::ClientsChanged() {
  f_ClientsDirty = true;
  // Entries that joins and leaves left behind are freed once they outgrow
  // the list, so memory follows the list, not the number of changes.
  constexpr size_t kGarbageAllowed = 4096;
  // For example, with 100 entries, a garbage count of 4197 exceeds 4196 and TakeResult frees it.
  if (f_ClientsWork && f_ClientsWork->Garbage() > f_ClientsWork->size() + kGarbageAllowed) f_ClientsWork->TakeResult();
}

// WAITER_INFINITE when nothing is waiting, and 1 when the first publish or the gap is due.
// Otherwise it is the rest of the gap: with a gap G and 30 ms passed, G - 30.
TTuqTick32 TQEVProtocol::ClientsPublishWait() const {
  if (!f_ClientsDirty) return WAITER_INFINITE;
  if (!f_ClientsPublishedOnce) return 1;
  const TTuqTick32 passed = TickDiff(f_ClientsPublishedTick, Now());
  return passed >= kClientsPublishGapMs ? 1 : kClientsPublishGapMs - passed;
}

void TQEVProtocol::PublishClientsIfDue(bool aNow) {
  if (!f_ClientsDirty) return;
  const TTuqTick32 now = Now();
  if (!aNow && f_ClientsPublishedOnce && TickDiff(f_ClientsPublishedTick, now) < kClientsPublishGapMs) return;
  TQEVClientListEditor& work = ClientsWork();
  // The journal reads the published array before f_Arrays->Set replaces it, so it records the
  // change from the old list to the new one.
  const TQEVClientsSnapshot list = work.TakeResult();
  bool whole = false;
  TQEVClientListOps ops = work.TakeOps(whole);
  f_ClientsJournal->Add(ClientsArray(), list, std::move(ops), whole);
  f_Arrays->Set(f_Arrays->Clients, list);
  f_ClientsDirty = false;
  f_ClientsPublishedOnce = true;
  f_ClientsPublishedTick = now;
  // A list still queued for the manager is replaced by this one.
  if (e_Flat) e_Flat->AddClients(list);
  if (OnClientsArray) OnClientsArray();
}

void TQEVProtocol::MarkerClientsForm0() {
  uint8_t two[2];
  ReadExact(two, 2);
  PublishClients(ReadClientLines(ParseTaggedClientLine));
  // With f_Zadrot set, each tagged full list flips the visible status between available and not
  // available and sends it.
  if (f_Zadrot) {
    TQEVVisibleStatus s = f_VisibleStatus.load();
    s = s == vs_Available ? vs_NotAvailable : vs_Available;
    f_VisibleStatus = s;
    SendVisibleStatus();
  }
}

void TQEVProtocol::MarkerClientsCount() {
  const int32_t n = ReadCountLine(kClientsCountError);
  // Built when it is needed: a count repeated at full speed costs nothing.
  f_ClientsCountPending = n;
  ClientsChanged();
}

void TQEVProtocol::MarkerClientsForm3() {
  uint8_t two[2];
  ReadExact(two, 2);
  PublishClients(ReadClientLines(ParseBinaryClientLine));
}

void TQEVProtocol::MarkerClientsChanges() {
  uint8_t two[2];
  ReadExact(two, 2);
  const int32_t n = ReadCountLine(kClientsCountError);
  // Applied to the list as it stands; readers in other threads keep the
  // list they hold, and the changed one is published when due.
  TQEVClientListEditor& list = ClientsWork();
  try {
    TQEVClientLineRead read;
    for (int32_t i = 0; i < n; ++i) {
      ReadClientLine(read);
      list.Apply(f_Fast.data(), f_Fast.size(), f_Auth.get(), &read);
      NoteClientLineRead(read);
    }
  } catch (...) {
    // Changes before the failing line stay applied, and are published now:
    // the link ends with this failure.
    ClientsChanged();
    PublishClientsIfDue(true);
    throw;
  }
  ClientsChanged();
}

void TQEVProtocol::MarkerNetworks() {
  auto list = std::make_shared<TQEVNetworksArray>();
  // Each decoded line becomes one network entry.
  for (UnicodeString& name : ReadTextLines("networks", Utf8Texts())) list->push_back({std::move(name)});
  f_Arrays->Set(f_Arrays->Networks, std::shared_ptr<const TQEVNetworksArray>(list));
  if (OnNetworksArray) OnNetworksArray(f_LastLoopTick);
  // During the login sequence this list completes the login. An empty list is a protocol error.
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
      // The network name from the login answer wins. Otherwise the requested name is used when it
      // is found, and the first entry when it is not.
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
  // Blocks and mutes share both the parsers and the count error text.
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
    // Every line must be one integer; an empty or non-numeric line fails the whole marker.
    if (len <= 0 || !TryBufToInt32A(p, len, v)) throw Exception("invalid access mode(s)");
    list->push_back(v);
  }
  f_Arrays->Set(f_Arrays->Modes, std::shared_ptr<const std::vector<int32_t>>(list));
  // Only the first two values set the flags. A shorter list leaves them as they were.
  if (list->size() >= 2) {
    f_ModeConnOnlyMarked = (*list)[0] != 0;
    f_ModeTalkOnlyMarked = (*list)[1] != 0;
  }
  if (OnModesArray) OnModesArray(f_LastLoopTick);
}

void TQEVProtocol::MarkerNotices(bool aUtf8) {
  auto list = std::make_shared<std::vector<UnicodeString>>(ReadTextLines("notices", aUtf8));
  f_Arrays->Set(f_Arrays->Notices, std::shared_ptr<const std::vector<UnicodeString>>(list));
  if (OnNoticesArray) OnNoticesArray(f_LastLoopTick);
}

// A count below 2, or an unreadable count line, ends the marker with nothing more read. Otherwise
// it reads a sender line, n - 2 text lines and a flag line; for example, n = 4 gives a sender, two
// text lines and the flag.
void TQEVProtocol::MarkerMessage(bool aUtf8) {
  ReadLine();
  int32_t n = 0;
  if (!ParseCountLine(f_Fast.data(), f_Fast.size(), QEV_MAX_LIST_LINES, n) || n < 2) return;
  auto msg = std::make_unique<TQEVMessage>(fms_In);
  ReadLine();
  // The sender is decoded by the link's text mode, while the body lines use aUtf8.
  UnicodeString sender = DecodeServerText(f_Fast.data(), f_Fast.size(), Utf8Texts(), f_Auth.get());
  // A sender's id is kept as a member's is: whole, or not at all (a line
  // cut at its limit lost part of it). Without one the message names nobody.
  if (f_Comm->LastLineCut() || DropOverlongId(sender)) {
    UnicodeString().swap(sender);
    NoteIdDropped(UnicodeString());
  }
  bool found = false;
  const TQEVProtoListFormat form = ListFormat();
  // Without a client list, the last messenger info record stands for the sender. With a list, the
  // sender is looked up in it by id.
  if (form == fplf_NOLIST || form == fplf_COUNT) {
    if (f_MessengerInfoIsSet) {
      msg->ClientFromRec = f_MessengerInfoRec;
      found = true;
    }
  } else if (!sender.empty()) {
    if (const TQEVClientRec* c =
            ClientsWork().FindIf([&](const TQEVClientRec& r) { return r.cr_ClientIdU == sender; })) {
      msg->ClientFromRec = *c;
      found = true;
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
  // The flag line must be exactly "A" or "P", and "P" marks a private message.
  if (f_Fast.size() != 1 || (f_Fast.data()[0] != 'A' && f_Fast.data()[0] != 'P'))
    throw Exception("Invalid message's private flag");
  msg->PrivateMessage = f_Fast.data()[0] == 'P';
  // For private messages, the loop locker decides from the sender and raw text whether an
  // automatic reply is allowed.
  if (msg->PrivateMessage && f_AutoReplyLoopLockerEnabled && !sender.empty())
    msg->AutoReplyEnabled = f_Locker->Check(sender, msg->OriginalRaw(), f_LastLoopTick);
  // One notice per batch: the owner takes every message waiting when told.
  if (f_MessageRxQueue->PutMessage(std::move(msg)) && OnMessageFromServer) OnMessageFromServer();
}

// One binary client line becomes the speaker record, or the messenger record when aMessenger is
// set.
void TQEVProtocol::MarkerInfo(bool aMessenger) {
  TQEVClientLineRead read;
  ReadClientLine(read);
  TQEVClientRec rec;
  ParseBinaryClientLine(f_Fast.data(), f_Fast.size(), f_Auth.get(), rec, &read);
  NoteClientLineRead(read);
  SetInfoRec(aMessenger, rec);
  const TEvClientRec& ev = aMessenger ? OnMessengerInfo : OnSpeakerInfo;
  // The event fires only when LogCache is set, and each logged record takes the next counter
  // value.
  if (LogCache && ev) ev(CountedForLog(rec));
}

// The protocol thread keeps its own copy, and the copy in f_Arrays is written under that object's
// lock for other threads.
void TQEVProtocol::SetInfoRec(bool aMessenger, const TQEVClientRec& aRec) {
  if (aMessenger) {
    f_MessengerInfoRec = aRec;
    f_MessengerInfoIsSet = true;
  } else {
    f_SpeakerInfoRec = aRec;
    f_SpeakerInfoIsSet = true;
  }
  std::lock_guard<std::mutex> l(f_Arrays->Lock);
  (aMessenger ? f_Arrays->MessengerInfo : f_Arrays->SpeakerInfo) = aRec;
}

TQEVClientRec TQEVProtocol::CountedForLog(TQEVClientRec aRec) {
  aRec.cr_CacheCounter = ++f_CacheLogCounter;
  return aRec;
}

void TQEVProtocol::MarkerNetChange() {
  ReadLine();
  // Copied because the scan keeps pointers into f_ScannedLine. The parse also resets the cache and
  // the flags taken from SEF.
  f_ScannedLine = f_Fast.str();
  f_Ctrl.tscr_FactElements = 0;
  ScanTags(f_Ctrl, f_ScannedLine.data(), static_cast<int32_t>(f_ScannedLine.size()));
  ParseLoginAnswer(f_ScannedLine);
  // The next networks marker sees this flag and fires OnNetChanged.
  f_MovingFromNetToNet = true;
}

// The line starts with a hex index, which must be below the cache size set by the last login
// answer. The rest of the line is handed back for parsing.
int32_t TQEVProtocol::ReadCacheIndexLine(const char*& aRest, int32_t& aRestLen, TQEVClientLineRead& aRead) {
  ReadClientLine(aRead);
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
  TQEVClientLineRead read;
  const int32_t index = ReadCacheIndexLine(rest, restLen, read);
  TQEVClientRec rec;
  ParseBinaryClientLine(rest, restLen, f_Auth.get(), rec, &read);
  NoteClientLineRead(read);
  {
    std::lock_guard<std::mutex> l(f_InfoLock);
    f_Cache[static_cast<size_t>(index)].ccr_Rec = rec;
    f_Cache[static_cast<size_t>(index)].ccr_IsSet = true;
  }
  // A record set at the index last announced for the speaker or the messenger also refreshes that
  // info record.
  if (index == f_CacheLastSpeakerIdx) SetInfoRec(false, rec);
  if (index == f_CacheLastMessengerIdx) SetInfoRec(true, rec);
  if (LogCache && OnCacheSet) OnCacheSet(index, CountedForLog(rec), BuilderU);
}

void TQEVProtocol::MarkerCacheIndex(bool aMessenger) {
  const char* rest = nullptr;
  int32_t restLen = 0;
  TQEVClientLineRead read;
  const int32_t index = ReadCacheIndexLine(rest, restLen, read);
  TQEVClientRec rec;
  {
    std::lock_guard<std::mutex> l(f_InfoLock);
    const TQEVCLIClientCacheRec& e = f_Cache[static_cast<size_t>(index)];
    // An index may be used only after a set marker has filled it since the last login answer.
    if (!e.ccr_IsSet) throw Exception("Cache value is not set");
    rec = e.ccr_Rec;
  }
  (aMessenger ? f_CacheLastMessengerIdx : f_CacheLastSpeakerIdx) = index;
  SetInfoRec(aMessenger, rec);
  const TEvCacheIndex& ev = aMessenger ? OnCacheMessenger : OnCacheSpeaker;
  if (LogCache && ev) ev(index, rec);
}

}  // namespace qev
