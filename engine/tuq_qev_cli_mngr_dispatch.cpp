// The manager thread's reader of its queue: each record is acted on here,
// handed on to another queue, or turned into an event for the owner.
#include "lib/tuq_pool_buffers.h"
#include "engine/tuq_qev_cli_mngr.h"
#include "lib/tuq_bytenames.h"
#include "lib/tuq_convert.h"
#include "net/tuq_qev_message.h"
#include "net/tuq_qev_qflat.h"

namespace qev {

// f_EventReports holds the record's mqr_Reports only while HandleRecord runs. It goes back to 1
// whether the handler returns or throws, because both catch clauses fall through to the reset. The
// final reset releases whatever the handler did not move onward, such as a record already pushed
// to the channel or protocol queue.
void TQEVManager::HandleTaken(TQEVCLIManagerQueueRecordPtr& aRec) {
  // A record that fails is logged and freed; the rest of the batch still runs.
  f_EventReports = aRec->mqr_Reports;
  try {
    HandleRecord(aRec);
  } catch (const std::exception& e) {
    LogLoopError(e.what());
  } catch (...) {
    LogLoopError("unknown exception");
  }
  // Code that runs between records sees 1 rather than the last record's value; CheckOwnerCarrier
  // in ServeOwner is one such caller.
  f_EventReports = 1;
  aRec.reset();
}

// Pulls at most kDispatchBatch owner records and handles them in the order taken. It then checks
// the emulated-carrier switch once. The result tells the caller whether any owner record was taken
// on this call.
bool TQEVManager::ServeOwner() {
  TQEVCLIManagerQueueRecordPtr batch[kDispatchBatch];
  const int32_t n = f_Queue->PullOwner(batch, kDispatchBatch);
  for (int32_t i = 0; i < n; ++i) HandleTaken(batch[i]);
  // The switch is read here, ahead of the capture level that waits behind
  // the workers' reports.
  if (f_CarrierEmulated.load() != f_CarrierSwitchSeen) {
    // The two booleans differ here, so toggling makes the seen value equal to the one just
    // compared. A change made after the load is caught on a later call.
    f_CarrierSwitchSeen = !f_CarrierSwitchSeen;
    CheckOwnerCarrier();
  }
  // This method only ever sets the flag. A call that takes nothing leaves its earlier value as it
  // was.
  if (n > 0) f_QueueTakenThisPass = true;
  return n > 0;
}

// Owner records come first. Each worker record is then preceded by a fresh owner pass if the owner
// has queued more or the carrier switch moved. Example: worker batch w1, w2, w3, with the owner
// posting one record while w1 runs: order is owner batch, w1, owner record, w2, w3.
bool TQEVManager::ProcessQueue() {
  bool took = ServeOwner();
  TQEVCLIManagerQueueRecordPtr batch[kDispatchBatch];
  // The worker batch is fixed at pull time. Worker records that arrive while it is being handled
  // wait for the next call.
  const int32_t n = f_Queue->PullWorker(batch, kDispatchBatch);
  for (int32_t i = 0; i < n; ++i) {
    // What the owner asked meanwhile goes before the next report.
    if (f_Queue->OwnerCount() > 0 || f_CarrierEmulated.load() != f_CarrierSwitchSeen) ServeOwner();
    HandleTaken(batch[i]);
  }
  if (n > 0) f_QueueTakenThisPass = true;
  return took || n > 0;
}

// A record matches only if it names the current command-thread object and carries that thread's
// current request id. Answers for an older request or a replaced thread therefore fail the check.
// Without a thread the short-circuit returns false before the id is asked for.
bool TQEVManager::ChannelRequestMatches(const TQEVCLIManagerQueueRecord& aRec) const {
  return f_ChannelThread && aRec.mqr_Obj2 == f_ChannelThread.get() && ChannelThreadRequestId() == aRec.mqr_Int2;
}

// The record is reused: it is rewritten in place as a text answer and forwarded. On a mismatch it
// stays in aRec and HandleTaken frees it.
void TQEVManager::AnswerChannelText(TQEVCLIManagerQueueRecordPtr& aRec, const RawByteString& aText) {
  if (!ChannelRequestMatches(*aRec)) return;
  aRec->mqr_Raw1 = aText;
  aRec->mqr_Cmd = mqc_AnswerToChannelWithText;
  ChannelQueuePush(std::move(aRec));
}

// Unlike the text answer, this does not consume the record. The code goes straight to the thread
// with the request id from mqr_Int2.
void TQEVManager::AnswerChannelCode(const TQEVCLIManagerQueueRecord& aRec, TQEVChannelCommandAnswer aCode) {
  if (!ChannelRequestMatches(aRec)) return;
  f_ChannelThread->AnswerWithCode(aCode, aRec.mqr_Int2);
}

// Without a command thread, the socket is taken out of the record and passed to AnswerBusyAndClose
// before the throw. After the throw HandleTaken only logs and frees the record.
void TQEVManager::HandleAcceptPeer(TQEVCLIManagerQueueRecordPtr& aRec) {
  if (!f_ChannelThread) {
    TSocket s = aRec->TakeSock1();
    AnswerBusyAndClose(s);
    throw EQEVManagerException("Command thread does not exist");
  }
  // Whether the port is busy is the command thread's to say: only it can
  // tell a connection still open from one whose client has closed it.
  aRec->mqr_Int2 = ++f_Uniq;
  ChannelQueuePush(std::move(aRec));
}

// Only in radio mode. The PTT signal is the AND of the enable flag and the line status: enabled
// true with line false gives false. The tick of the push is recorded with it.
void TQEVManager::UpdatePttForChannel() {
  if (!f_RadioMode) return;
  SignalSet(ist_PTT, f_PttEnabled && f_PttLineStatus);
  f_LastPushPttTick = f_IterTick;
}

// mqr_Int1 codes use bit 1 for PTT and bit 2 for COS. 1 to 3 query, 64 plus bits enables, 128 plus
// bits disables. Example: 130 is 128+2, so COS is disabled. 131 disables both. Set commands send
// no answer, and codes outside these are ignored.
void TQEVManager::HandleRadioControl(TQEVCLIManagerQueueRecordPtr& aRec) {
  // Both texts come from the state before the switch; only the query cases use them.
  const char* const ptt = f_PttEnabled ? "PTT: Enabled" : "PTT: Disabled";
  const char* const cos = f_CosDisabled ? "COS: Disabled" : "COS: Enabled";
  switch (aRec->mqr_Int1) {
    case 1:
      AnswerChannelText(aRec, FormatChannelListAnswer({ptt}));
      break;
    case 2:
      AnswerChannelText(aRec, FormatChannelListAnswer({cos}));
      break;
    case 3:
      // When both are asked for, COS is listed before PTT.
      AnswerChannelText(aRec, FormatChannelListAnswer({cos, ptt}));
      break;
    case 65:
      f_PttEnabled = true;
      UpdatePttForChannel();
      break;
    case 66:
      // COS changes do not touch the PTT signal, so only the cases that change f_PttEnabled push
      // it.
      f_CosDisabled = false;
      break;
    case 67:
      f_CosDisabled = false;
      f_PttEnabled = true;
      UpdatePttForChannel();
      break;
    case 129:
      f_PttEnabled = false;
      UpdatePttForChannel();
      break;
    case 130:
      f_CosDisabled = true;
      break;
    case 131:
      f_CosDisabled = true;
      f_PttEnabled = false;
      UpdatePttForChannel();
      break;
    default:
      break;
  }
}

// r stays a reference to the record's contents, so it may still be read after aRec is moved. The
// else branch relies on this when it answers with a code.
void TQEVManager::HandleRecord(TQEVCLIManagerQueueRecordPtr& aRec) {
  TQEVCLIManagerQueueRecord& r = *aRec;
  // Protocol channel requests are routed before the closed-session filter below, so that filter
  // never drops them.
  if (IsProtocolChannelRequest(r.mqr_Cmd)) {
    // The protocol answers the channel itself once it has the request.
    if (f_Proto->Connected())
      f_Proto->ProtoQueuePush(std::move(aRec));
    else
      AnswerChannelCode(r, fsca_NotConnectedToServer);
    return;
  }
  // A report of a protocol session that the manager has ended comes late,
  // maybe after the next connect began: it changes nothing.
  if (IsClosedProtoSession(r.mqr_Session)) return;
  switch (r.mqr_Cmd) {
    // ---- requests of the owner and of the command channel
    case mqc_ProtoIn_TxStop:  // the owner's TxStop, done here instead of in its thread
      Handle_TxStopFromOwner();
      break;
    case mqc_TxRequest:
      Handle_TxRequestFromOwner();
      break;
    case mqc_Disconnect:
      Handle_DisconnectRequest();
      break;
    case mqc_ChannelThreadTerminated:
      HandleChannelThreadTerminated(r);
      break;
    case mqc_ChannelThreadError:
      Log(u"ERROR: Command thread: " + r.mqr_Uni1);
      break;
    case mqc_AnswerToChannelWithCode:
    case mqc_AnswerToChannelWithText:
      // Answers produced elsewhere are forwarded only while their request is still current. Stale
      // ones are freed by HandleTaken.
      if (ChannelRequestMatches(r)) {
        ChannelQueuePush(std::move(aRec));
      }
      break;
    case mqc_BackMessageFromChannelToGUI:
      // A record without a message object delivers nothing.
      if (auto m = r.TakeObj1<TQEVQueueMessage>()) DeliverBackMessage(std::move(m->Message));
      break;
    case mqc_ChannelCarrier:
      f_ChannelCarrier = r.mqr_Bool1;
      CheckOwnerCarrier();
      break;
    case mqc_ReopenLog:
      // The log line depends on the system setting, but the reopen callback runs either way.
      if (f_CL.System->sys_LogReopenLog) Log(u"Reopen log file");
      Sync([this] {
        if (OnReopenLog) OnReopenLog();
      });
      break;
    case mqc_AcceptPeerAmplitude:
    case mqc_AcceptPeerCommand:
      HandleAcceptPeer(aRec);
      break;
    case mqc_ChannelRadioControl:
      HandleRadioControl(aRec);
      break;
    case mqc_ChannelNetwork:
      // A network-name query answers with a code while disconnected and with text otherwise.
      if (!f_Proto->Connected()) {
        AnswerChannelCode(r, fsca_NotConnectedToServer);
        break;
      }
      AnswerChannelText(aRec,
                        FormatChannelListAnswer({UnicodeStrToUtf8(OutsideTextShown(f_Proto->FactNetworkName()))}));
      break;
    case mqc_ChannelNetworks: {
      TQEVChannelCommandAnswerList names;
      // With no networks array the answer is still sent, as an empty list.
      if (auto nets = f_Proto->NetworksArray())
        for (const TQEVNetworkRec& n : *nets) names.push_back(UnicodeStrToUtf8(OutsideTextShown(n.nr_NetworkName)));
      AnswerChannelText(aRec, FormatChannelListAnswer(names));
      break;
    }
    case mqc_ChannelWorkStatus:
      AnswerChannelText(aRec, FormatChannelListAnswer({f_WorkMode ? "Work: Started" : "Work: Stopped"}));
      break;
    case mqc_ChannelBuffers:
      AnswerChannelText(aRec, FormatChannelListAnswer({IntToAnsiStr(f_Pool->CanGetBuffersFromPool())}));
      break;

    // ---- audio engine
    case mqc_Audio_CaptMax:
      // The engine is marked as answering and due lines are resent before the maximum level is
      // handled. The same order is used for playback below.
      AudioAnswered();
      ResendDueLines();
      Handle_CaptMax(r.mqr_Int1, r.mqr_Int2);
      break;
    case mqc_Audio_PlayMax:
      AudioAnswered();
      ResendDueLines();
      Handle_PlayMax(r.mqr_Int1, r.mqr_Int2);
      break;
    case mqc_Audio_StreamStarted:
      // The settling start tick is taken on every stream start, whether or not the start is
      // logged.
      f_SqlSettlingTime_StartTick = f_IterTick;
      if (f_LogAudioStreamStartStop)
        Log(u"Audio stream started: " + Utf8StrToUnicodeStr(AudioModeName(static_cast<TQEVAudioMode>(r.mqr_Int2))));
      break;
    case mqc_Audio_StreamStopped:
      if (f_LogAudioStreamStartStop)
        Log(u"Audio stream stopped: " + Utf8StrToUnicodeStr(AudioModeName(static_cast<TQEVAudioMode>(r.mqr_Int2))));
      break;
    case mqc_Audio_PoolUnderflow:
      // The audio buffer is cleared only if an audio engine exists; the owner is told in both
      // cases.
      if (f_Audio) f_Audio->ClearBuf();
      Deliver(OnAudioBufferPoolUnderflow);
      break;
    case mqc_Audio_SkippedBlocksPlay:
      Deliver(OnSkippedBlocksPlay);
      break;
    case mqc_Audio_PlayedBlocks:
      Deliver(OnPlayedBlocks, r.mqr_Int1);
      break;
    case mqc_Audio_DtmfChar:
      CollectDtmfChar(static_cast<char16_t>(r.mqr_Int1));
      break;
    case mqc_Audio_Alive:
      AudioAnswered();
      break;
    case mqc_Audio_ReinitAudioLibrary:
      Deliver(OnReinitAudioLibrary);
      break;

    // ---- main-server checker
    case mqc_Checker_ServerOnline:
      // Only the main server is handled. A backup server is ignored without a word, and any other
      // type throws, which HandleTaken logs.
      if (r.mqr_Int1 == fcst_MAIN)
        Handle_CheckerServerOnline(r.mqr_Int1);
      else if (r.mqr_Int1 != fcst_BACKUP)
        throw EQEVManagerException("Invalid server type for \"Server online\" event");
      break;
    case mqc_Checker_Verify:
      Deliver(OnServerVerify, static_cast<TQEVCheckedServerType>(r.mqr_Int1), r.mqr_Uni1, r.mqr_Int2, r.mqr_Bool1,
              r.mqr_Uni2);
      break;

    // ---- dynamic-password client
    case mqc_DynPass_ProxyConnectError:
      Handle_DynPassProxyConnectError(r);
      break;
    case mqc_DynPass_ManagerError:
      Handle_DynPassManagerError(r);
      break;
    case mqc_DynPass_GotDynamicPassword:
      Handle_DynPassGotPassword(r);
      break;
    case mqc_DynPass_InvalidStaticPassword:
      Handle_DynPassInvalidStaticPassword(r);
      break;
    case mqc_DynPass_ManagerConnecting:
      Deliver(OnManagerConnecting, r.mqr_Uni1, r.mqr_Int1);
      break;
    case mqc_DynPass_ManagerConnected:
      Deliver(OnManagerConnected);
      break;
    case mqc_DynPass_PasswordRequested:
      if (r.mqr_Bool1)
        Deliver(OnManagerStaticPassRequested, r.mqr_Uni1);
      else
        Deliver(OnManagerDynamicPassRequested, r.mqr_Uni1);
      break;
    case mqc_DynPass_StaticPasswordOK:
      Deliver(OnManagerStaticPass_OK);
      break;

    // ---- the owner's commands
    case mqc_Emu_FastCarrier:
      EmuFastCarrier();
      break;
    case mqc_Cmd_CosEnableDisable:
      // mqr_Bool1 means enable, so it is stored inverted.
      f_CosDisabled = !r.mqr_Bool1;
      break;
    case mqc_Cmd_LocalMute:
      ApplyLocalMuteMode(static_cast<TQEVLocalMuteMode>(r.mqr_Int1));
      break;
    case mqc_Cmd_RadioMode:
      ApplyRadioMode(r.mqr_Bool1);
      break;
    case mqc_Cmd_WorkMode:
      ApplyWorkMode(r.mqr_Bool1);
      break;
    case mqc_Cmd_RegisterExternalFileForPlay:
      Handle_RegisterExternalFile(r.mqr_Uni1);
      break;
    case mqc_Cmd_PlayExternalFiles:
      Handle_PlayExternalFiles();
      break;
    case mqc_Cmd_Hour:
      Handle_Hour(r.mqr_Uni1);
      break;

    // ---- protocol
    case mqc_ProtoOut_BufferPoolUnderflow:
      Deliver(OnRxBufferPoolUnderflow);
      break;
    case mqc_ProtoOut_ProxyConnecting:
      Deliver(OnProxyConnecting, static_cast<TQEVProxyType>(r.mqr_Int1), r.mqr_Uni1, r.mqr_Int2);
      break;
    case mqc_ProtoOut_ProxyConnected:
      Deliver(OnProxyConnected);
      break;
    case mqc_ProtoOut_ProxyConnectError:
      Handle_ProxyConnectError(r);
      break;
    case mqc_ProtoOut_ProtocolError:
      Handle_ProtocolError(r);
      break;
    case mqc_ProtoOut_Disconnecting:
      Handle_Disconnecting();
      break;
    case mqc_ProtoOut_Disconnected:
      Handle_Disconnected(r.mqr_Session);
      break;
    case mqc_ProtoOut_PeerDisconnected:
      Handle_PeerDisconnected(r.mqr_Session);
      break;
    case mqc_ProtoOut_ServerTimedout:
      Handle_ServerTimedout(r.mqr_Session);
      break;
    case mqc_ProtoOut_ServerConnectError:
      Handle_ServerConnectError(r);
      break;
    case mqc_ProtoOut_AnswerWrong:
      // The cycle codes are 0 for AnswerError, 1 for AnswerBlock, 2 for AnswerWrong and 3 for
      // AnswerDupl.
      OnDisconnectedCycle(2, r);
      break;
    case mqc_ProtoOut_AnswerBlock:
      OnDisconnectedCycle(1, r);
      break;
    case mqc_ProtoOut_AnswerDupl:
      OnDisconnectedCycle(3, r);
      break;
    case mqc_ProtoOut_AnswerError:
      OnDisconnectedCycle(0, r);
      break;
    case mqc_ProtoOut_QEVProtocolInitiated:
      Handle_ProtoInitiated();
      break;
    case mqc_ProtoOut_NetChanged:
      Handle_NetChanged();
      break;
    case mqc_ProtoOut_Handshaking:
      Deliver(OnHandshaking, r.mqr_Int1, r.mqr_Uni1);
      break;
    case mqc_ProtoOut_Handshaked:
      // A handshake reported outside the connecting state is dropped.
      if (f_State == MGR_STATE_CONNECTING) Deliver(OnHandshaked, r.mqr_Int1, r.mqr_Int2, r.mqr_Uni1);
      break;
    case mqc_ProtoOut_ServerConnecting:
      Deliver(OnConnecting, r.mqr_Uni1, r.mqr_Int1);
      break;
    case mqc_ProtoOut_ServerConnected:
      // The protocol empties the flat queue itself before the new session's data, and the client count was
      // reset with the last disconnect: clearing here could drop what the new session has sent already.
      Deliver(OnConnected);
      break;
    case mqc_ProtoOut_KeepAlive:
      Deliver(OnKeepalive);
      break;
    case mqc_ProtoOut_TxRejected:
      Handle_TxRejected();
      break;
    case mqc_ProtoOut_TxApproved:
      Handle_TxApproved();
      break;
    case mqc_ProtoOut_TxAbortedByServer:
      Handle_TxAbortedByServer();
      break;
    case mqc_ProtoOut_TxDataEnded:
      Handle_TxDataEnded();
      break;
    case mqc_ProtoOut_TxNotApproved:
      Handle_TxNotApproved();
      break;
    case mqc_ProtoOut_MessageFromServer: {
      // The counter is read before and after the callback. Example: 10 before, 12 after, with
      // messages still waiting, posts the code again. 10 after means no repost, even if messages
      // wait.
      const uint64_t taken = f_Proto->MessagesTaken();
      Sync([this] {
        if (OnReceivedMessage) OnReceivedMessage();
      });
      // An owner that took a share and left the rest is told again behind
      // the records queued meanwhile; one that took nothing is not pressed.
      if (f_Proto->MessagesTaken() != taken && f_Proto->MessagesWaiting()) PostCode(mqc_ProtoOut_MessageFromServer);
      break;
    }
    case mqc_ProtoOut_BlocksArray:
      Deliver(OnBlocksArray, static_cast<TTuqTick32>(r.mqr_Int1));
      break;
    case mqc_ProtoOut_MutesArray:
      Deliver(OnMutesArray, static_cast<TTuqTick32>(r.mqr_Int1));
      break;
    case mqc_ProtoOut_AdminsArray:
      Deliver(OnAdminsArray, static_cast<TTuqTick32>(r.mqr_Int1));
      break;
    case mqc_ProtoOut_RightsArray:
      Deliver(OnRightsArray, static_cast<TTuqTick32>(r.mqr_Int1));
      break;
    case mqc_ProtoOut_ModesArray:
      Deliver(OnModesArray, static_cast<TTuqTick32>(r.mqr_Int1));
      break;
    case mqc_ProtoOut_NoticesArray:
      Deliver(OnNoticesArray, static_cast<TTuqTick32>(r.mqr_Int1));
      break;
    case mqc_ProtoOut_NetworksArray:
      Deliver(OnNetworksArray, static_cast<TTuqTick32>(r.mqr_Int1));
      break;
    case mqc_ProtoOut_LoggingIn1:
      Deliver(OnLoggingIn1);
      break;
    case mqc_ProtoOut_LoggedIn1:
      // The privilege is stored first, so the event carries the stored value.
      f_Privilege = static_cast<TQEVClientPrivilege>(r.mqr_Int1);
      Deliver(OnLoggedIn1, f_Privilege.load());
      break;
    case mqc_ProtoOut_LoggingIn2:
      Deliver(OnLogin2);
      break;
    case mqc_ProtoOut_LoggedIn2:
      Deliver(OnLogged2);
      break;
    case mqc_ProtoOut_LoggingIn3:
      Deliver(OnLogin3);
      break;
    case mqc_ProtoOut_LoggedIn3:
      Deliver(OnLogged3);
      break;
    case mqc_ProtoOut_UnknownMarker:
      Deliver(OnUnknownMarker, static_cast<uint8_t>(r.mqr_Int1));
      break;
    case mqc_ProtoOut_RxAborted:
      Handle_RxAborted();
      break;
    case mqc_ProtoOut_RxQueue:
      DrainFlatQueue();
      break;
    case mqc_ProtoOut_RxSkipTime:
      Deliver(OnProtoRxSkipTime, static_cast<TTuqTick32>(r.mqr_Int1));
      break;
    case mqc_ProtoOut_TxSentFullFrame:
      Deliver(OnTxSentFullFrame);
      break;
    case mqc_ProtoOut_TxDataWritten:
      f_TxLastTick = f_IterTick;
      break;

    // ---- sound reader
    case mqc_Reader_Data:
      // Data, service sounds and files clear the end-of-file flag; Eof and Error records leave it
      // alone.
      f_ReaderEOF = false;
      f_Audio_IgnoreEmptyBufferUntilFirstNotEmpty = true;
      Handle_ReaderData();
      break;
    case mqc_Reader_Eof:
      Handle_ReaderEof();
      break;
    case mqc_Reader_ServiceSound:
      f_ReaderEOF = false;
      Handle_ReaderServiceSound(static_cast<TQEVServiceSound>(r.mqr_Int1));
      break;
    case mqc_Reader_File:
      f_ReaderEOF = false;
      Handle_ReaderFile();
      break;
    case mqc_Reader_Error:
      Log(u"ERROR: READER: " + r.mqr_Uni1);
      break;

    case mqc_Info:
      DeliverInfo();
      break;

    default:
      // The exception goes to HandleTaken, which logs it with the command number, and the batch
      // goes on.
      throw EQEVManagerException("Unknown manager queue command: " + IntToAnsiStr(r.mqr_Cmd));
  }
}

// ---- the command thread

int32_t TQEVManager::ChannelThreadRequestId() const {
  // -1 stands for no thread; ChannelRequestMatches checks for a thread before it uses this.
  return f_ChannelThread ? f_ChannelThread->UniqCommand() : -1;
}

void TQEVManager::ChannelQueuePush(TQEVCLIManagerQueueRecordPtr aRec) {
  // Without a thread the record is dropped, and it is freed when the by-value parameter goes out
  // of scope.
  if (f_ChannelThread) f_ChannelThread->ChannelQueuePush(std::move(aRec));
}

void TQEVManager::ChannelAmplitude(char aKind, int32_t aLevel) {
  // Levels are sent only while the thread has an amplitude connection; otherwise they are
  // discarded.
  if (f_ChannelThread && f_ChannelThread->HasAmplitudeConnection()) f_ChannelThread->Amplitude(aKind, aLevel);
}

void TQEVManager::HandleChannelThreadTerminated(TQEVCLIManagerQueueRecord& aRec) {
  // A thread that ended on its own is freed here; at shutdown the stop order does it.
  if (!f_ChannelThread || aRec.mqr_Obj2 != f_ChannelThread.get() || Terminated()) return;
  // Waits without a time limit before the thread object is released.
  f_ChannelThread->Join(TTuqWorkerThread::kNoLimit);
  f_ChannelThread.reset();
}

}  // namespace qev
