// The README's exit-code table against the program: each row of the table is
// run as a process at least once, with the code the row promises; and a run
// whose output nobody reads any more ends as a stop signal ends it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/console/ovicon_run_fixture.h"

namespace qev::test {
namespace {

// The first cell of every row of the README's exit-code table.
std::vector<std::string> ReadmeExitCodeRows() {
  const std::vector<std::string> lines = Lines(ReadWholeFile(std::string(QEV_SOURCE_DIR) + "/README.md"));
  std::vector<std::string> rows;
  bool in = false;
  for (const std::string& l : lines) {
    if (l == "### Exit codes") in = true;
    if (!in || l.rfind("| ", 0) != 0) {
      if (in && !rows.empty() && l.empty()) break;
      continue;
    }
    const std::string cell = l.substr(2, l.find(" |", 2) - 2);
    if (cell != "code") rows.push_back(cell);
  }
  return rows;
}

class OviconExitCodes : public OviconRun {
 protected:
  void SetUp() override {
    OviconRun::SetUp();
    // No server answers there: a run keeps trying, which these tests never wait for.
    Set("Server.ServerPort", std::to_string(UnusedLoopbackPort()));
  }
  TOviconResult Ovicon(const std::vector<std::string>& aArgs) { return RunOvicon(aArgs, Env()); }
};

TEST_F(OviconExitCodes, EveryRowOfTheReadmeTableIsWhatTheProgramDoes) {
  struct TCase {
    std::string Row;  // the table's first cell
    std::string What;
    // Prepares the case and runs the program; its result.
    std::function<TOviconResult()> Run;
    int Code;
    std::string Err;  // standard error contains this
    std::string Out;  // standard output contains this
  };
  const std::string missing = f_Dir.File("missing.cfg");
  const std::vector<TCase> cases = {
      {"0", "getparameter of a file that is not there",
       [&] { return Ovicon({"getparameter", "Server", "ServerPort", missing}); }, 0,
       "WARNING: configuration file \"" + missing + "\" does not exist", ""},
      {"0", "a command port that is no port is said, and the default used",
       [&] {
         Set("Command.CommandPort", "abc");
         WriteConfig();
         return Ovicon({"cmdport", Config()});
       },
       0, "WARNING: [Command] CommandPort=abc is not a port (1 to 65535): 10022 is used in its place", "10022\n"},
      {"1", "a wrong command word", [&] { return Ovicon({"nosuchword"}); }, 1, "ERROR: wrong command", ""},
      {"1", "noticeset with a forbidden tag",
       [&] {
         WriteConfig();
         return Ovicon({"noticeset", "a</MT>b", Config()});
       },
       1, "ERROR: set access info notice: invalid substring on text", ""},
      {"2", "a configuration that is not there", [&] { return Ovicon({"run", missing}); }, 2, "", "ERROR: Config"},
      {"3", "setparameter of a file that is not there",
       [&] { return Ovicon({"setparameter", "Server", "ServerPort", "1", missing}); }, 3, "Error: error [2]: file", ""},
      {"3", "checkinput without its device",
       [&] {
         WriteConfig();
         return Ovicon({"checkinput", "COM:" + f_Dir.File("ttyNone") + ":CTS", Config()});
       },
       3, "RADIO: ", ""},
      {"6", "a log file whose directory is not there",
       [&] {
         Set("System.LogFile", f_Dir.File("nodir/ovicon.log"));
         WriteConfig();
         Set("System.LogFile", LogFile());
         return Ovicon({"run", Config()});
       },
       6, "", "ERROR: Checking write permissions for LOG directory: "},
      {"6", "a file of -9 that is not a regular file",
       [&] {
         EXPECT_EQ(::mkfifo(f_Dir.File("catch.fifo").c_str(), 0600), 0);
         return Ovicon({"-9", f_Dir.File("catch.fifo"), "audio"});
       },
       6, "", "ERROR: -9: the sound library's start-up output can not be written: "},
      {"7", "run stopped by dstop",
       [&] {
         StartClient({"run"});
         EXPECT_TRUE(WaitLog("QEV engine started")) << Log();
         EXPECT_TRUE(WaitUntil([&] { return Remote({"dpid"}).ExitCode == 0; }, std::chrono::seconds(60)));
         EXPECT_EQ(Remote({"dstop"}).ExitCode, 0);
         const TOviconEnd end = f_Client->Wait();
         return TOviconResult{end.ExitCode, end.Out, end.Err};
       },
       7, "", ""},
      {"11-15, 19", "register: callsign in use",
       [&] {
         TSysMgrStub service;
         EXPECT_TRUE(service.Start("NU")) << "sysmgr_stub.py did not start";
         Set("Manager.ManagerAddress", "127.0.0.1");
         Set("Manager.ManagerPort", std::to_string(service.Port()));
         WriteConfig();
         return Ovicon({"register", Config()});
       },
       13, "", "already in use"},
      {"11-15, 19", "register: no service",
       [&] {
         Set("Manager.ManagerPort", std::to_string(UnusedLoopbackPort()));
         WriteConfig();
         return Ovicon({"register", Config()});
       },
       19, "", ""},
      {"16", "a remote word that reaches no channel",
       [&] {
         Set("Command.CommandPort", std::to_string(UnusedLoopbackPort()));
         WriteConfig();
         return Ovicon({"dpid", Config()});
       },
       16, "ERROR: dpid: Socket error (10061)", ""},
      {"17", "a list line that cannot be read",
       [&] {
         TChannelPeer peer;
         EXPECT_TRUE(peer.Start({"+1\\r\\nbroken\\r\\n"})) << "channel_peer.py did not start";
         Set("Command.CommandPort", std::to_string(peer.Port()));
         WriteConfig();
         return Ovicon({"list", Config()});
       },
       17, "ERROR: list: ", ""},
      {"18", "a working directory that is a file",
       [&] {
         WriteWholeFile(f_Dir.File("afile"), "");
         Set("System.WriteDir", f_Dir.File("afile"));
         WriteConfig();
         Set("System.WriteDir", f_Dir.Path());
         return Ovicon({"run", Config()});
       },
       18, "", "ERROR: Checking write permissions for working directory"},
      {"18", "dynpass that cannot store the password it fetched",
       [&] {
         // The password file's directory is not there: nothing can be stored.
         TSysMgrStub service;
         EXPECT_TRUE(service.Start("NewDyn77")) << "sysmgr_stub.py did not start";
         Set("Manager.ManagerAddress", "127.0.0.1");
         Set("Manager.ManagerPort", std::to_string(service.Port()));
         Set("System.DynamicPasswordFileName", "nodir/dynpass1.dat");
         WriteConfig();
         Set("System.DynamicPasswordFileName", "dynpass1.dat");
         return Ovicon({"dynpass", Config()});
       },
       18, "", "saving dynamic password: "},
      {"18", "the answer Not admin",
       [&] {
         TChannelPeer peer;
         EXPECT_TRUE(peer.Start({"-NOTADMIN\\r\\n"})) << "channel_peer.py did not start";
         Set("Command.CommandPort", std::to_string(peer.Port()));
         WriteConfig();
         return Ovicon({"mute", "12345", Config()});
       },
       18, "ERROR: mute: Not admin", ""},
      {"19-36", "the answer Busy",
       [&] {
         TChannelPeer peer;
         EXPECT_TRUE(peer.Start({"-BUSY\\r\\n"})) << "channel_peer.py did not start";
         Set("Command.CommandPort", std::to_string(peer.Port()));
         WriteConfig();
         return Ovicon({"carrieron", Config()});
       },
       21, "ERROR: carrier on: Busy", ""},
      {"35", "the command and amplitude ports the same",
       [&] {
         Set("Command.CommandPort", "10555");
         Set("Command.AmplitudeEnabled", "yes");
         Set("Command.AmplitudePort", "10555");
         WriteConfig();
         Set("Command.AmplitudeEnabled", "no");
         return Ovicon({"run", Config()});
       },
       35, "", "ERROR: Command port and amplitude port are equal in section [Command]"},
      {"35", "a remote word with the channel off",
       [&] {
         Set("Command.CommandEnabled", "no");
         WriteConfig();
         Set("Command.CommandEnabled", "yes");
         return Ovicon({"dpid", Config()});
       },
       35, "", "ERROR: Command channel is disabled in section [Command]"},
  };

  std::set<std::string> covered;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Row + ": " + c.What);
    f_CommandPort = UnusedLoopbackPort();
    Set("Command.CommandPort", std::to_string(f_CommandPort));
    const TOviconResult r = c.Run();
    EXPECT_EQ(r.ExitCode, c.Code) << r.Out << r.Err;
    EXPECT_NE(r.Err.find(c.Err), std::string::npos) << r.Err;
    EXPECT_NE(r.Out.find(c.Out), std::string::npos) << r.Out;
    covered.insert(c.Row);
  }
  const std::vector<std::string> rows = ReadmeExitCodeRows();
  ASSERT_GE(rows.size(), 10u) << "no exit-code table in README.md";
  for (const std::string& row : rows) EXPECT_EQ(covered.count(row), 1u) << "README row \"" << row << "\" not run";
}

