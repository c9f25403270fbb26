// The protocol unit, requests: the queuing calls other threads make, their
// dispatch in the protocol thread and the requests they send (the request
// lines themselves are built in tuq_qev_cli_proto_req).
#include "net/tuq_qev_cli_proto.h"

#include <string>

#include "lib/tuq_convert.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_cli_proto_clients.h"
#include "net/tuq_qev_cli_proto_impl.h"
#include "net/tuq_qev_cli_proto_req.h"
#include "net/tuq_qev_cli_types.h"
#include "net/tuq_qev_conn.h"
#include "net/tuq_qev_exception.h"
#include "net/tuq_qev_link_attr.h"
#include "net/tuq_qev_message.h"
#include "net/tuq_qev_mq.h"
#include "net/tuq_qev_server.h"

namespace qev {

using namespace cli_proto;

// ---- queuing calls (any thread) ----

void TQEVProtocol::Queue(TQEVCLIManagerQueueRecordPtr aRec) {
  // The record is pushed before the wait is interrupted, so the protocol thread always finds it in
  // f_ProtoQueue when it wakes and pulls.
  f_ProtoQueue->PushData(std::move(aRec));
  f_Comm->WaitSetInterrupt();
}

// Builds a record that carries only its command, for requests that need no data.
void TQEVProtocol::QueueCode(TQEVCLIManagerQueueCommand aCmd) { Queue(NewManagerQueueRecord(aCmd)); }

// The checks run in the calling thread, so a missing attribute or server throws to the caller and
// nothing is queued. The session number travels in mqr_Session to BeginSession. A zero session
// returns quietly unless the state is disconnected.
void TQEVProtocol::Connect(uint32_t aSession) {
  // A numbered connect is always queued: whatever state this thread is in
  // now, it may be another by the time the request is taken.
  if (aSession == 0 && f_State.load() != PROTO_STATE_DISCONNECTED) return;
  if (!e_Attr) throw EQEVError("connect attributes server not provided");
  if (!e_Attr->Server()) throw EQEVError("server not provided");
  auto r = NewManagerQueueRecord(mqc_Connect);
  r->mqr_Session = aSession;
  Queue(std::move(r));
}

void TQEVProtocol::ProtoQueue_Disconnect() { QueueCode(mqc_Disconnect); }

// The writer is closed here in the calling thread, without waiting for the protocol thread to take
// the queued disconnect.
void TQEVProtocol::ForceDisconnect() {
  f_MarkedToDisconnect = true;
  if (e_Writer) e_Writer->WriterClose();
  QueueCode(mqc_Disconnect);
}

// mqr_Bool1 carries aResetEncoded to TxRequest when the record is dispatched.
void TQEVProtocol::ProtoQueue_TxRequest(bool aResetEncoded) {
  auto r = NewManagerQueueRecord(mqc_TxRequest);
  r->mqr_Bool1 = aResetEncoded;
  Queue(std::move(r));
}

void TQEVProtocol::ProtoQueue_TxStop() { QueueCode(mqc_ProtoIn_TxStop); }
// The protocol thread answers this record only by setting f_TxWaitsEndStatus to ptwes_WAITING.
void TQEVProtocol::TxWaitForEndOfTxData() { QueueCode(mqc_ProtoIn_TxWaitsEndTxData); }
void TQEVProtocol::ProtoQueue_ResetTxBuf() { QueueCode(mqc_ProtoIn_ResetTxBuf); }
// Only interrupts the wait and queues nothing, so the protocol thread runs one more loop with an
// unchanged queue.
void TQEVProtocol::WakeUp() { f_Comm->WaitSetInterrupt(); }
void TQEVProtocol::ProtoQueue_RxRequest() { QueueCode(mqc_RxRequest); }
void TQEVProtocol::ProtoQueue_RxEnable() { QueueCode(mqc_RxEnable); }
void TQEVProtocol::ProtoQueue_RxDisable() { QueueCode(mqc_RxDisable); }

// The status travels as an int in mqr_Int1. DispatchOne range-checks it before casting it back, so
// a value outside vs_Available..vs_Absent is dropped.
void TQEVProtocol::SetVisibleStatus(TQEVVisibleStatus aStatus) {
  auto r = NewManagerQueueRecord(mqc_VisibleStatus);
  r->mqr_Int1 = static_cast<int32_t>(aStatus);
  Queue(std::move(r));
}

void TQEVProtocol::ProtoQueue_SendUnknownCommand() { QueueCode(mqc_SendUnknownCommand); }
void TQEVProtocol::ProtoQueue_SendEmptyMessage() { QueueCode(mqc_SendEmptyMessage); }

// The message goes to its own queue, and the record only tells the protocol thread to drain that
// queue. One record can send several messages, and a later record may find the queue already
// empty.
void TQEVProtocol::ProtoQueue_SendMessageFromGUI(std::unique_ptr<TQEVMessage> aMessage) {
  f_MessageTxQueue->PutMessage(std::move(aMessage));
  QueueCode(mqc_SendMessageFromGUI);
}

// The caller's thread and its uniq number ride in mqr_Obj2 and mqr_Int2, so AnswerChannel can
// address the reply back to that caller.
void TQEVProtocol::ProtoQueue_GetClientsList(TQEVCLICommandThread* aCommandThread, int32_t aUniq) {
  auto r = NewManagerQueueRecord(mqc_GetListOfClientsToChannel);
  r->mqr_Obj2 = aCommandThread;
  r->mqr_Int2 = aUniq;
  Queue(std::move(r));
}

// A null record is ignored rather than queued.
void TQEVProtocol::ProtoQueuePush(TQEVCLIManagerQueueRecordPtr p) {
  if (p) Queue(std::move(p));
}

// Throws if not connected, or if the privilege's entry in PrivilegeRights shares no bit with
// aRight. A privilege index past the table's end counts as having no rights.
void TQEVProtocol::CheckAdmin(uint32_t aRight) const {
  if (!Connected()) RaiseNotConnected();
  const auto priv = static_cast<size_t>(f_Privilege.load());
  if (priv >= PrivilegeRights.size() || (PrivilegeRights[priv] & aRight) == 0) RaiseNoRights();
}

namespace {
// Packs the fields AdminRequestLine reads. mqr_Uni1 holds the id or text, mqr_Bool1 chooses add/on
// or delete/off, and mqr_Int1 holds a time. The time defaults to 0 for requests that carry none.
TQEVCLIManagerQueueRecordPtr AdminRecord(TQEVCLIManagerQueueCommand aCmd, const UnicodeString& aText, bool aOn,
                                         int32_t aInt = 0) {
  auto r = NewManagerQueueRecord(aCmd);
  r->mqr_Uni1 = aText;
  r->mqr_Bool1 = aOn;
  r->mqr_Int1 = aInt;
  return r;
}
}  // namespace

// Add and delete share one command; only mqr_Bool1 tells them apart, here true and false in the
// next method.
void TQEVProtocol::ProtoQueue_AdminAdd(const UnicodeString& aId) {
  CheckAdmin(QEV_RIGHT_ADMINS);
  Queue(AdminRecord(mqc_AdminAddDel, aId, true));
}
void TQEVProtocol::ProtoQueue_AdminDelete(const UnicodeString& aId) {
  CheckAdmin(QEV_RIGHT_ADMINS);
  Queue(AdminRecord(mqc_AdminAddDel, aId, false));
}
// aTime is stored in mqr_Int1. The unmute and unblock calls leave it at 0.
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
// The false flag is not read: AdminRequestLine builds a notice from the text alone.
void TQEVProtocol::ProtoQueue_NoticeSet(const UnicodeString& aNewNotice) {
  CheckAdmin(QEV_RIGHT_NOTICES_ACCESS);
  Queue(AdminRecord(mqc_NoticeSet, aNewNotice, false));
}
// These records carry no text; the flag alone is the setting.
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
// The rights check is ProtoMoveClient rather than the PrivilegeRights table. The target net goes
// in mqr_Uni2 and the time in mqr_Int1.
void TQEVProtocol::ProtoQueue_MoveClient(const UnicodeString& aClientIdUCS2, const UnicodeString& aNetToUCS2,
                                         int32_t aTime) {
  if (!Connected()) RaiseNotConnected();
  if (!ProtoMoveClient()) RaiseNoRights();
  auto r = AdminRecord(mqc_MoveClient, aClientIdUCS2, false, aTime);
  r->mqr_Uni2 = aNetToUCS2;
  Queue(std::move(r));
}

// ---- dispatch in the protocol thread ----

void TQEVProtocol::SendReceiveRequest() { WriteRequest(ReqReceive(f_VisibleStatus.load())); }

// Reads the status that DispatchOne stored just before calling it.
void TQEVProtocol::SendVisibleStatus() { WriteRequest(ReqVisibleStatus(f_VisibleStatus.load())); }

// Fills one batch of at most kDispatchBatch records, held ones first and then the queue. If more
// records are held than fit, the rest stay in f_HeldRequests for the next call. Only the first
// exception is rethrown, after the whole batch has run; any later ones are dropped.
void TQEVProtocol::DispatchRequests() {
  TQEVCLIManagerQueueRecordPtr batch[kDispatchBatch];
  int32_t n = 0;
  // Those held back inside a marker came first.
  while (n < kDispatchBatch && !f_HeldRequests.empty()) {
    batch[n++] = std::move(f_HeldRequests.front());
    f_HeldRequests.pop_front();
  }
  // PullDataArray returns how many it pulled, never more than the room left in the batch.
  if (n < kDispatchBatch) n += f_ProtoQueue->PullDataArray(batch + n, kDispatchBatch - n);
  std::exception_ptr first;
  for (int32_t i = 0; i < n; ++i) {
    // Every request of the batch is handled, whatever an earlier one did.
    try {
      DispatchOne(*batch[i]);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  // The records are released before the rethrow, so every record of the batch is freed even when a
  // handler threw.
  for (int32_t i = 0; i < n; ++i) batch[i].reset();
  if (first) std::rethrow_exception(first);
}

// Returns how long the caller may wait, in ms. It is 0 when queued requests remain to be served,
// else kWatchSliceMs, or the sending clock's wait while in PROTO_STATE_TX. The flag stops a nested
// call from serving again, and TServing clears it on every exit, exceptions included.
TTuqTick32 TQEVProtocol::ServeInsideMarker() {
  if (!f_InMarker || f_ServingInsideMarker) return kWatchSliceMs;
  f_ServingInsideMarker = true;
  struct TServing {
    bool& Flag;
    ~TServing() { Flag = false; }
  } serving{f_ServingInsideMarker};
  LookAtClock();
  const bool more = DispatchInsideMarker();
  TTuqTick32 most = kWatchSliceMs;
  // Only while transmitting does the sending clock run and set the wait.
  if (f_State.load() == PROTO_STATE_TX) {
    SendingClock();
    most = SendingClockWait();
  }
  // Judged after the owner was served: a request that came with the cut
  // still goes out first.
  CheckMarkerPace();
  // For example, with more true the return is 0 and the caller comes straight back for the rest of
  // the queue.
  return more ? 0 : most;
}

// Every request but a connect and a disconnect only writes to the server
// or answers: served inside a marker it acts as it would have before the
// marker, whose handler looks at the state only once its data is read.
// Nothing here reads from the connection. A connect or a disconnect, and
// every request after it, waits for the marker's end, so the order holds;
// a disconnect cuts the marker's read at once.
bool TQEVProtocol::DispatchInsideMarker() {
  // Once anything is held, this method pulls nothing more, and all of it waits for
  // DispatchRequests after the marker.
  if (!f_HeldRequests.empty()) return false;
  TQEVCLIManagerQueueRecordPtr batch[kDispatchBatch];
  const int32_t n = f_ProtoQueue->PullDataArray(batch, kDispatchBatch);
  std::exception_ptr first;
  for (int32_t i = 0; i < n; ++i) {
    const TQEVCLIManagerQueueCommand cmd = batch[i]->mqr_Cmd;
    // After one record is held, every later record of the batch is held too. For a batch
    // [TxRequest, Connect, RxRequest], TxRequest is dispatched, and Connect and RxRequest are held
    // in that order.
    if (!f_HeldRequests.empty() || cmd == mqc_Connect || cmd == mqc_Disconnect) {
      // The flag is set at once, while the record itself waits in f_HeldRequests.
      if (cmd == mqc_Disconnect) f_MarkedToDisconnect = true;
      f_HeldRequests.push_back(std::move(batch[i]));
      continue;
    }
    try {
      DispatchOne(*batch[i]);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
    batch[i].reset();
  }
  if (first) std::rethrow_exception(first);
  // True only when nothing is held and the queue still has records, which tells ServeInsideMarker
  // to return 0.
  return f_HeldRequests.empty() && f_ProtoQueue->Count() > 0;
}

// The state is read once, and every case judges that snapshot. A request that needs a logged-in
// state is dropped without error otherwise.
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
      // The comparison relies on the order of the state values. A second disconnect, or one that
      // comes in a state not above PROTO_STATE_DISCONNECTING, leaves the state as it is.
      if (st > PROTO_STATE_DISCONNECTING) f_State = PROTO_STATE_DISCONNECTING;
      break;
    case mqc_RxRequest:
      if (ProtocolStateLoggedIn(st)) SendReceiveRequest();
      break;
    case mqc_RxEnable:
      if (ProtocolStateLoggedIn(st)) f_RxEffEnabled = true;
      break;
    case mqc_RxDisable:
      // Disabling works in any state, while enabling needs a logged-in state.
      f_RxEffEnabled = false;
      break;
    case mqc_VisibleStatus:
      // An out-of-range value is ignored whole: the status is not stored and nothing is sent.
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
      BeginSession(r.mqr_Session);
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
      // An unknown command is reported through OnError, if set, and not thrown, so the rest of the
      // batch still runs.
      if (OnError) OnError(u"Unknown protocol queue command");
      break;
  }
}

// The connected check applies only to a non-null message. A build failure is reported through
// OnError and nothing is written.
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

// The request line of an administrative record, whether the manager or the
// command channel asked; empty for any other record.
RawByteString TQEVProtocol::AdminRequestLine(const TQEVCLIManagerQueueRecord& r) {
  // The encoding is chosen once. Notices and e-mail rights get both the code-page and the UTF-8
  // forms of the text, and the other requests get the single form EncodeText gives.
  const bool utf8 = Utf8Texts();
  switch (r.mqr_Cmd) {
    case mqc_AdminAddDel:
    case mqc_ChannelAdminAddDel:
      return ReqAdminAddDel(r.mqr_Bool1, EncodeText(r.mqr_Uni1, utf8));
    case mqc_ClientMuteUnmute:
    case mqc_ChannelClientMuteUnmute:
      return ReqMuteUnmute(r.mqr_Bool1, EncodeText(r.mqr_Uni1, utf8), r.mqr_Int1);
    case mqc_ClientBlockUnblock:
    case mqc_ChannelClientBlockUnblock:
      return ReqBlockUnblock(r.mqr_Bool1, EncodeText(r.mqr_Uni1, utf8), r.mqr_Int1);
    case mqc_NoticeSet:
    case mqc_ChannelNotice:
      return utf8 ? ReqNoticeUtf8(CodePageText(r.mqr_Uni1), UnicodeStrToUtf8(r.mqr_Uni1))
                  : ReqNotice(CodePageText(r.mqr_Uni1));
    case mqc_RightsTalkMarkedOnly:
      return ReqTalkMarkedOnly(r.mqr_Bool1);
    case mqc_RightsConnectMarkedOnly:
      return ReqConnectMarkedOnly(r.mqr_Bool1);
    case mqc_RightsEmailAddDel:
    case mqc_ChannelRightAddDel:
      return ReqAccessEMailAddDel(r.mqr_Bool1, CodePageText(r.mqr_Uni1), UnicodeStrToUtf8(r.mqr_Uni1), utf8);
    case mqc_RightsEmailMarkUnmark:
    case mqc_ChannelRightMarkUnmark:
      return ReqAccessEMailMarkUnmark(r.mqr_Bool1, CodePageText(r.mqr_Uni1), UnicodeStrToUtf8(r.mqr_Uni1), utf8);
    case mqc_MoveClient:
    case mqc_ChannelMoveClient:
      return ReqMoveClient(EncodeText(r.mqr_Uni1, utf8), EncodeText(r.mqr_Uni2, utf8), r.mqr_Int1);
    default:
      // An empty line means no request, and RequestAdmin then writes nothing.
      return RawByteString();
  }
}

// Drops the record without any answer when not connected. A mute or unmute also needs f_Comm
// connected.
void TQEVProtocol::RequestAdmin(TQEVCLIManagerQueueRecord& r) {
  if (!Connected()) return;
  if (r.mqr_Cmd == mqc_ClientMuteUnmute && !f_Comm->Connected()) return;
  const RawByteString request = AdminRequestLine(r);
  if (!request.empty()) WriteRequest(request);
}

// Usable only when both the protocol and the communication link report connected.
bool TQEVProtocol::LinkUsable() { return Connected() && f_Comm->Connected(); }

// The answer goes through the manager's queue, addressed by the mqr_Obj2 and mqr_Int2 stored when
// the record was queued. With no manager, no answer is sent.
void TQEVProtocol::AnswerChannel(TQEVCLIManagerQueueRecord& r, int32_t aCode) {
  if (e_QEVManager) e_QEVManager->MngrQueue_AnswerToChannelWithCodeOnly(aCode, r.mqr_Obj2, r.mqr_Int2);
}

RawByteString TQEVProtocol::ChannelClientsListText() {
  // The list as it stands, changes not yet published included.
  const auto list = ClientsWork().TakeResult();
  // Built in steps: GCC 12 sees a false overlap (-Wrestrict) in "+" + std::string.
  RawByteString out = "+";
  // For two clients the text is "+2\r\n" followed by two client lines, each ended by "\r\n".
  out += std::to_string(list->size());
  out += "\r\n";
  for (const auto& c : *list) out += ChannelClientLine(c) + "\r\n";
  return out;
}

// Each command is answered with a code or a text, except in the default case, which returns
// silently.
void TQEVProtocol::RequestChannel(TQEVCLIManagerQueueRecord& r) {
  if (r.mqr_Cmd == mqc_MessageToServerFromChannel) {
    // The message is taken out of mqr_Obj1, so from here msg alone owns it and frees it unless it
    // is handed back.
    std::unique_ptr<TQEVQueueMessage> holder = r.TakeObj1<TQEVQueueMessage>();
    std::unique_ptr<TQEVMessage> msg = holder ? std::move(holder->Message) : nullptr;
    if (!LinkUsable() || !msg) {
      AnswerChannel(r, fsca_NotConnectedToServer);
      return;
    }
    // An outgoing channel message is marked to be kept after sending, so that it can be handed
    // back through OnChannelMessageBack.
    if (msg->Source() == fms_OutChannel) msg->DoNofFreeAfterSendOut = true;
    // The sender's record is looked up by trimmed id in the first source the extension flags
    // allow: speaker info, then the cache, then the full list.
    if (msg->PrivateMessage) {
      const UnicodeString id = TrimWhiteSpace(msg->ClientIdToU);
      const uint32_t flags = f_ExtProtoFlagsWork.load();
      const TQEVProtoListFormat form = ListFormat();
      if (flags & QEV_EXT_SPEAKER_INFO) {
        // The messenger record is checked before the speaker record. If neither matches,
        // ClientFromRec stays as it was and the message is still sent.
        if (f_MessengerInfoIsSet && f_MessengerInfoRec.cr_ClientIdU == id)
          msg->ClientFromRec = f_MessengerInfoRec;
        else if (f_SpeakerInfoIsSet && f_SpeakerInfoRec.cr_ClientIdU == id)
          msg->ClientFromRec = f_SpeakerInfoRec;
      } else if (flags & QEV_EXT_CACHE_LIST) {
        // f_Cache is read under f_InfoLock, and the first set entry with the id wins.
        std::lock_guard<std::mutex> l(f_InfoLock);
        for (const auto& e : f_Cache)
          if (e.ccr_IsSet && e.ccr_Rec.cr_ClientIdU == id) {
            msg->ClientFromRec = e.ccr_Rec;
            break;
          }
      } else if (form == fplf_QEV || form == fplf_DIFF) {
        // The whole list is known here: an id it does not hold is no client
        // online, and the one who sent the text is told so.
        if (const TQEVClientRec* c =
                ClientsWork().FindIf([&](const TQEVClientRec& rec) { return rec.cr_ClientIdU == id; }))
          msg->ClientFromRec = *c;
        else {
          AnswerChannel(r, fsca_NoClientOnline);
          return;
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
    // Handing the message back clears the flag and passes ownership on. Without a callback, msg is
    // freed on return.
    if (keep && OnChannelMessageBack) {
      msg->DoNofFreeAfterSendOut = false;
      OnChannelMessageBack(std::move(msg));
    }
    AnswerChannel(r, fsca_OK);
    return;
  }
  // The remaining commands need the link. Rights come from the privilege table, and an index past
  // its end gives 0, so every rights check below answers with a refusal.
  if (!LinkUsable()) {
    AnswerChannel(r, fsca_NotConnectedToServer);
    return;
  }
  const auto priv = static_cast<size_t>(f_Privilege.load());
  const uint32_t rights = priv < PrivilegeRights.size() ? PrivilegeRights[priv] : 0;
  const uint32_t flags = f_ExtProtoFlagsWork.load();
  RawByteString request;
  switch (r.mqr_Cmd) {
    case mqc_GetListOfClientsToChannel: {
      const TQEVProtoListFormat form = ListFormat();
      // The no-list and count-only formats hold no per-client list to send.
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
      // Only a temporary switch-on needs the extension. Muting for 60 without
      // QEV_EXT_TEMP_MUTE_BLOCK answers not supported, while time 0 or switching off passes.
      if (r.mqr_Bool1 && r.mqr_Int1 > 0 && !(flags & QEV_EXT_TEMP_MUTE_BLOCK))
        return AnswerChannel(r, fsca_NotSupported);
      request = AdminRequestLine(r);
      break;
    case mqc_ChannelAdminAddDel:
      // Changing admins needs QEV_RIGHT_ADMINS, and without it the answer is not owner.
      if (!(rights & QEV_RIGHT_ADMINS)) return AnswerChannel(r, fsca_NotOwner);
      request = AdminRequestLine(r);
      break;
    case mqc_ChannelRightAddDel:
    case mqc_ChannelRightMarkUnmark:
    case mqc_ChannelNotice:
      if (!(rights & QEV_RIGHT_NOTICES_ACCESS)) return AnswerChannel(r, fsca_NotOwner);
      request = AdminRequestLine(r);
      break;
    case mqc_ChannelMoveClient:
      if (!(rights & QEV_RIGHT_NOTICES_ACCESS)) return AnswerChannel(r, fsca_NotOwner);
      if (!(flags & QEV_EXT_MOVE_CLIENT)) return AnswerChannel(r, fsca_NotSupported);
      request = AdminRequestLine(r);
      break;
    case mqc_ChannelModeConn:
    case mqc_ChannelModeTalk: {
      if (!(rights & QEV_RIGHT_NOTICES_ACCESS)) return AnswerChannel(r, fsca_NotOwner);
      const bool conn = r.mqr_Cmd == mqc_ChannelModeConn;
      // -1 is a query: it answers "+1" and the current 1 or 0 without writing to the server. 0 and
      // 1 set the mode, and any other value answers not supported.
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
  // OK is answered only after a successful write. A failed write answers not connected and
  // rethrows to the dispatcher.
  try {
    WriteRequest(request);
  } catch (...) {
    AnswerChannel(r, fsca_NotConnectedToServer);
    throw;
  }
  AnswerChannel(r, fsca_OK);
}

}  // namespace qev
