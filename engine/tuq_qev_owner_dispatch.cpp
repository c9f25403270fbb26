#include "engine/tuq_qev_owner_dispatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace qev {

struct TQEVConsoleOwnerDispatcher::TTask {
  std::function<void()> Call;
  std::mutex Lock;
  std::condition_variable Done;
  bool Finished = false;  // guarded by Lock
  bool Refused = false;
  std::exception_ptr Error;

  void Finish(bool aRefused, std::exception_ptr aError) {
    std::lock_guard<std::mutex> g(Lock);
    Refused = aRefused;
    Error = std::move(aError);
    Finished = true;
    Done.notify_all();
  }
};

namespace {

const char* const kClosedText = "Owner dispatcher is closed";

// Waits until the descriptor is readable or the time is up; EINTR retries
// with the time that is left.
void PollReadable(int aFd, uint32_t aTimeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    pollfd p{aFd, POLLIN, 0};
    const int r = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (r >= 0 || errno != EINTR) return;
  }
}

}  // namespace

TQEVConsoleOwnerDispatcher::TQEVConsoleOwnerDispatcher() : f_OwnerThread(std::this_thread::get_id()) {
  f_EventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (f_EventFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

TQEVConsoleOwnerDispatcher::~TQEVConsoleOwnerDispatcher() {
  Close();
  ::close(f_EventFd);
}

void TQEVConsoleOwnerDispatcher::Synchronize(const std::function<void()>& aCall) {
  if (InOwnerThread()) {
    aCall();
    return;
  }
  auto task = std::make_shared<TTask>();
  task->Call = aCall;
  {
    std::lock_guard<std::mutex> g(f_Lock);
    if (f_Closed) throw EOwnerDispatcherClosed(kClosedText);
    f_Tasks.push_back(task);
  }
  // The counter only fails at its maximum, which still leaves it readable.
  Wake();
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> g(task->Lock);
    task->Done.wait(g, [&] { return task->Finished; });
    if (task->Refused) throw EOwnerDispatcherClosed(kClosedText);
    // The exception leaves the task here, so only this thread touches it from now on.
    error = std::move(task->Error);
  }
  if (error) std::rethrow_exception(error);
}

std::shared_ptr<TQEVConsoleOwnerDispatcher::TTask> TQEVConsoleOwnerDispatcher::PopTask() {
  std::lock_guard<std::mutex> g(f_Lock);
  if (f_Tasks.empty()) return nullptr;
  auto t = std::move(f_Tasks.front());
  f_Tasks.pop_front();
  return t;
}

int TQEVConsoleOwnerDispatcher::Pump() {
  // Reset the counter first: a call queued after this read writes it again.
  uint64_t count = 0;
  (void)!::read(f_EventFd, &count, sizeof(count));
  int ran = 0;
  while (auto task = PopTask()) {
    std::exception_ptr error;
    try {
      task->Call();
    } catch (...) {
      error = std::current_exception();
    }
    task->Finish(false, std::move(error));
    ++ran;
  }
  return ran;
}

int TQEVConsoleOwnerDispatcher::PumpFor(uint32_t aTimeoutMs) {
  PollReadable(f_EventFd, aTimeoutMs);
  return Pump();
}

bool TQEVConsoleOwnerDispatcher::WaitServing(const std::function<bool()>& aDone, uint32_t aTimeoutMs) {
  // A condition that changes without a call or a Wake (a worker that comes
  // up) is still seen: the look comes again after 1 ms, then at doubling
  // intervals up to a second, so a long idle wait costs next to nothing.
  constexpr uint32_t kFirstStepMs = 1;
  constexpr uint32_t kLastStepMs = 1000;
  uint32_t step = kFirstStepMs;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  for (;;) {
    const bool ran = Pump() > 0;
    if (aDone()) return true;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    step = ran ? kFirstStepMs : std::min(step * 2, kLastStepMs);
    PollReadable(f_EventFd, left < step ? static_cast<uint32_t>(left) : step);
  }
}

void TQEVConsoleOwnerDispatcher::Wake() {
  const uint64_t one = 1;
  (void)!::write(f_EventFd, &one, sizeof(one));
}

void TQEVConsoleOwnerDispatcher::Close() {
  std::deque<std::shared_ptr<TTask>> refused;
  {
    std::lock_guard<std::mutex> g(f_Lock);
    f_Closed = true;
    refused.swap(f_Tasks);
  }
  for (auto& t : refused) t->Finish(true, nullptr);
}

bool TQEVConsoleOwnerDispatcher::Closed() const {
  std::lock_guard<std::mutex> g(f_Lock);
  return f_Closed;
}

}  // namespace qev
