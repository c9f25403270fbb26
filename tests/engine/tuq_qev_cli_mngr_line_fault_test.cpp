// Radio lines whose calls block or fail slowly, under a running manager:
// a serial port of the fake driver (tests/audio/radio_fakes.h) whose calls
// are held, and a flag file whose file-system steps are held. The fault
// comes at a moment of the table (idle, PTT keyed by a reception, COS
// carrying a transmission); the manager's ticks drive the judgement. Each
// row checks that the manager goes on serving (a command word answered in
// time), that a carrier from the line ends the talk at the server within
// AudioDeadTimeout + 3 s, that the fault is said once and not again and
// again, and that the stop ends in its bound with the other lines off, the
// line given up and said, and the connection to the server closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/tuq_qev_ifc_file.h"
#include "audio/tuq_qev_ifc_thread.h"
#include "engine/tuq_qev_command_common.h"
#include "lib/tuq_convert.h"
#include "net/tuq_qev_logininfo.h"
#include "net/tuq_qev_server.h"
#include "tests/audio/alsa_test_env.h"
#include "tests/audio/radio_fakes.h"
#include "tests/engine/mngr_event_log.h"
#include "tests/engine/mngr_test_util.h"
#include "tests/support/audio_test_util.h"
#include "tests/support/loopback.h"
#include "tests/support/qev_peers.h"
#include "tests/support/test_tools.h"
#include "tests/support/wait_until.h"

namespace qev {
namespace {

using audiotest::TAlsaTestEnv;
using test::LineRecord;
using Clock = std::chrono::steady_clock;
using mngrtest::TConfig;
using mngrtest::TEventLog;

constexpr uint32_t kWaitMs = 60000;
constexpr TTuqTick32 kDeadMs = 5000;  // AudioDeadTimeout
constexpr const char* kPort = "/dev/ttyQF0";

// Flag files whose names hold "/fault." wait in each file-system step while
// held; one let go (or the hold's end) fails with Fail, or goes on for 0.
class THeldFiles {
 public:
  int Step(const UnicodeString& aPath) {
    if (UnicodeStrToUtf8(aPath).find("/fault.") == std::string::npos) return 0;
    std::unique_lock<std::mutex> g(f_Lock);
    if (!f_Hold) return 0;
    ++f_Held;
    f_Cv.notify_all();
    f_Cv.wait(g, [&] { return !f_Hold || f_LetGo > 0; });
    --f_Held;
    if (f_Hold) --f_LetGo;
    return f_Fail;
  }
  void Hold(int aFail) {
    std::lock_guard<std::mutex> g(f_Lock);
    f_Hold = true;
    f_Fail = aFail;
  }
  void Release() {
    std::lock_guard<std::mutex> g(f_Lock);
    f_Hold = false;
    f_Cv.notify_all();
  }
  void LetGoOne() {
    std::lock_guard<std::mutex> g(f_Lock);
    ++f_LetGo;
    f_Cv.notify_all();
  }
  int Held() {
    std::lock_guard<std::mutex> g(f_Lock);
    return f_Held;
  }

