// The windowed program's owner dispatcher: the engine's events run in the
// GUI thread, each through a blocking queued call, so that a handler may
// touch windows and the window's data without locks.
#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>

#include "engine/tuq_qev_owner_dispatch.h"

namespace qev {

// Thread contract: Synchronize from any thread; WaitServing, Close and the
// destructor in the thread that made the object (the GUI thread), whose
// event loop must keep running while other threads synchronise.
class TQEVQtOwnerDispatcher final : public QObject, public TQEVOwnerDispatcher {
  Q_OBJECT

 public:
  explicit TQEVQtOwnerDispatcher(QObject* aParent = nullptr);
  // Releases every caller still waiting (their calls do not run).
  ~TQEVQtOwnerDispatcher() override;

  // From another thread: queued to the GUI thread and awaited; from the GUI
  // thread: run at once. The call's exception is raised again in the
  // caller; a call refused after Close raises EOwnerDispatcherClosed.
  void Synchronize(const std::function<void()>& aCall) override;
  // Serves queued calls (user input waits) until aDone() holds, checking it
  // after each call and every few milliseconds; false on time-out.
  bool WaitServing(const std::function<bool()>& aDone, uint32_t aTimeoutMs) override;
  bool InOwnerThread() const override;

  // From now on calls are refused; those already queued do not run.
  void Close();
  bool Closed() const { return f_Closed.load(); }

 signals:
  // A synchronised call has just run.
  void Served();

 private:
  std::atomic<bool> f_Closed{false};
};

}  // namespace qev
