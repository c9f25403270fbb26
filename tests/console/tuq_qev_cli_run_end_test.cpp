// The runner's own run of the engine, in the test process: what it hands the
// engine from the configuration, and what the log says when the engine ends.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "console/tuq_qev_cli_console.h"
#include "console/tuq_qev_cli_run.h"
#include "engine/tuq_qev_cli_mngr.h"
#include "engine/tuq_qev_cli_setup.h"
#include "lib/tuq_codepages.h"
#include "net/tuq_qev_utils.h"
#include "tests/support/test_tools.h"
#include "tests/support/wait_until.h"

namespace qev {
namespace {

class RunnerEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    InitSetupData(Cfg);
    Cfg.Manager.DynPassMode = dpm_NO;
    Cfg.Server.Work.spw_ConnectOnStart = false;
    ASSERT_EQ(0, Out.OpenAppend(Utf8StrToUnicodeStr(LogFile())));
  }
  std::string LogFile() const { return Dir.File("run.log"); }
  std::string Log() const { return test::PathExists(LogFile()) ? test::ReadWholeFile(LogFile()) : std::string(); }

  // Runs the engine in this thread; aWhileRunning runs in another once the
  // engine has started, and must end the run.
  void Run(const std::function<void(TQEVRun&)>& aWhileRunning, const std::function<void(TQEVRun&)>& aBefore = {}) {
    TQEVRun Runner(MNGR_FLAG_NO_AUDIO | MNGR_FLAG_NO_SCHEDULER, &Cfg, u"", &Out, false, Charsets.get(), nullptr);
    if (aBefore) aBefore(Runner);
    const size_t From = Log().size();  // the log of earlier runs stays
    std::thread Helper([&] {
      if (test::WaitUntil([&] { return Log().find("QEV engine started", From) != std::string::npos; }))
        aWhileRunning(Runner);
      else
        Runner.RunnerSignalToAbort(u"engine not started");
    });
    TSetupWarningsArray Warnings;
    try {
      Runner.ToRun(Warnings);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "ToRun raised: " << e.what();
      Runner.RunnerSignalToAbort(u"failed");
    }
    Helper.join();
  }

  TQEVSetupData Cfg;
  std::unique_ptr<TCharsetList> Charsets{CreateCharsetsCodeList()};
  test::TTestTempDir Dir;
  TQEVConsoleStream Out{1};
};

// Both programs hand the engine the dynamic-password latency through the one
// rule: 0..60000 ms.
TEST_F(RunnerEnd, TheDynamicPasswordLatencyIsClampedAsInTheWindowedProgram) {
  const struct {
    int32_t configured, used;
  } cases[] = {{100000, 60000}, {-1, 0}, {2500, 2500}};
  for (const auto& c : cases) {
    Cfg.Manager.DynPassLatency = c.configured;
    std::atomic<int32_t> used{-2};
    Run([&](TQEVRun& R) {
      used = R.Manager()->ManagerLatency();
      R.RunnerSignalToAbort(u"test");
    });
    EXPECT_EQ(c.used, used.load()) << c.configured;
    EXPECT_EQ(c.used, ClampDynamicPasswordLatency(c.configured));
  }
}

// An exception that ends the engine's thread is named in the log before the
// abort's cause.
TEST_F(RunnerEnd, AFatalExceptionOfTheEngineIsLogged) {
  // Only the engine's own thread finds its tick source broken.
  auto broken = std::make_shared<std::atomic<bool>>(false);
  const std::thread::id main = std::this_thread::get_id();
  Run(
      [&](TQEVRun& R) {
        *broken = true;
        R.RunnerSignalToAbort(u"test");
      },
      [&](TQEVRun& R) {
        R.Manager()->SetTickSourceForTests([broken, main]() -> TTuqTick32 {
          if (broken->load() && std::this_thread::get_id() != main) throw std::runtime_error("tick source failed");
          return GetTickCount32();
        });
      });
  const std::string log = Log();
  const size_t fatal = log.find(": QEV engine terminated with fatal exception: tick source failed\n");
  const size_t aborted = log.find(": Aborted [test]\n");
  EXPECT_NE(std::string::npos, fatal) << log;
  EXPECT_NE(std::string::npos, aborted) << log;
  EXPECT_LT(fatal, aborted) << log;
}

}  // namespace
}  // namespace qev
