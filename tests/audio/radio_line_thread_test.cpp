// Radio lines whose device calls may block: each serial port and flag file
// is driven from a thread of its own, so that a device that does not answer
// costs its own lines and never the caller; faults are said once and
// retried with a back-off; a reopened device is said only once it works.
// The serial driver is the fake one of radio_fakes.h, whose ports can hold
// their calls (as a USB adapter's control time-out does); time is the
// caller's ticks, moved by hand.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "audio/tuq_qev_cli_signaler.h"
#include "audio/tuq_qev_ifc_file.h"
#include "audio/tuq_qev_ifc_thread.h"
#include "lib/tuq_convert.h"
#include "tests/audio/radio_fakes.h"
#include "tests/support/test_tools.h"
#include "tests/support/wait_until.h"

namespace qev {
namespace {

using test::TFakeComPorts;
using Clock = std::chrono::steady_clock;

std::string U8(const UnicodeString& s) { return UnicodeStrToUtf8(s); }
UnicodeString U16(const std::string& s) { return Utf8StrToUnicodeStr(s); }
int Count(const std::vector<std::string>& aLines, const std::string& aPrefix) {
  int n = 0;
  for (const std::string& l : aLines) n += l.rfind(aPrefix, 0) == 0;
  return n;
}
std::string Joined(const std::vector<std::string>& aLines) {
  std::string s;
  for (const std::string& l : aLines) s += l + "\n";
  return s;
}

constexpr const char* kCom3 = "/dev/ttyS2";
constexpr const char* kCom4 = "/dev/ttyS3";

// A signaler as the manager runs it (a thread per serial port and flag
// file) on the fake serial driver; its messages collected.
class ThreadedLines : public ::testing::Test {
 protected:
  void SetUp() override {
    SetComPortSystemForTests(&f_Ports);
    f_Ports.At(kCom3);
    f_Ports.At(kCom4);
    f_Signaler = std::make_unique<TQEVSignaler>();
    f_Signaler->SetLineThreads(true);
    f_Signaler->OnDeviceError = [this](const UnicodeString& t) { f_Errors.push_back(U8(t)); };
    f_Signaler->OnDeviceInfo = [this](const UnicodeString& t) { f_Infos.push_back(U8(t)); };
  }
  void TearDown() override {
    f_Ports.Release(kCom3);
    f_Ports.Release(kCom4);
    f_Signaler.reset();
    // Threads left behind end once their calls return: none may call the
    // fake driver after it is gone.
    EXPECT_TRUE(test::WaitUntil([] { return TQEVRadioIfcThread::ThreadsRunning() == 0; }));
    SetComPortSystemForTests(nullptr);
  }

  void Register(TQEVIfcSignalType aSignal, const UnicodeString& aCfg) {
    UnicodeString err;
    ASSERT_TRUE(f_Signaler->RegisterSignalInterface(&f_Owner, aSignal, aCfg, err)) << U8(err);
  }
  bool Bit(const char* aPort, int aBit) { return (f_Ports.Get(aPort).Outputs & aBit) != 0; }
  // Passes of the caller, aStepMs apart on its ticks, each looking at the lines.
  void Passes(int aCount, TTuqTick32 aStepMs = 250) {
    for (int i = 0; i < aCount; ++i) {
      f_Tick += aStepMs;
      f_Signaler->PingAll(f_Tick);
    }
  }

