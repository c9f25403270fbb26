/* A radio line that fails as a test says, preloaded (LD_PRELOAD) into a
 * program under test; it takes effect only through these variables:
 *
 *   QEV_FAULT_DIR   a directory: the file "mode" there says the fault, read
 *                   at each call: empty (none), "block" (the call waits
 *                   until the mode changes) or "slow <ms>" (the call waits
 *                   that long, then fails with EIO); each call held appends
 *                   "H" to the file "held"
 *   QEV_FAULT_TTY   a pseudo-terminal's slave: its modem lines are emulated
 *                   (a pseudo-terminal has none): TIOCMGET reports the
 *                   outputs set plus the inputs named in the file "inputs"
 *                   ("DCD", "CTS", "DSR", "RING", any of them), TIOCMBIS and
 *                   TIOCMBIC set and drop DTR and RTS and write the outputs
 *                   to the file "lines" ("DTR", "RTS" or nothing); the fault
 *                   holds these and tcsetattr
 *   QEV_FAULT_FILE  the start of file names (their last component): the
 *                   fault holds each openat of such a name, every step a
 *                   flag file line takes
 *
 * The files are read and written with raw system calls, so that the shim
 * never calls itself. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static int g_Outputs;  /* DTR and RTS as set */

static int RawOpen(const char* aPath, int aFlags) {
  return (int)syscall(SYS_openat, AT_FDCWD, aPath, aFlags | O_CLOEXEC, 0600);
}

static int DirFile(const char* aName, char* aOut, size_t aSize) {
  const char* dir = getenv("QEV_FAULT_DIR");
  if (!dir || strlen(dir) + strlen(aName) + 2 > aSize) return 0;
  strcpy(aOut, dir);
  strcat(aOut, "/");
  strcat(aOut, aName);
  return 1;
}

static size_t ReadDirFile(const char* aName, char* aBuf, size_t aSize) {
  char path[4096];
  aBuf[0] = '\0';
  if (!DirFile(aName, path, sizeof path)) return 0;
  const int fd = RawOpen(path, O_RDONLY);
  if (fd < 0) return 0;
  const ssize_t n = syscall(SYS_read, fd, aBuf, aSize - 1);
  syscall(SYS_close, fd);
  aBuf[n > 0 ? n : 0] = '\0';
  return n > 0 ? (size_t)n : 0;
}

static void WriteDirFile(const char* aName, const char* aText, int aAppend) {
  char path[4096];
  if (!DirFile(aName, path, sizeof path)) return;
  const int fd = RawOpen(path, O_WRONLY | O_CREAT | (aAppend ? O_APPEND : O_TRUNC));
  if (fd < 0) return;
  syscall(SYS_write, fd, aText, strlen(aText));
  syscall(SYS_close, fd);
}

static void SleepMs(long aMs) {
  struct timespec ts = {aMs / 1000, (aMs % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

/* 0 to go on, or the error the call fails with, once the fault let it go. */
static int Fault(void) {
  char mode[64];
  ReadDirFile("mode", mode, sizeof mode);
  if (strncmp(mode, "block", 5) == 0) {
    WriteDirFile("held", "H", 1);
    do {
      SleepMs(20);
      ReadDirFile("mode", mode, sizeof mode);
    } while (strncmp(mode, "block", 5) == 0);
    return 0;
  }
  if (strncmp(mode, "slow", 4) == 0) {
    WriteDirFile("held", "H", 1);
    SleepMs(atol(mode + 4));
    return EIO;
  }
  return 0;
}

static int IsFaultTty(int aFd) {
  const char* tty = getenv("QEV_FAULT_TTY");
  struct stat want, have;
  if (!tty || stat(tty, &want) != 0 || fstat(aFd, &have) != 0) return 0;
  return S_ISCHR(have.st_mode) && have.st_rdev == want.st_rdev;
}

static int Inputs(void) {
  char text[256];
  ReadDirFile("inputs", text, sizeof text);
  int bits = 0;
  if (strstr(text, "DCD")) bits |= TIOCM_CAR;
  if (strstr(text, "CTS")) bits |= TIOCM_CTS;
  if (strstr(text, "DSR")) bits |= TIOCM_DSR;
  if (strstr(text, "RING")) bits |= TIOCM_RNG;
  return bits;
}

static void SayOutputs(void) {
  char text[16] = "";
  if (g_Outputs & TIOCM_DTR) strcat(text, "DTR ");
  if (g_Outputs & TIOCM_RTS) strcat(text, "RTS ");
  WriteDirFile("lines", text, 0);
}

typedef int (*TIoctl)(int, unsigned long, void*);

int ioctl(int aFd, unsigned long aRequest, ...) {
  va_list ap;
  va_start(ap, aRequest);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  static TIoctl real;
  if (!real) real = (TIoctl)dlsym(RTLD_NEXT, "ioctl");
  const int modem = aRequest == TIOCMGET || aRequest == TIOCMBIS || aRequest == TIOCMBIC || aRequest == TIOCMSET;
  const int setattr = aRequest == TCSETS || aRequest == TCSETSW || aRequest == TCSETSF;
  if ((modem || setattr) && IsFaultTty(aFd)) {
    const int failed = Fault();
    if (failed) {
      errno = failed;
      return -1;
    }
    if (setattr) return real(aFd, aRequest, arg);
    int* bits = (int*)arg;
    const int outputs = TIOCM_DTR | TIOCM_RTS;
    if (aRequest == TIOCMGET) *bits = g_Outputs | Inputs();
    if (aRequest == TIOCMBIS) g_Outputs |= *bits & outputs;
    if (aRequest == TIOCMBIC) g_Outputs &= ~(*bits & outputs);
    if (aRequest == TIOCMSET) g_Outputs = *bits & outputs;
    if (aRequest != TIOCMGET) SayOutputs();
    return 0;
  }
  return real(aFd, aRequest, arg);
}

static int IsFaultFile(const char* aPath) {
  const char* name = getenv("QEV_FAULT_FILE");
  if (!name || !aPath) return 0;
  const char* last = strrchr(aPath, '/');
  return strncmp(last ? last + 1 : aPath, name, strlen(name)) == 0;
}

typedef int (*TOpenat)(int, const char*, int, ...);

static int Openat(const char* aSymbol, int aDirFd, const char* aPath, int aFlags, mode_t aMode) {
  if (IsFaultFile(aPath)) {
    const int failed = Fault();
    if (failed) {
      errno = failed;
      return -1;
    }
  }
  TOpenat real = (TOpenat)dlsym(RTLD_NEXT, aSymbol);
  return real(aDirFd, aPath, aFlags, aMode);
}

static mode_t ModeOf(int aFlags, va_list aAp) {
  return (aFlags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(aAp, int) : 0;
}

int openat(int aDirFd, const char* aPath, int aFlags, ...) {
  va_list ap;
  va_start(ap, aFlags);
  const mode_t mode = ModeOf(aFlags, ap);
  va_end(ap);
  return Openat("openat", aDirFd, aPath, aFlags, mode);
}

int openat64(int aDirFd, const char* aPath, int aFlags, ...) {
  va_list ap;
  va_start(ap, aFlags);
  const mode_t mode = ModeOf(aFlags, ap);
  va_end(ap);
  return Openat("openat64", aDirFd, aPath, aFlags, mode);
}
