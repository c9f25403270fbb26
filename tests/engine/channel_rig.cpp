/*
 * Runs a command thread and its listener on loopback ports, as the manager would, so tests can
 * drive it over real sockets. The constructor picks the ports and starts the thread. Only then
 * does it start the listener, whose accepted sockets become accept records queued to the thread
 * with fresh request ids. The host stores every record the thread posts, under one lock, and can
 * answer the current request with text or fsca_OK. With fake ticks, the thread reads a counter the
 * test moves forward, and AdvanceTicks waits for each step to be read.
 */
#include "channel_rig.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/tuq_convert.h"
#include "net/tuq_qev_cli_proto.h"
#include "net/tuq_qev_message.h"
#include "tests/support/loopback.h"
#include "tests/support/test_tools.h"
#include "tests/support/wait_until.h"

namespace qev::test {

namespace {

// Only these requests get an automatic answer. Radio control is answered only for Int1 from 1 to
// 3, and every other command gets none.
bool NeedsAnswer(const TSeenRecord& r) {
  switch (r.Cmd) {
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
    case mqc_ChannelNetwork:
    case mqc_ChannelNetworks:
    case mqc_ChannelWorkStatus:
    case mqc_ChannelBuffers:
      return true;
    case mqc_ChannelRadioControl:
      return r.Int1 >= 1 && r.Int1 <= 3;
    default:
      return false;
  }
}

// The manager's answers for the requests it answers with text.
RawByteString ManagerLikeText(const TSeenRecord& r) {
  // An empty text makes Answer send fsca_OK instead of a text record. Each text here begins with a
  // +N line followed by N lines.
  switch (r.Cmd) {
    case mqc_ChannelWorkStatus:
      return "+1\r\nWork: Started\r\n";
    case mqc_ChannelNetworks:
      return FormatChannelListAnswer({"Net1", "Net2"});
    case mqc_ChannelNetwork:
      return FormatChannelListAnswer({"Net1"});
    case mqc_ChannelBuffers:
      return "+1\r\n750\r\n";
    case mqc_GetListOfClientsToChannel:
      return "+1\r\n80500600300208C10400\r\n";
    case mqc_ChannelRadioControl:
      if (r.Int1 == 1) return "+1\r\nPTT: Enabled\r\n";
      if (r.Int1 == 2) return "+1\r\nCOS: Enabled\r\n";
      // Reached for Int1 of 3, the only other value NeedsAnswer lets through.
      return "+2\r\nCOS: Enabled\r\nPTT: Enabled\r\n";
    case mqc_ChannelModeTalk:
    case mqc_ChannelModeConn:
      // A negative Int1 gets a one-line text, and any other value gets fsca_OK.
      return r.Int1 < 0 ? "+1\r\n1\r\n" : "";
    default:
      return "";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Host

void TTestCommandHost::MngrQueuePushRecord(TQEVCLIManagerQueueRecordPtr aRecord) {
  // Copies the fields into a plain TSeenRecord, which tests read later through Records under the
  // lock.
  TSeenRecord seen;
  seen.Cmd = aRecord->mqr_Cmd;
  seen.Uni1 = aRecord->mqr_Uni1;
  seen.Uni2 = aRecord->mqr_Uni2;
  seen.Int1 = aRecord->mqr_Int1;
  seen.Int2 = aRecord->mqr_Int2;
  seen.Bool1 = aRecord->mqr_Bool1;
  seen.Obj2 = aRecord->mqr_Obj2;
  // Only the message's first line is kept. Without a holder or a message, HasMessage stays false.
  if (auto holder = aRecord->TakeObj1<TQEVQueueMessage>(); holder && holder->Message) {
    seen.HasMessage = true;
    seen.MsgTo = holder->Message->ClientIdToU;
    seen.MsgPrivate = holder->Message->PrivateMessage;
    if (holder->Message->Count() > 0) seen.MsgText = holder->Message->getLine(0);
  }
  {
    // The lock is released before Answer, so the call into the thread's queue never runs while
    // f_Lock is held.
    std::lock_guard<std::mutex> lock(f_Lock);
    f_Records.push_back(seen);
  }
  // With AutoAnswer cleared, the request is still recorded, and a test can call Answer for it
  // later.
  if (AutoAnswer.load() && NeedsAnswer(seen)) Answer(seen);
}

void TTestCommandHost::Answer(const TSeenRecord& aRequest) {
  // As the manager: only an answer to the request that is current goes on.
  if (!Thread || aRequest.Obj2 != Thread || aRequest.Int2 != Thread->UniqCommand()) return;
  const RawByteString text = AnswerText ? AnswerText(aRequest) : ManagerLikeText(aRequest);
  if (text.empty()) {
    Thread->AnswerWithCode(fsca_OK, aRequest.Int2);
    return;
  }
  // The text record carries the thread and the request id back, so the thread can match the answer
  // to its request.
  auto r = NewManagerQueueRecord(mqc_AnswerToChannelWithText);
  r->mqr_Raw1 = text;
  r->mqr_Obj2 = aRequest.Obj2;
  r->mqr_Int2 = aRequest.Int2;
  Thread->ChannelQueuePush(std::move(r));
}

void TTestCommandHost::PutInfo(const UnicodeString& aText) {
  std::lock_guard<std::mutex> lock(f_Lock);
  f_Lines.push_back(aText);
}

void TTestCommandHost::SetWorkMode(bool aOn) {
  std::lock_guard<std::mutex> lock(f_Lock);
  f_WorkModes.push_back(aOn ? 1 : 0);
}

void TTestCommandHost::SignalToAbort(const UnicodeString& aAbortCause) {
  std::lock_guard<std::mutex> lock(f_Lock);
  // Only the first cause is kept, and later aborts are ignored.
  if (f_AbortCause.empty()) f_AbortCause = aAbortCause;
}

// Returns copies, so callers can walk them without holding the lock.
std::vector<TSeenRecord> TTestCommandHost::Records() {
  std::lock_guard<std::mutex> lock(f_Lock);
  return f_Records;
}

size_t TTestCommandHost::RecordCount() {
  std::lock_guard<std::mutex> lock(f_Lock);
  return f_Records.size();
}

std::vector<UnicodeString> TTestCommandHost::Lines() {
  std::lock_guard<std::mutex> lock(f_Lock);
  return f_Lines;
}

std::vector<int> TTestCommandHost::WorkModes() {
  std::lock_guard<std::mutex> lock(f_Lock);
  return f_WorkModes;
}

UnicodeString TTestCommandHost::AbortCause() {
  std::lock_guard<std::mutex> lock(f_Lock);
  return f_AbortCause;
}

// ---------------------------------------------------------------------------
// Rig

TChannelRig::TChannelRig(const TRigOptions& aOptions) {
  CommandPort = aOptions.CommandPort ? aOptions.CommandPort : UnusedLoopbackPort();
  if (aOptions.Amplitude) {
    // Repeats until the two ports differ, since both are chosen before either is bound.
    do {
      AmplitudePort = UnusedLoopbackPort();
    } while (AmplitudePort == CommandPort);
  }
  TQEVCommandChannelParams cfg;
  cfg.cfg_CmdEnabled = true;
  cfg.cfg_CmdPort = CommandPort;
  cfg.cfg_CmdIPVersion = aOptions.IPVersion;
  cfg.cfg_AmpEnabled = aOptions.Amplitude;
  cfg.cfg_AmpPort = AmplitudePort;
  Thread = std::make_unique<TQEVCLICommandThread>(Host, cfg);
  // Set before Start, so requests the thread posts at once can already be answered.
  Host.Thread = Thread.get();
  // Installed before Start, so the thread never reads the real clock. Each read raises Reads,
  // which AdvanceTicks waits on.
  if (aOptions.FakeTicks)
    Thread->SetTickSourceForTests([this] {
      ++Reads;
      return Ticks.load();
    });
  Thread->Start();

  Listener = std::make_unique<TQEVCLIListenerSNPS>(true);
  // The same-user check reads its tables from the given directory and compares them with this
  // process's effective uid.
  if (!aOptions.ProcNetDir.empty())
    Listener->SetPeerCheckForTests(aOptions.ProcNetDir, static_cast<uint32_t>(geteuid()));
  if (aOptions.RefusalClock) Listener->SetRefusalClockForTests(aOptions.RefusalClock);
  // These callbacks run on the listener's thread, so they append under f_Lock.
  Listener->OnError = [this](TSocketListenerThread*, const std::string& aText) {
    std::lock_guard<std::mutex> lock(f_Lock);
    f_ListenerErrors.push_back(aText);
  };
  Listener->OnBindingError = [this](TSocketListenerThread*, TListenerBinding* aBinding, const std::exception& e) {
    std::lock_guard<std::mutex> lock(f_Lock);
    f_BindingErrors.push_back(aBinding->f_BindingName + " " + aBinding->f_Address + " " + aBinding->f_Port + ": " +
                              e.what());
  };
  // Started counts the bindings that began listening, and WaitListening compares it with the
  // expected count.
  Listener->OnStartListeningBinding = [this](TSocketListenerThread*, TListenerBinding*) { ++Started; };
  Listener->AddPortForLocalhost(
      "Command", CommandPort, aOptions.IPVersion,
      [this](TSocket s, const std::string&, int, const std::string&, int, const std::string&) { Accept(s, false); });
  if (aOptions.Amplitude)
    Listener->AddPortForLocalhost(
        "Amplitude", AmplitudePort, aOptions.IPVersion,
        [this](TSocket s, const std::string&, int, const std::string&, int, const std::string&) { Accept(s, true); });
  Listener->Start();
  Listener->StartListen();
}

// The listener stops first, so no new socket is handed to a thread that is stopping. Each join is
// bounded by kJoinLimitMs.
TChannelRig::~TChannelRig() {
  Listener->StopListen();
  Listener->RequestStop();
  Listener->Join(kJoinLimitMs);
  Listener.reset();
  Thread->RequestStop();
  Thread->Join(kJoinLimitMs);
  Thread.reset();
}

void TChannelRig::Accept(TSocket aSocket, bool aAmplitude) {
  // As the manager's dispatcher: a new request id; the thread tells a busy port.
  if (!aAmplitude) ++CommandHandovers;
  auto r = NewManagerQueueRecord(aAmplitude ? mqc_AcceptPeerAmplitude : mqc_AcceptPeerCommand);
  r->mqr_Sock1 = aSocket;
  {
    std::lock_guard<std::mutex> lock(f_Lock);
    // Ids start at 1 and rise by one for each handover on either port.
    r->mqr_Int2 = ++f_Uniq;
  }
  Thread->ChannelQueuePush(std::move(r));
}

bool TChannelRig::WaitListening(size_t aBindings) {
  return WaitUntil([&] { return static_cast<size_t>(Started.load()) >= aBindings && Listener->Listening(); });
}

int TChannelRig::Connect(bool aIPv6, bool aAmplitude) {
  return ConnectLoopback(aAmplitude ? AmplitudePort : CommandPort, aIPv6);
}

bool TChannelRig::SendLine(int aFd, const std::string& aLine) {
  return WriteAll(aFd, aLine + "\r\n");
}

std::string TChannelRig::Read(int aFd, size_t aCount) {
  return ReadSome(aFd, aCount, static_cast<int>(kWaitDeadline.count()));
}

// Polls in 100 ms slices until kWaitDeadline. An orderly close or a connection reset returns true,
// while another receive error or the deadline returns false.
bool TChannelRig::ReadToEnd(int aFd, std::string& rData) {
  const auto end = std::chrono::steady_clock::now() + kWaitDeadline;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{aFd, POLLIN, 0};
    // A poll that timed out or failed just retries until the deadline.
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(aFd, buf, sizeof(buf), 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    rData.append(buf, static_cast<size_t>(n));
  }
  return false;
}

bool TChannelRig::WaitCommandConnection() {
  return WaitUntil([&] { return Thread->HasCommandConnection(); });
}

// 250 ms, for example, moves the clock by 100, 100 and then 50. After each step the thread is
// woken, and the loop waits until Reads rises past its value from before the wake.
void TChannelRig::AdvanceTicks(TTuqTick32 aMs) {
  // In steps that the thread each reads, as time passes for it: its clock
  // moved on in one jump would be a stall of its own, which is not counted.
  while (aMs > 0) {
    const TTuqTick32 step = std::min<TTuqTick32>(aMs, 100);
    Ticks += step;
    aMs -= step;
    const int reads = Reads.load();
    // Wakes the thread's waiter so it reads the clock now rather than at its own time-out.
    Thread->f_Waiter->SetInterrupt();
    WaitUntil([&] { return Reads.load() > reads; });
  }
}

std::vector<std::string> TChannelRig::ListenerErrors() {
  std::lock_guard<std::mutex> lock(f_Lock);
  return f_ListenerErrors;
}

std::vector<std::string> TChannelRig::BindingErrors() {
  std::lock_guard<std::mutex> lock(f_Lock);
  return f_BindingErrors;
}

}  // namespace qev::test
