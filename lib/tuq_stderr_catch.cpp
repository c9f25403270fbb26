#include "lib/tuq_stderr_catch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace qev {

namespace {

std::mutex g_Lock;
int g_Saved = -1;    // the program's standard error while caught; guarded by g_Lock
int g_Holders = 0;   // guarded by g_Lock

// Gives descriptor 2 back; g_Lock held.
void RestoreLocked() {
  if (g_Saved < 0) return;
  std::fflush(stderr);
  ::dup2(g_Saved, STDERR_FILENO);
  ::close(g_Saved);
  g_Saved = -1;
}

}  // namespace

TStderrCatchHold::TStderrCatchHold(int aTarget) {
  std::fflush(stderr);
  std::lock_guard<std::mutex> l(g_Lock);
  if (g_Holders == 0) {
    const int discard = aTarget < 0 ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    const int target = aTarget < 0 ? discard : aTarget;
    const int saved = target >= 0 ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0) : -1;
    const bool redirected = saved >= 0 && ::dup2(target, STDERR_FILENO) >= 0;
    if (discard >= 0) ::close(discard);
    if (!redirected) {
      if (saved >= 0) ::close(saved);
      return;
    }
    // Not given back at exit while a call left behind still runs: that call
    // would print its noise on the terminal until the process is gone.
    g_Saved = saved;
  }
  ++g_Holders;
  f_Held = true;
}

TStderrCatchHold::~TStderrCatchHold() {
  if (!f_Held) return;
  std::lock_guard<std::mutex> l(g_Lock);
  if (g_Holders > 0 && --g_Holders == 0) RestoreLocked();
}

bool WriteProgramStderr(std::string_view aBytes, int& aError) {
  int fd;
  {
    // A private copy of the descriptor, so that a catch ending meanwhile
    // closes nothing this write uses.
    std::lock_guard<std::mutex> l(g_Lock);
    fd = ::fcntl(g_Saved >= 0 ? g_Saved : STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  }
  if (fd < 0) {
    aError = errno;
    return false;
  }
  const char* p = aBytes.data();
  size_t n = aBytes.size();
  bool ok = true;
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      aError = errno;
      ok = false;
      break;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  ::close(fd);
  return ok;
}

bool StderrCaught() {
  std::lock_guard<std::mutex> l(g_Lock);
  return g_Saved >= 0;
}

}  // namespace qev
