/*
 * Runs the server check on its own worker thread. The owner's calls queue requests and interrupt
 * the connection's wait. Execute takes the requests through ProcessRequests and then, while a mode
 * is set, calls Probe in a loop with a short or a long wait between probes. Probe connects to the
 * main or backup address from the current link snapshot, sends a login line and checks the two
 * answer lines, reporting each result through OnServerVerify. f_Counter counts good probes in a
 * row and f_BackupServer picks the next target; only the checker's thread touches them.
 * f_StopsPending ties StopChecking to the connection's abort check.
 */
#include "net/tuq_qev_cli_checkmain.h"

#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_sockapi.h"
#include "lib/tuq_waiter2_base.h"
#include "net/tuq_qev_conn_mk.h"
#include "net/tuq_qev_exception.h"
#include "net/tuq_qev_link_attr.h"
#include "net/tuq_qev_logininfo.h"
#include "net/tuq_qev_tags.h"
#include "net/tuq_qev_utils.h"

namespace qev {

namespace {

// Longest answer line read from the server, used for both the version line and the tag line.
constexpr int32_t kMaxAnswerLine = 2300;
// Room for this many scanned tags of the second answer line; ScanTags is given the same limit.
constexpr int32_t kMaxTags = 64;

UnicodeString MessageOf(const std::exception& e) { return Utf8StrToUnicodeStr(e.what()); }

// For OnError, the engine's own Exception reports its class name, and any other std::exception is
// labelled "Exception" before its message.
UnicodeString ClassAndMessage(const std::exception& e) {
  const auto* own = dynamic_cast<const Exception*>(&e);
  const std::string name = own ? own->className() : "Exception";
  return Utf8StrToUnicodeStr(name + ": " + e.what());
}

}  // namespace

TQEVCheckMain::TQEVCheckMain(int32_t aCheckInterval, TQEVConnectionMaker& aMaker)
    : e_Maker(&aMaker),
      f_AuthConv(std::make_unique<TAnsiUnicodeConverter>()),
      f_Queue(16),
      f_Worker([this] { Execute(); }, [this] { StopSteps(); }) {
  // One connection is made here and reused by every probe.
  f_Conn = aMaker.CreateEmptyConnection(true);
  // A stop that comes just before a connect still stops it.
  f_Conn->SetAbortCheck([this] { return f_Worker.StopRequested() || f_StopsPending.load() > 0; });
  // An absent or empty charset list leaves the converter as it was built.
  if (const TCharsetList* list = aMaker.CharsetsCodeList(); list && list->Count() > 0)
    f_AuthConv->SetCharsetsCodeList(list);
  // Goes through the same clamp as later changes, so f_BigTicks matches the stored interval from
  // the start.
  SetCheckInterval(aCheckInterval);
}

TQEVCheckMain::~TQEVCheckMain() { f_Worker.StopAndJoin(); }

void TQEVCheckMain::SetCheckInterval(int32_t aSeconds) {
  const int32_t seconds = ClampCheckServerInterval(aSeconds);
  f_CheckInterval = seconds;
  // An interval of 30 seconds gives a long wait of 30000 ticks.
  f_BigTicks = static_cast<TTuqTick32>(seconds) * 1000;
}

void TQEVCheckMain::SetWaitTicksForTests(TTuqTick32 aSmallTicks, TTuqTick32 aBigTicks) {
  f_SmallTicks = aSmallTicks;
  f_BigTicks = aBigTicks;
}

// Queues the request and wakes the checker's wait, so the request is served without waiting out
// the current pause.
void TQEVCheckMain::PushRequest(uint8_t aKind, uint8_t aWaitOk) {
  auto r = std::make_unique<TQEVCheckerRequest>();
  r->Kind = aKind;
  r->WaitOkAnswer = aWaitOk;
  f_Queue.PushData(std::move(r));
  f_Conn->WaitSetInterrupt();
}

void TQEVCheckMain::StartCheckingMAIN(bool aWaitOkAnswer) { PushRequest(QEV_CHECKER_REQ_MAIN, aWaitOkAnswer ? 1 : 0); }

void TQEVCheckMain::StartCheckingBOTH() { PushRequest(QEV_CHECKER_REQ_BOTH, 0); }

void TQEVCheckMain::StopChecking() {
  // Counted before the request is queued, so the abort check already sees the stop while the
  // request still waits in the queue; ProcessRequests takes the count back off.
  ++f_StopsPending;
  // A probe under way is cut short too, so the stop does not wait for its
  // time-outs.
  f_Conn->StopOperations();
  PushRequest(QEV_CHECKER_REQ_STOP, 0);
}

void TQEVCheckMain::StopSteps() noexcept {
  // Only what is safe from another thread: the interrupt. The checker's own
  // thread closes its connection on the way out.
  try {
    f_Conn->StopOperations();
  } catch (...) {
  }
  try {
    f_Conn->WaitSetInterrupt();
  } catch (...) {
  }
}

// Used on error and exit paths, where a failing disconnect must not hide the original fault or end
// the thread.
void TQEVCheckMain::SafeDisconnect() noexcept {
  try {
    f_Conn->Disconnect();
  } catch (...) {
  }
}

// Takes at most 16 requests per call and leaves later ones queued. Requests apply in order, so the
// last one in a batch decides the mode.
void TQEVCheckMain::ProcessRequests() {
  std::unique_ptr<TQEVCheckerRequest> batch[16];
  const int32_t n = f_Queue.PullDataArray(batch, 16);
  for (int32_t i = 0; i < n; ++i) {
    switch (batch[i]->Kind) {
      case QEV_CHECKER_REQ_MAIN:
      case QEV_CHECKER_REQ_BOTH: {
        const TQEVCheckServerWorkMode mode =
            batch[i]->Kind == QEV_CHECKER_REQ_MAIN ? cswm_CheckingMAIN : cswm_CheckingBOTH;
        // A repeated request for the mode already running keeps the current count and server. Only
        // a change starts over on the main server, needing three good probes.
        if (f_WorkMode != mode) {
          f_WorkMode = mode;
          f_Counter = 3;
          f_BackupServer = false;
        }
        break;
      }
      // Of the kinds queued in this file, only the stop reaches here; it idles the checker and
      // settles the count raised by StopChecking.
      default:
        f_WorkMode = cswm_Idle;
        --f_StopsPending;
        break;
    }
  }
}

bool TQEVCheckMain::Probe() {
  // Fixed at the start, so the reports name the server that was probed even after the failure path
  // flips f_BackupServer.
  const bool backup = f_BackupServer;
  const TQEVCheckedServerType serverType = backup ? fcst_BACKUP : fcst_MAIN;
  UnicodeString address;
  int32_t port = 0;
  try {
    // A login of neutral values with an empty account, built fresh for each probe.
    TQEVLoginInfo probe{TQEVAccount{}};
    probe.SetValuesForCheckingMainServer();
    // The link can be replaced from the owner's thread, so it is read once and one snapshot serves
    // the whole probe.
    TQEVLinkAttr* attr = e_Attr.load();
    if (!attr) RaiseConnectError("No server to check");
    const TQEVLinkAttrSnapshot snap = attr->Snapshot();
    if (!snap.Server) RaiseConnectError("No server to check");
    const TQEVUseProxyFlag flag = backup ? snap.Server->BackupServerUseProxy() : snap.Server->MainServerUseProxy();
    address = backup ? snap.Server->BackupServerAddress() : snap.Server->MainServerAddress();
    port = backup ? snap.Server->BackupServerPort() : snap.Server->MainServerPort();
    f_Conn->SetConnectAddress(address);
    f_Conn->SetConnectPort(port);
    TQEVConnectionParams params;
    e_Maker->GetConnectionParams(params, flag, address);
    f_Conn->SetConnectionParams(params);

    // A connect reported as successful still fails the probe when the connection holds an error
    // code.
    if (!f_Conn->Connect() || f_Conn->LastError() != 0) RaiseConnectError(SocketErrorToText(f_Conn->LastError()));

    if (snap.LoginInfo && !snap.LoginInfo->CharsetName().empty()) f_AuthConv->SetCharsetName(snap.LoginInfo->CharsetName());
    RawByteString line;
    BuildLoginLine(snap.ClientVersion, probe, UnicodeString(), line, *f_AuthConv, 0);
    f_Conn->Write(line);

    const AnsiString first = f_Conn->ReadLnAnsi(kMaxAnswerLine);
    if (f_Conn->ReadTimedout()) RaiseReadTimedout();
    int32_t version = 0;
    // The first answer line must be a whole number; anything else fails the probe.
    if (!TryStrToInt32A(first, version)) RaiseInvalidServerResponse("Invalid last client version", first);

    const AnsiString second = f_Conn->ReadLnAnsi(kMaxAnswerLine);
    if (f_Conn->ReadTimedout()) RaiseReadTimedout();
    TTagScanDataRecord tags[kMaxTags];
    TTagScanCtlRecord ctl;
    ctl.tscr_Array = tags;
    ctl.tscr_MaxElements = kMaxTags;
    const int32_t found = ScanTags(ctl, second.data(), static_cast<int32_t>(second.size()));
    // The second line must hold at least one tag, and among them both SV and AL.
    if (found < 1 || !FindScannedTag(ctl, "SV", 2) || !FindScannedTag(ctl, "AL", 2))
      RaiseInvalidServerResponse("Could be not QEV server", second);
  } catch (const std::exception& e) {
    // Any failure resets the count, so three good probes must follow one another. In BOTH mode the
    // next probe tries the other server, and returning true picks the long wait.
    SafeDisconnect();
    if (OnServerVerify) OnServerVerify(serverType, address, port, false, MessageOf(e));
    if (f_WorkMode == cswm_CheckingBOTH) f_BackupServer = !f_BackupServer;
    f_Counter = 3;
    return true;
  }
  // If the disconnect fails after a good exchange, the probe ends with the long wait and sends no
  // report.
  try {
    f_Conn->Disconnect();
  } catch (...) {
    return true;
  }
  if (OnServerVerify) OnServerVerify(serverType, address, port, true, u"OK");
  // Traced from 3: good probes leave 2 and then 1 with short waits, and the third reaches 0 and
  // reports. The counter then stays at 0, so each later good probe reports again and takes the
  // long wait.
  if (f_Counter > 0) --f_Counter;
  if (f_Counter == 0) {
    if (OnServerIsActive) OnServerIsActive(serverType);
    // In BOTH mode each confirmation moves the checking to the other server.
    if (f_WorkMode == cswm_CheckingBOTH) f_BackupServer = !f_BackupServer;
    return true;
  }
  // Not yet confirmed, so the short wait follows and the next good probe comes soon.
  return false;
}

void TQEVCheckMain::Execute() {
  try {
    // The thread starts idle and sleeps until a request or StopSteps interrupts this wait.
    f_Conn->WaitFor(WAITER_INFINITE);
  } catch (...) {
  }
  while (!f_Worker.StopRequested()) {
    try {
      // Requests are taken before probing, so a stop or a mode change that came during a wait
      // applies before the next connect.
      if (f_Queue.Count() > 0) ProcessRequests();
      if (f_WorkMode != cswm_Idle) {
        const bool longWait = Probe();
        if (f_Worker.StopRequested()) break;
        // A request that came during the probe is taken at once.
        if (f_Queue.Count() == 0) f_Conn->WaitFor(longWait ? f_BigTicks.load() : f_SmallTicks.load());
      } else {
        // Idle: there is nothing to probe until the next request's interrupt.
        f_Conn->WaitFor(WAITER_INFINITE);
      }
    } catch (const std::exception& e) {
      // The handler's own exceptions are swallowed, so a failing OnError cannot end the checker's
      // loop.
      if (OnError) {
        try {
          OnError(ClassAndMessage(e));
        } catch (...) {
        }
      }
      // Not again at once: a fault that repeats must not spin.
      try {
        if (!f_Worker.StopRequested()) f_Conn->WaitFor(f_SmallTicks.load());
      } catch (...) {
      }
    }
  }
  // The connection is closed here on the checker's own thread, since StopSteps leaves it open.
  SafeDisconnect();
}

}  // namespace qev
