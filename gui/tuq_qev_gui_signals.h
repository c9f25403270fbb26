// The signals that end the windowed program as its Close button does:
// SIGINT (Ctrl-C in the terminal it was started from), SIGTERM (a shutdown,
// kill) and SIGHUP (the terminal went away). They are taken from a signal
// descriptor in the GUI thread's event loop, never in a signal handler, so
// whatever they start runs as an ordinary event of the program.
//
// Thread contract: BlockCloseSignals in the main thread before any other
// thread exists; TQEVCloseSignals in the GUI thread.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace qev {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and so in every
// thread started from then on: only the descriptor below receives them.
void BlockCloseSignals();

class TQEVCloseSignals : public QObject {
 public:
  // Calls aOnSignal with each signal that comes; BlockCloseSignals must have
  // run before. Where no descriptor can be made, the signals are unblocked
  // again in this thread and end the program as by default.
  explicit TQEVCloseSignals(std::function<void(int aSignal)> aOnSignal, QObject* aParent = nullptr);
  ~TQEVCloseSignals() override;
  TQEVCloseSignals(const TQEVCloseSignals&) = delete;
  TQEVCloseSignals& operator=(const TQEVCloseSignals&) = delete;

 private:
  void Take();

  std::function<void(int)> f_OnSignal;
  int f_Fd = -1;
  std::unique_ptr<QSocketNotifier> f_Notifier;
};

}  // namespace qev
