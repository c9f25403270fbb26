// The windowed program's owner dispatcher: the engine's events run in the
// GUI thread, each through a blocking queued call, so that a handler may
// touch windows and the window's data without locks.
#pragma once

#include <QObject>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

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

 private slots:
  // Runs the oldest queued call; one is posted per call.
  void ServeQueued();

 private:
  // One call and its end; the caller waits on it, so it may outlive the
  // dispatcher.
  struct TQueuedCall {
    const std::function<void()>* Call = nullptr;
    std::mutex Lock;
    std::condition_variable Ended;
    bool Done = false;
    bool Ran = false;
    std::exception_ptr Error;
    void End(bool aRan, std::exception_ptr aError);
  };
  // Ends every queued call unrun and wakes its caller.
  void DropQueued();

  std::atomic<bool> f_Closed{false};
  // A call passes to the GUI thread through f_Queue under f_Lock and comes
  // back through its own lock, not through Qt's event queue alone: so every
  // tool that follows the standard library's locks sees the caller's writes
  // before the call and the call's writes before the caller goes on.
  std::mutex f_Lock;
  std::deque<std::shared_ptr<TQueuedCall>> f_Queue;
};

}  // namespace qev
