/*
 * Turns SIGINT, SIGTERM and SIGHUP into ordinary events of the GUI thread. BlockCloseSignals keeps
 * their default action from running, and TQEVCloseSignals reads them from a signalfd watched by a
 * QSocketNotifier, passing each signal number to its callback.
 */
#include "gui/tuq_qev_gui_signals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>

namespace qev {

namespace {

// Blocking and the descriptor both use this one set, so they always cover the same signals.
sigset_t CloseSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  return set;
}

}  // namespace

void BlockCloseSignals() {
  const sigset_t set = CloseSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TQEVCloseSignals::TQEVCloseSignals(std::function<void(int)> aOnSignal, QObject* aParent)
    : QObject(aParent), f_OnSignal(std::move(aOnSignal)) {
  const sigset_t set = CloseSignals();
  // A signalfd receives only signals that are blocked, so BlockCloseSignals must already have run
  // in this thread.
  f_Fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (f_Fd < 0) {
    // Nobody would take them: they end the program as they do by default.
    std::fprintf(stderr, "Ovimar: error of taking the close signals: %s\n", std::strerror(errno));
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  f_Notifier = std::make_unique<QSocketNotifier>(f_Fd, QSocketNotifier::Read);
  connect(f_Notifier.get(), &QSocketNotifier::activated, this, [this] { Take(); });
}

TQEVCloseSignals::~TQEVCloseSignals() {
  // The notifier goes before the descriptor it watches.
  f_Notifier.reset();
  // f_Fd stays -1 when signalfd failed, so there is nothing to close then.
  if (f_Fd >= 0) ::close(f_Fd);
}

void TQEVCloseSignals::Take() {
  signalfd_siginfo info{};
  // The descriptor is non-blocking, so the loop drains every queued signal and stops when read
  // fails with EAGAIN; one notification may carry several signals.
  while (::read(f_Fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
    if (f_OnSignal) f_OnSignal(static_cast<int>(info.ssi_signo));
}

}  // namespace qev