// A file of -9 that the write rule refuses is said on the terminal as the
// log file's refusal is ("ERROR: " and the reason on standard output) and
// ends the command with the log file's exit code 6 before it starts
// anything, whichever command starts the sound library; a command that does
// not start it never opens the file. A file that can be written catches the
// library's start-up output.
TEST_F(OviconExitCodes, ARefusedFileOfDash9IsSaidByEveryCommandThatStartsTheSoundLibrary) {
  WriteConfig();
  const std::string cfg = Config();
  struct TCommand {
    std::vector<std::string> Words;
    bool StartsTheLibrary;
  };
  const std::vector<TCommand> commands = {
      {{"audio"}, true},
      {{"audioconfig"}, true},
      {{"inaudio"}, true},
      {{"outaudio"}, true},
      {{"checkrate", "ALSA:qevconnull"}, true},
      {{"checkrateconfig", cfg}, true},
      {{"audiospeedconfig", cfg}, true},
      {{"audiolevel", cfg}, true},
      {{"audiolevelgain", cfg}, true},
      {{"serverlevel", cfg}, true},
      {{"checkinput", "CTRL:CTRL", cfg}, true},
      {{"run", cfg}, true},
      {{"debug", cfg}, true},
      // No sound engine in these.
      {{"radio"}, false},
      {{"logfilename", cfg}, false},
  };
  struct TRefusal {
    const char* What;
    std::string Name;
    std::string Reason;
  };
  std::vector<TRefusal> refusals;
  const std::string fifo = f_Dir.File("catch.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  refusals.push_back({"a FIFO", fifo, "file \"" + fifo + "\" is not a regular file (it is a FIFO)"});
  TTestTempDir shared;
  const std::string theirs = shared.File("sticky/theirs.log");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(shared.Path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(shared.File("sticky").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(shared.File("sticky").c_str(), 01777), 0);
    WriteWholeFile(theirs, "theirs\n");
    ASSERT_EQ(::chown(theirs.c_str(), kNobodyUid, kNobodyGid), 0);
    refusals.push_back({"another user's file where others change the directory", theirs,
                        "file \"" + theirs + "\" is not written: "});
  }
  for (const TRefusal& refusal : refusals) {
    for (const TCommand& c : commands) {
      std::vector<std::string> args = {"-9", refusal.Name};
      args.insert(args.end(), c.Words.begin(), c.Words.end());
      SCOPED_TRACE(std::string(refusal.What) + ": " + c.Words[0]);
      // A FIFO opened for writing would block: a run that does not end is a failure.
      const TOviconResult r = RunOvicon(args, Env(), {"timeout", "-s", "KILL", "60"});
      if (c.StartsTheLibrary) {
        EXPECT_EQ(r.ExitCode, 6) << r.Out << r.Err;
        EXPECT_NE(r.Out.find("ERROR: -9: the sound library's start-up output can not be written: " + refusal.Reason),
                  std::string::npos)
            << r.Out << r.Err;
      } else {
        EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
        EXPECT_EQ(r.Out.find("ERROR"), std::string::npos) << r.Out;
      }
    }
  }
  if (::geteuid() == 0) {
    EXPECT_EQ(ReadWholeFile(theirs), "theirs\n");
  }
  // A file that can be written is made, and the command runs.
  const std::string good = f_Dir.File("catch.log");
  const TOviconResult r = RunOvicon({"-9", good, "audio"}, Env());
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(PathExists(good));
}

// `Ovicon debug CFG | head -3`: once the reader of its output has gone, the
// run ends as a stop signal ends it (exit code 0), whether or not it has
// anything to write at that moment.
TEST_F(OviconExitCodes, DebugIntoAPipeClosedEarlyEnds) {
  WriteConfig();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, f_Outputs.File("err").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const std::vector<std::string> args = {QEV_OVICON_PATH, "debug", Config()};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = EnvironmentWith(Env());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, QEV_OVICON_PATH, &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ASSERT_EQ(rc, 0);

  // As head -3: three lines, then the pipe is closed.
  std::string got;
  char c;
  int lines = 0;
  while (lines < 3 && ::read(out[0], &c, 1) == 1) {
    got.push_back(c);
    lines += c == '\n';
  }
  ::close(out[0]);
  EXPECT_EQ(lines, 3) << got;
  int status = 0;
  const bool ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the run went on after its reader had gone";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  // 0; or 7 where the sound library was still starting when the reader went
  // (a loaded machine): the stop gives up a device that does not answer.
  const int code = WEXITSTATUS(status);
  EXPECT_TRUE(code == 0 || code == 7) << code << "\n" << ReadWholeFile(f_Outputs.File("err"));
}

}  // namespace
}  // namespace qev::test
