// The diagnostic commands meet a sound device that does not answer, as a
// user sees them: the sound configuration holds a capture device that reads
// a FIFO. Without the FIFO's writer its opening blocks, and with it the
// library's start, which opens every device to list it; with a writer that
// sends nothing, its stream blocks in its first read that finds no data.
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
constexpr std::chrono::seconds kEndLimit{60};
const std::string kNotice = std::string(kDeviceWaitNoticeText) + "\n";
const std::string kBusy = "Error: Sound library busy: a sound device does not answer\n";
const std::string kDead = "Error: Audio is not responding: a sound device does not answer\n";

class OviconDeviceHang : public OviconRun {
 protected:
  void SetUp() override {
    OviconRun::SetUp();
    ASSERT_EQ(::mkfifo(Fifo().c_str(), 0600), 0);
    WriteWholeFile(f_Home.File(".asoundrc"), ReadWholeFile(f_Home.File(".asoundrc")) +
                                                 "pcm.qevconhang {\n  type file\n  slave.pcm \"null\"\n"
                                                 "  file \"" +
                                                 f_Home.File("hang.out") + "\"\n  infile \"" + Fifo() +
                                                 "\"\n  format \"raw\"\n}\n");
  }
  void TearDown() override { Hang(); }

  std::string Fifo() const { return f_Home.File("hang.fifo"); }
  // The FIFO gets a writer (that sends aBytes, then nothing): the library
  // starts, and a stream of the device blocks once it has read them.
  void Answer(size_t aBytes = 0) {
    if (f_Writer < 0) f_Writer = ::open(Fifo().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(f_Writer, 0);
    const std::string data(aBytes, '\x40');
    ASSERT_EQ(::write(f_Writer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  // Without a writer: the library's start blocks.
  void Hang() {
    if (f_Writer >= 0) ::close(f_Writer);
    f_Writer = -1;
  }

  std::optional<TOviconEnd> Run(std::vector<std::string> aWords, std::function<bool(const TOviconProcess&)> aThen,
                                bool aInterrupt) {
    WriteConfig();
    aWords.push_back(Config());
    TOviconProcess p(aWords, f_Outputs.Path(), Env());
    if (aThen) {
      EXPECT_TRUE(WaitUntil([&] { return aThen(p); }, kEndLimit)) << p.OutSoFar() << p.ErrSoFar();
    }
    if (aInterrupt) p.Kill(SIGINT);
    std::optional<TOviconEnd> end = p.WaitFor(kEndLimit);
    if (!end) {
      ADD_FAILURE() << "still running\n" << p.OutSoFar() << p.ErrSoFar();
      p.Kill(SIGKILL);
    }
    return end;
  }

  int f_Writer = -1;
};

bool ErrHas(const TOviconProcess& aProcess, const std::string& aText) {
  return aProcess.ErrSoFar().find(aText) != std::string::npos;
}

// What the program itself says on standard error, in order: its lines that
// begin as its notices and errors do (a sound library whose start outlives
// the catch of its start-up output may add lines of its own).
std::string OwnLines(const std::string& aErr) {
  std::string r;
  for (const std::string& l : Lines(aErr))
    if (l.rfind("Error: ", 0) == 0 || l.rfind("Waiting for ", 0) == 0) r += l + "\n";
  return r;
}

// Each listing says on standard error that it waits for a device that does
// not answer, keeps waiting (nothing else is printed, and it does not end),
// and a Ctrl-C ends it with exit code 3 and why.
TEST_F(OviconDeviceHang, ListingsSayTheyWaitForADeviceAndStopOnCtrlC) {
  const std::vector<std::vector<std::string>> commands = {{"audio"},           {"inaudio"},
                                                          {"audioconfig"},     {"checkrate", "ALSA:qevconnull"},
                                                          {"checkrateconfig"}, {"audiospeedconfig"}};
  for (const std::vector<std::string>& words : commands) {
    SCOPED_TRACE(words[0]);
    Hang();
    // The listings take no configuration word: the wait alone is looked at.
    const bool takesConfig = words[0] == "checkrateconfig" || words[0] == "audiospeedconfig";
    std::vector<std::string> args = words;
    WriteConfig();
    if (takesConfig) args.push_back(Config());
    TOviconProcess p(args, f_Outputs.Path(), Env());
    ASSERT_TRUE(WaitUntil([&] { return ErrHas(p, kNotice); }, kEndLimit)) << p.OutSoFar() << p.ErrSoFar();
    EXPECT_EQ(p.OutSoFar(), "");
    p.Kill(SIGINT);
    const std::optional<TOviconEnd> end = p.WaitFor(kEndLimit);
    ASSERT_TRUE(end.has_value()) << "a Ctrl-C did not end it\n" << p.OutSoFar() << p.ErrSoFar();
    EXPECT_EQ(end->Signal, 0);
    EXPECT_EQ(end->ExitCode, 3) << end->Out << end->Err;
    EXPECT_EQ(end->Out, "");
    EXPECT_EQ(OwnLines(end->Err), kNotice + kBusy) << end->Err;
  }
  // A device that answers after all: the listing goes on to its end.
  WriteConfig();
  TOviconProcess p({"audio"}, f_Outputs.Path(), Env());
  ASSERT_TRUE(WaitUntil([&] { return ErrHas(p, kNotice); }, kEndLimit)) << p.ErrSoFar();
  Answer();
  const std::optional<TOviconEnd> end = p.WaitFor(kEndLimit);
  ASSERT_TRUE(end.has_value()) << p.OutSoFar() << p.ErrSoFar();
  EXPECT_EQ(end->ExitCode, 0) << end->Err;
  EXPECT_NE(end->Out.find("ALSA:qevconhang"), std::string::npos) << end->Out;
  EXPECT_EQ(OwnLines(end->Err), kNotice) << end->Err;
}

struct TMeterCase {
  const char* name;
  std::vector<std::string> words;
  bool libraryHangs;  // else the capture's stream hangs after feed bytes
  size_t feed;
  int deadTimeout;                                           // [Audio] AudioDeadTimeout
  std::function<bool(const TOviconProcess&)> interruptWhen;  // nullptr: not interrupted
};

class OviconMeterHang : public OviconDeviceHang {
 protected:
  void SetUp() override {
    OviconDeviceHang::SetUp();
    Set("Audio.InDevice", "ALSA:qevconhang");
  }
  // Each ends with exit code 7, saying that its device does not answer,
  // and never shows silence for it.
  void Expect(const std::vector<TMeterCase>& aCases) {
    for (const TMeterCase& c : aCases) {
      SCOPED_TRACE(c.name);
      Set("Audio.AudioDeadTimeout", std::to_string(c.deadTimeout));
      if (c.libraryHangs) {
        Hang();
      } else {
        Answer(c.feed);
      }
      const std::optional<TOviconEnd> end = Run(c.words, c.interruptWhen, c.interruptWhen != nullptr);
      Hang();
      if (!end) continue;
      EXPECT_EQ(end->Signal, 0);
      EXPECT_EQ(end->ExitCode, 7) << end->Out << end->Err;
      EXPECT_EQ(OwnLines(end->Err), kDead) << end->Err << end->Out;
      if (c.feed == 0) {
        EXPECT_EQ(end->Out.find(" 0  |"), std::string::npos) << "silence shown for a device that does not answer\n"
                                                             << end->Out;
      }
    }
  }
  std::string CosFlag() const { return f_Dir.File("cos.flag"); }
};

const std::regex kMeterLine(R"((^|\n) *\d+  \|[X.]+\|\n)");
bool MeterShown(const TOviconProcess& p) {
  return std::regex_search(p.OutSoFar(), kMeterLine);
}
bool InputShown(const TOviconProcess& p) {
  return p.OutSoFar().find(": ____\n") != std::string::npos;
}

// The engine's watchdog (AudioDeadTimeout) finds the device silent, whether
// it hangs at its opening (the library's start) or in the middle of its
// stream: the meters and checkinput say so and end by themselves.
TEST_F(OviconMeterHang, TheWatchdogEndsTheMetersAndCheckinput) {
  Expect({
      {"audiolevel, the library's start hangs", {"audiolevel"}, true, 0, 2, nullptr},
      {"audiolevelgain, the stream hangs", {"audiolevelgain"}, false, 0, 2, nullptr},
      {"serverlevel, the stream hangs after a block", {"serverlevel"}, false, 1280, 2, nullptr},
      {"checkinput, the stream hangs", {"checkinput", "FILE:" + CosFlag()}, false, 0, 2, nullptr},
  });
}

// A capture device that does not exist (a card unplugged, a name mistyped)
// answers no more than one that hangs: the meters and checkinput say so and
// end with exit code 7, never showing its silence as a level.
TEST_F(OviconMeterHang, AMissingCaptureDeviceEndsTheMetersAndCheckinput) {
  Set("Audio.InDevice", "ALSA:qevconmissing");
  Expect({
      {"audiolevel", {"audiolevel"}, false, 0, 2, nullptr},
      {"serverlevel", {"serverlevel"}, false, 0, 2, nullptr},
      {"checkinput", {"checkinput", "FILE:" + CosFlag()}, false, 0, 2, nullptr},
  });
}

// A Ctrl-C long before the watchdog would judge: a capture that has been
// silent for a while, or an engine that timed out at the library's start,
// ends the command at once with the same words and code. A device that
// answers is stopped by a Ctrl-C as ever (0).
TEST_F(OviconMeterHang, ACtrlCEndsAMeterWhoseDeviceDoesNotAnswer) {
  auto libraryTimedOut = [](const TOviconProcess& p) {
    return p.OutSoFar().find("ERROR: AUDIO: Sound library start: timeout: 1500") != std::string::npos;
  };
  Expect({
      {"audiolevel, the stream hangs", {"-w", "20", "audiolevel"}, false, 1280, 10, MeterShown},
      {"checkinput, the stream hangs", {"checkinput", "FILE:" + CosFlag()}, false, 1280, 10, InputShown},
      {"audiolevel, the library's start hangs", {"audiolevel"}, true, 0, 10, libraryTimedOut},
  });

  Set("Audio.InDevice", "ALSA:qevconnull");
  Answer();
  for (const std::string word : {"audiolevel", "checkinput"}) {
    SCOPED_TRACE(word);
    std::vector<std::string> words = {word};
    if (word == "checkinput") words.push_back("FILE:" + CosFlag());
    const std::optional<TOviconEnd> end = Run(words, word == "checkinput" ? InputShown : MeterShown, true);
    if (!end) continue;
    EXPECT_EQ(end->ExitCode, 0) << end->Out << end->Err;
    EXPECT_EQ(OwnLines(end->Err), "") << end->Err;
  }
}

}  // namespace
}  // namespace qev::test
