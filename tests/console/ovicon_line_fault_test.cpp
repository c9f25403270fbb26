// A stop of `Ovicon run` while a radio line does not answer: the line's
// calls are held by a preloaded fault (tests/support/line_fault_preload.c),
// on a serial port (a pseudo-terminal whose modem lines the fault emulates)
// or on flag files. Its COS carries a transmission when the fault comes; a
// command word is answered meanwhile; then one stop (SIGTERM) or two
// (SIGINT twice). The program ends within the stop's bound, the talk ended
// at the server (its connection closed), the other lines off, and the exit
// code 7 says the line that was given up, as the log does.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "tests/console/ovicon_run_fixture.h"

namespace qev::test {
namespace {

// Generous for a loaded machine and the sanitizers; the program's own
// bound is a few seconds.
constexpr std::chrono::seconds kStopLimit{10};
constexpr std::chrono::seconds kEndLimit{60};

struct TLineStopCase {
  const char* Kind;   // "COM" or "FILE": the line with PTT and COS
  const char* Fault;  // the fault's mode: "block" or "slow 5000"
  int Signals;        // 1: SIGTERM; 2: SIGINT twice
};

class OviconLineFault : public OviconRun, public ::testing::WithParamInterface<TLineStopCase> {
 protected:
  void SetUp() override {
    OviconRun::SetUp();
    ASSERT_EQ(::mkdir(FaultDir().c_str(), 0700), 0);
    SetFault("");
    WriteWholeFile(FaultDir() + "/inputs", "");
    if (Com()) {
      f_Master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(f_Master, 0);
      ASSERT_EQ(::grantpt(f_Master), 0);
      ASSERT_EQ(::unlockpt(f_Master), 0);
      f_Tty = ::ptsname(f_Master);
      Set("Radio.PTT", "COM:" + f_Tty + ":RTS");
      Set("Radio.COS", "COM:" + f_Tty + ":DCD");
    } else {
      Set("Radio.PTT", "FILE:" + f_Dir.File("fault.ptt"));
      Set("Radio.COS", "FILE:" + f_Dir.File("fault.cos"));
    }
    Set("Radio.Connect", "FILE:" + f_Dir.File("connect"));
    Set("Radio.Static", "FILE:" + f_Dir.File("static"));
    Set("System.LogTx", "yes");
  }
  void TearDown() override {
    SetFault("");
    if (f_Master >= 0) ::close(f_Master);
  }

  bool Com() const { return std::string(GetParam().Kind) == "COM"; }
  std::string FaultDir() const { return f_Home.File("fault"); }
  void SetFault(const std::string& aMode) { WriteWholeFile(FaultDir() + "/mode", aMode); }
  bool Held() const { return PathExists(FaultDir() + "/held"); }
  void Carrier() {
    if (Com())
      WriteWholeFile(FaultDir() + "/inputs", "DCD");
    else
      WriteWholeFile(f_Dir.File("fault.cos"), "");
  }
  std::map<std::string, std::string> FaultEnv() const {
    std::map<std::string, std::string> env = Env();
    env["LD_PRELOAD"] = QEV_LINE_FAULT_PRELOAD;
    env["QEV_FAULT_DIR"] = FaultDir();
    if (Com())
      env["QEV_FAULT_TTY"] = f_Tty;
    else
      env["QEV_FAULT_FILE"] = "fault.";
    // The sanitizer's runtime is not the first library of a preloaded program.
    const char* asan = ::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
    return env;
  }

