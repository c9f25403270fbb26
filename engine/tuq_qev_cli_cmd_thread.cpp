#include "engine/tuq_qev_cli_cmd_thread.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "lib/tuq_convert.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_cli_proto.h"
#include "net/tuq_qev_message.h"
#include "net/tuq_qev_utils.h"

namespace qev {

const char16_t* const QEVChannelStopCause = u"STOP COMMAND";

// ---------------------------------------------------------------------------
// Posters of the host

namespace {

TQEVCLIManagerQueueRecordPtr ChannelRecord(TQEVCLIManagerQueueCommand aCmd, TQEVCLICommandThread* aThread,
                                           int32_t aUniq) {
  TQEVCLIManagerQueueRecordPtr r = NewManagerQueueRecord(aCmd);
  r->mqr_Obj2 = aThread;
  r->mqr_Int2 = aUniq;
  return r;
}

}  // namespace

void TQEVCLICommandHost::MngrQueue_ChannelCarrier(TQEVCLICommandThread* aThread, int32_t aUniq, bool aOn) {
  auto r = ChannelRecord(mqc_ChannelCarrier, aThread, aUniq);
  r->mqr_Bool1 = aOn;
  MngrQueuePushRecord(std::move(r));
}

void TQEVCLICommandHost::MngrQueue_SendMessageToServerFromChannel(TQEVCLICommandThread* aThread, int32_t aUniq,
                                                                  std::unique_ptr<TQEVMessage> aMessage) {
  auto r = ChannelRecord(mqc_MessageToServerFromChannel, aThread, aUniq);
  r->mqr_Obj1 = std::make_unique<TQEVQueueMessage>(std::move(aMessage));
  MngrQueuePushRecord(std::move(r));
}

void TQEVCLICommandHost::MngrQueue_ChannelMoveClient(TQEVCLICommandThread* aThread, int32_t aUniq, int32_t aTime,
                                                     const UnicodeString& aNetwork, const UnicodeString& aClientId) {
  auto r = ChannelRecord(mqc_ChannelMoveClient, aThread, aUniq);
  r->mqr_Uni1 = aClientId;
  r->mqr_Uni2 = aNetwork;
  r->mqr_Int1 = aTime;
  MngrQueuePushRecord(std::move(r));
}

void TQEVCLICommandHost::MngrQueue_ChannelDisconnect(TQEVCLICommandThread* aThread, int32_t aUniq) {
  MngrQueuePushRecord(ChannelRecord(mqc_Disconnect, aThread, aUniq));
}

void TQEVCLICommandHost::MngrQueue_ChannelNetworks(TQEVCLICommandThread* aThread, int32_t aUniq) {
  MngrQueuePushRecord(ChannelRecord(mqc_ChannelNetworks, aThread, aUniq));
}

void TQEVCLICommandHost::MngrQueue_WorkStatus(TQEVCLICommandThread* aThread, int32_t aUniq) {
  MngrQueuePushRecord(ChannelRecord(mqc_ChannelWorkStatus, aThread, aUniq));
}

void TQEVCLICommandHost::MngrQueue_ChannelBuffers(TQEVCLICommandThread* aThread, int32_t aUniq) {
  MngrQueuePushRecord(ChannelRecord(mqc_ChannelBuffers, aThread, aUniq));
}

void TQEVCLICommandHost::MngrQueue_RadioControl(TQEVCLICommandThread* aThread, int32_t aUniq, int32_t aAction) {
  auto r = ChannelRecord(mqc_ChannelRadioControl, aThread, aUniq);
  r->mqr_Int1 = aAction;
  MngrQueuePushRecord(std::move(r));
}

void TQEVCLICommandHost::MngrQueue_ChannelNetwork(TQEVCLICommandThread* aThread, int32_t aUniq) {
  MngrQueuePushRecord(ChannelRecord(mqc_ChannelNetwork, aThread, aUniq));
}

void TQEVCLICommandHost::MngrQueue_ChannelModeTalk(TQEVCLICommandThread* aThread, int32_t aUniq, int32_t aAction) {
  auto r = ChannelRecord(mqc_ChannelModeTalk, aThread, aUniq);
  r->mqr_Int1 = aAction;
  MngrQueuePushRecord(std::move(r));
}

void TQEVCLICommandHost::MngrQueue_ChannelModeConn(TQEVCLICommandThread* aThread, int32_t aUniq, int32_t aAction) {
  auto r = ChannelRecord(mqc_ChannelModeConn, aThread, aUniq);
  r->mqr_Int1 = aAction;
  MngrQueuePushRecord(std::move(r));
}

void TQEVCLICommandHost::MngrQueue_ChannelNotice(TQEVCLICommandThread* aThread, int32_t aUniq,
                                                 const UnicodeString& aText) {
  auto r = ChannelRecord(mqc_ChannelNotice, aThread, aUniq);
  r->mqr_Uni1 = aText;
  MngrQueuePushRecord(std::move(r));
}

void TQEVCLICommandHost::MngrQueue_ChannelRightMarkUnmark(TQEVCLICommandThread* aThread, int32_t aUniq,
                                                          const UnicodeString& aEmail, bool aMark) {
  auto r = ChannelRecord(mqc_ChannelRightMarkUnmark, aThread, aUniq);
  r->mqr_Uni1 = aEmail;
  r->mqr_Bool1 = aMark;
  MngrQueuePushRecord(std::move(r));
}

void TQEVCLICommandHost::MngrQueue_ChannelRightAddDel(TQEVCLICommandThread* aThread, int32_t aUniq,
                                                      const UnicodeString& aEmail, bool aAdd) {
  auto r = ChannelRecord(mqc_ChannelRightAddDel, aThread, aUniq);
  r->mqr_Uni1 = aEmail;
  r->mqr_Bool1 = aAdd;
  MngrQueuePushRecord(std::move(r));
}

void TQEVCLICommandHost::MngrQueue_ChannelAdmin(TQEVCLICommandThread* aThread, int32_t aUniq,
                                                const UnicodeString& aClientId, bool aAdd) {
  auto r = ChannelRecord(mqc_ChannelAdminAddDel, aThread, aUniq);
  r->mqr_Uni1 = aClientId;
  r->mqr_Bool1 = aAdd;
  MngrQueuePushRecord(std::move(r));
}

void TQEVCLICommandHost::MngrQueue_ChannelBlockUnblock(TQEVCLICommandThread* aThread, int32_t aUniq, int32_t aTime,
                                                       const UnicodeString& aClientId, bool aBlock) {
  auto r = ChannelRecord(mqc_ChannelClientBlockUnblock, aThread, aUniq);
  r->mqr_Uni1 = aClientId;
  r->mqr_Int1 = aTime;
  r->mqr_Bool1 = aBlock;
  MngrQueuePushRecord(std::move(r));
}

void TQEVCLICommandHost::MngrQueue_ChannelMute(TQEVCLICommandThread* aThread, int32_t aUniq, int32_t aTime,
                                               const UnicodeString& aClientId, bool aMute) {
  auto r = ChannelRecord(mqc_ChannelClientMuteUnmute, aThread, aUniq);
  r->mqr_Uni1 = aClientId;
  r->mqr_Int1 = aTime;
  r->mqr_Bool1 = aMute;
  MngrQueuePushRecord(std::move(r));
}

void TQEVCLICommandHost::MngrQueue_ChannelGetList(TQEVCLICommandThread* aThread, int32_t aUniq) {
  MngrQueuePushRecord(ChannelRecord(mqc_GetListOfClientsToChannel, aThread, aUniq));
}

void TQEVCLICommandHost::MngrQueue_ChannelThreadError(TQEVCLICommandThread* aThread, const UnicodeString& aText) {
  auto r = NewManagerQueueRecord(mqc_ChannelThreadError);
  r->mqr_Obj2 = aThread;
  r->mqr_Uni1 = aText;
  MngrQueuePushRecord(std::move(r));
}

void TQEVCLICommandHost::MngrQueue_ChannelThreadTerminated(TQEVCLICommandThread* aThread) {
  auto r = NewManagerQueueRecord(mqc_ChannelThreadTerminated);
  r->mqr_Obj2 = aThread;
  MngrQueuePushRecord(std::move(r));
}

// ---------------------------------------------------------------------------
// The thread

namespace {

constexpr TTuqTick32 kLongestWait = 43200000;
// How often a connection held back for a busy manager looks again.
constexpr TTuqTick32 kHoldRecheckMs = 5;
constexpr intptr_t kCommandTag = 1;
constexpr intptr_t kAmplitudeTag = 2;
constexpr char kOK[] = "+OK\r\n";
constexpr char kGot[] = "Got channel command: ";
// Connections cut for silence are said at most this often.
constexpr TTuqTick32 kSilentCutsSayEveryMs = 60000;

TTuqTick32 TimeoutTicks(int32_t aSeconds) {
  const TQEVCommandChannelDefaults& d = QEVCommandChannelDefaults;
  if (aSeconds < d.MinTimeout) aSeconds = d.MinTimeout;
  if (aSeconds > d.MaxTimeout) aSeconds = d.MaxTimeout;
  return static_cast<TTuqTick32>(aSeconds) * 1000u;
}

UnicodeString Ascii(const char* aText) {
  return WidenAnsiToUnicode(aText);
}

UnicodeString Decimal(int64_t aValue) {
  return WidenAnsiToUnicode(std::to_string(aValue));
}

UnicodeString Quoted(const UnicodeString& aText) {
  return u"\"" + aText + u"\"";
}

// Writes all of aText, waiting at most aTimeout ms for room when the
// system takes it in pieces. False on an error or when the time runs out.
bool SendAll(TSocket aSocket, const RawByteString& aText, TTuqTick32 aTimeout) {
  const char* p = aText.data();
  size_t left = aText.size();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeout);
  while (left > 0) {
    int sent = 0;
    const int chunk = left > 65536 ? 65536 : static_cast<int>(left);
    if (SocketSendNonBlocking(aSocket, p, chunk, sent, 0) != 0) return false;
    p += sent;
    left -= static_cast<size_t>(sent);
    if (left == 0) break;
    if (sent > 0) continue;
    const auto rest =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (rest <= 0) return false;
    pollfd pfd{aSocket, POLLOUT, 0};
    const int rc = poll(&pfd, 1, static_cast<int>(rest));
    if (rc < 0 && errno != EINTR) return false;
    if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  }
  return true;
}

// Something to read, the end of data or an error waits on the socket.
bool SocketHasEvent(TSocket aSocket) {
  pollfd pfd{aSocket, POLLIN, 0};
  int rc;
  do {
    rc = poll(&pfd, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && pfd.revents != 0;
}

// The flag character that ends "N, X, flag" requests: true for "1".
bool ReadFlag(const char* aP, int32_t aRemaining, bool& rOn) {
  if (aRemaining != 1 || (aP[0] != '0' && aP[0] != '1')) return false;
  rOn = aP[0] == '1';
  return true;
}

}  // namespace

TQEVCLICommandThread::TQEVCLICommandThread(TQEVCLICommandHost& aHost, const TQEVCommandChannelParams& aConfig)
    : f_Queue(std::make_unique<TQEVCLIManagerQueue>(QEV_CHANNEL_QUEUE_BATCH)),
      f_Waiter(std::make_unique<TWaiter2Socket>(2)),
      e_Manager(&aHost),
      f_CollCommand(std::make_unique<TCollectorSocket>(QEV_CHANNEL_COLLECTOR_SIZE)),
      f_TimeoutStart(TimeoutTicks(aConfig.cfg_CmdTimeout1)),
      f_TimeoutIdle(TimeoutTicks(aConfig.cfg_CmdTimeout2)) {
  f_CollCommand->StringExceededLengthMode = ceslm_Result;
}

TQEVCLICommandThread::~TQEVCLICommandThread() {
  f_Worker.StopAndJoin();
  // Never started, or ended: the sockets are ours to close.
  CloseCommand();
  CloseAmplitude();
}

void TQEVCLICommandThread::SetTickSourceForTests(std::function<TTuqTick32()> aTicks) {
  f_Ticks = std::move(aTicks);
}

TTuqTick32 TQEVCLICommandThread::Now() const {
  return f_Ticks ? f_Ticks() : GetTickCount32();
}

void TQEVCLICommandThread::ChannelQueuePush(TQEVCLIManagerQueueRecordPtr aRecord) {
  f_Queue->PushData(std::move(aRecord));
  f_Waiter->SetInterrupt();
}

void TQEVCLICommandThread::AnswerWithCode(TQEVChannelCommandAnswer aCode, int32_t aUniq) {
  auto r = NewManagerQueueRecord(mqc_AnswerToChannelWithCode);
  r->mqr_Obj2 = this;
  r->mqr_Int1 = aCode;
  r->mqr_Int2 = aUniq;
  ChannelQueuePush(std::move(r));
}

void TQEVCLICommandThread::Amplitude(char aChar, int32_t aValue) {
  auto r = NewManagerQueueRecord(mqc_ChannelAmplitude);
  r->mqr_Int1 = static_cast<unsigned char>(aChar);
  r->mqr_Int2 = aValue;
  ChannelQueuePush(std::move(r));
}

void TQEVCLICommandThread::Execute() {
  while (!f_Worker.StopRequested() && !f_WaitFailed) {
    try {
      Pass();
    } catch (const std::exception& e) {
      CloseCommand();
      CloseAmplitude();
      const auto* qe = dynamic_cast<const Exception*>(&e);
      const std::string text = std::string(qe ? qe->className() : "Exception") + ": " + e.what();
      try {
        e_Manager->MngrQueue_ChannelThreadError(this, Utf8StrToUnicodeStr(text));
      } catch (...) {
        // Nothing more can be reported; the thread serves on.
      }
    }
  }
  CloseCommand();
  CloseAmplitude();
  try {
    e_Manager->MngrQueue_ChannelThreadTerminated(this);
  } catch (...) {
    // The manager learns it from CommandThreadIsStopped.
  }
}

void TQEVCLICommandThread::Pass() {
  f_IterTick = Now();
  // A client is judged on the time this thread watched it: a stall of the
  // thread itself (the whole process was stopped) is not the client's.
  if (f_SocketCommand != INVALID_SOCKET && !f_HoldCommand)
    f_CollCommand->DiscountOwnStall(TickDiff(f_PrevIterTick, f_IterTick), f_IterTick);
  f_PrevIterTick = f_IterTick;
  if (f_Queue->Count() > 0) HandleQueue();
  if (f_HoldCommand) ResumeCommandWhenManagerHasRoom();
  CloseMarked();
  TTuqTick32 wait = kLongestWait;
  if (f_SocketCommand != INVALID_SOCKET) {
    if (f_HoldCommand) {
      // Its lines wait in the system until the manager has room; the time
      // they wait is not counted against the client.
      f_Waiter->SetWaitMode(f_ResourceCommand, 0);
      wait = kHoldRecheckMs;
    } else {
      int64_t rest = f_CollCommand->RemainWaitFromTheTick(f_IterTick);
      if (rest == 0) {
        // Judged only after a read: after a pause of the whole process (a
        // stop signal, a suspended machine) the client's line is there and
        // the client was not silent. A collector that finds nothing ends the
        // connection.
        CollectCommandLines();
        rest = (f_CloseCommand || f_HoldCommand) ? -1 : f_CollCommand->RemainWaitFromTheTick(f_IterTick);
      }
      if (rest == 0 && !f_CloseCommand) CountSilentCut();
      if (rest == 0 || f_CloseCommand) {
        CloseCommand();
      } else if (f_HoldCommand) {
        f_Waiter->SetWaitMode(f_ResourceCommand, 0);
        wait = kHoldRecheckMs;
      } else {
        f_Waiter->SetWaitMode(f_ResourceCommand, WAITER_FLAG_READ);
        // In slices, so that a stall of this thread shows as one.
        if (rest > 0) wait = TPeerWatch::Slice(static_cast<TTuqTick32>(rest));
      }
    }
  }
  if (f_SilentCutsUnsaid > 0) {
    const TTuqTick32 left = SilentCutsSaidLeft();
    if (left == 0) {
      SaySilentCuts();
    } else if (left < wait) {
      wait = left;
    }
  }
  if (f_SocketAmplitude != INVALID_SOCKET) f_Waiter->SetWaitMode(f_ResourceAmplitude, WAITER_FLAG_READ);
  // Records beyond one batch have already used up their wake-up: the next
  // pass takes them at once.
  if (f_Queue->Count() > 0) wait = 0;
  TWaiter2WaitParams params;
  params.w2wp_IterHandler = [this](TWaiter2HandlerParams& aParams) { OnSocketEvent(aParams); };
  params.w2wp_TimeoutTicks = wait;
  if (f_Waiter->WaitForHandler(params) == wr_Error) f_WaitFailed = true;
  CloseMarked();
}

void TQEVCLICommandThread::HandleQueue() {
  TQEVCLIManagerQueueRecordPtr batch[QEV_CHANNEL_QUEUE_BATCH];
  const int32_t n = f_Queue->PullDataArray(batch, QEV_CHANNEL_QUEUE_BATCH);
  // Records left in the batch (after a raising one too) are freed with it,
  // which closes an accepted socket nobody took.
  for (int32_t i = 0; i < n; ++i) HandleRecord(*batch[i]);
}

void TQEVCLICommandThread::HandleRecord(TQEVCLIManagerQueueRecord& aRecord) {
  switch (aRecord.mqr_Cmd) {
    case mqc_AcceptPeerCommand:
      AcceptCommand(aRecord);
      break;
    case mqc_AcceptPeerAmplitude:
      AcceptAmplitude(aRecord);
      break;
    case mqc_AnswerToChannelWithCode: {
      const int32_t code = aRecord.mqr_Int1;
      const RawByteString word = code >= 0 && code < QEVChannelCommandAnswerCount
                                     ? QEVChannelCommandAnswerLines[static_cast<size_t>(code)]
                                     : "";
      AnswerCommand(word, aRecord.mqr_Int2, false);
      break;
    }
    case mqc_AnswerToChannelWithText:
      AnswerCommand(aRecord.mqr_Raw1, aRecord.mqr_Int2, true);
      break;
    case mqc_ChannelAmplitude:
      WriteAmplitude(aRecord.mqr_Int1, aRecord.mqr_Int2);
      break;
    default:
      throw EQEVCommandThreadError("Unknown command thread queue command");
  }
}

void TQEVCLICommandThread::AcceptCommand(TQEVCLIManagerQueueRecord& aRecord) {
  TSocket s = aRecord.TakeSock1();
  // Only a connection that still serves a client makes the new one busy.
  ReleaseEndedCommand();
  // One that is being closed makes way for the new one.
  if (f_CloseCommand) CloseCommand();
  if (f_SocketCommand != INVALID_SOCKET) {
    AnswerBusyAndClose(s);
    return;
  }
  try {
    f_ResourceCommand = f_Waiter->RegisterResource(reinterpret_cast<void*>(kCommandTag), s);
  } catch (...) {
    SocketCloseAndInvalidate(s);
    throw;
  }
  f_SocketCommand = s;
  f_CloseCommand = false;
  f_HoldCommand = false;
  f_UniqCommand = aRecord.mqr_Int2;
  f_HasCommand = true;
  f_Stage = STAGE_START;
  f_CommandHeard = false;
  f_CollCommand->Clear();
  f_CollCommand->f_Socket = s;
  f_CollCommand->Timeout = f_TimeoutStart;
  f_CollCommand->StartBufStringFromTick(QEV_CHANNEL_MAX_LINE, f_IterTick);
  f_Waiter->SetWaitMode(f_ResourceCommand, WAITER_FLAG_READ);
}

void TQEVCLICommandThread::AcceptAmplitude(TQEVCLIManagerQueueRecord& aRecord) {
  TSocket s = aRecord.TakeSock1();
  // Any event ends an amplitude connection; one not seen yet ends it here.
  if (f_SocketAmplitude != INVALID_SOCKET && !f_CloseAmplitude && SocketHasEvent(f_SocketAmplitude))
    MarkAmplitudeForClosing();
  if (f_CloseAmplitude) CloseAmplitude();
  if (f_SocketAmplitude != INVALID_SOCKET) {
    AnswerBusyAndClose(s);
    return;
  }
  try {
    f_ResourceAmplitude = f_Waiter->RegisterResource(reinterpret_cast<void*>(kAmplitudeTag), s);
  } catch (...) {
    SocketCloseAndInvalidate(s);
    throw;
  }
  f_SocketAmplitude = s;
  f_CloseAmplitude = false;
  f_UniqAmplitude = aRecord.mqr_Int2;
  f_HasAmplitude = true;
  f_Waiter->SetWaitMode(f_ResourceAmplitude, WAITER_FLAG_READ);
}

void TQEVCLICommandThread::AnswerCommand(const RawByteString& aText, int32_t aUniq, bool aCheckForm) {
  // An answer to a connection that has gone (or to one before it) finds
  // nothing to answer; it must not disturb the connection that is current.
  if (aUniq != f_UniqCommand.load() || f_SocketCommand == INVALID_SOCKET) return;
  if (f_Stage != STAGE_WAIT) throw EQEVCommandThreadError("Got answer not on WAIT stage");
  if (f_CloseCommand || aText.empty()) return;
  if (aCheckForm && !IsWellFormedChannelAnswer(aText)) {
    // A text that could split into more lines than it announces would let
    // its content pass for answers: it is refused as a whole.
    if (!WriteCommand(QEVChannelCommandAnswerLines[fsca_OperationError])) MarkCommandForClosing();
    e_Manager->MngrQueue_ChannelThreadError(this, u"Malformed answer refused");
    return;
  }
  if (!WriteCommand(aText)) MarkCommandForClosing();
}

void TQEVCLICommandThread::WriteAmplitude(int32_t aChar, int32_t aValue) {
  if (f_SocketAmplitude == INVALID_SOCKET || f_CloseAmplitude) return;
  RawByteString line(1, static_cast<char>(aChar));
  line += std::to_string(aValue);
  line += "\r\n";
  // A listener that does not keep up loses its connection rather than
  // holding up the commands.
  if (!SendAll(f_SocketAmplitude, line, 0)) MarkAmplitudeForClosing();
}

bool TQEVCLICommandThread::WriteCommand(const RawByteString& aText) {
  return SendAll(f_SocketCommand, aText, f_TimeoutIdle);
}

void TQEVCLICommandThread::OnSocketEvent(TWaiter2HandlerParams& aParams) {
  const auto tag = reinterpret_cast<intptr_t>(aParams.w2hp_Resource->wtr_Context);
  if (tag == kAmplitudeTag) {
    MarkAmplitudeForClosing();
  } else if (tag == kCommandTag) {
    CollectCommandLines();
  }
}

bool TQEVCLICommandThread::ManagerIsBusy() {
  return e_Manager->MngrQueueCount() >= QEV_CHANNEL_MANAGER_BACKLOG;
}

void TQEVCLICommandThread::ReleaseEndedCommand() {
  if (f_SocketCommand == INVALID_SOCKET || f_CloseCommand) return;
  // The connection may have ended without this thread having seen it yet
  // (its client read the answer and closed, and came back at once): what it
  // sent is taken first, as its own event would have.
  if (!f_HoldCommand) CollectCommandLines();
  // Lines held back for a busy manager are not read, so their end of data
  // is not seen that way: a client that has gone and left nothing to serve
  // is told apart here.
  if (!f_CloseCommand && f_HoldCommand && CommandClientHasLeft()) MarkCommandForClosing();
}

bool TQEVCLICommandThread::CommandClientHasLeft() {
  // A line read ahead still waits to be served.
  if (f_CollCommand->RemainNonCollectedBytesInLinearBuffer() > 0) return false;
  char probe;
  ssize_t n;
  do {
    n = recv(f_SocketCommand, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return false;
  return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

void TQEVCLICommandThread::ResumeCommandWhenManagerHasRoom() {
  if (f_SocketCommand == INVALID_SOCKET) {
    f_HoldCommand = false;
    return;
  }
  if (ManagerIsBusy()) {
    // A held connection whose client has gone is not kept open until the
    // manager has room.
    if (CommandClientHasLeft()) MarkCommandForClosing();
    return;
  }
  f_HoldCommand = false;
  f_CollCommand->SetWaitStartTickToTick(f_IterTick);
  CollectCommandLines();
}

void TQEVCLICommandThread::CollectCommandLines() {
  while (!f_CloseCommand) {
    // Requests answered at once each hand the manager work: while its queue
    // is long, this connection gives it no more.
    if (ManagerIsBusy()) {
      f_HoldCommand = true;
      return;
    }
    // The next line's time counts from the arrival of this one.
    const TTuqTick32 tick = Now();
    const TCollectorCheckResult r = f_CollCommand->CheckCollectorWithTick(tick);
    if (r == colr_NotReady) return;
    if (r != colr_Ready || f_Stage == STAGE_WAIT) {
      if (r == colr_Timeout) CountSilentCut();
      MarkCommandForClosing();
      return;
    }
    f_CommandHeard = true;
    if (!HandleLine(f_CollCommand->BufData())) {
      MarkCommandForClosing();
      return;
    }
    if (f_CloseCommand) return;
    // Lines that came in one piece are all taken now: no further socket
    // event would announce them.
    f_CollCommand->Timeout = f_TimeoutIdle;
    f_CollCommand->StartBufStringFromTick(QEV_CHANNEL_MAX_LINE, tick);
  }
}

void TQEVCLICommandThread::LogCommand(const UnicodeString& aText) {
  if (e_Manager->LogCommands()) e_Manager->PutInfo(aText);
}

void TQEVCLICommandThread::RefuseArguments() {
  // Marked first: once its client has the word, the connection no longer
  // counts as the open one.
  MarkCommandForClosing();
  WriteCommand(QEVChannelCommandAnswerLines[fsca_WrongText]);
}

void TQEVCLICommandThread::CountSilentCut() {
  // A client that waits for an answer or keeps its connection after one is
  // not the silent peer that holds the port from everybody.
  if (f_CommandHeard) return;
  ++f_SilentCutsUnsaid;
  if (!f_SilentCutsSaid || SilentCutsSaidLeft() == 0) SaySilentCuts();
}

TTuqTick32 TQEVCLICommandThread::SilentCutsSaidLeft() const {
  if (!f_SilentCutsSaid) return 0;
  const TTuqTick32 passed = TickDiff(f_SilentCutsSaidTick, Now());
  return passed >= kSilentCutsSayEveryMs ? 0 : kSilentCutsSayEveryMs - passed;
}

void TQEVCLICommandThread::SaySilentCuts() {
  // A program that connects again and again must not flood the log: the
  // first cut is said, the later ones counted and said at most once a minute.
  const UnicodeString limit = Decimal(f_TimeoutStart / 1000);
  if (f_SilentCutsUnsaid == 1) {
    e_Manager->PutInfo(u"Command channel: closed a connection that sent no command in " + limit + u" s");
  } else {
    e_Manager->PutInfo(u"Command channel: closed " + Decimal(f_SilentCutsUnsaid) +
                       u" connections that sent no command in " + limit + u" s");
  }
  f_SilentCutsUnsaid = 0;
  f_SilentCutsSaid = true;
  f_SilentCutsSaidTick = Now();
}

void TQEVCLICommandThread::WaitForManager() {
  f_Stage = STAGE_WAIT;
}

bool TQEVCLICommandThread::HandleLine(const RawByteString& aLine) {
  RawByteString line = aLine;
  if (!CheckChannelRequestLine(line)) return false;
  try {
    return HandleRequest(line);
  } catch (const Exception&) {
    // A number that does not fit, or text the decoder refuses.
    return false;
  }
}

bool TQEVCLICommandThread::HandleRequest(const RawByteString& aLine) {
  const std::string word = aLine.substr(0, 4);
  const char* p = aLine.data() + 4;
  int32_t rest = static_cast<int32_t>(aLine.size()) - 4;
  const std::string args(p, static_cast<size_t>(rest));
  const int32_t uniq = f_UniqCommand.load();
  const UnicodeString got = Ascii(kGot);

  if (word == "00a:") {
    if (args != "00" && args != "01") return false;
    const bool on = args == "01";
    LogCommand(got + (on ? u"CarrierOn" : u"CarrierOff"));
    // Taken without a line that reads it, the request would be answered as
    // done while nothing transmits.
    if (!e_Manager->ChannelCarrierIsRead()) return WriteCommand(QEVChannelCommandAnswerLines[fsca_NotSupported]);
    // Without audio a transmission would carry no sound: the request fails.
    // A carrier that goes off still does, so none is left on.
    if (e_Manager->AudioCannotSend()) {
      if (!on) e_Manager->MngrQueue_ChannelCarrier(this, uniq, on);
      e_Manager->PutInfo(u"ERROR: Carrier request failed: audio is not responding");
      return WriteCommand(QEVChannelCommandAnswerLines[fsca_OperationError]);
    }
    e_Manager->MngrQueue_ChannelCarrier(this, uniq, on);
    return WriteCommand(kOK);
  }
  if (word == "00U:") {
    TCommandParse_StrStrStrInt32 a;
    if (!ParseCommand_StrStrStrInt32(p, rest, a) || a.cpcnn_str1_len != 0) return false;
    const UnicodeString& to = a.cpcnn_Str2UCS2;
    const UnicodeString& text = a.cpcnn_Str3UCS2;
    std::unique_ptr<TQEVMessage> message = CreateOutgoingMessage(fms_OutChannel, to, text);
    // A receiver was given (any bytes at all) that the argument reader or
    // the message's own reading leaves empty: sent, it would turn a private
    // message into a public one, so the request is refused.
    const bool receiverGiven = a.cpcnn_str2_sent > 0;
    if (receiverGiven &&
        (to.empty() || !message->PrivateMessage || MessageRequestReceiverId(message->ClientIdToU).empty())) {
      RefuseArguments();
      return true;
    }
    LogCommand(got + (to.empty() ? u"Public (send public message)" : u"Private (send private message), to=" + to) +
               u", text=" + Quoted(text));
    WaitForManager();
    e_Manager->MngrQueue_SendMessageToServerFromChannel(this, uniq, std::move(message));
    return true;
  }
  if (word == "00W:") {
    TCommandParse_Str a;
    if (!ParseCommand_Str(p, rest, a)) return false;
    LogCommand(u"Got command: LogText");
    e_Manager->PutInfo(a.cpn_Str1UCS2);
    return WriteCommand(kOK);
  }
  if (word == "00X:") {
    if (args != "00") return false;
    LogCommand(got + u"DPid");
    return WriteCommand("+1\r\n" + std::to_string(getpid()) + "\r\n");
  }
  if (word == "00S:") {
    TCommandParse_StrStrStrInt32 a;
    if (!ParseCommand_StrStrStrInt32(p, rest, a) || rest != 0 || a.cpcnn_str2_len != 0 || a.cpcnn_str1_len == 0 ||
        a.cpcnn_str3_len == 0 || a.cpcnn_int32 < 0)
      return false;
    const UnicodeString& client = a.cpcnn_Str1UCS2;
    const int32_t time = a.cpcnn_int32;
    LogCommand(got +
               (time > 0 ? u"MoveTemp, clientid=" + client + u", time=" + Decimal(time) : u"Move, clientid=" + client));
    WaitForManager();
    e_Manager->MngrQueue_ChannelMoveClient(this, uniq, time, a.cpcnn_Str3UCS2, client);
    return true;
  }
  if (word == "00T:") {
    if (args != "0000") return false;
    LogCommand(got + u"Disconnect");
    e_Manager->MngrQueue_ChannelDisconnect(this, uniq);
    return WriteCommand(kOK);
  }
  if (word == "00h:") {
    if (args == "00" || args == "01") {
      const bool on = args == "01";
      LogCommand(got + (on ? u"Work start" : u"Work stop"));
      e_Manager->SetWorkMode(on);
      return WriteCommand(kOK);
    }
    if (args != "02") return false;
    LogCommand(got + u"Work status");
    WaitForManager();
    e_Manager->MngrQueue_WorkStatus(this, uniq);
    return true;
  }
  if (word == "00e:") {
    struct TRadio {
      const char* arg;
      int32_t action;
      const char16_t* log;
    };
    static const TRadio kRadio[] = {
        {"41", 65, u"PttEnable"},   {"81", 129, u"PttDisable"}, {"42", 66, u"CosEnable"},
        {"82", 130, u"CosDisable"}, {"43", 67, u"RadioEnable"}, {"83", 131, u"RadioDisable"},
        {"01", 1, u"PttStatus"},    {"02", 2, u"CosStatus"},    {"03", 3, u"RadioStatus"},
    };
    for (const TRadio& r : kRadio) {
      if (args != r.arg) continue;
      LogCommand(got + r.log);
      // The manager answers only the status requests.
      if (r.action < 4) {
        WaitForManager();
        e_Manager->MngrQueue_RadioControl(this, uniq, r.action);
        return true;
      }
      e_Manager->MngrQueue_RadioControl(this, uniq, r.action);
      return WriteCommand(kOK);
    }
    return false;
  }
  if (word == "00R:") {
    if (args != "00") return false;
    LogCommand(got + u"Uptime");
    const int64_t up = e_Manager->ClientUptime();
    return WriteCommand("+1\r\nClient uptime: " + UnicodeStrToUtf8(FormatDurationUnits(up)) + " / " +
                        std::to_string(up) + " seconds\r\n");
  }
  if (word == "00M:") {
    if (args != "00") return false;
    LogCommand(got + u"DReopenLog");
    e_Manager->SignalToReopenLog();
    return WriteCommand(kOK);
  }
  if (word == "00L:" || word == "00K:") {
    TCommandParse_Str a;
    if (!ParseCommand_Str(p, rest, a) || a.cpn_str1_len != 0 || rest != 1) return false;
    const bool talk = word == "00L:";
    int32_t action;
    const char16_t* what;
    switch (*p) {
      case '0':
        action = 0;
        what = u"Disable";
        break;
      case '1':
        action = 1;
        what = u"Enable";
        break;
      case '?':
        action = -1;
        what = u"Status";
        break;
      default:
        return false;
    }
    LogCommand(got + (talk ? u"Talk" : u"Conn") + what);
    WaitForManager();
    if (talk)
      e_Manager->MngrQueue_ChannelModeTalk(this, uniq, action);
    else
      e_Manager->MngrQueue_ChannelModeConn(this, uniq, action);
    return true;
  }
  if (word == "00I:") {
    TCommandParse_StrStr a;
    if (!ParseCommand_StrStr(p, rest, a) || rest != 0 || a.cpne_str1_len != 0) return false;
    LogCommand(got + u"NoticeSet, text=" + Quoted(a.cpne_Str2UCS2));
    WaitForManager();
    e_Manager->MngrQueue_ChannelNotice(this, uniq, a.cpne_Str2UCS2);
    return true;
  }
  if (word == "00J:") {
    if (args != "00") return false;
    LogCommand(got + u"NoticeClear");
    WaitForManager();
    e_Manager->MngrQueue_ChannelNotice(this, uniq, UnicodeString());
    return true;
  }
  if (word == "00H:" || word == "00G:" || word == "00F:") {
    TCommandParse_StrStr a;
    bool on = false;
    if (!ParseCommand_StrStr(p, rest, a) || a.cpne_str1_len != 0 || !ReadFlag(p, rest, on)) return false;
    const UnicodeString& value = a.cpne_Str2UCS2;
    WaitForManager();
    if (word == "00H:") {
      // "Rigth" is the log's own spelling.
      LogCommand(got + (on ? u"RightMark, email=" : u"RigthUnmark, email=") + value);
      e_Manager->MngrQueue_ChannelRightMarkUnmark(this, uniq, value, on);
    } else if (word == "00G:") {
      LogCommand(got + (on ? u"RightAdd: email=" : u"RightDel: email=") + value);
      e_Manager->MngrQueue_ChannelRightAddDel(this, uniq, value, on);
    } else {
      LogCommand(got + (on ? u"AdminAdd, clientid=" : u"AdminDel, clientid=") + value);
      e_Manager->MngrQueue_ChannelAdmin(this, uniq, value, on);
    }
    return true;
  }
  if (word == "00E:" || word == "00D:") {
    TCommandParse_StrUInt32Str a;
    bool on = false;
    if (!ParseCommand_StrUInt32Str(p, rest, a) || a.cpntc_str1_len != 0 || !ReadFlag(p, rest, on)) return false;
    // Seconds go on as a signed 32-bit number; a larger one is no time.
    if (a.cpntc_int32 > static_cast<uint32_t>(INT32_MAX)) return false;
    const int32_t time = static_cast<int32_t>(a.cpntc_int32);
    const UnicodeString& client = a.cpntc_Str2UCS2;
    const bool block = word == "00E:";
    const UnicodeString base = block ? u"Block" : u"Mute";
    UnicodeString text;
    if (!on)
      text = (block ? u"Unblock" : u"Unmute") + UnicodeString(u", clientid=") + client;
    else if (time > 0)
      text = base + u"Temp, clientid=" + client + u", time=" + Decimal(time);
    else
      text = base + u", clientid=" + client;
    LogCommand(got + text);
    WaitForManager();
    if (block)
      e_Manager->MngrQueue_ChannelBlockUnblock(this, uniq, time, client, on);
    else
      e_Manager->MngrQueue_ChannelMute(this, uniq, time, client, on);
    return true;
  }
  if (word == "00C:" || word == "00g:" || word == "00n:" || word == "00f:") {
    if (args != "00") return false;
    WaitForManager();
    if (word == "00C:") {
      LogCommand(got + u"List");
      e_Manager->MngrQueue_ChannelGetList(this, uniq);
    } else if (word == "00g:") {
      LogCommand(got + u"Get last list of networks(rooms)");
      e_Manager->MngrQueue_ChannelNetworks(this, uniq);
    } else if (word == "00n:") {
      LogCommand(got + u"Get free audio buffers");
      e_Manager->MngrQueue_ChannelBuffers(this, uniq);
    } else {
      LogCommand(got + u"Get active network name");
      e_Manager->MngrQueue_ChannelNetwork(this, uniq);
    }
    return true;
  }
  if (word == "00B:") {
    if (args != "00") return false;
    LogCommand(got + u"DStop");
    MarkCommandForClosing();
    WriteCommand(kOK);
    e_Manager->SignalToAbort(QEVChannelStopCause);
    return true;
  }
  return false;
}

void TQEVCLICommandThread::MarkCommandForClosing() {
  f_CloseCommand = true;
  // A refused or ended connection is not the open one any more, though its
  // socket is closed only at the end of the pass; nor is its request: the
  // id goes first, so whoever sees no connection also sees no request.
  f_UniqCommand = -1;
  f_HasCommand = false;
}

void TQEVCLICommandThread::MarkAmplitudeForClosing() {
  f_CloseAmplitude = true;
  f_HasAmplitude = false;
}

void TQEVCLICommandThread::CloseCommand() noexcept {
  f_UniqCommand = -1;
  f_HasCommand = false;
  if (f_SocketCommand == INVALID_SOCKET) return;
  if (f_ResourceCommand) {
    try {
      f_Waiter->UnregisterResource(f_ResourceCommand);
    } catch (...) {
      // Only refused during a wait, which never runs here.
    }
    f_ResourceCommand = nullptr;
  }
  f_CollCommand->Clear();
  f_CollCommand->f_Socket = INVALID_SOCKET;
  // What the client sent and was not read (the lines after a refused one)
  // is read and dropped first: closed with it unread, the connection would
  // be reset, and answers not yet delivered to earlier lines lost.
  AnswerRefusedPeer(f_SocketCommand, fsca_NoAnswer);
  SocketCloseAndInvalidate(f_SocketCommand);
  f_CloseCommand = false;
  f_HoldCommand = false;
}

void TQEVCLICommandThread::CloseAmplitude() noexcept {
  f_HasAmplitude = false;
  if (f_SocketAmplitude == INVALID_SOCKET) return;
  if (f_ResourceAmplitude) {
    try {
      f_Waiter->UnregisterResource(f_ResourceAmplitude);
    } catch (...) {
      // As above.
    }
    f_ResourceAmplitude = nullptr;
  }
  SocketCloseAndInvalidate(f_SocketAmplitude);
  f_CloseAmplitude = false;
  f_UniqAmplitude = -1;
}

void TQEVCLICommandThread::CloseMarked() {
  if (f_CloseCommand) CloseCommand();
  if (f_CloseAmplitude) CloseAmplitude();
}

}  // namespace qev
