// Running a function in the thread that owns the engine (a console's main
// thread, a window's event loop) and waiting for it: every event the manager
// raises for its owner goes through here, so a handler may touch the owner's
// data without locks. The engine knows only this interface; the console
// implementation is below, the windowed program brings its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/tuq_types.h"

namespace qev {

QEV_DECLARE_EXCEPTION(EOwnerDispatcherClosed, Exception);

// Thread contract: Synchronize may be called from any thread; everything
// else belongs to the owner's thread.
class TQEVOwnerDispatcher {
 public:
  virtual ~TQEVOwnerDispatcher() = default;

  // Runs aCall in the owner's thread and returns once it has run; a call
  // from the owner's own thread runs at once. An exception aCall raises is
  // raised again in the calling thread. Once the dispatcher is closed the
  // call is dropped and EOwnerDispatcherClosed raised instead.
  virtual void Synchronize(const std::function<void()>& aCall) = 0;

  // Owner's thread: waits until aDone() holds or aTimeoutMs passed, running
  // synchronised calls meanwhile; aDone is checked after each of them, after
  // each Wake and, failing those, at growing intervals. An owner uses this
  // for every wait that the engine may answer with an event.
  virtual bool WaitServing(const std::function<bool()>& aDone, uint32_t aTimeoutMs) = 0;

  // Any thread: a condition the owner may be waiting for has changed without
  // a synchronised call; its wait looks again now.
  virtual void Wake() {}

  // True in the owner's thread.
  virtual bool InOwnerThread() const = 0;
};

// The console's dispatcher: a queue of calls plus an eventfd that becomes
// readable while calls wait. The main thread polls EventFd() beside its own
// descriptors (or uses WaitServing) and runs Pump() when it fires.
// Thread contract: Synchronize and Close from any thread; Pump, WaitServing
// and PumpFor from the owner's thread, the one that constructed the object.
class TQEVConsoleOwnerDispatcher : public TQEVOwnerDispatcher {
 public:
  TQEVConsoleOwnerDispatcher();
  ~TQEVConsoleOwnerDispatcher() override;
  TQEVConsoleOwnerDispatcher(const TQEVConsoleOwnerDispatcher&) = delete;
  TQEVConsoleOwnerDispatcher& operator=(const TQEVConsoleOwnerDispatcher&) = delete;

  void Synchronize(const std::function<void()>& aCall) override;
  bool WaitServing(const std::function<bool()>& aDone, uint32_t aTimeoutMs) override;
  void Wake() override;
  bool InOwnerThread() const override { return std::this_thread::get_id() == f_OwnerThread; }

  // Runs every call waiting now; the number run.
  int Pump();
  // Waits up to aTimeoutMs for a call, then runs what waits; the number run.
  int PumpFor(uint32_t aTimeoutMs);
  // Readable while calls wait.
  int EventFd() const { return f_EventFd; }
  // From now on calls are refused, and the waiting ones are released with
  // EOwnerDispatcherClosed; for an owner that stops serving for good.
  void Close();
  bool Closed() const;

 private:
  struct TTask;
  std::shared_ptr<TTask> PopTask();

  const std::thread::id f_OwnerThread;
  int f_EventFd = -1;
  mutable std::mutex f_Lock;  // guards f_Tasks and f_Closed
  std::deque<std::shared_ptr<TTask>> f_Tasks;
  bool f_Closed = false;
};

}  // namespace qev
