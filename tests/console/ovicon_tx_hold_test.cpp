// A carrier held while the transmission cannot go on, as an unattended radio
// gateway meets it: the server refuses the right to talk, or the capture
// device stops delivering in the middle of a transmission. Either way the
// link to a server that keeps sending stays, the channel is not held from
// the others, and the log says what happened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/console/ovicon_run_fixture.h"

namespace qev::test {
namespace {

// The server's own keep-alive marker (working flag 0x04); marker 0 would end
// the client's transmission.
const std::string kMarkerKeepAlive = R"({"op":"marker","byte":137})";

// The login, then aSteps, then a minute of the server's keep-alive markers.
std::string HeldConnection(const std::string& aSteps) {
  std::string s = R"([{"op":"login","version":"2014004","tags":[["SV","2014004"],["AL","OK"],["SEF","15"],)"
                  R"(["NT","Main"],["ID","17"]]},{"op":"expect","match":"RX0","timeout":120},)"
                  R"({"op":"networks","names":["Main","Second"]},)" +
                  aSteps;
  for (int i = 0; i < 60; ++i) s += "," + kMarkerKeepAlive + R"(,{"op":"sleep","ms":1000})";
  return s + "]";
}

// What the one connection received after its first line matching aFrom.
std::vector<std::string> LinesAfter(const std::vector<std::string>& aLines, const std::string& aFrom) {
  auto it = std::find(aLines.begin(), aLines.end(), aFrom);
  return it == aLines.end() ? std::vector<std::string>() : std::vector<std::string>(it + 1, aLines.end());
}

class OviconTxHold : public OviconRun {
 protected:
  void SetUp() override {
    OviconRun::SetUp();
    // A short activity time-out: a link judged dead by mistake shows within a few seconds.
    Set("Internet.ActivityTimeout", "3");
    Set("System.LogTx", "yes");
  }
  void TearDown() override {
    if (f_Client) {
      const TOviconResult stop = Remote({"dstop"});
      EXPECT_EQ(stop.ExitCode, 0) << stop.Out << stop.Err;
      const std::optional<TOviconEnd> end = f_Client->WaitFor(std::chrono::seconds(30));
      ASSERT_TRUE(end.has_value()) << Log();
      EXPECT_EQ(end->Err.find("Sanitizer"), std::string::npos) << end->Err;
    }
  }
  std::vector<std::string> Received() { return ReceivedLines(f_Server.RecordedLines()); }
  // Waits until the server has aCount keep-alive answers after the line aFrom:
  // as many seconds of the server's own clock.
  bool WaitAnswersAfter(const std::string& aFrom, int aCount) {
    return WaitUntil([&] { return Count(LinesAfter(Received(), aFrom), "P") >= aCount; }, std::chrono::seconds(60));
  }
  void ExpectOneLinkAndNoTimeOut() {
    const std::vector<std::string> t = Texts(Log());
    EXPECT_EQ(Count(t, "Server timeout HARD"), 0) << Log();
    EXPECT_EQ(Count(t, "Server timed out"), 0) << Log();
    EXPECT_EQ(Count(t, "QEV protocol is initiated: MAIN SERVER: 127.0.0.1:" + std::to_string(f_Server.Port()) + ":Main"),
              1)
        << Log();
  }
};

// The server answers the request with "not approved" and goes on sending its
// keep-alives. The refusal is said once, the client asks no more while the
// carrier stays (the retry option is off) and answers the keep-alives again;
// the link outlives several activity time-outs.
TEST_F(OviconTxHold, ARefusedRequestWithTheCarrierHeldKeepsTheLinkAndIsSaid) {
  StartServer({HeldConnection(R"({"op":"expect","match":"^TX0$","timeout":120,"beat_ms":500},{"op":"keepalive"})")});
  StartClient();
  ASSERT_TRUE(WaitLoggedIn()) << Log();
  ASSERT_TRUE(WaitLog("Start listening: Command: ")) << Log();
  const TOviconResult on = Remote({"carrieron"});
  ASSERT_EQ(on.ExitCode, 0) << on.Out << on.Err;
  ASSERT_TRUE(WaitLog(": TX is rejected")) << Log();
  // More than an activity time-out of the server's time.
  ASSERT_TRUE(WaitAnswersAfter("TX0", 5)) << Log();
  const TOviconResult off = Remote({"carrieroff"});
  ASSERT_EQ(off.ExitCode, 0) << off.Out << off.Err;
  ASSERT_TRUE(WaitLog(": Carrier OFF")) << Log();

  const std::vector<std::string> lines = Received();
  EXPECT_EQ(Count(lines, "TX0"), 1) << Log();
  // The withdrawal: the client listens again.
  const std::vector<std::string> after = LinesAfter(lines, "TX0");
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), "RX0");
  const std::vector<std::string> t = Texts(Log());
  EXPECT_EQ(Count(t, "TX is rejected"), 1) << Log();
  EXPECT_EQ(Count(t, "TX is approved and started"), 0) << Log();
  ExpectOneLinkAndNoTimeOut();
}

