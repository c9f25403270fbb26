#include "gui/tuq_qev_gui_dispatcher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <exception>
#include <memory>

namespace qev {

namespace {

// How often a wait looks at its condition when no call arrives.
constexpr int kServeCheckMs = 5;

}  // namespace

TQEVQtOwnerDispatcher::TQEVQtOwnerDispatcher(QObject* aParent) : QObject(aParent) {}

TQEVQtOwnerDispatcher::~TQEVQtOwnerDispatcher() {
  f_Closed = true;
  DropQueued();
}

bool TQEVQtOwnerDispatcher::InOwnerThread() const {
  return QThread::currentThread() == thread();
}

void TQEVQtOwnerDispatcher::Synchronize(const std::function<void()>& aCall) {
  if (f_Closed) throw EOwnerDispatcherClosed("Owner dispatcher is closed");
  if (InOwnerThread()) {
    aCall();
    return;
  }
  // The caller waits until the GUI thread has run the call (or dropped it),
  // so the call may live on the caller's stack.
  auto call = std::make_shared<TQueuedCall>();
  call->Call = &aCall;
  {
    std::lock_guard<std::mutex> g(f_Lock);
    if (f_Closed) throw EOwnerDispatcherClosed("Owner dispatcher is closed");
    f_Queue.push_back(call);
  }
  if (!QMetaObject::invokeMethod(this, "ServeQueued", Qt::QueuedConnection)) {
    {
      std::lock_guard<std::mutex> g(f_Lock);
      const auto it = std::find(f_Queue.begin(), f_Queue.end(), call);
      if (it != f_Queue.end()) f_Queue.erase(it);
    }
    call->End(false, nullptr);
  }
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> l(call->Lock);
    call->Ended.wait(l, [&call] { return call->Done; });
    if (!call->Ran) throw EOwnerDispatcherClosed("Owner dispatcher is closed");
    // Taken out: the exception ends in this thread, whichever thread lets
    // go of the call last.
    error = std::move(call->Error);
  }
  if (error) std::rethrow_exception(error);
}

void TQEVQtOwnerDispatcher::TQueuedCall::End(bool aRan, std::exception_ptr aError) {
  {
    std::lock_guard<std::mutex> g(Lock);
    if (Done) return;
    Ran = aRan;
    Error = std::move(aError);
    Done = true;
  }
  Ended.notify_all();
}

void TQEVQtOwnerDispatcher::ServeQueued() {
  std::shared_ptr<TQueuedCall> call;
  {
    std::lock_guard<std::mutex> g(f_Lock);
    // Dropped meanwhile (a close): nothing left for this post.
    if (f_Queue.empty()) return;
    call = f_Queue.front();
    f_Queue.pop_front();
  }
  const bool run = !f_Closed;
  std::exception_ptr error;
  if (run) {
    try {
      (*call->Call)();
    } catch (...) {
      error = std::current_exception();
    }
  }
  call->End(run, std::move(error));
  if (run) emit Served();
}

void TQEVQtOwnerDispatcher::DropQueued() {
  std::deque<std::shared_ptr<TQueuedCall>> dropped;
  {
    std::lock_guard<std::mutex> g(f_Lock);
    dropped.swap(f_Queue);
  }
  for (const std::shared_ptr<TQueuedCall>& c : dropped) c->End(false, nullptr);
}

bool TQEVQtOwnerDispatcher::WaitServing(const std::function<bool()>& aDone, uint32_t aTimeoutMs) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!aDone()) {
    const qint64 left = static_cast<qint64>(aTimeoutMs) - elapsed.elapsed();
    if (left <= 0) return aDone();
    QEventLoop loop;
    QTimer check;
    check.setSingleShot(true);
    connect(&check, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &TQEVQtOwnerDispatcher::Served, &loop, &QEventLoop::quit);
    check.start(static_cast<int>(std::min<qint64>(left, kServeCheckMs)));
    // The user's clicks wait: a handler must not be re-entered by the very
    // window that is waiting here.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
  }
  return true;
}

void TQEVQtOwnerDispatcher::Close() {
  {
    std::lock_guard<std::mutex> g(f_Lock);
    f_Closed = true;
  }
  DropQueued();
}

}  // namespace qev
