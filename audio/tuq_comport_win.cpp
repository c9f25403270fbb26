/*
 * Opens serial ports by a COM-style name or a device path, and reads or sets their modem control
 * lines. Every call goes through the one TComPortSystem that Sys picks at that moment:
 * TComPortSystemReal makes the terminal system calls, and a test can put a fake in its place with
 * SetComPortSystemForTests. Each public routine turns its arguments into a single Sys call and
 * passes back that call's errno-style result, which is 0 on success.
 */
#include "audio/tuq_comport_win.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "lib/tuq_convert.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_strutils.h"

namespace qev {

// The header's bit values can go straight into TIOCMGET, TIOCMBIS and TIOCMBIC with no mapping;
// the build stops if any of them differs.
static_assert(kModemLineDTR == TIOCM_DTR && kModemLineRTS == TIOCM_RTS && kModemLineCTS == TIOCM_CTS &&
                  kModemLineDCD == TIOCM_CAR && kModemLineRING == TIOCM_RNG && kModemLineDSR == TIOCM_DSR,
              "modem line bits are the system's");

namespace {

class TComPortSystemReal final : public TComPortSystem {
 public:
  int Open(const std::string& aPath, TComPortHandle& aHandle) override {
    aHandle = INVALID_COM_HANDLE;
    // O_NONBLOCK keeps open from waiting for the carrier line, O_NOCTTY stops the port from
    // becoming the controlling terminal, and O_CLOEXEC keeps it out of launched programs.
    const int fd = ::open(aPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    // A path that exists but is not a terminal, such as a plain file, is refused with ENOTTY.
    if (!::isatty(fd)) {
      err = ENOTTY;
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Another program (or another device object) holds the port.
      err = (errno == EWOULDBLOCK) ? EBUSY : errno;
    }
    // On either failure the descriptor is closed and aHandle stays INVALID_COM_HANDLE.
    if (err != 0) {
      ::close(fd);
      return err;
    }
    aHandle = fd;
    return 0;
  }

  int Close(TComPortHandle aHandle) override { return ::close(aHandle) == 0 ? 0 : errno; }

  // aBits is cleared first so that a failed call leaves no stale line bits.
  int GetModemLines(TComPortHandle aHandle, int& aBits) override {
    aBits = 0;
    return ::ioctl(aHandle, TIOCMGET, &aBits) == 0 ? 0 : errno;
  }

  // Only the bits passed are changed; for example, DTR|RTS with aSet false drops both and leaves
  // the other lines as they were.
  int SetModemLines(TComPortHandle aHandle, int aBits, bool aSet) override {
    return ::ioctl(aHandle, aSet ? TIOCMBIS : TIOCMBIC, &aBits) == 0 ? 0 : errno;
  }

  int SetHangUpOnClose(TComPortHandle aHandle, bool aHangUp) override {
    termios tio{};
    if (::tcgetattr(aHandle, &tio) != 0) return errno;
    // Nothing is written when the flag already matches the wish.
    if (((tio.c_cflag & HUPCL) != 0) == aHangUp) return 0;
    if (aHangUp)
      tio.c_cflag |= HUPCL;
    else
      tio.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    return ::tcsetattr(aHandle, TCSANOW, &tio) == 0 ? 0 : errno;
  }
};

// The release store pairs with the acquire load in Sys, so a reader that sees the fake also sees
// it fully built.
std::atomic<TComPortSystem*> g_TestSystem{nullptr};

TComPortSystem& Sys() {
  TComPortSystem* s = g_TestSystem.load(std::memory_order_acquire);
  return s ? *s : ComPortSystemDefault();
}

// aValue stays false when the read fails.
int GetLine(TComPortHandle aHandle, int aBit, bool& aValue) {
  aValue = false;
  int bits = 0;
  const int err = Sys().GetModemLines(aHandle, bits);
  if (err == 0) aValue = (bits & aBit) != 0;
  return err;
}

bool AllDigits(const UnicodeString& s) {
  if (s.empty()) return false;
  for (const char16_t c : s)
    if (c < u'0' || c > u'9') return false;
  return true;
}

}  // namespace

TComPortSystem& ComPortSystemDefault() {
  static TComPortSystemReal real;
  return real;
}

void SetComPortSystemForTests(TComPortSystem* aSystem) { g_TestSystem.store(aSystem, std::memory_order_release); }

// Example: for "com3" the digits are "3" and n is 3, which maps to /dev/ttyS2; "COM0", "COM" and
// "COM1a" fail the checks and come back unchanged.
UnicodeString ComPortPath(const UnicodeString& aName) {
  if (aName.size() > 3 && AsciiUpperChar(aName[0]) == u'C' && AsciiUpperChar(aName[1]) == u'O' &&
      AsciiUpperChar(aName[2]) == u'M') {
    const UnicodeString digits = aName.substr(3);
    int32_t n = 0;
    // AllDigits admits only 0 to 9, so a name such as "COM-1" or "COM +1" is kept as a path.
    if (AllDigits(digits) && TryStrToInt32W(digits, n) && n >= 1) {
      char16_t buf[DecBufSize];
      int32_t size = DecBufSize;
      const char16_t* p = Int32ToDecBufW(n - 1, buf, size);
      return u"/dev/ttyS" + UnicodeString(p, static_cast<size_t>(size));
    }
  }
  return aName;
}

int ComPortOpen(const UnicodeString& aName, TComPortHandle& aHandle) {
  // The mapped name goes through FileNameToSys before the system sees it.
  return Sys().Open(FileNameToSys(ComPortPath(aName)), aHandle);
}

int ComPortGetCTS(TComPortHandle aHandle, bool& aValue) { return GetLine(aHandle, kModemLineCTS, aValue); }
int ComPortGetDSR(TComPortHandle aHandle, bool& aValue) { return GetLine(aHandle, kModemLineDSR, aValue); }
int ComPortGetRING(TComPortHandle aHandle, bool& aValue) { return GetLine(aHandle, kModemLineRING, aValue); }
int ComPortGetDCD(TComPortHandle aHandle, bool& aValue) { return GetLine(aHandle, kModemLineDCD, aValue); }

int ComPortSetDTR(TComPortHandle aHandle, bool aValue) { return Sys().SetModemLines(aHandle, kModemLineDTR, aValue); }
int ComPortSetRTS(TComPortHandle aHandle, bool aValue) { return Sys().SetModemLines(aHandle, kModemLineRTS, aValue); }

int ComPortSetHangUpOnClose(TComPortHandle aHandle, bool aHangUp) {
  return Sys().SetHangUpOnClose(aHandle, aHangUp);
}

int ComPortClose(TComPortHandle aHandle) { return Sys().Close(aHandle); }

UnicodeString ComPortErrorText(int aCode) {
  const std::string text = "Serial port error [" + std::to_string(aCode) + "]: " + SystemErrorText(aCode);
  return Utf8StrToUnicodeStr(text);
}

}  // namespace qev
