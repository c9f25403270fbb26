/*
 * Turns the console's control signals into calls on a runner. Start blocks the handled set and
 * starts a thread that takes those signals one at a time with sigwait, so no handler runs in
 * signal context. Interrupt, quit, hangup and terminate go through ControlEvent, which records the
 * cause and, under the lock, asks the registered runner to abort. The chosen user signal asks the
 * runner to reopen its log instead. Stop raises a flag, wakes the thread with the quit signal and
 * joins it.
 */
#include "console/tuq_qev_cli_signals.h"

#include <pthread.h>

#include "console/tuq_qev_cli_run.h"
#include "lib/tuq_strutils.h"

namespace qev {

namespace {

// Wakes the signal thread when it is to end.
int QuitSignal() {
  // This signal is part of the handled set so that Stop can wake sigwait with it; the loop then
  // drops it rather than treating it as an event.
  return SIGRTMIN;
}

sigset_t HandledSignals() {
  sigset_t Set;
  sigemptyset(&Set);
  for (int S : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&Set, S);
  sigaddset(&Set, QuitSignal());
  return Set;
}

}  // namespace

TQEVConsoleSignals::~TQEVConsoleSignals() {
  Stop();
}

const char* TQEVConsoleSignals::CauseOfSignal(int aSignal) {
  switch (aSignal) {
    case SIGINT:
      return "CTRL-C";
    case SIGQUIT:
      return "BREAK";
    case SIGHUP:
      return "CLOSE";
    case SIGTERM:
      return "SHUTDOWN";
    default:
      return nullptr;
  }
}

void TQEVConsoleSignals::BlockHandledSignals() {
  const sigset_t Set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &Set, nullptr);
}

void TQEVConsoleSignals::Start() {
  if (f_Thread.joinable()) return;
  // A console that went away must not kill the program in the middle of a write.
  signal(SIGPIPE, SIG_IGN);
  BlockHandledSignals();
  f_Quit.store(false);
  f_Thread = std::thread([this] { Execute(); });
}

void TQEVConsoleSignals::Stop() {
  if (!f_Thread.joinable()) return;
  f_Quit.store(true);
  // The flag alone would not end sigwait. This signal is blocked like the others, so it stays
  // pending for the thread and makes sigwait return; the loop then sees the flag and ends.
  pthread_kill(f_Thread.native_handle(), QuitSignal());
  f_Thread.join();
}

void TQEVConsoleSignals::SetRunner(TQEVRun* aRunner) {
  std::lock_guard<std::mutex> Guard(f_Lock);
  e_Runner = aRunner;
  // A control event that came before the runner existed still stops it.
  const char* Cause = f_LastCause.load();
  if (e_Runner != nullptr && Cause != nullptr) e_Runner->RunnerSignalToAbort(WidenAnsiToUnicode(Cause));
}

void TQEVConsoleSignals::Execute() {
  const sigset_t Set = HandledSignals();
  while (!f_Quit.load()) {
    int Signal = 0;
    if (sigwait(&Set, &Signal) != 0) continue;
    if (Signal == QuitSignal()) continue;
    if (Signal == SIGUSR1 || Signal == SIGUSR2) {
      // Both user signals are in the set, so the one not chosen is still taken here and dropped.
      if (Signal != ReopenSignal) continue;
      std::lock_guard<std::mutex> Guard(f_Lock);
      if (e_Runner != nullptr) e_Runner->RunnerSignalToReopenLog();
      continue;
    }
    const char* Cause = CauseOfSignal(Signal);
    if (Cause == nullptr) continue;
    ControlEvent(Cause);
  }
}

void TQEVConsoleSignals::ControlEvent(const char* aCause) {
  f_StoppedByConsoleEvent.store(true);
  {
    std::lock_guard<std::mutex> Guard(f_Lock);
    f_LastCause.store(aCause);
    if (e_Runner != nullptr) e_Runner->RunnerSignalToAbort(WidenAnsiToUnicode(aCause));
  }
  if (OnControlEvent) OnControlEvent(aCause);
}

}  // namespace qev