  TFakeComPorts f_Ports;
  TQEVRadioIfcOwner f_Owner;
  std::unique_ptr<TQEVSignaler> f_Signaler;
  std::vector<std::string> f_Errors;
  std::vector<std::string> f_Infos;
  TTuqTick32 f_Tick = 1000000;
  test::TTestTempDir f_Dir;
};

// On devices that answer, what the caller does is done when its call
// returns, in its order, as when it called the devices itself.
TEST_F(ThreadedLines, AHealthyDeviceIsWrittenAndReadBeforeTheCallReturns) {
  Register(ist_PTT, u"COM:COM3:RTS");
  Register(ist_LIGHT, u"COM:COM3:DTR:INV");
  Register(ist_COS, u"COM:COM3:DCD");
  Register(ist_CONNECT, U16("FILE:" + f_Dir.File("connect")));
  EXPECT_EQ(U8(f_Signaler->SignalDeviceNameShow(ist_PTT)), kCom3);
  EXPECT_EQ(f_Signaler->SignalWireName(ist_LIGHT), u"DTR");
  EXPECT_EQ(f_Signaler->SignalInvertedMode(ist_LIGHT), wim_INVERTED);
  EXPECT_EQ(f_Signaler->SignalInterfaceType(ist_CONNECT), rit_FILE);

  f_Signaler->OpenAll(true, f_Tick);
  EXPECT_EQ(f_Ports.Get(kCom3).Opens, 1) << "one port for its three lines";
  EXPECT_TRUE(f_Signaler->SignalIsOpened(ist_PTT));
  EXPECT_FALSE(Bit(kCom3, kModemLineRTS));
  EXPECT_TRUE(Bit(kCom3, kModemLineDTR)) << "the inverted output starts off";

  f_Signaler->SignalSetValue(ist_PTT, true, f_Tick);
  EXPECT_TRUE(Bit(kCom3, kModemLineRTS));
  f_Signaler->SignalSetValue(ist_LIGHT, true, f_Tick);
  EXPECT_FALSE(Bit(kCom3, kModemLineDTR));
  f_Signaler->SignalSetValue(ist_CONNECT, true, f_Tick);
  EXPECT_TRUE(test::PathExists(f_Dir.File("connect")));

  // A read gives what the device's thread last read, and asks it again.
  EXPECT_FALSE(f_Signaler->GetSignal(ist_COS, 0, f_Tick));
  f_Ports.Set(kCom3, [](TFakeComPorts::Port& p) { p.Inputs = kModemLineDCD; });
  EXPECT_TRUE(test::WaitUntil([&] { return f_Signaler->GetSignal(ist_COS, 0, f_Tick); }));

  f_Signaler->DownAll(f_Tick);
  EXPECT_FALSE(Bit(kCom3, kModemLineRTS));
  EXPECT_TRUE(Bit(kCom3, kModemLineDTR));
  EXPECT_FALSE(test::PathExists(f_Dir.File("connect")));
  Passes(4);
  EXPECT_TRUE(f_Errors.empty()) << Joined(f_Errors);
  EXPECT_TRUE(f_Signaler->SignalAnswering(ist_COS));
}

// A port whose calls stop returning (block) or return an error only after
// a long time (fail slowly): the caller waits for it once, briefly, and then
// not at all; once its call has been under way for the answer limit of the
// caller's own time the device is said not to answer (once), its carrier
// reads off, a line that would register on it is refused, and the other
// devices go on as before.
TEST_F(ThreadedLines, APortThatDoesNotAnswerHoldsOnlyItsOwnLines) {
  struct TCase {
    const char* Name;
    int Fail;  // what a held call ends with once let go: 0 blocks, EIO fails slowly
  };
  for (const TCase& c : {TCase{"calls block", 0}, TCase{"calls fail slowly", EIO}}) {
    SCOPED_TRACE(c.Name);
    f_Errors.clear();
    f_Infos.clear();
    Register(ist_PTT, u"COM:COM3:RTS");
    Register(ist_COS, u"COM:COM3:DCD");
    Register(ist_LIGHT, U16("FILE:" + f_Dir.File("light")));
    Register(ist_CONNECT, u"COM:COM4:DTR");
    f_Signaler->OpenAll(true, f_Tick);
    f_Signaler->SignalSetValue(ist_PTT, true, f_Tick);
    f_Ports.Set(kCom3, [](TFakeComPorts::Port& p) { p.Inputs = kModemLineDCD; });
    ASSERT_TRUE(test::WaitUntil([&] { return f_Signaler->GetSignal(ist_COS, 0, f_Tick); }));

    f_Ports.Hold(kCom3, c.Fail);
    f_Signaler->PingAll(f_Tick);
    ASSERT_TRUE(f_Ports.WaitHeld(kCom3, 1));
    // The first request finds the thread in its call: waited for at most
    // the request bound; the ones after it are not waited for.
    const auto first = Clock::now();
    f_Signaler->SignalSetValue(ist_PTT, false, f_Tick);
    EXPECT_LT(Clock::now() - first, std::chrono::seconds(10)) << "bounded";
    const auto next = Clock::now();
    for (int i = 0; i < 20; ++i) f_Signaler->SignalSetValue(ist_PTT, i % 2 == 0, f_Tick);
    EXPECT_LT(Clock::now() - next, std::chrono::milliseconds(TQEVRadioIfcThread::kRequestWaitMs))
        << "no further waits on a device that did not answer";
    // The other devices are written at once.
    f_Signaler->SignalSetValue(ist_LIGHT, true, f_Tick);
    EXPECT_TRUE(test::PathExists(f_Dir.File("light")));
    f_Signaler->SignalSetValue(ist_CONNECT, true, f_Tick);
    EXPECT_TRUE(Bit(kCom4, kModemLineDTR));

    // Its carrier holds until the device is judged, on the caller's time
    // (and once the call has also taken a moment of real time).
    EXPECT_TRUE(f_Signaler->GetSignal(ist_COS, 0, f_Tick)) << "not yet judged";
    Passes(7);
    EXPECT_TRUE(f_Signaler->SignalAnswering(ist_COS));
    const auto real = Clock::now();
    ASSERT_TRUE(test::WaitUntil([&] {
      f_Signaler->PingAll(f_Tick);
      return Clock::now() - real > std::chrono::milliseconds(TQEVRadioIfcThread::kAnswerFloorMs);
    }));
    EXPECT_TRUE(f_Signaler->SignalAnswering(ist_COS)) << "not before its time on the caller's ticks";
    Passes(2);  // the thread may have begun its call one look later
    EXPECT_FALSE(f_Signaler->SignalAnswering(ist_COS));
    EXPECT_FALSE(f_Signaler->GetSignal(ist_COS, 0, f_Tick)) << "no carrier from a device that does not answer";
    ASSERT_EQ(Count(f_Errors, "Device does not answer: /dev/ttyS2 "), 1) << Joined(f_Errors);
    Passes(40);
    EXPECT_EQ(Count(f_Errors, "Device does not answer: "), 1) << "said once" << Joined(f_Errors);
    TQEVIfcErrorList statics;
    f_Signaler->RegisterStaticInterfaces(&f_Owner, u"COM:COM3:DTR", statics);
    ASSERT_EQ(statics.size(), 1u);
    EXPECT_EQ(U8(statics[0].Error), "WRITE: wire \"COM:COM3:DTR:NORMAL\": Device does not answer");

    // It answers again: with failures first, said once; then it works,
    // reopened, and its output is the last one asked for.
    f_Ports.Release(kCom3);
    Passes(200, 500);
    ASSERT_TRUE(test::WaitUntil([&] {
      Passes(1, 500);
      return Count(f_Infos, "Device answers again: /dev/ttyS2") == 1;
    })) << Joined(f_Errors) << Joined(f_Infos);
    EXPECT_TRUE(f_Signaler->SignalAnswering(ist_COS));
    EXPECT_EQ(Count(f_Errors, "Device does not answer: "), 1) << Joined(f_Errors);
    EXPECT_LE(static_cast<int>(f_Errors.size()), 2) << "the silence, and the failure it ended with" << Joined(f_Errors);
    EXPECT_FALSE(Bit(kCom3, kModemLineRTS)) << "the last value asked for: off";
    EXPECT_TRUE(test::WaitUntil([&] { return f_Signaler->GetSignal(ist_COS, 0, f_Tick); }));
    f_Signaler->UnregisterAll();
    f_Signaler->UnregisterStaticInterfaces();
    Passes(1);
  }
}

// The stop ends every device thread: each puts its outputs off and closes;
// one in a call that does not return is given up within the bound, named,
// and left behind; a second stop ends the wait at once, and a device
// already judged not to answer is not waited for at all.
TEST_F(ThreadedLines, TheStopEndsEveryLineAndGivesUpOneThatDoesNotAnswer) {
  struct TCase {
    const char* Name;
    bool Judged;  // the device was judged not to answer before the stop
    bool GiveUp;  // the stop is asked again at once
    uint32_t WaitMs;
  };
  const TCase cases[] = {
      {"held at the stop", false, false, 1000},
      {"judged before the stop", true, false, 60000},
      {"the stop asked again", false, true, 60000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    f_Signaler = std::make_unique<TQEVSignaler>();
    f_Signaler->SetLineThreads(true);
    f_Ports.Release(kCom3);
    ASSERT_TRUE(test::WaitUntil([] { return TQEVRadioIfcThread::ThreadsRunning() == 0; }));
    f_Ports.Set(kCom3, [](TFakeComPorts::Port& p) { p = TFakeComPorts::Port{}; });
    f_Ports.Set(kCom4, [](TFakeComPorts::Port& p) { p = TFakeComPorts::Port{}; });
    Register(ist_PTT, u"COM:COM3:RTS");
    Register(ist_LIGHT, U16("FILE:" + f_Dir.File("light")));
    TQEVIfcErrorList statics;
    f_Signaler->RegisterStaticInterfaces(&f_Owner, u"COM:COM4:DTR", statics);
    f_Signaler->SignalSetValue(ist_PTT, true, f_Tick);
    f_Signaler->SignalSetValue(ist_LIGHT, true, f_Tick);
    f_Signaler->StaticSignalSetValue(true, f_Tick);
    ASSERT_TRUE(Bit(kCom4, kModemLineDTR));

    f_Ports.Hold(kCom3, 0);
    f_Signaler->PingAll(f_Tick);
    ASSERT_TRUE(f_Ports.WaitHeld(kCom3, 1));
    if (c.Judged) {
      ASSERT_TRUE(test::WaitUntil([&] {
        Passes(1);
        return !f_Signaler->SignalAnswering(ist_PTT);
      }));
    }
    ASSERT_EQ(f_Signaler->SignalAnswering(ist_PTT), !c.Judged);
    f_Signaler->DownAll(f_Tick);
    f_Signaler->UnregisterAll();
    std::vector<TQEVRadioIfcReport> reports;
    std::vector<UnicodeString> left;
    const auto start = Clock::now();
    left = f_Signaler->StopLineThreads(c.WaitMs, [&] { return c.GiveUp; }, reports);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20)) << "bounded";
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(U8(left[0]), kCom3);
    EXPECT_FALSE(test::PathExists(f_Dir.File("light"))) << "the other lines are off";
    EXPECT_FALSE(Bit(kCom4, kModemLineDTR));
    EXPECT_FALSE(f_Ports.Get(kCom4).Open);
    EXPECT_TRUE(Bit(kCom3, kModemLineRTS)) << "the port that does not answer stays as it was";
    f_Signaler.reset();  // leaves it behind, not waited for
  }
}

// ---- Faults said once, retried with a back-off (the devices called directly)

class LineFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    SetComPortSystemForTests(&f_Ports);
    f_Signaler.OnDeviceError = [this](const UnicodeString& t) { f_Errors.push_back(U8(t)); };
    f_Signaler.OnDeviceInfo = [this](const UnicodeString& t) { f_Infos.push_back(U8(t)); };
  }
  void TearDown() override { SetComPortSystemForTests(nullptr); }

  TFakeComPorts f_Ports;
  TQEVRadioIfcOwner f_Owner;
  TQEVSignaler f_Signaler;
  std::vector<std::string> f_Errors;
  std::vector<std::string> f_Infos;
  TTuqTick32 f_Tick = 1000000;
};