 private:
  std::mutex f_Lock;
  std::condition_variable f_Cv;
  bool f_Hold = false;
  int f_Fail = 0;
  int f_Held = 0;
  int f_LetGo = 0;
};

struct TLineFaultCase {
  const char* Kind;    // "COM" or "FILE": the line with PTT and COS
  const char* Fault;   // "block", or "slow": held calls fail once let go
  const char* Moment;  // "idle", "keyed" (a reception plays), "cos" (a transmission on COS)
};

std::string Name(const TLineFaultCase& c) { return std::string(c.Kind) + "_" + c.Fault + "_" + c.Moment; }

// Two clients, "spk" (index 1) and "oth" (index 2); logged in and listed.
const std::string kLogin =
    R"({"op":"expect","match":"CT:.*"},{"op":"login","version":"2014004","tags":[["SV","2014004"],)"
    R"(["AL","OWNER"],["SEF","15"],["NT","Main"],["ID","me"]]},{"op":"expect","match":"RX0"},)"
    R"({"op":"networks","names":["Main"]},{"op":"clients3","clients":[)"
    R"({"status":"80","fields":[["8","spk"],["2","Speaker"]]},{"status":"80","fields":[["8","oth"],["2","Other"]]}]})";

int CountRecord(const std::vector<std::string>& aLog, const std::string& aRecord) {
  return static_cast<int>(std::count(aLog.begin(), aLog.end(), aRecord));
}
int CountPrefix(const std::vector<std::string>& aLines, const std::string& aPrefix) {
  int n = 0;
  for (const std::string& l : aLines) n += l.rfind(aPrefix, 0) == 0;
  return n;
}
std::string Joined(const std::vector<std::string>& aLines) {
  std::string s;
  for (const std::string& l : aLines) s += l + "\n";
  return s;
}

class ManagerLineFault : public ::testing::TestWithParam<TLineFaultCase> {
 protected:
  void SetUp() override {
    TAlsaTestEnv::Get();
    SetComPortSystemForTests(&ports);
    ports.At(kPort);
    SetFileLineCallHookForTests(&hook);
    // The manager's ticks run faster than real time here; still a device
    // thread the loaded machine has not run for a moment is not judged.
    TQEVRadioIfcThread::SetAnswerFloorForTests(250);
    audiotest::WriteRawS16(TAlsaTestEnv::Get().PacedInFile(), audiotest::Tone(1000, 8000, 8000, 8000 * 120));
    TQEVAudioParams& a = cfg.Setup.Audio;
    a.CaptDeviceName = TAlsaTestEnv::kPacedName;
    a.PlayDeviceName = TAlsaTestEnv::kNullName;
    a.CaptSampleRate = a.PlaySampleRate = 8000;
    a.aud_CaptFactor = a.aud_PlayFactor = 1;
    a.CaptQuality = a.PlayQuality = acq_NO;
    cfg.Setup.Internet.int_ServerActivityTimeout = 30;
    cfg.Setup.Manager.DynPassMode = dpm_NO;
    cfg.Setup.System.ExeDir = Utf8StrToUnicodeStr(dir.Path());
    TQEVCommandChannelParams& ch = cfg.Setup.stp_Channel;
    ch.cfg_CmdEnabled = true;
    ch.cfg_CmdIPVersion = ipver_4;
    ch.cfg_CmdPort = test::UnusedLoopbackPort();
    account.acc_Callsign = u"R1ABC";
    account.acc_OperatorName = u"Ivan";
    account.acc_EMailAddress = u"ivan@example.org";
    account.acc_PasswordStatic = u"stat";
    account.acc_CharsetName = u"WINDOWS-1251";
    server = std::make_shared<TQEVServer>();
    server->SetMainServerAddress(u"127.0.0.1");
    // What the server plays: what it sounds like does not matter here.
    audiotest::WriteBytes(dir.File("t49.wav"), audiotest::MakeGsmWav(std::vector<uint8_t>(65 * 40, 0x55)));
  }
  void TearDown() override {
    ports.Release(kPort);
    files.Release();
    if (m) {
      m->SignalToAbort();
      EXPECT_TRUE(m->WaitForThreadEnd(kWaitMs));
      m.reset();
    }
    // A line given up ends once its call returns: none may call the fakes
    // after they are gone.
    EXPECT_TRUE(test::WaitUntil([] { return TQEVRadioIfcThread::ThreadsRunning() == 0; }));
    TQEVRadioIfcThread::SetAnswerFloorForTests(0);
    SetFileLineCallHookForTests(nullptr);
    SetComPortSystemForTests(nullptr);
  }

  UnicodeString Cfg(const std::string& aWhat) const {
    if (std::string(GetParam().Kind) == "COM") return Utf8StrToUnicodeStr(std::string("COM:") + kPort + ":" + aWhat);
    return Utf8StrToUnicodeStr("FILE:" + dir.File("fault." + aWhat));
  }
  std::string Device() const {
    return std::string(GetParam().Kind) == "COM" ? kPort : dir.File("fault.ptt");
  }
  bool Com() const { return std::string(GetParam().Kind) == "COM"; }
  bool Keyed() {
    return Com() ? (ports.Get(kPort).Outputs & kModemLineRTS) != 0 : test::PathExists(dir.File("fault.ptt"));
  }
  void Carrier(bool aOn) {
    if (Com())
      ports.Set(kPort, [aOn](test::TFakeComPorts::Port& p) { p.Inputs = aOn ? kModemLineDCD : 0; });
    else if (aOn)
      test::WriteWholeFile(dir.File("fault.cos"), "");
    else
      ::unlink(dir.File("fault.cos").c_str());
  }
  void Hold() {
    const int fail = std::string(GetParam().Fault) == "slow" ? EIO : 0;
    if (Com())
      ports.Hold(kPort, fail);
    else
      files.Hold(fail);
  }
  // The owner's thread serves the manager meanwhile.
  bool WaitHeld() {
    return Wait([&] {
      m->WakeUp();
      return (Com() ? ports.Get(kPort).Held : files.Held()) > 0;
    });
  }
  void LetGoOne() {
    if (Com())
      ports.LetGoOne(kPort);
    else
      files.LetGoOne();
  }

