// A sound device that blocks while it is being opened (a sound server that
// does not answer, a USB device going away) as the running program meets it:
// the engine thread stays stuck in the open, and everything else goes on.
#include <sys/stat.h>

#include "tests/console/ovicon_run_fixture.h"

namespace qev::test {
namespace {

// Generous for a loaded machine and the sanitizers; a stuck program never
// ends at all.
constexpr std::chrono::seconds kEndLimit{30};

// A connection that plays a reception and then goes away.
std::string ReceptionThenClose(const std::string& aWav) {
  std::string s = Connection(R"({"op":"sleep","ms":300},{"op":"sound","packets":10,"index":2,"file":")" + aWav +
                             R"(","gap_ms":100})");
  s = s.substr(0, s.find(R"(,{"op":"keepalive"},{"op":"sleep","ms":1000})"));
  return s + R"(,{"op":"sleep","ms":3000},{"op":"close"}])";
}

class OviconBlockedDevice : public OviconRun {
 protected:
  void SetUp() override {
    OviconRun::SetUp();
    // Playback into a FIFO that nobody reads: the file plugin's open of it
    // waits for a reader that never comes.
    ASSERT_EQ(::mkfifo(f_Home.File("block.fifo").c_str(), 0600), 0);
    WriteWholeFile(f_Home.File(".asoundrc"),
                   ReadWholeFile(f_Home.File(".asoundrc")) + "pcm.qevconblock {\n  type file\n  slave.pcm \"null\"\n"
                                                             "  file \"" + f_Home.File("block.fifo") +
                       "\"\n  format \"raw\"\n}\n");
    Set("Audio.OutDevice", "ALSA:qevconblock");
  }
  int Logins(int aPort) const {
    return Count(Texts(Log()), "QEV protocol is initiated: MAIN SERVER: 127.0.0.1:" + std::to_string(aPort) + ":Main");
  }
};

// However the run is ended, the engine stuck in the open holds neither the
// end (exit code 7, as for any dead sound device) nor the commands; a server
// that goes away is logged in to again meanwhile.
TEST_F(OviconBlockedDevice, TheRunEndsAndReconnectsWhileTheOpenStaysBlocked) {
  enum TEnd { kSigterm, kDstop, kServerGoneThenSigterm };
  const std::string wav = VoiceWav();
  for (TEnd how : {kSigterm, kDstop, kServerGoneThenSigterm}) {
    SCOPED_TRACE(static_cast<int>(how));
    TQEVMultiServer server;
    ASSERT_TRUE(server.Start(R"({"probe":[],"connections":[)" + ReceptionThenClose(wav) + "," + Connection("") + "]}"))
        << "qev_multi_server.py did not start";
    Set("Server.ServerPort", std::to_string(server.Port()));
    StartClient();
    ASSERT_TRUE(WaitLog("HW_START_PLAY: timeout")) << Log();
    const TOviconResult status = Remote({"workstatus"});
    EXPECT_EQ(status.ExitCode, 0) << status.Out << status.Err;
    EXPECT_EQ(status.Out, "Work: Started\n");
    if (how == kServerGoneThenSigterm) {
      EXPECT_TRUE(WaitUntil([&] { return Logins(server.Port()) >= 2; }, std::chrono::seconds(60))) << Log();
      const TOviconResult again = Remote({"workstatus"});
      EXPECT_EQ(again.ExitCode, 0) << again.Out << again.Err;
    }
    if (how == kDstop) {
      const TOviconResult stop = Remote({"dstop"});
      EXPECT_EQ(stop.ExitCode, 0) << stop.Out << stop.Err;
    } else {
      f_Client->Kill(SIGTERM);
    }
    const std::optional<TOviconEnd> end = f_Client->WaitFor(kEndLimit);
    ASSERT_TRUE(end.has_value()) << "still running with its engine stuck\n" << Log();
    EXPECT_EQ(end->Signal, 0) << end->Out << end->Err;
    EXPECT_EQ(end->ExitCode, 7) << end->Out << end->Err << Log();
    EXPECT_EQ(end->Err.find("Sanitizer"), std::string::npos) << end->Err;
    f_Client.reset();
    std::remove(LogFile().c_str());
  }
}

}  // namespace
}  // namespace qev::test
