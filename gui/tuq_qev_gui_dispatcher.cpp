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
  // Queued calls die with this object, and Qt wakes their callers then.
  f_Closed = true;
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
  // so the call and its result may live on the caller's stack.
  bool ran = false;
  std::exception_ptr error;
  const bool queued = QMetaObject::invokeMethod(
      this,
      [this, &aCall, &ran, &error] {
        if (f_Closed) return;
        ran = true;
        try {
          aCall();
        } catch (...) {
          error = std::current_exception();
        }
        emit Served();
      },
      Qt::BlockingQueuedConnection);
  if (!queued || !ran) throw EOwnerDispatcherClosed("Owner dispatcher is closed");
  if (error) std::rethrow_exception(error);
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
  f_Closed = true;
}

}  // namespace qev
