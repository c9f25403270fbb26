#include "engine/tuq_qev_state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <memory>
#include <mutex>

#include "lib/tuq_filemover.h"
#include "lib/tuq_fileutils.h"

namespace qev {

namespace {

std::mutex g_HookLock;
std::function<void(int)> g_Hook;

void Step(int n) {
  std::function<void(int)> h;
  {
    std::lock_guard<std::mutex> lock(g_HookLock);
    h = g_Hook;
  }
  if (h) h(n);
}

struct TFd {
  int fd = -1;
  ~TFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void SetStateFileFaultHookForTests(std::function<void(int Step)> Hook) {
  std::lock_guard<std::mutex> lock(g_HookLock);
  g_Hook = std::move(Hook);
}

bool HasFieldBreakingChars(const UnicodeString& Text) {
  for (const char16_t c : Text)
    if (c < 32 || c == u'|') return true;
  return false;
}

bool ReadStateFileBytes(const UnicodeString& FileName, RawByteString& Content) {
  Content.clear();
  TFd f;
  // Never blocks on a FIFO or device at the name: only a regular file is read.
  f.fd = OpenRegularFile(FileName, O_RDONLY);
  if (f.fd < 0) {
    const int e = -f.fd;
    f.fd = -1;
    if (e == ENOENT) return false;
    // A directory fails as its read always did.
    if (e == EISDIR) RaiseFileReadError(e, FileName);
    CheckFileOpenError(e, FileName);
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseFileReadError(errno, FileName);
    }
    if (n <= 0) break;
    Content.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void ReplaceStateFile(const UnicodeString& FileName, const RawByteString& Content, TWrittenContent aContent) {
  // The test seam's steps follow the file operations of the replace, each
  // reported once, before it happens.
  TFileEventer steps;
  int reached = 0;
  steps.f_OnFileEvent = [&reached](TFileEventer&, TFileEventerEventData& aData) {
    int step = 0;
    switch (aData.EventType) {
      case feet_FileOpen: step = 1; break;
      case feet_Write: step = 2; break;
      case feet_Flush: step = 3; break;
      case feet_FileClose: step = 4; break;
      case feet_Rename: step = 5; break;
      default: return;
    }
    if (step <= reached) return;
    reached = step;
    Step(step);
  };
  RewriteFileProtected(FileName, Content, &steps, aContent);
}

}  // namespace qev
