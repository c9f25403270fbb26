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
  const std::string sys = FileNameToSys(FileName);
  TFd f;
  f.fd = ::open(sys.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) {
    if (errno == ENOENT) return false;
    CheckFileOpenError(errno, FileName);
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

void ReplaceStateFile(const UnicodeString& FileName, const RawByteString& Content) {
  const UnicodeString full = ExpandFileName(FileName);
  // Freed without a successful Update, the protector leaves the old file and
  // removes its temporary directory.
  TFileRewriteProtector protector(full, ExtractFileDir(full));
  const UnicodeString tmp = protector.TmpFileName();
  {
    TFd f;
    Step(1);
    f.fd = ::open(FileNameToSys(tmp).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (f.fd < 0) CheckFileCreateError(errno, tmp);
    if (::fchmod(f.fd, 0600) != 0) CheckFileWriteError(errno, tmp);
    Step(2);
    size_t done = 0;
    while (done < Content.size()) {
      const ssize_t n = ::write(f.fd, Content.data() + done, Content.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        CheckFileWriteError(errno, tmp);
      }
      done += static_cast<size_t>(n);
    }
    Step(3);
    if (::fsync(f.fd) != 0) CheckFileWriteError(errno, tmp);
    Step(4);
    const int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) CheckFileWriteError(errno, tmp);
  }
  Step(5);
  protector.Update();
  SyncDirectoryOf(full);
}

}  // namespace qev