  void Start(const std::string& aSteps) {
    std::string steps = kLogin + (aSteps.empty() ? "" : "," + aSteps);
    for (int i = 0; i < 120; ++i) steps += R"(,{"op":"marker","byte":137},{"op":"sleep","ms":1000})";
    ASSERT_TRUE(srv.Start(R"({"connections":[[)" + steps + R"(]],"probe":[]})"));
    server->SetMainServerPort(srv.Port());
    m = std::make_unique<TQEVManager>(MNGR_FLAG_NO_SCHEDULER, &cfg.Linker, u"", nullptr, u"", nullptr, cfg.Charsets,
                                      owner);
    events.Bind(*m);
    m->OnTxApproved = [this] { events.Add("TxApproved"); };
    m->OnRxStarted = [this](const TQEVClientRec&) { events.Add("RxStarted"); };
    m->OnPttStatusChanged = [this] { events.Add(std::string("Ptt ") + (m->PttLineStatus() ? "1" : "0")); };
    m->OnCaptMax = [this](int32_t) { ++audio; };
    m->OnPlayMax = [this](int32_t) { ++audio; };
    m->SetTickSourceForTests([this] { return tick.load(); });
    m->SetServer(server);
    m->SetLoginInfo(TQEVLoginInfo(account));
    UnicodeString err;
    ASSERT_TRUE(m->RegisterSignalInterface(ist_PTT, Com() ? Cfg("RTS") : Cfg("ptt"), err)) << UnicodeStrToUtf8(err);
    ASSERT_TRUE(m->RegisterSignalInterface(ist_COS, Com() ? Cfg("DCD") : Cfg("cos"), err)) << UnicodeStrToUtf8(err);
    ASSERT_TRUE(m->RegisterSignalInterface(ist_CONNECT, Utf8StrToUnicodeStr("FILE:" + dir.File("connect")), err));
    TQEVIfcErrorList statics;
    m->RegisterStaticInterfaces(Utf8StrToUnicodeStr("FILE:" + dir.File("static")), statics);
    m->SetRadioModeWithoutThread(true);
    m->StartQEV();
    m->WaitForAllThreadsAreStarted();
    m->SetWorkMode(true);
    ASSERT_TRUE(Wait([&] { return events.Count("Initiated") > 0; })) << events.All();
    ASSERT_TRUE(Wait([&] { return test::PathExists(dir.File("connect")); }));
    // The squelch of the start settles.
    Advance(10);
  }

  bool Wait(const std::function<bool()>& aDone) { return owner.WaitServing(aDone, kWaitMs); }
  bool Ping(const std::string& aText) {
    m->MngrQueue_Info(Utf8StrToUnicodeStr(aText));
    return Wait([&] { return events.HasInfo(aText); });
  }
  void Advance(TTuqTick32 aMs) {
    tick += aMs;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(Ping("tick " + std::to_string(tick.load()) + " " + std::to_string(i)));
  }
  // The manager's clock driven in steps until aDone: the ticks it took, or
  // more than aLimit when it never came. The sound device, paced in real
  // time, reports between two steps, so that it never seems silent.
  TTuqTick32 AdvanceUntil(const std::function<bool()>& aDone, TTuqTick32 aLimit) {
    TTuqTick32 took = 0;
    while (!aDone() && took <= aLimit) {
      const int heard = audio;
      if (!Wait([&] { return audio > heard; })) return aLimit + 1;
      Advance(250);
      if (::testing::Test::HasFatalFailure()) return aLimit + 1;
      took += 250;
    }
    return took;
  }
  int Said(const std::string& aText) const { return CountPrefix(events.Info, aText); }
  // A command word over the command channel, answered: the time it took.
  std::chrono::milliseconds ListAnswered() {
    const auto start = Clock::now();
    TQEVChannelCommandAnswer answer = fsca_NoAnswer;
    TQEVChannelCommandAnswerList list;
    TQEVCommandChannelParams ch = cfg.Setup.stp_Channel;
    std::atomic<int> err{-1};
    std::thread asker([&] { err = ChannelSendCommandList(ch, ChannelLineList(), answer, list); });
    // The owner's thread serves the manager's events meanwhile.
    EXPECT_TRUE(Wait([&] { return err.load() >= 0; }));
    asker.join();
    EXPECT_EQ(err.load(), 0);
    EXPECT_NE(answer, fsca_NoAnswer);
    EXPECT_NE(answer, fsca_AnswerTimeout);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }

