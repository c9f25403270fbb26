// The console's control events as signals: Ctrl-C (SIGINT), BREAK (SIGQUIT),
// CLOSE (SIGHUP) and LOGOFF/SHUTDOWN (SIGTERM) ask the runner to abort; the
// configured reopen signal (SIGUSR1 or SIGUSR2) asks it to reopen its log.
#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

#include "lib/tuq_types.h"

namespace qev {

class TQEVRun;

// Start, Stop, SetRunner and ReopenSignal belong to the main thread; the
// signal thread reads the runner only under the lock, so a runner that
// SetRunner(nullptr) has withdrawn is never called again.
class TQEVConsoleSignals {
 public:
  TQEVConsoleSignals() = default;
  ~TQEVConsoleSignals();
  TQEVConsoleSignals(const TQEVConsoleSignals&) = delete;
  TQEVConsoleSignals& operator=(const TQEVConsoleSignals&) = delete;

  // Called in the signal thread with the cause of every control event, after
  // the runner was asked to abort. Assigned before Start.
  std::function<void(const char* aCause)> OnControlEvent;
  // SIGUSR1 or SIGUSR2; assigned before Start.
  int ReopenSignal = SIGUSR1;

  // Blocks every signal the thread takes in the calling thread, and so in
  // every thread started from it. The program calls this first thing: a
  // signal that comes before the thread runs waits for it, whether its
  // disposition was the default or inherited as ignored.
  static void BlockHandledSignals();
  // Blocks the signals (as above), then starts the thread that takes them.
  void Start();
  // Ends the thread; the signals stay blocked.
  void Stop();
  bool Started() const { return f_Thread.joinable(); }

  // The runner that a control event aborts; nullptr for none. Must outlive
  // its registration. A runner set after a control event is aborted at once.
  void SetRunner(TQEVRun* aRunner);

  // A control event that did not come as a signal (the terminal or pipe of
  // the output has gone): handled as the signal of that cause would be.
  // Any thread.
  void ControlEvent(const char* aCause);

  bool StoppedByConsoleEvent() const { return f_StoppedByConsoleEvent.load(); }
  void SetAudioDead() { f_AudioDead.store(true); }
  bool AudioDead() const { return f_AudioDead.load(); }

  // The cause word of a control signal; nullptr for other signals.
  static const char* CauseOfSignal(int aSignal);

 private:
  void Execute();

  std::thread f_Thread;
  std::atomic<bool> f_Quit{false};
  std::atomic<bool> f_StoppedByConsoleEvent{false};
  std::atomic<bool> f_AudioDead{false};
  std::atomic<const char*> f_LastCause{nullptr};  // of the last control event
  std::mutex f_Lock;
  TQEVRun* e_Runner = nullptr;  // guarded by f_Lock
};

}  // namespace qev
