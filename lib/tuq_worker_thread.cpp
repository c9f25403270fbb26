#include "lib/tuq_worker_thread.h"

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
  if (f_Control->Launched.exchange(true)) throw std::logic_error("worker thread started twice");
  // The thread holds its own copy of the body and its share of the control.
  f_Thread = std::thread([control = f_Control, body = f_Body] {
    control->Started = true;
    control->Running = true;
    try {
      body();
    } catch (...) {
    }
    control->Running = false;
    {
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
    std::unique_lock<std::mutex> l(f_Control->Lock);
    const auto ended = [this] { return f_Control->Stopped.load(); };
    if (aTimeoutMs == kNoLimit)
      f_Control->Ended.wait(l, ended);
    else if (!f_Control->Ended.wait_for(l, std::chrono::milliseconds(aTimeoutMs), ended))
      return false;
  }
  f_Thread.join();
  return true;
}

void TTuqWorkerThread::Abandon() {
  if (f_Thread.joinable()) f_Thread.detach();
}

}  // namespace qev