  int f_Master = -1;
  std::string f_Tty;
};

TEST_P(OviconLineFault, TheStopEndsInItsBoundAndSaysTheLineGivenUp) {
  const TLineStopCase c = GetParam();
  // The server's own keep-alive (marker 0x89) keeps the transmission.
  std::string steps =
      R"([{"op":"login","version":"2014004","tags":[["SV","2014004"],["AL","OK"],["SEF","15"],)"
      R"(["NT","Main"],["ID","17"]]},{"op":"expect","match":"RX0","timeout":120},)"
      R"({"op":"networks","names":["Main","Second"]},)"
      R"({"op":"expect","match":"^TX0$","timeout":120},{"op":"own_index","index":1})";
  for (int i = 0; i < 120; ++i) steps += R"(,{"op":"marker","byte":137},{"op":"sleep","ms":1000})";
  StartServer({steps + "]"});
  WriteConfig();
  f_Client = std::make_unique<TOviconProcess>(std::vector<std::string>{"run", Config()}, f_Outputs.Path(), FaultEnv());
  ASSERT_TRUE(WaitLoggedIn()) << Log();
  ASSERT_TRUE(WaitLog("Start listening: Command: ")) << Log();
  ASSERT_TRUE(WaitUntil([&] { return PathExists(f_Dir.File("static")) && PathExists(f_Dir.File("connect")); },
                        kEndLimit));
  // COS carries a transmission.
  Carrier();
  ASSERT_TRUE(WaitLog(": TX is approved and started")) << Log();
  EXPECT_EQ(Count(Texts(Log()), "TX have been aborted by server"), 0) << Log();

  SetFault(c.Fault);
  ASSERT_TRUE(WaitUntil([&] { return Held(); }, kEndLimit)) << Log();
  // A command word is answered meanwhile (within the console's own wait for
  // an answer; how soon depends on the machine's load, not on the line).
  const TOviconResult list = Remote({"list"});
  EXPECT_NE(list.ExitCode, 16) << list.Err;  // reached and answered
  EXPECT_NE(list.ExitCode, 24) << list.Err;

  const auto stopAt = std::chrono::steady_clock::now();
  if (c.Signals == 1) {
    f_Client->Kill(SIGTERM);
  } else {
    f_Client->Kill(SIGINT);
    ASSERT_TRUE(WaitLog(": Aborting ...")) << Log();
    f_Client->Kill(SIGINT);
  }
  const std::optional<TOviconEnd> end = f_Client->WaitFor(kEndLimit);
  const auto took = std::chrono::steady_clock::now() - stopAt;
  SetFault("");
  if (!end) {
    f_Client->Kill(SIGKILL);
    f_Client.reset();
    FAIL() << "still running after the stop\n" << Log();
  }
  EXPECT_LT(took, kStopLimit) << Log();
  EXPECT_EQ(end->Signal, 0) << end->Err;
  EXPECT_EQ(end->Err.find("Sanitizer"), std::string::npos) << end->Err;
  const std::vector<std::string> t = Texts(Log());
  const std::string device = Com() ? f_Tty : f_Dir.File("fault.ptt");
  const int givenUp = Count(t, "ERROR: RADIO: Device does not answer, given up at the stop: " + device +
                                   " (its outputs may stay as they were)");
  // A line that blocks is in its call at the stop; one that fails slowly
  // may be between its tries, and then stops.
  if (std::string(c.Fault) == "block") {
    EXPECT_EQ(givenUp, 1) << Log();
  }
  EXPECT_EQ(end->ExitCode, givenUp == 1 ? 7 : 0) << Log();
  EXPECT_EQ(t.back(), c.Signals == 1 ? "Aborted [SHUTDOWN]" : "Aborted [CTRL-C]") << Log();
  // The talk ended at the server, the other lines are off.
  EXPECT_TRUE(WaitUntil([&] {
    const std::vector<std::string> r = f_Server.RecordedLines();
    return std::find(r.begin(), r.end(), "EOF") != r.end();
  })) << "the connection was not closed";
  EXPECT_FALSE(PathExists(f_Dir.File("static"))) << Log();
  EXPECT_FALSE(PathExists(f_Dir.File("connect"))) << Log();
  f_Client.reset();
}

INSTANTIATE_TEST_SUITE_P(Stops, OviconLineFault,
                         ::testing::Values(TLineStopCase{"COM", "block", 1}, TLineStopCase{"COM", "block", 2},
                                           TLineStopCase{"COM", "slow 5000", 1}, TLineStopCase{"FILE", "block", 1},
                                           TLineStopCase{"FILE", "block", 2}),
                         [](const auto& i) {
                           return std::string(i.param.Kind) + "_" +
                                  (std::string(i.param.Fault) == "block" ? "block" : "slow") + "_" +
                                  std::to_string(i.param.Signals);
                         });

// `Ovicon down` on a line that does not answer: the other lines go off, the
// line is given up within the bound and said, the exit code is 7.
class OviconLineFaultDown : public OviconLineFault {};

TEST_P(OviconLineFaultDown, DownGivesUpALineThatDoesNotAnswer) {
  WriteWholeFile(f_Dir.File("static"), "");
  WriteWholeFile(f_Dir.File("connect"), "");
  SetFault(GetParam().Fault);
  WriteConfig();
  const auto start = std::chrono::steady_clock::now();
  TOviconProcess down({"down", Config()}, f_Outputs.Path(), FaultEnv());
  const std::optional<TOviconEnd> end = down.WaitFor(kEndLimit);
  SetFault("");
  ASSERT_TRUE(end) << "down still running";
  EXPECT_LT(std::chrono::steady_clock::now() - start, kStopLimit);
  EXPECT_EQ(end->ExitCode, 7) << end->Out << end->Err << Log();
  const std::string device = Com() ? f_Tty : f_Dir.File("fault.ptt");
  EXPECT_NE((end->Out + Log()).find("ERROR: Radio: Device does not answer, given up: " + device), std::string::npos)
      << end->Out << end->Err << Log();
  EXPECT_FALSE(PathExists(f_Dir.File("static")));
  EXPECT_FALSE(PathExists(f_Dir.File("connect")));
}

INSTANTIATE_TEST_SUITE_P(Down, OviconLineFaultDown,
                         ::testing::Values(TLineStopCase{"COM", "block", 1}, TLineStopCase{"FILE", "block", 1}),
                         [](const auto& i) { return std::string(i.param.Kind); });

}  // namespace
}  // namespace qev::test
