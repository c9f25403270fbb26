// A sound device that does not answer while the sound library starts, as the
// program meets it: the library's start opens every device of the user's
// sound configuration to list it, so one capture device reading a FIFO that
// nobody writes holds the start for good, configured or not. It holds that
// start and nothing else: a stop ends the program within its bound, the
// commands are answered and a server that goes away is logged in to again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "console/tuq_qev_cli_diag.h"
#include "tests/console/ovicon_run_fixture.h"

namespace qev::test {
namespace {

// Generous for a loaded machine and the sanitizers; a stuck program never
// ends at all.
constexpr std::chrono::seconds kEndLimit{20};

// The devices of OviconRun, and one that is not configured: its capture
// reads a FIFO, which opens only while this fixture holds its writer.
class OviconHungLibrary : public OviconRun {
 protected:
  void SetUp() override {
    OviconRun::SetUp();
    ASSERT_EQ(::mkfifo(Fifo().c_str(), 0600), 0);
    WriteWholeFile(f_Home.File(".asoundrc"),
                   ReadWholeFile(f_Home.File(".asoundrc")) + "pcm.qevconhang {\n  type file\n  slave.pcm \"null\"\n"
                                                             "  file \"" + f_Home.File("hang.out") + "\"\n  infile \"" +
                       Fifo() + "\"\n  format \"raw\"\n}\n");
  }
  void TearDown() override { Hang(); }