// An absent serial port: said once, opened again after 3 s, then after
// twice as long each time up to 30 s; once it is there it is said
// reopened, its saved output written, and the next fault is news again.
TEST_F(LineFaults, AnAbsentPortIsSaidOnceAndTriedWithABackOff) {
  f_Ports.At(kCom3).Exists = false;
  UnicodeString err;
  ASSERT_TRUE(f_Signaler.RegisterSignalInterface(&f_Owner, ist_PTT, u"COM:COM3:RTS", err));
  const TTuqTick32 start = f_Tick;
  f_Signaler.SignalSetValue(ist_PTT, true, f_Tick);
  std::vector<TTuqTick32> tries;
  for (TTuqTick32 t = 0; t <= 180000; t += 250) {
    const int before = f_Ports.At(kCom3).OpenTries;
    f_Tick = start + t;
    f_Signaler.PingAll(f_Tick);
    f_Signaler.SignalSetValue(ist_PTT, true, f_Tick);
    if (f_Ports.At(kCom3).OpenTries != before) tries.push_back(t);
  }
  const std::vector<TTuqTick32> expected = {3000, 9000, 21000, 45000, 75000, 105000, 135000, 165000};
  EXPECT_EQ(tries, expected);
  ASSERT_EQ(f_Errors.size(), 1u) << "said once in three minutes" << Joined(f_Errors);
  EXPECT_EQ(f_Errors[0], "OPEN DEVICE: /dev/ttyS2: Serial port error [2]: No such file or directory");

  f_Ports.At(kCom3).Exists = true;
  for (TTuqTick32 t = 0; t <= 30000 && f_Infos.empty(); t += 250) f_Signaler.PingAll(f_Tick += 250);
  ASSERT_EQ(f_Infos.size(), 1u);
  EXPECT_EQ(f_Infos[0], "Device is successfully reopened: /dev/ttyS2");
  EXPECT_TRUE(f_Ports.At(kCom3).Outputs & kModemLineRTS) << "the saved PTT came back";

  // The next fault is news, and is tried again after 3 s, not 30.
  f_Ports.At(kCom3).FailIo = EIO;
  f_Signaler.PingAll(f_Tick += 250);
  ASSERT_EQ(f_Errors.size(), 2u) << Joined(f_Errors);
  EXPECT_EQ(f_Errors[1], "Serial port error [5]: Input/output error");
  const int before = f_Ports.At(kCom3).OpenTries;
  f_Signaler.PingAll(f_Tick += 3000);
  EXPECT_EQ(f_Ports.At(kCom3).OpenTries, before + 1);
  EXPECT_EQ(f_Errors.size(), 2u) << "the same fault is not said again" << Joined(f_Errors);
}

