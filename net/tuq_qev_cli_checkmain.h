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
#include <thread>

#include "lib/tuq_types.h"
#include "net/tuq_qev_checkmain_t.h"
#include "net/tuq_qev_cli_types.h"
#include "net/tuq_qev_conn.h"

namespace qev {

class TAnsiUnicodeConverter;
class TQEVConnectionMaker;
class TQEVLinkAttr;
struct TQEVConfigLinker;

using TQEVEventServerIsActive = std::function<void(TQEVCheckedServerType aServerType)>;
using TQEVEventVerifyResult =
    std::function<void(TQEVCheckedServerType aServerType, const UnicodeString& aAddress, int32_t aPort, bool aResult,
                       const UnicodeString& aDebugText)>;
using TQEVEventError = std::function<void(const UnicodeString& aText)>;
using TQEVEventInfo = std::function<void(const UnicodeString& aText)>;

// Seconds between checks: below 1 gives 10, else held within 3..300.
class TQEVCheckMain {
 public:
  // Starts the thread at once, idle. Set the events and Attr before the
  // first StartChecking call.
  TQEVCheckMain(const TQEVConfigLinker& aCfg, TQEVConnectionMaker& aMaker);
  ~TQEVCheckMain();
  TQEVCheckMain(const TQEVCheckMain&) = delete;
  TQEVCheckMain& operator=(const TQEVCheckMain&) = delete;

  void StartCheckingMAIN(bool aWaitOkAnswer);
  void StartCheckingBOTH();
  void StopChecking();
  // Shutdown: the thread ends at once, even in the middle of a probe.
  void ForceAbortThread();

  bool CheckerThreadIsStarted() const { return f_CheckerThreadIsStarted; }
  bool CheckerThreadIsStopped() const { return f_CheckerThreadIsStopped; }
  int32_t CheckInterval() const { return f_CheckInterval; }
  void SetCheckInterval(int32_t aSeconds);
  void SetAttr(TQEVLinkAttr* aAttr) { e_Attr = aAttr; }

  void SetOnServerIsActive(TQEVEventServerIsActive aHandler) { f_OnServerIsActive = std::move(aHandler); }
  void SetOnServerVerify(TQEVEventVerifyResult aHandler) { f_OnServerVerify = std::move(aHandler); }
  void SetOnError(TQEVEventError aHandler) { f_OnError = std::move(aHandler); }
  void SetOnInfo(TQEVEventInfo aHandler) { f_OnInfo = std::move(aHandler); }

  // Shorter waits between probes, for tests (the settings keep their limits).
  void SetWaitTicksForTests(TTuqTick32 aSmallTicks, TTuqTick32 aBigTicks);

 private:
  void Execute();
  void PushRequest(uint8_t aKind, uint8_t aWaitOk);
  void ProcessRequests();
  // True when the long wait follows.
  bool Probe();
  void SafeDisconnect() noexcept;

  TQEVConnectionMaker* e_Maker;
  std::atomic<TQEVLinkAttr*> e_Attr{nullptr};
  std::unique_ptr<TQEVConnection> f_Conn;
  std::unique_ptr<TAnsiUnicodeConverter> f_AuthConv;
  TQEVEventServerIsActive f_OnServerIsActive;
  TQEVEventVerifyResult f_OnServerVerify;
  TQEVCheckServerWorkMode f_WorkMode = cswm_Idle;
  bool f_BackupServer = false;
  int32_t f_Counter = 3;
  std::atomic<int32_t> f_CheckInterval{10};
  std::atomic<TTuqTick32> f_BigTicks{10000};
  std::atomic<TTuqTick32> f_SmallTicks{3000};
  TQEVCLICheckerQueue f_Queue;
  std::atomic<int32_t> f_StopsPending{0};
  TQEVEventError f_OnError;
  TQEVEventInfo f_OnInfo;
  std::atomic<bool> f_CheckerThreadIsStarted{false};
  std::atomic<bool> f_CheckerThreadIsStopped{false};
  std::atomic<bool> f_Terminated{false};
  std::thread f_Thread;
};

}  // namespace qev
