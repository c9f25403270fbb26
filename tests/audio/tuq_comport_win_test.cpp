/*
 * Checks the serial port helpers from tuq_comport_win.h on a POSIX host: first name mapping and
 * error text, then real opens on a pseudo-terminal. The pseudo-terminal keeps its master side open
 * for the whole test. That keeps the slave path valid and lets the master read back the settings
 * that the port calls apply to the slave. Tests skip when no pseudo-terminal can be made.
 */
#include "audio/tuq_comport_win.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "lib/tuq_convert.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

TEST(ComPortPath, ComNamesMapToSerialDevices) {
  struct Case {
    const char16_t* Name;
    const char16_t* Path;
  };
  // Only COM followed by a positive number maps, in any letter case, to /dev/ttyS with the number
  // less one: COM3 gives ttyS2 and com12 gives ttyS11. COM0, a missing or non-digit suffix and any
  // other name come back unchanged.
  const Case cases[] = {
      {u"COM1", u"/dev/ttyS0"},           {u"COM3", u"/dev/ttyS2"},       {u"com12", u"/dev/ttyS11"},
      {u"Com10", u"/dev/ttyS9"},          {u"COM0", u"COM0"},             {u"COM", u"COM"},
      {u"COMX", u"COMX"},                 {u"COM+3", u"COM+3"},           {u"COM 3", u"COM 3"},
      {u"/dev/ttyUSB0", u"/dev/ttyUSB0"}, {u"/dev/serial/by-id/usb-x", u"/dev/serial/by-id/usb-x"},
  };
  for (const Case& c : cases) EXPECT_EQ(ComPortPath(c.Name), c.Path) << UnicodeStrToUtf8(c.Name);
}

TEST(ComPortErrorText, CodeAndSystemText) {
  // The text is the errno value in brackets, then the system message; 2 and 16 are the Linux
  // values of ENOENT and EBUSY.
  EXPECT_EQ(ComPortErrorText(ENOENT), u"Serial port error [2]: No such file or directory");
  EXPECT_EQ(ComPortErrorText(EBUSY), u"Serial port error [16]: Device or resource busy");
}

// A pseudo-terminal stands in for a serial port: the real open, the lock
// against a second user and the checks, without touching any serial device.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    f_Master = posix_openpt(O_RDWR | O_NOCTTY);
    // The slave name is stored only when every step succeeds, so an empty f_Slave marks a failed
    // setup and Ok() reports it.
    if (f_Master >= 0 && grantpt(f_Master) == 0 && unlockpt(f_Master) == 0) {
      char buf[128];
      if (ptsname_r(f_Master, buf, sizeof buf) == 0) f_Slave = buf;
    }
  }
  ~PseudoTerminal() {
    if (f_Master >= 0) close(f_Master);
  }
  bool Ok() const { return !f_Slave.empty(); }
  // The master reads the slave's terminal settings.
  bool SlaveHangsUp() const {
    termios tio{};
    // HUPCL is the hang-up-on-close flag that ComPortSetHangUpOnClose is expected to set or clear.
    return tcgetattr(f_Master, &tio) == 0 && (tio.c_cflag & HUPCL) != 0;
  }
  const std::string& SlavePath() const { return f_Slave; }

 private:
  int f_Master = -1;
  std::string f_Slave;
};

TEST(ComPortReal, OpenLocksThePortAgainstASecondUser) {
  PseudoTerminal pty;
  if (!pty.Ok()) GTEST_SKIP() << "no pseudo-terminals here";
  const UnicodeString path = Utf8StrToUnicodeStr(pty.SlavePath());
  TComPortHandle first = INVALID_COM_HANDLE;
  ASSERT_EQ(ComPortOpen(path, first), 0);
  ASSERT_NE(first, INVALID_COM_HANDLE);
  TComPortHandle second = INVALID_COM_HANDLE;
  // While the first handle is open, a second open must fail with EBUSY and leave its handle at
  // INVALID_COM_HANDLE. Closing the first releases the lock, so the retry succeeds.
  EXPECT_EQ(ComPortOpen(path, second), EBUSY);
  EXPECT_EQ(second, INVALID_COM_HANDLE);
  EXPECT_EQ(ComPortClose(first), 0);
  ASSERT_EQ(ComPortOpen(path, second), 0);
  EXPECT_EQ(ComPortClose(second), 0);
}

TEST(ComPortReal, HangUpOnCloseIsSetAsAskedAndKeptByClosing) {
  PseudoTerminal pty;
  if (!pty.Ok()) GTEST_SKIP() << "no pseudo-terminals here";
  const UnicodeString path = Utf8StrToUnicodeStr(pty.SlavePath());
  TComPortHandle h = INVALID_COM_HANDLE;
  ASSERT_EQ(ComPortOpen(path, h), 0);
  EXPECT_EQ(ComPortSetHangUpOnClose(h, false), 0);
  EXPECT_FALSE(pty.SlaveHangsUp());
  EXPECT_EQ(ComPortSetHangUpOnClose(h, true), 0);
  EXPECT_TRUE(pty.SlaveHangsUp());
  EXPECT_EQ(ComPortClose(h), 0);
  // Read through the still-open master: closing the port leaves the flag as it was set.
  EXPECT_TRUE(pty.SlaveHangsUp());

  ASSERT_EQ(ComPortOpen(path, h), 0);
  EXPECT_EQ(ComPortSetHangUpOnClose(h, false), 0);
  EXPECT_EQ(ComPortClose(h), 0);
  EXPECT_FALSE(pty.SlaveHangsUp());
}

TEST(ComPortReal, NamesThatAreNoPortFail) {
  test::TTestTempDir dir;
  const std::string file = dir.File("plain");
  test::WriteWholeFile(file, "x");
  TComPortHandle h = INVALID_COM_HANDLE;
  // A regular file is refused with ENOTTY because it is no terminal, and a missing path gives
  // ENOENT; neither failure writes a handle.
  EXPECT_EQ(ComPortOpen(Utf8StrToUnicodeStr(file), h), ENOTTY);
  EXPECT_EQ(ComPortOpen(Utf8StrToUnicodeStr(dir.File("missing")), h), ENOENT);
  EXPECT_EQ(h, INVALID_COM_HANDLE);
}

}  // namespace
}  // namespace qev
