// A stop (Ctrl-C) while the sound device hangs, before the engine's watchdog
// judges it: the program ends, a second Ctrl-C ends it without waiting for
// the engine any longer, and the radio's PTT is down on the way out. The
// device is the fault device of the test sound configuration: a paced
// device that hangs in whatever call it is in while its fault file says so.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>

#include "tests/console/ovicon_run_fixture.h"

namespace qev::test {
namespace {

// Generous for a loaded machine and the sanitizers; a stuck program never
// ends at all.
constexpr std::chrono::seconds kEndLimit{60};
// What the engine is waited for, at most, once its thread is asked to end:
// the manager's bounded wait. A stop that waits it out cannot end sooner.
constexpr std::chrono::milliseconds kManagerWaitForEngine{5000};

class OviconStopHang : public OviconRun {
 protected:
  void SetUp() override {
    OviconRun::SetUp();
    WriteWholeFile(f_Home.File(".asoundrc"),
                   ReadWholeFile(f_Home.File(".asoundrc")) +
                       PacedFaultDeviceConf("qevconfault", "", f_Home.File("tone.raw"), FaultFile(), CallsFile()));
    WriteTone(8000);
    SetFault("");
    Set("Audio.InDevice", "ALSA:qevconfault");
    // The watchdog never judges the device before the stop of these tests.
    Set("Audio.AudioDeadTimeout", "60");
    Set("Radio.PTT", "FILE:" + Ptt());
    Set("System.LogPtt", "yes");
    Set("System.LogTx", "yes");
  }
  void TearDown() override { SetFault(""); }

  std::string FaultFile() const { return f_Home.File("fault.mode"); }
  std::string CallsFile() const { return f_Home.File("fault.calls"); }
  std::string Ptt() const { return f_Dir.File("ptt.on"); }
  void SetFault(const std::string& aFault) { WriteWholeFile(FaultFile(), aFault); }
  // The device has held a call (its calls file counts each with a tag).
  bool Held() const {
    return PathExists(CallsFile()) && ReadWholeFile(CallsFile()).find("H") != std::string::npos;
  }
};

struct TStopCase {
  const char* name;
  bool beforeLogin;  // else mid-transmission, the carrier on
  int signals;
};

// The table: the device hangs at its opening while the client still waits
// for its login, or in the middle of a transmission; one Ctrl-C or two. The
// program ends with the device's exit code (7: it did not answer) and the
// stop's last line, PTT down and never left keyed, no sanitizer complaint,
// the watchdog never involved. A second Ctrl-C gives up on the engine: the
// program ends before the manager's bounded wait for the engine could have
// ended, which a stop that waits cannot do (its wait runs on the real clock).
TEST_F(OviconStopHang, ACtrlCEndsTheProgramAndASecondOneEndsItAtOnce) {
  const TStopCase cases[] = {
      {"hang at the opening before login, one Ctrl-C", true, 1},
      {"hang at the opening before login, two Ctrl-C", true, 2},
      {"hang mid-transmission, one Ctrl-C", false, 1},
      {"hang mid-transmission, two Ctrl-C", false, 2},
  };
  for (const TStopCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Ptt().c_str());
    ::unlink(CallsFile().c_str());
    std::remove(LogFile().c_str());
    std::string connection;
    if (c.beforeLogin) {
      // The server holds its answer to the login for longer than the test.
      connection = R"([{"op":"sleep","ms":120000}])";
      SetFault("hang");
    } else {
      std::string steps =
          R"([{"op":"login","version":"2014004","tags":[["SV","2014004"],["AL","OK"],["SEF","15"],)"
          R"(["NT","Main"],["ID","17"]]},{"op":"expect","match":"RX0","timeout":120},)"
          R"({"op":"networks","names":["Main","Second"]},)"
          R"({"op":"expect","match":"^TX0$","timeout":120},{"op":"own_index","index":1},)"
          R"({"op":"expect_sound","count":3,"timeout":120})";
      for (int i = 0; i < 120; ++i) steps += R"(,{"op":"marker","byte":137},{"op":"sleep","ms":1000})";
      connection = steps + "]";
      SetFault("");
    }
    TQEVMultiServer server;
    ASSERT_TRUE(server.Start(R"({"probe":[],"connections":[)" + connection + "]}"))
        << "qev_multi_server.py did not start";
    Set("Server.ServerPort", std::to_string(server.Port()));
    const auto soundPackets = [&server] {
      const std::vector<std::string> r = server.RecordedLines();
      return std::count_if(r.begin(), r.end(), [](const std::string& l) { return l.rfind("S1 ", 0) == 0 || l.rfind("S8 ", 0) == 0; });
    };
    StartClient();
    if (c.beforeLogin) {
      ASSERT_TRUE(WaitUntil([&] { return Held(); }, kEndLimit)) << Log();
      ASSERT_TRUE(WaitLog("Connecting to QEV Server")) << Log();
    } else {
      ASSERT_TRUE(WaitLoggedIn()) << Log();
      ASSERT_TRUE(WaitLog("Start listening: Command: ")) << Log();
      const TOviconResult on = Remote({"carrieron"});
      ASSERT_EQ(on.ExitCode, 0) << on.Out << on.Err;
      ASSERT_TRUE(WaitLog(": TX is approved and started")) << Log();
      ASSERT_TRUE(WaitUntil([&] { return soundPackets() >= 3; }, kEndLimit)) << Log();
      SetFault("hang");
      ASSERT_TRUE(WaitUntil([&] { return Held(); }, kEndLimit)) << Log();
    }
    const auto stopAt = std::chrono::steady_clock::now();
    f_Client->Kill(SIGINT);
    if (c.signals == 2) {
      // The stop has begun before the second comes.
      ASSERT_TRUE(WaitLog(": Aborting ...")) << Log();
      f_Client->Kill(SIGINT);
    }
    const std::optional<TOviconEnd> end = f_Client->WaitFor(kEndLimit);
    const auto took = std::chrono::steady_clock::now() - stopAt;
    if (!end) {
      ADD_FAILURE() << "still running after the stop\n" << Log();
      f_Client->Kill(SIGKILL);
      f_Client.reset();
      SetFault("");
      continue;
    }
    SetFault("");
    EXPECT_EQ(end->Signal, 0) << end->Out << end->Err;
    EXPECT_EQ(end->ExitCode, 7) << end->Out << end->Err << Log();
    EXPECT_EQ(end->Err.find("Sanitizer"), std::string::npos) << end->Err;
    const std::vector<std::string> t = Texts(Log());
    ASSERT_FALSE(t.empty()) << Log();
    EXPECT_EQ(t.back(), "Aborted [CTRL-C]") << Log();
    EXPECT_EQ(Count(t, "FATAL: Audio is not responding: check your sound card or power supply"), 0) << Log();
    if (c.beforeLogin) {
      EXPECT_EQ(Count(t, "TX is approved and started"), 0) << Log();
    }
    // PTT: down at the end, and every time it was said up it was said down.
    EXPECT_FALSE(PathExists(Ptt())) << Log();
    EXPECT_EQ(Count(t, "PTT: ON"), Count(t, "PTT: OFF")) << Log();
    if (c.signals == 2) {
      EXPECT_LT(took, kManagerWaitForEngine) << Log();
    }
    f_Client.reset();
  }
}

}  // namespace
}  // namespace qev::test