  std::string Fifo() const { return f_Home.File("hang.fifo"); }
  // The library's start goes through (Answer) or blocks (Hang).
  void Answer() {
    if (f_Writer < 0) f_Writer = ::open(Fifo().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  void Hang() {
    if (f_Writer >= 0) ::close(f_Writer);
    f_Writer = -1;
  }
  int Logins(int aPort) const {
    return Count(Texts(Log()), "QEV protocol is initiated: MAIN SERVER: 127.0.0.1:" + std::to_string(aPort) + ":Main");
  }

  int f_Writer = -1;
};

// A reception once the client says "go" (a public message); the connection
// then stays, or goes away three seconds later.
std::string ReceptionOnGo(const std::string& aWav, bool aThenClose) {
  const std::string steps = R"({"op":"expect","match":"TME:.*go.*","timeout":120},)"
                            R"({"op":"sound","packets":10,"index":2,"file":")" +
                            aWav + R"(","gap_ms":100})";
  if (!aThenClose) return Connection(steps);
  std::string s = Connection(steps);
  s = s.substr(0, s.find(R"(,{"op":"keepalive"},{"op":"sleep","ms":1000})"));
  return s + R"(,{"op":"sleep","ms":3000},{"op":"close"}])";
}

// The library's start blocks at the program's start, or (ReinitAudioEngine,
// which restarts the library before each device lookup) at the restart for a
// reception, once logged in. A stop while it blocks ends the program: `run`
// with exit code 7, as for any sound device that died (the device's death
// wins over the stop's 0), `audio` and `checkrate` with 3 and why. Before
// that the command channel answers, and a server that goes away is logged in
// to again. A device that answers after all has its devices reopened, and a
// stop is then the plain stop it is (exit code 0).
TEST_F(OviconHungLibrary, AStopEndsTheProgramAndTheEngineAnswersWhileTheStartBlocks) {
  enum TStop { kSigterm, kSigint, kDstop };
  struct TCase {
    const char* name;
    std::vector<std::string> words;
    bool restart;     // the start blocks at the restart for a reception
    bool early;       // the stop comes as soon as the program takes signals
    bool serverGoes;  // the server goes away while the restart blocks
    bool answers;     // the device answers before the stop
    TStop stop;
    int exitCode;
    const char* cause;  // the log's last line: "Aborted [cause]"
  };
  const TCase cases[] = {
      {"run, SIGTERM during the start", {"run"}, false, true, false, false, kSigterm, 7, "SHUTDOWN"},
      {"run, SIGINT during the start", {"run"}, false, true, false, false, kSigint, 7, "CTRL-C"},
      {"run, workstatus, then SIGTERM", {"run"}, false, false, false, false, kSigterm, 7, "SHUTDOWN"},
      {"run, workstatus, then dstop", {"run"}, false, false, false, false, kDstop, 7, "STOP COMMAND"},
      {"run, the device answers, then SIGTERM", {"run"}, false, false, false, true, kSigterm, 0, "SHUTDOWN"},
      {"audio, SIGTERM", {"audio"}, false, true, false, false, kSigterm, 3, nullptr},
      {"audio, SIGINT", {"audio"}, false, true, false, false, kSigint, 3, nullptr},
      {"checkrate, SIGTERM", {"checkrate", "ALSA:qevconnull"}, false, true, false, false, kSigterm, 3, nullptr},
      {"run, restart, workstatus, then dstop", {"run"}, true, false, false, false, kDstop, 7, "STOP COMMAND"},
      {"run, restart, workstatus, then SIGINT", {"run"}, true, false, false, false, kSigint, 7, "CTRL-C"},
      {"run, restart, server gone, then SIGTERM", {"run"}, true, false, true, false, kSigterm, 7, "SHUTDOWN"},
      {"run, restart, the device answers, then SIGINT", {"run"}, true, false, false, true, kSigint, 0, "CTRL-C"},
  };
  const std::string wav = VoiceWav();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TQEVMultiServer server;
    ASSERT_TRUE(server.Start(R"({"probe":[],"connections":[)" +
                             (c.restart ? ReceptionOnGo(wav, c.serverGoes) + "," : std::string()) + Connection("") +
                             "]}"))
        << "qev_multi_server.py did not start";
    Set("Server.ServerPort", std::to_string(server.Port()));
    Set("Audio.ReinitAudioEngine", c.restart ? "yes" : "no");
    if (c.restart)
      Answer();
    else
      Hang();
    if (c.cause) {
      StartClient(c.words);
    } else {
      // The device listings and checks take no configuration word.
      WriteConfig();
      f_Client = std::make_unique<TOviconProcess>(c.words, f_Outputs.Path(), Env());
    }
    if (c.early) {
      ASSERT_TRUE(WaitUntil([&] { return ProcessBlocksSignals(f_Client->Pid(), {SIGINT, SIGTERM}); },
                            std::chrono::seconds(60)));
    } else {
      // The command channel listens by then, unless its thread is slow.
      ASSERT_TRUE(WaitLoggedIn()) << Log();
      ASSERT_TRUE(WaitLog("Start listening: Command: ")) << Log();
      if (c.restart) {
        Hang();
        const TOviconResult go = Remote({"public", "go"});
        ASSERT_EQ(go.ExitCode, 0) << go.Out << go.Err;
        ASSERT_TRUE(WaitLog("HW_START_PLAY: timeout: 1500")) << Log();
      } else {
        EXPECT_NE(Log().find("Sound library start: timeout: 1500"), std::string::npos) << Log();
      }
      const TOviconResult status = Remote({"workstatus"});
      EXPECT_EQ(status.ExitCode, 0) << status.Out << status.Err;
      EXPECT_EQ(status.Out, "Work: Started\n");
      if (c.serverGoes) {
        EXPECT_TRUE(WaitUntil([&] { return Logins(server.Port()) >= 2; }, std::chrono::seconds(60))) << Log();
        const TOviconResult again = Remote({"workstatus"});
        EXPECT_EQ(again.ExitCode, 0) << again.Out << again.Err;
      }
      if (c.answers) {
        Answer();
        EXPECT_TRUE(WaitLog("Audio is responding again")) << Log();
      }
    }
    if (c.stop == kDstop) {
      const TOviconResult stop = Remote({"dstop"});
      EXPECT_EQ(stop.ExitCode, 0) << stop.Out << stop.Err;
    } else {
      f_Client->Kill(c.stop == kSigint ? SIGINT : SIGTERM);
    }
    const std::optional<TOviconEnd> end = f_Client->WaitFor(kEndLimit);
    if (!end) {
      ADD_FAILURE() << "still running with the library's start blocked\n" << Log();
      f_Client.reset();
      std::remove(LogFile().c_str());
      continue;
    }
    EXPECT_EQ(end->Signal, 0) << end->Out << end->Err;
    EXPECT_EQ(end->ExitCode, c.exitCode) << end->Out << end->Err << Log();
    EXPECT_EQ(end->Err.find("Sanitizer"), std::string::npos) << end->Err;
    if (c.cause) {
      const std::vector<std::string> texts = Texts(Log());
      ASSERT_FALSE(texts.empty()) << Log();
      EXPECT_EQ(texts.back(), std::string("Aborted [") + c.cause + "]") << Log();
    } else {
      // A stop that came after the wait was said finds that line first.
      std::string err = end->Err;
      const std::string notice = std::string(kDeviceWaitNoticeText) + "\n";
      if (err.rfind(notice, 0) == 0) err.erase(0, notice.size());
      EXPECT_EQ(err, "Error: Sound library busy: a sound device does not answer\n");
    }
    f_Client.reset();
    Hang();
    std::remove(LogFile().c_str());
  }
}

}  // namespace
}  // namespace qev::test