// The milliseconds of the day of a log line's stamp.
int64_t StampMs(const std::string& aLine) {
  return ((std::stoll(aLine.substr(11, 2)) * 60 + std::stoll(aLine.substr(14, 2))) * 60 + std::stoll(aLine.substr(17, 2))) *
             1000 +
         std::stoll(aLine.substr(20, 3));
}

// With the retry option the refused request is asked again, never sooner than
// its delay after the refusal; the server's keep-alives in between are
// answered.
TEST_F(OviconTxHold, ARefusedRequestIsAskedAgainNoFasterThanTheRetryDelay) {
  Set("Radio.ResetCosDetectorOnTxReject", "yes");
  Set("Radio.ResetCosDetectorOnTxRejectDelay", "2000");
  std::string refusals;
  for (int i = 0; i < 3; ++i) {
    refusals += std::string(i ? "," : "") + R"({"op":"expect","match":"^TX0$","timeout":120,"beat_ms":500},{"op":"keepalive"})";
    for (int k = 0; k < 3; ++k) refusals += "," + kMarkerKeepAlive + R"(,{"op":"sleep","ms":600})";
  }
  StartServer({HeldConnection(refusals)});
  StartClient();
  ASSERT_TRUE(WaitLoggedIn()) << Log();
  ASSERT_TRUE(WaitLog("Start listening: Command: ")) << Log();
  const TOviconResult on = Remote({"carrieron"});
  ASSERT_EQ(on.ExitCode, 0) << on.Out << on.Err;
  ASSERT_TRUE(WaitUntil([&] { return Count(Texts(Log()), "TX is rejected") >= 3; }, std::chrono::seconds(60)))
      << Log();
  const TOviconResult off = Remote({"carrieroff"});
  ASSERT_EQ(off.ExitCode, 0) << off.Out << off.Err;
  ASSERT_TRUE(WaitLog(": Carrier OFF")) << Log();

  const std::vector<std::string> lines = Received();
  std::vector<size_t> requests;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == "TX0") requests.push_back(i);
  ASSERT_GE(requests.size(), 3u) << Log();
  for (size_t k = 1; k < requests.size(); ++k) {
    int answers = 0;
    for (size_t i = requests[k - 1]; i < requests[k]; ++i) answers += lines[i] == "P";
    EXPECT_GE(answers, 1) << "request " << k;
  }
  // Each request after a refusal waited for the delay (the stamps are taken
  // a little after the refusal's own tick: half the delay is the bound).
  int64_t refused = -1;
  int retries = 0;
  for (const std::string& l : Lines(Log())) {
    if (!std::regex_match(l, kStampedLine)) continue;
    const std::string text = l.substr(25);
    if (text == "TX is rejected") refused = StampMs(l);
    if (text == "TX is requested" && refused >= 0) {
      EXPECT_GE(StampMs(l) - refused, 1000) << l;
      ++retries;
      refused = -1;
    }
  }
  EXPECT_GE(retries, 2) << Log();
  ExpectOneLinkAndNoTimeOut();
}

