/*
 * Checks the console's control signals: which signals have a cause name, that each control signal
 * reaches the handler thread in order and aborts the runner without ending the process, and that a
 * running command outlives every such signal. The order matters: Start, then SetRunner, then the
 * signals; at the end SetRunner(nullptr) comes before Stop.
 */
#include "console/tuq_qev_cli_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "console/tuq_qev_cli_run.h"
#include "engine/tuq_qev_cli_setup.h"
#include "lib/tuq_codepages.h"
#include "tests/console/console_test_tools.h"
#include "tests/console/ovicon_process.h"
#include "tests/support/qev_peers.h"
#include "tests/support/test_tools.h"
#include "tests/support/wait_until.h"

namespace qev {
namespace {

// Runs in a child process of its own: the signals reach the whole process.
// Exits 0 when every control signal reached the handler thread, in order,
// and aborted the runner without ending the process.
[[noreturn]] void ControlSignalsScenario() {
  TQEVSetupData Cfg;
  InitSetupData(Cfg);
  const std::unique_ptr<TCharsetList> Charsets = CreateCharsetsCodeList();
  TQEVRun Runner(&Cfg, nullptr, Charsets.get(), nullptr);
  TQEVConsoleSignals Signals;
  std::mutex Lock;
  std::vector<std::string> Causes;
  // The callback runs on the handler thread, so Causes is only read or written under Lock.
  Signals.OnControlEvent = [&](const char* aCause) {
    std::lock_guard<std::mutex> Guard(Lock);
    Causes.emplace_back(aCause);
  };
  Signals.Start();
  Signals.SetRunner(&Runner);
  // SIGUSR1 and SIGUSR2 have no cause, so no callback is awaited for them, and they must not end
  // the process either.
  const std::vector<int> Sent = {SIGUSR1, SIGUSR2, SIGINT, SIGINT, SIGQUIT, SIGHUP, SIGTERM};
  size_t Expected = 0;
  for (int S : Sent) {
    ::kill(getpid(), S);
    if (TQEVConsoleSignals::CauseOfSignal(S) == nullptr) continue;
    ++Expected;
    // Waiting for each counted signal before sending the next checks the order, and gives
    // distinct, unmerged deliveries for the two SIGINTs. A timeout exits with 2, apart from the 1
    // for a wrong result.
    if (!test::WaitUntil([&] {
          std::lock_guard<std::mutex> Guard(Lock);
          return Causes.size() == Expected;
        }))
      _exit(2);
  }
  // The runner is detached before Stop, so that no late signal reaches a runner that is about to
  // be destroyed.
  Signals.SetRunner(nullptr);
  Signals.Stop();
  const std::vector<std::string> Want = {"CTRL-C", "CTRL-C", "BREAK", "CLOSE", "SHUTDOWN"};
  const bool Ok = Causes == Want && Runner.AbortRequested() && Signals.StoppedByConsoleEvent();
  // _exit ends the child without returning into the test framework, which the [[noreturn]]
  // contract requires.
  _exit(Ok ? 0 : 1);
}

TEST(ConsoleSignalsDeathTest, ControlSignalsAbortTheRunnerAndNeverEndTheProcess) {
  // The threadsafe style runs the death test in a freshly started process, so the child has no
  // leftover threads from the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ControlSignalsScenario(), testing::ExitedWithCode(0), "");
}

TEST(ConsoleSignalsTest, CausesOfTheSignals) {
  EXPECT_STREQ(TQEVConsoleSignals::CauseOfSignal(SIGINT), "CTRL-C");
  EXPECT_STREQ(TQEVConsoleSignals::CauseOfSignal(SIGQUIT), "BREAK");
  EXPECT_STREQ(TQEVConsoleSignals::CauseOfSignal(SIGHUP), "CLOSE");
  EXPECT_STREQ(TQEVConsoleSignals::CauseOfSignal(SIGTERM), "SHUTDOWN");
  EXPECT_EQ(TQEVConsoleSignals::CauseOfSignal(SIGUSR1), nullptr);
}

TEST(ConsoleSignalsTest, AWaitingCommandOutlivesEveryControlSignal) {
  test::TChannelPeer Peer;
  ASSERT_TRUE(Peer.Start({"@silent"})) << "the scripted channel peer did not start";
  test::TTestTempDir Dir;
  const std::string Cfg = Dir.File("c.cfg");
  test::WriteWholeFile(Cfg, "[Command]\nCommandEnabled=yes\nCommandPort=" + std::to_string(Peer.Port()) + "\n");
  test::TOviconProcess P({"uptime", Cfg}, Dir.Path());
  // The program blocks the signals from its first instant and takes them
  // once it runs the command.
  ASSERT_TRUE(test::WaitUntil([&] { return test::ProcessBlocksSignals(P.Pid(), {SIGINT}); }));
  for (int S : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGINT}) P.Kill(S);
  const test::TOviconEnd End = P.Wait();
  // Signal 0 means no signal ended the child. It returned through its usual exit path.
  EXPECT_EQ(End.Signal, 0);
  EXPECT_EQ(End.ExitCode, 24);  // the peer never answered
  EXPECT_EQ(End.Err, "ERROR: uptime: No answer\n");
}

}  // namespace
}  // namespace qev
