// The README's configuration for a real server, as written there, against the
// scripted QEV server: the commands the README shows with it work. Only the
// values a user fills in (server, port, sound devices, command port, service)
// are replaced, so the README and this test cannot drift apart. Every command
// line the README shows is run by bash as written, in a directory laid out as
// the README's (the program under build/release/console/, my.cfg beside).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/console/ovicon_run_fixture.h"

namespace qev::test {
namespace {

// The first indented block of README.md that begins with "[Auth]", without
// its indent.
std::vector<std::string> ReadmeConfiguration() {
  const std::vector<std::string> lines = Lines(ReadWholeFile(std::string(QEV_SOURCE_DIR) + "/README.md"));
  std::vector<std::string> block;
  bool in = false;
  for (const std::string& l : lines) {
    if (!in && l == "    [Auth]") in = true;
    if (!in) continue;
    if (l.rfind("    ", 0) != 0) break;
    block.push_back(l.substr(4));
  }
  return block;
}

// The command lines of README.md: its indented lines that start the console
// program, without their indent.
std::vector<std::string> ReadmeExamples() {
  const std::string program = "build/release/console/Ovicon";
  std::vector<std::string> r;
  for (const std::string& l : Lines(ReadWholeFile(std::string(QEV_SOURCE_DIR) + "/README.md"))) {
    const size_t start = l.find_first_not_of(' ');
    if (start >= 4 && start != std::string::npos && l.compare(start, program.size() + 1, program + " ") == 0)
      r.push_back(l.substr(start));
  }
  return r;
}

// The command word of a README line: the first word after the program that is
// no flag nor a flag's value.
std::string CommandWordOf(const std::string& aLine) {
  std::istringstream in(aLine);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  size_t i = 1;
  while (i < words.size() && words[i].size() > 1 && words[i][0] == '-') {
    const bool takesValue = words[i] == "-c" || words[i] == "-w" || words[i] == "-m" || words[i] == "-r" ||
                            words[i] == "-9";
    i += takesValue ? 2 : 1;
  }
  return i < words.size() ? words[i] : std::string();
}

// One command line run by bash in aDir as a user types it there, in a process
// group of its own, so that an interrupt reaches the whole line as Ctrl-C does.
class TShellLine {
 public:
  TShellLine(const std::string& aLine, const std::string& aDir, const std::string& aOutputs,
             const std::map<std::string, std::string>& aEnv) {
    static std::atomic<int> counter{0};
    const std::string tag = std::to_string(counter++);
    f_OutFile = aOutputs + "/line-out-" + tag;
    f_ErrFile = aOutputs + "/line-err-" + tag;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, aDir.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, f_OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, f_ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::vector<std::string> args = {"/bin/bash", "-c", aLine};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> env = aEnv;
    env["PWD"] = aDir;
    std::vector<std::string> envStrings = EnvironmentWith(env);
    std::vector<char*> envp;
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    f_Started = posix_spawn(&f_Pid, "/bin/bash", &actions, &attr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~TShellLine() {
    if (f_Started && !f_Ended) {
      ::kill(-f_Pid, SIGKILL);
      int status = 0;
      ::waitpid(f_Pid, &status, 0);
    }
  }
  TShellLine(const TShellLine&) = delete;
  TShellLine& operator=(const TShellLine&) = delete;

  bool Started() const { return f_Started; }
  void Interrupt() { ::kill(-f_Pid, SIGINT); }
  std::string Out() const { return ReadWholeFile(f_OutFile); }
  std::string Err() const { return ReadWholeFile(f_ErrFile); }
  // The exit code, or -1 when it did not end in time (it is then killed) or
  // ended by a signal.
  int Wait(std::chrono::milliseconds aLimit = std::chrono::seconds(120)) {
    int status = 0;
    const bool ended = WaitUntil([&] { return ::waitpid(f_Pid, &status, WNOHANG) == f_Pid; }, aLimit);
    if (!ended) {
      ::kill(-f_Pid, SIGKILL);
      ::waitpid(f_Pid, &status, 0);
    }
    f_Ended = true;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t f_Pid = -1;
  bool f_Started = false;
  bool f_Ended = false;
  std::string f_OutFile, f_ErrFile;
};

// The README's configuration with the values a user fills in replaced; each
// of them must be in it once.
std::string FilledConfiguration(std::vector<std::string> aBlock, const std::map<std::string, std::string>& aFilled) {
  std::map<std::string, int> found;
  std::string text;
  for (std::string& l : aBlock) {
    const size_t eq = l.find('=');
    if (eq != std::string::npos) {
      const auto f = aFilled.find(l.substr(0, eq));
      if (f != aFilled.end()) {
        l = f->first + "=" + f->second;
        ++found[f->first];
      }
    }
    text += l + "\n";
  }
  for (const auto& [key, value] : aFilled) EXPECT_EQ(found[key], 1) << key << " in the README's configuration";
  return text;
}

TEST(OviconReadme, EveryCommandLineWorksAsWritten) {
  const std::vector<std::string> block = ReadmeConfiguration();
  ASSERT_FALSE(block.empty()) << "no configuration block in README.md";
  const std::vector<std::string> examples = ReadmeExamples();

  TQEVMultiServer server;
  // One connection for debug, one for run.
  ASSERT_TRUE(server.Start(R"({"probe":[],"connections":[)" + Connection(kTwoClients) + "," +
                           Connection(kTwoClients) + "]}"))
      << "qev_multi_server.py did not start";
  TSysMgrStub service;
  ASSERT_TRUE(service.Start("NewDyn77")) << "sysmgr_stub.py did not start";
  TPrivateAlsa alsa;

  // The README's layout: the program in build/release/console/ (its
  // directory gets the log and the state files), my.cfg in the current one.
  TTestTempDir top(OviconDir());
  const std::string programDir = top.File("build/release/console");
  for (const std::string& d : {top.File("build"), top.File("build/release"), programDir})
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
  ASSERT_EQ(::link(QEV_OVICON_PATH, (programDir + "/Ovicon").c_str()), 0);
  WriteWholeFile(top.File("my.cfg"),
                 FilledConfiguration(block, {{"ServerAddress", "127.0.0.1"},
                                             {"ServerPort", std::to_string(server.Port())},
                                             {"ManagerAddress", "127.0.0.1"},
                                             {"ManagerPort", std::to_string(service.Port())},
                                             {"InDevice", "ALSA:qevconnull"},
                                             {"OutDevice", "ALSA:qevconnull"},
                                             {"CommandPort", std::to_string(UnusedLoopbackPort())}}));
  TTestTempDir outputs;
  // The serial port of the examples is not on a test machine: a path that
  // is not there stands for it.
  const std::string noPort = outputs.File("ttyNone");
  const std::string log = programDir + "/qevclient.log";
  const std::regex meterLine(R"((^|\n) *\d+  \|[X.]{66}\|\n)");

  enum TPhase { kAlone, kTheClient, kWithClient, kStop };
  struct TCase {
    std::string Word;
    TPhase Phase;
    int Code;
    std::string Shows;  // standard output or error contains this
    // For a line that runs until it is interrupted: it is interrupted once
    // its output satisfies this.
    std::function<bool(const std::string&)> InterruptWhen;
  };
  const std::vector<TCase> cases = {
      {"help", kAlone, 0, " -c <file>, --config <file>: configuration file", nullptr},
      {"audio", kAlone, 0, "ALSA:qevconnull", nullptr},
      {"radio", kAlone, 0, "Names of radio interface types", nullptr},
      {"setparameter", kAlone, 0, "", nullptr},
      {"getparameter", kAlone, 0, "Other City\n", nullptr},
      {"dynpass", kAlone, 0, "New dynamic password is saved", nullptr},
      {"checkinput", kAlone, 3, "RADIO: OPEN DEVICE: " + noPort + ": ", nullptr},
      {"down", kAlone, 0, "", nullptr},
      {"audiolevel", kAlone, 0, "", [&](const std::string& out) { return std::regex_search(out, meterLine); }},
      // Shown on the terminal up to the login, as the README says, then Ctrl-C.
      {"debug", kAlone, 0, ": Logged in at phase 1 as USER\n",
       [](const std::string& out) {
         return out.find(": QEV protocol is initiated: MAIN SERVER: ") != std::string::npos;
       }},
      {"run", kTheClient, 7, "", nullptr},
      {"list", kWithClient, 0, "R1ABC, Ivan", nullptr},
      {"private", kWithClient, 0, "", nullptr},
      {"carrieron", kWithClient, 0, "", nullptr},
      {"carrieroff", kWithClient, 0, "", nullptr},
      {"dstop", kStop, 0, "", nullptr},
  };
  auto caseOf = [&](const std::string& aWord) -> const TCase* {
    for (const TCase& c : cases)
      if (c.Word == aWord) return &c;
    return nullptr;
  };
  std::map<std::string, int> shown;
  for (const std::string& line : examples) {
    EXPECT_NE(caseOf(CommandWordOf(line)), nullptr) << "README line not covered here: " << line;
    ++shown[CommandWordOf(line)];
  }
  for (const TCase& c : cases) EXPECT_GE(shown[c.Word], 1) << "no README line runs " << c.Word;
  ASSERT_EQ(shown["run"], 1);

  auto runLine = [&](const std::string& aLine, const TCase& c) {
    SCOPED_TRACE(aLine);
    std::string line = aLine;
    for (size_t at; (at = line.find("/dev/ttyUSB0")) != std::string::npos;) line.replace(at, 12, noPort);
    TShellLine sh(line, top.Path(), outputs.Path(), alsa.Env());
    ASSERT_TRUE(sh.Started());
    if (c.InterruptWhen) {
      ASSERT_TRUE(WaitUntil([&] { return c.InterruptWhen(sh.Out()); }, std::chrono::seconds(60)))
          << sh.Out() << sh.Err();
      sh.Interrupt();
    }
    const int code = sh.Wait();
    const std::string out = sh.Out(), err = sh.Err();
    EXPECT_EQ(code, c.Code) << out << err;
    EXPECT_NE((out + err).find(c.Shows), std::string::npos) << out << err;
  };
  for (const std::string& line : examples) {
    const TCase* c = caseOf(CommandWordOf(line));
    if (c != nullptr && c->Phase == kAlone) runLine(line, *c);
  }
  EXPECT_NE(DumpIniWithConfigparser(top.File("my.cfg")).find("City=Other City\n"), std::string::npos);
  EXPECT_EQ(service.RecordedLines().size(), 1u) << "dynpass asked the service once";

  std::string runLineText;
  for (const std::string& line : examples)
    if (CommandWordOf(line) == "run") runLineText = line;
  TShellLine client(runLineText, top.Path(), outputs.Path(), alsa.Env());
  ASSERT_TRUE(client.Started());
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadWholeFile(log).find(": QEV protocol is initiated: MAIN SERVER: ") != std::string::npos; },
      std::chrono::seconds(60)))
      << ReadWholeFile(log) << client.Err();
  // The client has its list once the server has sent it.
  ASSERT_TRUE(WaitUntil([&] {
    const TOviconResult r = RunOvicon({"list", top.File("my.cfg")}, alsa.Env());
    return r.OutLines().size() == 2;
  }));
  for (const TPhase phase : {kWithClient, kStop})
    for (const std::string& line : examples) {
      const TCase* c = caseOf(CommandWordOf(line));
      if (c != nullptr && c->Phase == phase) runLine(line, *c);
    }
  EXPECT_EQ(client.Wait(), 7) << client.Out() << client.Err();
  EXPECT_EQ(Texts(ReadWholeFile(log)).back(), "Aborted [STOP COMMAND]");
}

TEST(OviconReadme, TheConfigurationForARealServerRunsTheCommandsItShows) {
  std::vector<std::string> block = ReadmeConfiguration();
  ASSERT_FALSE(block.empty()) << "no configuration block in README.md";

  TQEVMultiServer server;
  ASSERT_TRUE(server.Start(R"({"probe":[],"connections":[)" + Connection(kTwoClients) + "]}"))
      << "qev_multi_server.py did not start";
  TPrivateAlsa alsa;
  const std::map<std::string, std::string> filled = {{"ServerAddress", "127.0.0.1"},
                                                     {"ServerPort", std::to_string(server.Port())},
                                                     {"InDevice", "ALSA:qevconnull"},
                                                     {"OutDevice", "ALSA:qevconnull"},
                                                     {"CommandPort", std::to_string(UnusedLoopbackPort())}};
  std::map<std::string, int> found;
  std::string text;
  for (std::string& l : block) {
    const size_t eq = l.find('=');
    if (eq != std::string::npos) {
      const auto f = filled.find(l.substr(0, eq));
      if (f != filled.end()) {
        l = f->first + "=" + f->second;
        ++found[f->first];
      }
    }
    text += l + "\n";
  }
  for (const auto& [key, value] : filled) EXPECT_EQ(found[key], 1) << key << " in the README's configuration";
  EXPECT_NE(text.find("[Command]\nCommandEnabled=yes\n"), std::string::npos) << text;

  // The program in a directory of its own: the configuration leaves the log
  // and the state files beside it.
  TTestTempDir programDir(OviconDir());
  const std::string program = programDir.File("Ovicon");
  ASSERT_EQ(::link(QEV_OVICON_PATH, program.c_str()), 0);
  TTestTempDir dir;
  const std::string cfg = dir.File("my.cfg");
  WriteWholeFile(cfg, text);
  TOviconProcess client({"run", cfg}, dir.Path(), alsa.Env(), program);
  const std::string log = programDir.File("qevclient.log");
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadWholeFile(log).find(": QEV protocol is initiated: MAIN SERVER: ") != std::string::npos; },
      std::chrono::seconds(60)))
      << ReadWholeFile(log) << client.ErrSoFar();

  TOviconResult r;
  ASSERT_TRUE(WaitUntil([&] { return (r = RunOvicon({"list", cfg})).OutLines().size() == 2; })) << r.Out << r.Err;
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  for (const char* word : {"carrieron", "carrieroff"}) {
    r = RunOvicon({word, cfg});
    EXPECT_EQ(r.ExitCode, 0) << word << ": " << r.Err;
  }
  r = RunOvicon({"dstop", cfg});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  const TOviconEnd end = client.Wait();
  EXPECT_EQ(end.ExitCode, 7) << end.Out << end.Err;
  EXPECT_EQ(Texts(ReadWholeFile(log)).back(), "Aborted [STOP COMMAND]");
}

}  // namespace
}  // namespace qev::test
