// The one contract of every worker thread object, and the piece of code that
// runs its thread.
//
// A worker (the protocol, the dynamic password, the main-server checker, the
// sound reader, the recorder, the audio engine, ...) is used in five steps:
//   1. Construct it. No thread runs yet.
//   2. Assign its events: public std::function members named like the events
//      (OnError, OnInfo, ...). The thread reads them without a lock, so they
//      are assigned now and never again once it runs.
//   3. Start(): the thread runs. Where a worker used to start at the end of
//      its construction, this call right after the wiring is that moment.
//   4. RequestStop(): the worker's abort. It asks the thread to end and cuts
//      its waits short; safe from any thread, at any time, more than once,
//      also before Start().
//   5. Join(aTimeoutMs): the bounded join. It waits at most that long and is
//      true once the thread has ended and was joined. The destructor requests
//      the stop and joins without a limit: the thread runs on the object.
// A thread that may be left behind when it does not end in time (Abandon)
// runs only on what it owns or co-owns (std::shared_ptr), never on the worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace qev {

// Started, RequestStop, StopRequested and the status reads are safe from any
// thread; Start, Join and Abandon belong to the owner's thread.
class TTuqWorkerThread {
 public:
  using TBody = std::function<void()>;
  using TStopSteps = std::function<void()>;

  // aBody is the thread: it returns once StopRequested() holds (an exception
  // that escapes it ends the thread quietly). aStopSteps is the worker's own
  // part of a stop request, run in the requesting thread after the flag is
  // set: interrupt its waits, cut its I/O short. Both may refer to the
  // worker's members declared before this object: declare it last, so that
  // it is joined before the rest goes.
  TTuqWorkerThread(TBody aBody, TStopSteps aStopSteps);
  ~TTuqWorkerThread();
  TTuqWorkerThread(const TTuqWorkerThread&) = delete;
  TTuqWorkerThread& operator=(const TTuqWorkerThread&) = delete;

  // Raises std::logic_error when called a second time.
  void Start();
  void RequestStop();
  bool StopRequested() const { return f_Control->StopRequested.load(); }
  static constexpr uint32_t kNoLimit = UINT32_MAX;
  // True once the thread has ended (at once when it never started).
  bool Join(uint32_t aTimeoutMs);
  // RequestStop() and a join without a limit: for destructors.
  void StopAndJoin();
  // Leaves a thread that has not ended to itself; see the contract above.
  void Abandon();

  // The body has been entered (stays true), runs, has returned.
  bool Started() const { return f_Control->Started.load(); }
  bool Running() const { return f_Control->Running.load(); }
  bool Stopped() const { return f_Control->Stopped.load(); }

 private:
  // Shared with the thread, so a thread left behind never writes freed memory.
  struct TControl {
    std::atomic<bool> StopRequested{false};
    std::atomic<bool> Launched{false};  // Start() was called
    std::atomic<bool> Started{false};
    std::atomic<bool> Running{false};
    std::atomic<bool> Stopped{false};
    std::mutex Lock;
    std::condition_variable Ended;
  };

  TBody f_Body;
  TStopSteps f_StopSteps;
  std::shared_ptr<TControl> f_Control;
  std::thread f_Thread;
};

// One call that may block for good (a device that does not answer), run on a
// worker thread of its own that the waiting side may leave behind: the call
// starts at construction and must own or co-own everything it touches (what
// aCall captures by value), so a call left behind ends whenever it can and
// touches nothing freed.
// Thread contract: the owner's thread constructs, waits and destroys; the
// call runs in its own.
class TTuqLeavableCall {
 public:
  explicit TTuqLeavableCall(std::function<void()> aCall);
  // A call that has not ended is left behind.
  ~TTuqLeavableCall();
  TTuqLeavableCall(const TTuqLeavableCall&) = delete;
  TTuqLeavableCall& operator=(const TTuqLeavableCall&) = delete;

  // How often a wait asks its aGiveUp.
  static constexpr uint32_t kGiveUpLookMs = 50;
  // True once the call has ended; false when aTimeoutMs passed first
  // (TTuqWorkerThread::kNoLimit: no limit) or aGiveUp() held.
  bool Wait(uint32_t aTimeoutMs, const std::function<bool()>& aGiveUp = {});
  // Once the call has ended: what it raised, raised again here.
  void RethrowFailure() const;

 private:
  std::shared_ptr<std::exception_ptr> f_Failure;  // written by the call before it ends
  TTuqWorkerThread f_Worker;
  bool f_Ended = false;
};

}  // namespace qev