// ---- Flag files whose folder fails: as a user that permissions hold

// Runs aBody in a child as a user whom file permissions hold (nobody, when
// the tests run as root), aFolder made that user's; the child's failures,
// one a line, or empty.
std::string AsUnprivileged(const std::string& aFolder,
                           const std::function<void(std::vector<std::string>& aFailures)>& aBody) {
  const test::TChildResult r = test::RunInChild([&](std::string& aMessage) {
    if (::geteuid() == 0) {
      if (::chown(aFolder.c_str(), test::kNobodyUid, test::kNobodyGid) != 0 || ::setgroups(0, nullptr) != 0 ||
          ::setgid(test::kNobodyGid) != 0 || ::setuid(test::kNobodyUid) != 0) {
        aMessage = "could not become nobody";
        return 1;
      }
    }
    std::vector<std::string> failures;
    aBody(failures);
    for (const std::string& f : failures) aMessage += f + "\n";
    return failures.empty() ? 0 : 1;
  });
  if (r.ExitCode == 0) return std::string();
  return r.Message.empty() ? "the child ended with " + std::to_string(r.ExitCode) : r.Message;
}

// The lines of one signaler, called directly, and what they say.
struct TFolderLines {
  TQEVRadioIfcOwner Owner;
  TQEVSignaler Signaler;
  std::vector<std::string> Errors, Infos;
  TTuqTick32 Tick = 1000000;
  TFolderLines() {
    Signaler.OnDeviceError = [this](const UnicodeString& t) { Errors.push_back(U8(t)); };
    Signaler.OnDeviceInfo = [this](const UnicodeString& t) { Infos.push_back(U8(t)); };
  }
  // aMs of passes, 250 ms apart, each also setting PTT to aPtt when asked.
  void Run(TTuqTick32 aMs, int aPtt = -1) {
    for (TTuqTick32 t = 0; t < aMs; t += 250) {
      Tick += 250;
      Signaler.PingAll(Tick);
      if (aPtt >= 0) Signaler.SignalSetValue(ist_PTT, aPtt != 0, Tick);
      bool v = false;
      if (Signaler.AssignedSignal(ist_COS)) v = Signaler.GetSignal(ist_COS, 0, Tick);
      (void)v;
    }
  }
};

