// `Ovicon` on the engine's sound: the main job of `run` (a login, the client
// list, a received transmission and a transmit request in the log), the level
// meters and the input-wire check, on the test sound devices.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/console/ovicon_run_fixture.h"

namespace qev::test {
namespace {

// The main job: the login, the client list, a received transmission and,
// once the channel raises the carrier, a request to transmit.
TEST_F(OviconRun, LogsTheLoginTheClientListAReceivedTransmissionAndATransmitRequest) {
  const std::string wav = VoiceWav();
  ASSERT_NO_FATAL_FAILURE(StartServer({Connection(std::string(kTwoClients) +
                                                  R"(,{"op":"sleep","ms":300},{"op":"sound","packets":10,"index":2,)"
                                                  R"("file":")" +
                                                  wav + R"(","gap_ms":100},{"op":"keepalive"})")}));
  StartClient();
  ASSERT_TRUE(WaitLog(": RX is stopped\n")) << Log();
  const TOviconResult carrier = Remote({"carrieron"});
  EXPECT_EQ(carrier.ExitCode, 0) << carrier.Err;
  ASSERT_TRUE(WaitLog(": TX is requested\n")) << Log();
  const TOviconEnd end = Stop(SIGINT);
  EXPECT_EQ(end.ExitCode, 0) << end.Out << end.Err;

  const std::vector<std::string> t = Texts(Log());
  EXPECT_EQ(Count(t, "QEV engine started"), 1);
  EXPECT_EQ(Count(t, "Connecting to QEV Server: 127.0.0.1:" + std::to_string(f_Server.Port()) + " ..."), 1);
  EXPECT_EQ(Count(t, "Logged in at phase 1 as USER"), 1);
  EXPECT_EQ(Count(t, "QEV protocol is initiated: MAIN SERVER: 127.0.0.1:" + std::to_string(f_Server.Port()) + ":Main"),
            1);
  EXPECT_EQ(Count(t, "Networks: 2"), 1);
  EXPECT_EQ(Count(t, "Clients: 2"), 1);
  EXPECT_EQ(Count(t, "Client: AV;;;;;LA1TST, Tester;;NO"), 1);
  EXPECT_EQ(Count(t, "Client: AV;;;;;R1ABC, Ivan;Moscow;RU"), 1);
  EXPECT_EQ(Count(t, "RX is started: R1ABC, Ivan; Moscow; ; ; RU; 42"), 1);
  EXPECT_EQ(Count(t, "TX is requested"), 1);
  EXPECT_EQ(t.back(), "Aborted [CTRL-C]");
  EXPECT_TRUE(HasLineStarting(ReceivedLines(f_Server.RecordedLines()), "TX0"));
  ExpectWholeLines();
}

int SoundPackets(const std::vector<std::string>& aRecords) {
  int n = 0;
  for (const std::string& r : aRecords) n += r.rfind("S1 ", 0) == 0 || r.rfind("S8 ", 0) == 0;
  return n;
}

// A stop of the whole process (Ctrl-Z and fg, a suspended machine) is no
// audio fault and no silence of the server, which is judged only on the time
// the client watched it (this server says nothing until the transmission):
// after 8 s stopped (the server's activity time-out) the session goes on, a
// carrier of 3 s sends its sound to the server, and SIGTERM ends the run
// with 0.
TEST_F(OviconRun, AfterThePauseOfTheWholeProcessACarrierSendsItsSound) {
  WriteTone(12000);
  Set("Audio.InDevice", "ALSA:qevcontone");
  Set("Internet.ActivityTimeout", "8");
  // Approved, the client sends until the server has 3 s of sound.
  ASSERT_NO_FATAL_FAILURE(
      StartServer({Connection(R"({"op":"expect","match":"TX0","timeout":120},{"op":"sleep","ms":300},)"
                              R"({"op":"own_index","index":1},{"op":"expect_sound","count":15,"timeout":120})")}));
  StartClient();
  ASSERT_TRUE(WaitLoggedIn()) << Log();
  f_Client->Kill(SIGSTOP);
  // The pause is the case itself.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  f_Client->Kill(SIGCONT);
  const TOviconResult on = Remote({"carrieron"});
  EXPECT_EQ(on.ExitCode, 0) << on.Out << on.Err;
  // 3 s of sound: fifteen packets of five blocks.
  EXPECT_TRUE(WaitUntil([&] { return SoundPackets(f_Server.RecordedLines()) >= 15; }, std::chrono::seconds(60)))
      << Log();
  const TOviconResult off = Remote({"carrieroff"});
  EXPECT_EQ(off.ExitCode, 0) << off.Out << off.Err;
  const TOviconEnd end = Stop(SIGTERM);
  EXPECT_EQ(end.ExitCode, 0) << end.Out << end.Err;
  EXPECT_EQ(Log().find("Audio is not responding"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("Server time"), std::string::npos) << Log();
  EXPECT_EQ(Count(Texts(Log()), "QEV protocol is initiated: MAIN SERVER: 127.0.0.1:" +
                                    std::to_string(f_Server.Port()) + ":Main"),
            1)
      << Log();
}

// The meter lines a program printed so far: "%7d  |XXX...|".
std::vector<std::string> MeterLines(const std::string& aOut) {
  static const std::regex kMeter(R"( *-?\d+  \|X*\.*\|)");
  std::vector<std::string> r;
  for (const std::string& l : Lines(aOut))
    if (std::regex_match(l, kMeter)) r.push_back(l);
  return r;
}

// The meter's human scale for a level, from its definition: width /
// (2.5 log10(32768 / level))^2 steps, rounded half to even, within the width.
int HumanSteps(int aWidth, int aLevel) {
  const double d = 2.5 * std::log10(32768.0 / aLevel);
  const double n = std::nearbyint(aWidth / (d * d));
  return static_cast<int>(std::min<double>(std::max(n, 0.0), aWidth));
}

std::string MeterLine(int aLevel, int aWidth) {
  char head[16];
  std::snprintf(head, sizeof head, "%7d  |", aLevel);
  const int n = HumanSteps(aWidth, aLevel);
  return head + std::string(static_cast<size_t>(n), 'X') + std::string(static_cast<size_t>(aWidth - n), '.') + "|";
}

// audiolevel shows the captured level without the configured gain,
// audiolevelgain with it; the -w width draws the scale.
TEST_F(OviconRun, LevelMetersShowTheCapturedLevel) {
  WriteTone(12000);
  Set("Audio.InDevice", "ALSA:qevcontone");
  Set("Audio.InGainK", "0.5");
  const struct {
    std::vector<std::string> Words;
    std::string Line;
  } cases[] = {
      {{"-w", "66", "audiolevel"}, MeterLine(12000, 66)},
      {{"-w", "40", "audiolevelgain"}, MeterLine(6000, 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Words.back());
    StartClient(c.Words);
    ASSERT_TRUE(WaitUntil([&] { return MeterLines(f_Client->OutSoFar()).size() >= 20; }, std::chrono::seconds(60)))
        << f_Client->OutSoFar();
    const TOviconEnd end = Stop(SIGINT);
    EXPECT_EQ(end.ExitCode, 0) << end.Err;
    // Past the first blocks, every level is the tone's.
    const std::vector<std::string> meter = MeterLines(end.Out);
    EXPECT_EQ(meter[10], c.Line) << end.Out;
    EXPECT_EQ(meter.back(), c.Line);
  }
}

TEST_F(OviconRun, ServerLevelMeterDrawsItsScale) {
  WriteTone(12000);
  Set("Audio.InDevice", "ALSA:qevcontone");
  StartClient({"-w", "40", "serverlevel"});
  ASSERT_TRUE(WaitUntil([&] { return MeterLines(f_Client->OutSoFar()).size() >= 5; }, std::chrono::seconds(60)))
      << f_Client->OutSoFar();
  const TOviconEnd end = Stop(SIGINT);
  EXPECT_EQ(end.ExitCode, 0) << end.Err;
  for (const std::string& l : MeterLines(end.Out)) EXPECT_EQ(l.size(), 7u + 3u + 40u + 1u) << l;
}

// checkinput logs the interface's wire on every capture level: the wire's
// name while it is set, as many "_" while it is clear.
TEST_F(OviconRun, InputCheckLogsTheWireOnEveryLevel) {
  WriteTone(1000);
  Set("Audio.InDevice", "ALSA:qevcontone");
  const std::string flag = f_Dir.File("cos.flag");
  StartClient({"checkinput", "FILE:" + flag});
  const auto count = [&](const std::string& aText) { return Count(Texts(f_Client->OutSoFar()), aText); };
  ASSERT_TRUE(WaitUntil([&] { return count("____") >= 3; }, std::chrono::seconds(60))) << f_Client->OutSoFar();
  WriteWholeFile(flag, "");
  ASSERT_TRUE(WaitUntil([&] { return count("FILE") >= 3; }, std::chrono::seconds(60))) << f_Client->OutSoFar();
  const TOviconEnd end = Stop(SIGINT);
  EXPECT_EQ(end.ExitCode, 0) << end.Err;
}

// checkinput on a flag in a folder others may add to: the wire reads as
// clear whether the flag is there or not, and why is said once.
TEST_F(OviconRun, InputCheckSaysOnceWhyAFlagWhereOthersAddCountsForNothing) {
  WriteTone(1000);
  Set("Audio.InDevice", "ALSA:qevcontone");
  const std::string shared = f_Dir.File("shared"), flag = shared + "/cos.flag";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  StartClient({"checkinput", "FILE:" + flag});
  const auto count = [&](const std::string& aText) { return Count(Texts(f_Client->OutSoFar()), aText); };
  ASSERT_TRUE(WaitUntil([&] { return count("____") >= 3; }, std::chrono::seconds(60))) << f_Client->OutSoFar();
  WriteWholeFile(flag, "");
  const int before = count("____");
  ASSERT_TRUE(WaitUntil([&] { return count("____") >= before + 3; }, std::chrono::seconds(60))) << f_Client->OutSoFar();
  ::unlink(flag.c_str());
  const TOviconEnd end = Stop(SIGINT);
  EXPECT_EQ(end.ExitCode, 0) << end.Err;
  const std::vector<std::string> t = Texts(end.Out);
  EXPECT_EQ(Count(t, "FILE"), 0) << end.Out;
  int said = 0;
  for (const std::string& l : t)
    said += l.rfind("RADIO: WARNING: FILE " + flag + " counts as absent: file \"" + flag + "\" is not read: ", 0) == 0;
  EXPECT_EQ(said, 1) << end.Out;
}

// A interface that does not exist ends the command before the engine runs.
TEST_F(OviconRun, InputCheckOfAnUnknownInterface) {
  WriteConfig();
  const TOviconResult r = RunOvicon({"checkinput", "NOSUCH:x", Config()}, Env());
  EXPECT_EQ(r.ExitCode, 3) << r.Out << r.Err;
  EXPECT_EQ(r.Err.rfind("Error: RADIO: ", 0), 0u) << r.Err;
}

}  // namespace
}  // namespace qev::test
