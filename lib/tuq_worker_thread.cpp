/*
 * Runs a body on its own std::thread while keeping every flag and the condition variable in a
 * shared control block that the thread co-owns, so the owner may detach and go away first. Start
 * launches once, RequestStop sets the flag and runs the worker's stop steps, and Join waits on the
 * Ended condition with an optional limit before the real join. TTuqLeavableCall builds on it: it
 * starts one call at construction, records what the call raises, waits in slices, and abandons the
 * thread when it has not ended.
 */
#include "lib/tuq_worker_thread.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace qev {

TTuqWorkerThread::TTuqWorkerThread(TBody aBody, TStopSteps aStopSteps)
    : f_Body(std::move(aBody)), f_StopSteps(std::move(aStopSteps)), f_Control(std::make_shared<TControl>()) {}

TTuqWorkerThread::~TTuqWorkerThread() { StopAndJoin(); }

void TTuqWorkerThread::StopAndJoin() {
  if (!f_Thread.joinable()) return;
  RequestStop();
  f_Thread.join();
}

void TTuqWorkerThread::Start() {
  // The exchange makes a second Start raise even when it comes from another thread.
  if (f_Control->Launched.exchange(true)) throw std::logic_error("worker thread started twice");
  // The thread holds its own copy of the body and its share of the control.
  f_Thread = std::thread([control = f_Control, body = f_Body] {
    // Captures control by value, so these writes go to the shared block and never to a worker that
    // was destroyed.
    control->Started = true;
    control->Running = true;
    try {
      body();
    } catch (...) {
    }
    control->Running = false;
    {
      // Stopped is set under the lock that Join's predicate check also holds, so a Join cannot
      // test the flag and then miss the notify.
      std::lock_guard<std::mutex> l(control->Lock);
      control->Stopped = true;
    }
    control->Ended.notify_all();
  });
}

void TTuqWorkerThread::RequestStop() {
  f_Control->StopRequested = true;
  if (f_StopSteps) f_StopSteps();
}

bool TTuqWorkerThread::Join(uint32_t aTimeoutMs) {
  if (!f_Thread.joinable()) return true;
  {
    // A timeout of zero only checks once whether Stopped is set, which is what the leavable call's
    // destructor relies on.
    std::unique_lock<std::mutex> l(f_Control->Lock);
    const auto ended = [this] { return f_Control->Stopped.load(); };
    if (aTimeoutMs == kNoLimit)
      f_Control->Ended.wait(l, ended);
    else if (!f_Control->Ended.wait_for(l, std::chrono::milliseconds(aTimeoutMs), ended))
      return false;
  }
  // Stopped being true means the body has returned, so this join waits only for the thread's last
  // steps.
  f_Thread.join();
  return true;
}

void TTuqWorkerThread::Abandon() {
  if (f_Thread.joinable()) f_Thread.detach();
}

TTuqLeavableCall::TTuqLeavableCall(std::function<void()> aCall)
    : f_Failure(std::make_shared<std::exception_ptr>()),
      f_Worker(
          [call = std::move(aCall), failure = f_Failure] {
            try {
              call();
            } catch (...) {
              *failure = std::current_exception();
            }
          },
          nullptr) {
  // Started in the constructor, after f_Failure exists, since the lambda copies that pointer.
  f_Worker.Start();
}

TTuqLeavableCall::~TTuqLeavableCall() {
  // Detaching leaves f_Thread not joinable, so the member's own destructor returns from
  // StopAndJoin without blocking.
  if (!f_Ended && !f_Worker.Join(0)) f_Worker.Abandon();
}

bool TTuqLeavableCall::Wait(uint32_t aTimeoutMs, const std::function<bool()>& aGiveUp) {
  if (f_Ended) return true;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // With aGiveUp the wait sleeps at most 50 ms at a time, so aGiveUp is checked between slices;
    // without it one slice covers the whole time.
    uint32_t slice = aGiveUp ? kGiveUpLookMs : aTimeoutMs;
    if (aTimeoutMs != TTuqWorkerThread::kNoLimit) {
      const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      const uint32_t left = passed.count() >= aTimeoutMs ? 0 : aTimeoutMs - static_cast<uint32_t>(passed.count());
      // Example: aTimeoutMs 120 with aGiveUp gives slices 50, 50, 20, then 0; the final Join(0) is
      // one last check before false is returned.
      slice = std::min(slice, left);
    }
    // Recording the end makes later calls return at once and lets RethrowFailure and the
    // destructor see it.
    if (f_Worker.Join(slice)) return f_Ended = true;
    if (slice == 0 || (aGiveUp && aGiveUp())) return false;
  }
}

void TTuqLeavableCall::RethrowFailure() const {
  if (f_Ended && *f_Failure) std::rethrow_exception(*f_Failure);
}

}  // namespace qev