// The capture device reads a FIFO: fed at real time it delivers, left
// unfed its reads block (as a device that stops delivering does).
class OviconDeadCapture : public OviconTxHold {
 protected:
  void SetUp() override {
    OviconTxHold::SetUp();
    ASSERT_EQ(::mkfifo(Fifo().c_str(), 0600), 0);
    // Held open from the start: the library's start opens the device too.
    f_Writer = ::open(Fifo().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(f_Writer, 0);
    WriteWholeFile(f_Home.File(".asoundrc"),
                   ReadWholeFile(f_Home.File(".asoundrc")) + "pcm.qevcondead {\n  type file\n  slave.pcm \"null\"\n"
                                                             "  file \"" + f_Home.File("dead.out") + "\"\n  infile \"" +
                       Fifo() + "\"\n  format \"raw\"\n}\n");
    Set("Audio.InDevice", "ALSA:qevcondead");
    Set("Audio.InFactor", "1");
    Set("Audio.AudioDeadTimeout", "2");
    f_Feeder = std::thread([this] {
      // A square wave, 40 ms at a time.
      std::string block;
      for (int i = 0; i < 320; ++i) {
        const int16_t v = (i / 8) % 2 ? 8000 : -8000;
        block.push_back(static_cast<char>(v & 0xFF));
        block.push_back(static_cast<char>((v >> 8) & 0xFF));
      }
      while (f_Feeding.load()) {
        if (::write(f_Writer, block.data(), block.size()) < 0 && errno != EAGAIN) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
    });
  }
  void TearDown() override {
    StopFeeding();
    OviconTxHold::TearDown();
    // The client is gone: nothing reads the FIFO any more.
    if (f_Writer >= 0) ::close(f_Writer);
  }
  void StopFeeding() {
    f_Feeding = false;
    if (f_Feeder.joinable()) f_Feeder.join();
  }
  std::string Fifo() const { return f_Home.File("dead.fifo"); }

  int f_Writer = -1;
  std::atomic<bool> f_Feeding{true};
  std::thread f_Feeder;
};

// The device stops delivering while the client sends: the watchdog ends the
// transmission (the server hears its end), no new request follows while the
// carrier stays and the device does not answer, and the link stays.
TEST_F(OviconDeadCapture, ADeadCaptureDeviceEndsTheTransmissionAndKeepsTheLink) {
  StartServer({HeldConnection(
      R"({"op":"expect","match":"^TX0$","timeout":120,"beat_ms":500},{"op":"own_index","index":1},)"
      R"({"op":"expect_sound","count":3,"timeout":120})")});
  StartClient();
  ASSERT_TRUE(WaitLoggedIn()) << Log();
  ASSERT_TRUE(WaitLog("Start listening: Command: ")) << Log();
  const TOviconResult on = Remote({"carrieron"});
  ASSERT_EQ(on.ExitCode, 0) << on.Out << on.Err;
  ASSERT_TRUE(WaitLog(": TX is approved and started")) << Log();
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<std::string> r = f_Server.RecordedLines();
    return std::count_if(r.begin(), r.end(), [](const std::string& l) { return l.rfind("S1 ", 0) == 0; }) >= 3;
  }, std::chrono::seconds(60)));
  StopFeeding();
  ASSERT_TRUE(WaitLog(": TX is ended: the sound device does not answer")) << Log();
  ASSERT_TRUE(WaitLog(": TX is stopped")) << Log();
  // The end reached the server, and the client answers its keep-alives
  // again, for longer than several activity time-outs.
  ASSERT_TRUE(WaitUntil([&] { return Count(LinesAfter(LinesAfter(Received(), "TX0"), "RX0"), "P") >= 5; },
                        std::chrono::seconds(60)))
      << Log();

  const std::vector<std::string> t = Texts(Log());
  EXPECT_EQ(Count(t, "FATAL: Audio is not responding: check your sound card or power supply"), 1) << Log();
  EXPECT_EQ(Count(Received(), "TX0"), 1) << Log();
  EXPECT_EQ(Count(t, "TX is approved and started"), 1) << Log();
  ExpectOneLinkAndNoTimeOut();
}

}  // namespace
}  // namespace qev::test