#define CHECK_THAT(aCond, aWhat)                                    \
  do {                                                              \
    if (!(aCond)) aFailures.push_back(std::string(aWhat) + ": " #aCond); \
  } while (0)

// A PTT flag file whose folder turns unwritable, for minutes, with PTT off
// and then keyed: each fault is said once, and the device is never said
// reopened while the folder stays so; once it can be written again it is,
// and the flag is as last asked for.
TEST(LineFolderFaults, APttFileWhoseFolderStaysUnwritableIsSaidOnceAndNeverReopened) {
  test::TTestTempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const std::string folder = dir.File("radio"), ptt = folder + "/ptt";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string failures = AsUnprivileged(folder, [&](std::vector<std::string>& aFailures) {
    TFolderLines l;
    UnicodeString err;
    CHECK_THAT(l.Signaler.RegisterSignalInterface(&l.Owner, ist_PTT, U16("FILE:" + ptt), err), U8(err));
    l.Signaler.SignalSetValue(ist_PTT, true, l.Tick);
    CHECK_THAT(test::PathExists(ptt), "keyed");

    ::chmod(folder.c_str(), 0500);
    l.Run(180000, 0);
    CHECK_THAT(l.Errors.size() == 1, "said once: " + Joined(l.Errors));
    CHECK_THAT(!l.Errors.empty() && l.Errors[0] == "Setting value for wire " + ptt + ": Error [13] of deleting file \"" +
                                                       ptt + "\": Permission denied",
               Joined(l.Errors));
    CHECK_THAT(l.Infos.empty(), "never said reopened: " + Joined(l.Infos));
    ::chmod(folder.c_str(), 0700);
    l.Run(31000);
    CHECK_THAT(l.Infos.size() == 1 && l.Infos[0] == "Device is successfully reopened: " + ptt, Joined(l.Infos));
    CHECK_THAT(!test::PathExists(ptt), "the last value asked for: off");

    // Keyed while the folder cannot be written: the flag comes once it can.
    ::chmod(folder.c_str(), 0500);
    l.Run(60000, 1);
    CHECK_THAT(l.Errors.size() == 2, "the new fault said once: " + Joined(l.Errors));
    CHECK_THAT(l.Errors.size() == 2 && l.Errors[1].rfind("Setting value for wire " + ptt + ": Error [13] of creating file", 0) == 0,
               Joined(l.Errors));
    CHECK_THAT(l.Infos.size() == 1, "still not reopened: " + Joined(l.Infos));
    ::chmod(folder.c_str(), 0700);
    l.Run(31000);
    CHECK_THAT(l.Infos.size() == 2, "reopened once it can be written: " + Joined(l.Infos));
    CHECK_THAT(test::PathExists(ptt), "keyed as asked");
  });
  EXPECT_EQ(failures, "");
}

// A COS flag file whose folder turns unreadable: its carrier drops, and that
// is said (once); once readable again it is said reopened and read again.
TEST(LineFolderFaults, ACosFileWhoseFolderTurnsUnreadableIsSaid) {
  test::TTestTempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const std::string folder = dir.File("radio"), sub = folder + "/sub", cos = sub + "/cos";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string failures = AsUnprivileged(folder, [&](std::vector<std::string>& aFailures) {
    TFolderLines l;
    CHECK_THAT(::mkdir(sub.c_str(), 0700) == 0, "sub");
    test::WriteWholeFile(cos, "");
    UnicodeString err;
    CHECK_THAT(l.Signaler.RegisterSignalInterface(&l.Owner, ist_COS, U16("FILE:" + cos), err), U8(err));
    CHECK_THAT(l.Signaler.GetSignal(ist_COS, 0, l.Tick), "carrier");
    ::chmod(sub.c_str(), 0);
    CHECK_THAT(!l.Signaler.GetSignal(ist_COS, 0, l.Tick), "no carrier from a file that cannot be looked at");
    l.Run(120000);
    CHECK_THAT(l.Errors.size() == 1 && l.Errors[0] == "Getting value for wire " + cos + ": error [13] of opening file \"" +
                                                          cos + "\": Permission denied",
               "said once: " + Joined(l.Errors));
    CHECK_THAT(l.Infos.empty(), Joined(l.Infos));
    ::chmod(sub.c_str(), 0700);
    l.Run(31000);
    CHECK_THAT(l.Infos.size() == 1 && l.Infos[0] == "Device is successfully reopened: " + cos, Joined(l.Infos));
    CHECK_THAT(l.Signaler.GetSignal(ist_COS, 0, l.Tick), "read again");
    // A folder that is not there is no fault: nothing stands at the name.
    ::unlink(cos.c_str());
    ::rmdir(sub.c_str());
    CHECK_THAT(!l.Signaler.GetSignal(ist_COS, 0, l.Tick), "absent");
    CHECK_THAT(l.Errors.size() == 1, Joined(l.Errors));
  });
  EXPECT_EQ(failures, "");
}


// A flag file in a folder where others may add entries (sticky or not): an
// output is written there (a fresh file of ours, removed again) and never
// read back, so nothing is said about reading it however often it is keyed;
// an input there counts for nothing, and that is said once while the flag
// comes and goes.
TEST(LineFolderFaults, AFlagInAFolderOthersChangeIsSaidOnlyForAnInputAndOnce) {
  struct TRow {
    const char* Name;
    mode_t Mode;
    TQEVIfcSignalType Signal;
  };
  const TRow rows[] = {
      {"PTT, sticky folder", 01777, ist_PTT},
      {"PTT, folder writable by all", 0777, ist_PTT},
      {"COS, sticky folder", 01777, ist_COS},
      {"COS, folder writable by all", 0777, ist_COS},
  };
  constexpr int kChanges = 6;
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    test::TTestTempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const std::string folder = dir.File("shared"), flag = folder + "/flag";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), row.Mode), 0);
    TFolderLines l;
    UnicodeString err;
    ASSERT_TRUE(l.Signaler.RegisterSignalInterface(&l.Owner, row.Signal, U16("FILE:" + flag), err)) << U8(err);
    for (int i = 0; i < kChanges; ++i) {
      const bool on = i % 2 == 0;
      if (row.Signal == ist_PTT) {
        l.Run(1000, on ? 1 : 0);
        EXPECT_EQ(test::PathExists(flag), on) << "change " << i;
      } else {
        if (on)
          test::WriteWholeFile(flag, "");
        else
          ::unlink(flag.c_str());
        l.Run(1000);
        EXPECT_FALSE(l.Signaler.GetSignal(ist_COS, 0, l.Tick)) << "change " << i;
      }
    }
    EXPECT_TRUE(l.Errors.empty()) << Joined(l.Errors);
    const std::string absent = "WARNING: FILE " + flag + " counts as absent: ";
    EXPECT_EQ(Count(l.Infos, absent), row.Signal == ist_COS ? 1 : 0) << Joined(l.Infos);
    EXPECT_EQ(static_cast<int>(l.Infos.size()), Count(l.Infos, absent)) << Joined(l.Infos);
  }
}

}  // namespace
}  // namespace qev