  test::TFakeComPorts ports;
  THeldFiles files;
  TFileLineCallHook hook = [this](const UnicodeString& aPath) { return files.Step(aPath); };
  TQEVConsoleOwnerDispatcher owner;
  TConfig cfg;
  TQEVAccount account;
  TQEVServerRef server;
  test::TTestTempDir dir;
  test::TQEVMultiServer srv;
  std::unique_ptr<TQEVManager> m;
  TEventLog events;
  std::atomic<TTuqTick32> tick{1000000};
  int audio = 0;  // level reports of the sound device
};

TEST_P(ManagerLineFault, TheLineCostsOnlyItselfAndTheStopEndsInItsBound) {
  const TLineFaultCase c = GetParam();
  const std::string moment = c.Moment;
  std::string steps;
  if (moment == "keyed")
    steps = R"({"op":"expect_unknown","timeout":120},{"op":"sound","index":1,"packets":150,"gap_ms":200,"file":")" +
            dir.File("t49.wav") + R"("})";
  if (moment == "cos")
    steps = R"({"op":"expect","match":"TX0","timeout":120},{"op":"own_index","index":1},)"
            R"({"op":"expect","match":"RX0","timeout":120})";
  ASSERT_NO_FATAL_FAILURE(Start(steps));
  if (moment == "keyed") {
    m->SendUnknownCommand();
    ASSERT_TRUE(Wait([&] { return events.Count("Ptt 1") > 0; })) << events.All();
    ASSERT_TRUE(Wait([&] { return Keyed(); }));
  }
  if (moment == "cos") {
    Carrier(true);
    ASSERT_TRUE(Wait([&] { return events.Count("TxApproved") > 0; })) << events.All();
  }
  const int rx0Before = CountRecord(srv.RecordedLines(), LineRecord("RX0"));

  Hold();
  ASSERT_TRUE(WaitHeld());
  // Judged on the manager's ticks; a carrier from it ends the talk at the
  // server within the dead time and 3 s.
  const std::string silent = "ERROR: RADIO: Device does not answer: " + Device();
  const TTuqTick32 took = AdvanceUntil([&] { return Said(silent) > 0; }, kDeadMs + 3000);
  EXPECT_LE(took, kDeadMs + 3000) << Joined(events.Info);
  if (moment == "cos") {
    const TTuqTick32 ended = AdvanceUntil(
        [&] { return CountRecord(srv.RecordedLines(), LineRecord("RX0")) > rx0Before; }, kDeadMs + 3000);
    EXPECT_LE(took + ended, kDeadMs + 3000) << "the talk ended at the server" << events.All();
  }
  // The manager serves meanwhile.
  EXPECT_LT(ListAnswered(), std::chrono::seconds(5));
  // A lasting fault, for a minute: said once, not at every try. A call
  // that fails slowly fails at each step (the sound device is left to its
  // watchdog now).
  for (int i = 0; i < 120; ++i) {
    if (std::string(c.Fault) == "slow") LetGoOne();
    ASSERT_NO_FATAL_FAILURE(Advance(500));
  }
  EXPECT_EQ(Said(silent), 1) << Joined(events.Info);
  const int said = static_cast<int>(std::count_if(events.Info.begin(), events.Info.end(), [&](const std::string& l) {
    return l.rfind("ERROR: RADIO: ", 0) == 0 && l.find(Device()) != std::string::npos;
  }));
  EXPECT_LE(said, 2) << "the silence and the failure it ended with" << Joined(events.Info);
  EXPECT_LT(ListAnswered(), std::chrono::seconds(5));

  // A few passes more: what the fast clock made of a device thread the
  // machine did not run meanwhile is looked at again.
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(Advance(100));
  // The stop: within its bound, the other lines off, the line said given
  // up, the connection closed.
  const auto stopAt = Clock::now();
  m->SignalToAbort(u"test");
  ASSERT_TRUE(m->WaitForThreadEnd(kWaitMs));
  EXPECT_LT(Clock::now() - stopAt, std::chrono::seconds(10));
  // A line in a call at the stop is given up; one that fails slowly may be
  // between its tries then (closed, waiting to open again), and stops.
  const int givenUp = Said("ERROR: RADIO: Device does not answer, given up at the stop: " + Device());
  if (std::string(c.Fault) == "block") {
    EXPECT_EQ(givenUp, 1) << Joined(events.Info);
  }
  EXPECT_EQ(m->RadioLinesGivenUp(), givenUp == 1) << Joined(events.Info);
  EXPECT_FALSE(test::PathExists(dir.File("connect")));
  EXPECT_FALSE(test::PathExists(dir.File("static")));
  EXPECT_TRUE(Wait([&] { return CountRecord(srv.RecordedLines(), "EOF") > 0; }));
  m.reset();
}

INSTANTIATE_TEST_SUITE_P(
    LineFaults, ManagerLineFault,
    ::testing::Values(TLineFaultCase{"COM", "block", "idle"}, TLineFaultCase{"COM", "block", "keyed"},
                      TLineFaultCase{"COM", "block", "cos"}, TLineFaultCase{"COM", "slow", "idle"},
                      TLineFaultCase{"COM", "slow", "keyed"}, TLineFaultCase{"COM", "slow", "cos"},
                      TLineFaultCase{"FILE", "block", "idle"}, TLineFaultCase{"FILE", "block", "keyed"},
                      TLineFaultCase{"FILE", "block", "cos"}),
    [](const auto& i) { return Name(i.param); });

}  // namespace
}  // namespace qev
