// The worker that watches whether the main server answers again while the
// client works on the backup server: at intervals it connects, sends a login
// line of neutral values and checks that the two answer lines look like a
// QEV server's. Every probe is reported; three good probes in a row report
// the server active.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "lib/tuq_types.h"
#include "lib/tuq_worker_thread.h"
#include "net/tuq_qev_checkmain_t.h"
#include "net/tuq_qev_cli_types.h"
#include "net/tuq_qev_conn.h"

namespace qev {

class TAnsiUnicodeConverter;
class TQEVConnectionMaker;
class TQEVLinkAttr;

using TQEVEventServerIsActive = std::function<void(TQEVCheckedServerType aServerType)>;
using TQEVEventVerifyResult =
    std::function<void(TQEVCheckedServerType aServerType, const UnicodeString& aAddress, int32_t aPort, bool aResult,
                       const UnicodeString& aDebugText)>;
using TQEVEventError = std::function<void(const UnicodeString& aText)>;
using TQEVEventInfo = std::function<void(const UnicodeString& aText)>;

// A worker (lib/tuq_worker_thread.h): the requests, Attr and CheckInterval
// come from the owner's thread, the events run on the checker's thread.
// Seconds between checks: below 1 gives 10, else held within 3..300.
class TQEVCheckMain {
 public:
  // No thread yet; Start() runs it, idle. aCheckInterval: the Server
  // section's check interval (seconds). aMaker must outlive the checker.
  TQEVCheckMain(int32_t aCheckInterval, TQEVConnectionMaker& aMaker);
  ~TQEVCheckMain();
  TQEVCheckMain(const TQEVCheckMain&) = delete;
  TQEVCheckMain& operator=(const TQEVCheckMain&) = delete;

  // The worker contract. A stop ends the thread at once, even in the middle
  // of a probe; ForceAbortThread is its name in the shutdown.
  void Start() { f_Worker.Start(); }
  void RequestStop() { f_Worker.RequestStop(); }
  bool Join(uint32_t aTimeoutMs) { return f_Worker.Join(aTimeoutMs); }
  void ForceAbortThread() { RequestStop(); }

  void StartCheckingMAIN(bool aWaitOkAnswer);
  void StartCheckingBOTH();
  void StopChecking();

  bool CheckerThreadIsStarted() const { return f_Worker.Started(); }
  bool CheckerThreadIsStopped() const { return f_Worker.Stopped(); }
  int32_t CheckInterval() const { return f_CheckInterval; }
  void SetCheckInterval(int32_t aSeconds);
  // The link must outlive the checker or be replaced first.
  void SetAttr(TQEVLinkAttr* aAttr) { e_Attr = aAttr; }

  // Events: assigned before Start(), run on the checker's thread. The
  // checker itself never fires OnInfo.
  TQEVEventServerIsActive OnServerIsActive;
  TQEVEventVerifyResult OnServerVerify;
  TQEVEventError OnError;
  TQEVEventInfo OnInfo;

  // Shorter waits between probes, for tests (the settings keep their limits).
  void SetWaitTicksForTests(TTuqTick32 aSmallTicks, TTuqTick32 aBigTicks);

 private:
  void Execute();
  void StopSteps() noexcept;
  void PushRequest(uint8_t aKind, uint8_t aWaitOk);
  void ProcessRequests();
  // True when the long wait follows.
  bool Probe();
  void SafeDisconnect() noexcept;

  TQEVConnectionMaker* e_Maker;
  std::atomic<TQEVLinkAttr*> e_Attr{nullptr};
  std::unique_ptr<TQEVConnection> f_Conn;
  std::unique_ptr<TAnsiUnicodeConverter> f_AuthConv;
  TQEVCheckServerWorkMode f_WorkMode = cswm_Idle;
  bool f_BackupServer = false;
  int32_t f_Counter = 3;
  std::atomic<int32_t> f_CheckInterval{10};
  std::atomic<TTuqTick32> f_BigTicks{10000};
  std::atomic<TTuqTick32> f_SmallTicks{3000};
  TQEVCLICheckerQueue f_Queue;
  std::atomic<int32_t> f_StopsPending{0};
  TTuqWorkerThread f_Worker;  // last: joined before the rest goes
};

}  // namespace qev
