// `Ovicon run` as a process against the scripted QEV server: how each way of
// stopping it ends, that its log lines stay whole, the command channel of the
// running client driven by Ovicon's own remote words, the masking of every
// password in the debug detail, and the password commands against the
// scripted system-manager service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/console/ovicon_run_fixture.h"

namespace qev::test {
namespace {

// Every control event ends the run cleanly: the abort is logged with its
// cause, the server sees the connection closed, the exit code is 0.
TEST_F(OviconRun, ControlEventsEndTheRunWithExitCode0) {
  const struct {
    int Signal;
    const char* Cause;
  } cases[] = {{SIGINT, "CTRL-C"}, {SIGTERM, "SHUTDOWN"}, {SIGHUP, "CLOSE"}, {SIGQUIT, "BREAK"}};
  std::vector<std::string> connections;
  for (size_t i = 0; i < std::size(cases); ++i) connections.push_back(Connection(""));
  ASSERT_NO_FATAL_FAILURE(StartServer(connections));
  int done = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Cause);
    ::unlink(LogFile().c_str());
    StartClient();
    ASSERT_TRUE(WaitLoggedIn()) << Log();
    const TOviconEnd end = Stop(c.Signal);
    ++done;
    EXPECT_EQ(end.Signal, 0);
    EXPECT_EQ(end.ExitCode, 0) << end.Out << end.Err;
    const std::vector<std::string> t = Texts(Log());
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), std::string("Aborted [") + c.Cause + "]");
    EXPECT_EQ(Count(t, "Disconnected OK"), 1);
    ExpectWholeLines();
    EXPECT_TRUE(WaitUntil([&] {
      int eofs = 0;
      for (const std::string& l : f_Server.RecordedLines()) eofs += l == "EOF";
      return eofs == done;
    }));
  }
}

// A stop signal from the program's first instant ends the run with 0 as a
// later one does, also with SIGINT inherited as ignored. The signal is sent
// as soon as the program blocks the stop signals, inside its preparation
// (a configuration that is not a regular file, such as a pipe that would
// hold it there, is refused at once).
TEST_F(OviconRun, AStopSignalFromTheFirstInstantEndsTheRunWithExitCode0) {
  const struct {
    int Signal;
    bool IgnoredAtStart;
    const char* Cause;
  } cases[] = {{SIGINT, false, "CTRL-C"},
               {SIGTERM, false, "SHUTDOWN"},
               {SIGHUP, false, "CLOSE"},
               {SIGQUIT, false, "BREAK"},
               {SIGINT, true, "CTRL-C"}};
  // Nothing answers there: the run is stopped before it matters.
  Set("Server.ServerPort", std::to_string(UnusedLoopbackPort()));
  const std::string config = ConfigText();
  const std::string cfg = f_Dir.File("stop.cfg");
  WriteWholeFile(cfg, config);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Cause) + (c.IgnoredAtStart ? ", inherited as ignored" : ""));
    ::unlink(LogFile().c_str());
    std::unique_ptr<TOviconProcess> client;
    if (c.IgnoredAtStart)
      client = std::make_unique<TOviconProcess>(
          std::vector<std::string>{"-c", "trap '' INT; exec \"$0\" \"$@\"", QEV_OVICON_PATH, "run", cfg},
          f_Outputs.Path(), Env(), "/bin/sh");
    else
      client = std::make_unique<TOviconProcess>(std::vector<std::string>{"run", cfg}, f_Outputs.Path(), Env());
    // A signal before the program blocks them would end it, or be lost.
    ASSERT_TRUE(WaitUntil([&] { return ProcessBlocksSignals(client->Pid(), {SIGINT, SIGTERM, SIGHUP, SIGQUIT}); },
                          std::chrono::seconds(60)));
    client->Kill(c.Signal);
    const TOviconEnd end = client->Wait();
    EXPECT_EQ(end.Signal, 0);
    const std::vector<std::string> t = Texts(Log());
    ASSERT_FALSE(t.empty()) << Log();
    // A sound library start that a loaded machine made outlast its time-out
    // leaves the engine not answering when the stop comes: the run then
    // ends as for a device that hangs, and says why.
    const bool startTimedOut = std::any_of(t.begin(), t.end(), [](const std::string& aLine) {
      return aLine.find("Sound library start: timeout") != std::string::npos;
    });
    EXPECT_EQ(end.ExitCode, startTimedOut ? 7 : 0) << end.Out << end.Err << Log();
    EXPECT_EQ(t.back(), std::string("Aborted [") + c.Cause + "]");
  }
}

// A user's sound configuration the sound library cannot read fails the
// building of the engine: every command that builds one prints why and ends
// with exit code 1.
TEST_F(OviconRun, ABrokenSoundConfigurationEndsTheCommandWithItsMessage) {
  const std::vector<std::vector<std::string>> commands = {{"run"},         {"debug"},       {"audiolevel"},
                                                          {"audiolevelgain"}, {"serverlevel"}, {"checkinput", "CTRL:CTRL"}};
  Set("Server.ServerPort", "1");  // never reached
  for (const auto& words : commands) {
    SCOPED_TRACE(words.front());
    WriteWholeFile(f_Home.File(".asoundrc"), "pcm.qevconnull {\n  type null\n");
    StartClient(words);
    const TOviconEnd end = f_Client->Wait();
    EXPECT_EQ(end.Signal, 0) << end.Out << end.Err;
    EXPECT_EQ(end.ExitCode, 1) << end.Out << end.Err;
    EXPECT_NE((end.Out + end.Err + Log()).find("rror"), std::string::npos) << end.Out << end.Err << Log();
    EXPECT_EQ(end.Err.find("Sanitizer"), std::string::npos) << end.Err;
  }
}

TEST_F(OviconRun, ARemoteStopGivesExitCode7) {
  ASSERT_NO_FATAL_FAILURE(StartServer({Connection("")}));
  StartClient();
  ASSERT_TRUE(WaitLoggedIn()) << Log();
  const TOviconResult stop = Remote({"dstop"});
  EXPECT_EQ(stop.ExitCode, 0) << stop.Err;
  const TOviconEnd end = f_Client->Wait();
  EXPECT_EQ(end.ExitCode, 7) << end.Out << end.Err;
  const std::vector<std::string> t = Texts(Log());
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back(), "Aborted [STOP COMMAND]");
  ExpectWholeLines();
}

// Another user's remote command never reaches the client: that user's
// Ovicon speaks only to a client of its own user, so it sends nothing to
// root's (which would refuse it with a word), says whose the port is and
// ends with the channel's exit code; the client serves its own user on.
TEST_F(OviconRun, ARemoteCommandOfAnotherUserIsDenied) {
  if (geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root; this run is not root";
  ASSERT_TRUE(ProgramAvailable("setpriv")) << "setpriv (util-linux) is needed";
  ASSERT_NO_FATAL_FAILURE(StartServer({Connection("")}));
  Set("System.LogChannelCommands", "yes");
  StartClient();
  ASSERT_TRUE(WaitLoggedIn()) << Log();
  // The other user may read the configuration.
  ASSERT_EQ(chmod(f_Dir.Path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(Config().c_str(), 0644), 0);
  const TRunResult r = RunProgram({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "sh", "-c",
                                   "exec \"$0\" workstop \"$1\" 2>&1", QEV_OVICON_PATH, Config()});
  EXPECT_EQ(r.ExitCode, 16) << r.Output;
  EXPECT_EQ(r.Output.rfind("ERROR: Work stop: Socket error (10013): ", 0), 0u) << r.Output;
  EXPECT_NE(r.Output.find(" of user root, not by a client of this user: nothing was sent to it)\n"), std::string::npos)
      << r.Output;
  // The own user is served, and the work went on.
  const TOviconResult status = Remote({"workstatus"});
  EXPECT_EQ(status.ExitCode, 0) << status.Err;
  EXPECT_EQ(status.Out, "Work: Started\n");
  EXPECT_EQ(Count(Texts(Log()), "Got channel command: Work stop"), 0);
  const TOviconResult stop = Remote({"dstop"});
  EXPECT_EQ(stop.ExitCode, 0) << stop.Err;
  EXPECT_EQ(f_Client->Wait().ExitCode, 7);
}

// Many events at once - text messages from the server, lines written through
// the command channel by several programs, log reopens - and still every
// line is whole and none is lost.
TEST_F(OviconRun, NoLogLineIsCutByAnother) {
  constexpr int kMessages = 150;
  constexpr int kWriters = 3;
  constexpr int kLinesPerWriter = 15;
  const std::string filler(180, 'x');
  std::string burst = std::string(kTwoClients) + R"(,{"op":"expect","match":"TME:.*go.*","timeout":120})";
  for (int i = 0; i < kMessages; ++i)
    burst +=
        R"(,{"op":"message","sender":"42","lines":["message )" + std::to_string(i) + " " + filler + R"("],"flag":"A"})";
  ASSERT_NO_FATAL_FAILURE(StartServer({Connection(burst)}));
  Set("Message.LoopProtection", "no");
  StartClient();
  ASSERT_TRUE(WaitLoggedIn()) << Log();
  const TOviconResult go = Remote({"public", "go"});
  ASSERT_EQ(go.ExitCode, 0) << go.Err;
  // A busy channel may refuse a writer (several programs at once): it tries
  // again with a new text. A line the client accepted is logged once; one it
  // did not answer is logged at most once.
  struct TWritten {
    std::string Text;
    bool Accepted = false;
  };
  std::vector<std::vector<TWritten>> written(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([this, w, &filler, &written] {
      constexpr int kTries = 5;
      for (int i = 0; i < kLinesPerWriter; ++i) {
        for (int k = 0; k < kTries; ++k) {
          const std::string text =
              "writer " + std::to_string(w) + " line " + std::to_string(i) + " try " + std::to_string(k) + " " + filler;
          const bool accepted = Remote({"logtext", text}).ExitCode == 0;
          written[w].push_back({text, accepted});
          if (accepted) break;
        }
      }
    });
  // Signals of one kind that come together count once: each waits for its line.
  for (int i = 1; i <= 3; ++i) {
    f_Client->Kill(SIGUSR1);
    EXPECT_TRUE(WaitUntil([&] { return Count(Texts(Log()), "Reopen log file") == i; }));
  }
  for (std::thread& t : writers) t.join();
  ASSERT_TRUE(WaitLog("> message " + std::to_string(kMessages - 1) + " ")) << Log();
  const TOviconEnd end = Stop(SIGINT);
  EXPECT_EQ(end.ExitCode, 0) << end.Err;

  ExpectWholeLines();
  const std::vector<std::string> t = Texts(Log());
  EXPECT_EQ(Count(t, "Public message from: R1ABC, Ivan; Moscow; ; ; RU; 42"), kMessages);
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(Count(t, "> message " + std::to_string(i) + " " + filler), 1) << i;
  for (int w = 0; w < kWriters; ++w) {
    int accepted = 0;
    for (const TWritten& line : written[w]) {
      accepted += line.Accepted;
      if (line.Accepted)
        EXPECT_EQ(Count(t, line.Text), 1) << line.Text;
      else
        EXPECT_LE(Count(t, line.Text), 1) << line.Text;
    }
    EXPECT_EQ(accepted, kLinesPerWriter) << "writer " << w;
  }
  EXPECT_EQ(Count(t, "Reopen log file"), 3);
}

// A reopen that finds the log's directory gone says so in the log it keeps
// writing; the next reopen writes to the file under the log's name again.
// Nothing goes to standard output.
TEST_F(OviconRun, AFailedLogReopenKeepsTheLogInUse) {
  ASSERT_NO_FATAL_FAILURE(StartServer({Connection("")}));
  const std::string logs = f_Dir.File("logs"), away = f_Dir.File("logs.away");
  ASSERT_EQ(::mkdir(logs.c_str(), 0700), 0);
  const std::string logName = logs + "/ovicon.log";
  Set("System.LogFile", logName);
  StartClient();
  const auto textsOf = [](const std::string& aPath) {
    return Texts(PathExists(aPath) ? ReadWholeFile(aPath) : std::string());
  };
  const auto waitText = [&](const std::string& aPath, const std::string& aText) {
    return WaitUntil([&] { return Count(textsOf(aPath), aText) == 1; }, std::chrono::seconds(60));
  };
  ASSERT_TRUE(WaitUntil([&] { return HasLineStarting(textsOf(logName), "QEV protocol is initiated: MAIN SERVER: "); },
                        std::chrono::seconds(60)))
      << ReadWholeFile(logName);

  ASSERT_EQ(::rename(logs.c_str(), away.c_str()), 0);
  const std::string first = away + "/ovicon.log";
  f_Client->Kill(SIGUSR1);
  ASSERT_TRUE(WaitUntil([&] { return HasLineStarting(textsOf(first), "Log file is not reopened: "); }))
      << ReadWholeFile(first) << f_Client->OutSoFar();
  std::vector<std::string> t = textsOf(first);
  EXPECT_EQ(Count(t, "Reopen log file"), 1);
  EXPECT_EQ(
      Count(t, "Log file is not reopened: error [2] of opening file \"" + logName + "\": No such file or directory"),
      1);
  EXPECT_EQ(Remote({"logtext", "after the failed reopen"}).ExitCode, 0);
  EXPECT_TRUE(waitText(first, "after the failed reopen")) << ReadWholeFile(first) << f_Client->OutSoFar();

  // The directory is back (a new one): the next reopen writes there.
  ASSERT_EQ(::mkdir(logs.c_str(), 0700), 0);
  EXPECT_EQ(Remote({"dreopenlog"}).ExitCode, 0);
  EXPECT_TRUE(WaitUntil([&] { return Count(textsOf(first), "Reopen log file") == 2; })) << ReadWholeFile(first);
  EXPECT_EQ(Remote({"logtext", "back in the file"}).ExitCode, 0);
  EXPECT_TRUE(waitText(logName, "back in the file")) << f_Client->OutSoFar();

  const TOviconEnd end = Stop(SIGINT);
  EXPECT_EQ(end.ExitCode, 0) << end.Err;
  EXPECT_EQ(end.Out, "");
  EXPECT_EQ(Count(textsOf(first), "back in the file"), 0);
  t = textsOf(logName);
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back(), "Aborted [CTRL-C]");
}

// Requests of the command channel, made by Ovicon's remote words to a
// running client logged in as the server's owner: the answer becomes the exit
// code, lists come on standard output, requests reach the server. Two tests
// share the requests so that each stays short on a loaded machine.
class OviconRunChannel : public OviconRun {
 protected:
  struct TRow {
    std::vector<std::string> Args;
    int ExitCode;
    std::string Out;         // standard output, exactly (a "*" only checks that there is one line)
    std::string ServerLine;  // the start of the line the server gets, when one goes there
  };

  void StartOwnerClient() {
    ASSERT_NO_FATAL_FAILURE(StartServer({Connection(kTwoClients, "OWNER")}));
    Set("System.LogChannelCommands", "yes");
    StartClient();
    ASSERT_TRUE(WaitLoggedIn()) << Log();
    ASSERT_TRUE(WaitUntil([&] { return Remote({"list"}).OutLines().size() == 2; }));
  }

  void RunRows(const std::vector<TRow>& aRows) {
    for (const TRow& row : aRows) {
      const TOviconResult r = Remote(row.Args);
      EXPECT_EQ(r.ExitCode, row.ExitCode) << row.Args[0] << ": " << r.Err;
      if (row.Out == "*")
        EXPECT_EQ(r.OutLines().size(), 1u) << row.Args[0] << ": " << r.Out;
      else
        EXPECT_EQ(r.Out, row.Out) << row.Args[0];
      if (!row.ServerLine.empty()) {
        EXPECT_TRUE(WaitUntil([&] { return HasLineStarting(ReceivedLines(f_Server.RecordedLines()), row.ServerLine); }))
            << row.Args[0];
      }
    }
  }

  void StopRemotely() {
    const TOviconResult r = Remote({"dstop"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    const TOviconEnd end = f_Client->Wait();
    EXPECT_EQ(end.ExitCode, 7);
    EXPECT_EQ(Texts(Log()).back(), "Aborted [STOP COMMAND]");
    ExpectWholeLines();
  }
};

TEST_F(OviconRunChannel, ListsStatusesAndMessages) {
  ASSERT_NO_FATAL_FAILURE(StartOwnerClient());
  RunRows({
      {{"dpid"}, 0, "*", ""},
      {{"uptime"}, 0, "*", ""},
      {{"list"}, 0, "AV;;;LA1TST, Tester;;;;NO;17\nAV;;;R1ABC, Ivan;Moscow;;;RU;42\n", ""},
      {{"workstatus"}, 0, "Work: Started\n", ""},
      {{"network"}, 0, "Main\n", ""},
      {{"networks"}, 0, "Main\nSecond\n", ""},
      {{"buffers"}, 0, "*", ""},
      {{"pttstatus"}, 0, "PTT: Enabled\n", ""},
      {{"cosstatus"}, 0, "COS: Enabled\n", ""},
      {{"radiostatus"}, 0, "COS: Enabled\nPTT: Enabled\n", ""},
      {{"connstatus"}, 0, "0\n", ""},
      {{"talkstatus"}, 0, "0\n", ""},
      {{"public", "hello all"}, 0, "", "TME:0009hello all"},
      {{"private", "42", "hi ivan"}, 0, "", "TME:024207hi ivan"},
  });
  // An id the client's whole list does not hold is no client online: nothing
  // is sent, and the sender is told what to do.
  const TOviconResult r = Remote({"private", "ZZZ99", "hello"});
  EXPECT_EQ(r.ExitCode, 27) << r.Err;
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err,
            "ERROR: send private message: No client online: no client with id ZZZ99 is in the running client's list, "
            "so nothing was sent; \"Ovicon list\" shows the ids of the clients online\n");
  EXPECT_FALSE(HasLineStarting(ReceivedLines(f_Server.RecordedLines()), "TME:05ZZZ99"));
  const std::vector<std::string> t = Texts(Log());
  EXPECT_EQ(Count(t, "Sent public message"), 1);
  EXPECT_EQ(Count(t, ">> hello all"), 1);
  EXPECT_EQ(Count(t, "Sent private message to R1ABC, Ivan; Moscow; ; ; RU; 42"), 1);
  EXPECT_EQ(Count(t, "Sent private message to ZZZ99 (not in the client list)"), 0) << Log();
  StopRemotely();
}

TEST_F(OviconRunChannel, AdministrationRadioLinesAndWork) {
  ASSERT_NO_FATAL_FAILURE(StartOwnerClient());
  RunRows({
      {{"mute", "42"}, 0, "", "MC:<IP>42</IP>"},
      {{"unmute", "42"}, 0, "", "UM:<IP>42</IP>"},
      {{"block", "42"}, 0, "", "BC:<IP>42</IP>"},
      {{"unblock", "42"}, 0, "", "UC:<IP>42</IP>"},
      {{"adminadd", "42"}, 0, "", "AA:<IP>42</IP>"},
      {{"admindel", "42"}, 0, "", "DA:<IP>42</IP>"},
      {{"rightadd", "a@b.org"}, 0, "", "AT:<EA>a@b.org</EA>"},
      {{"rightdel", "a@b.org"}, 0, "", "DT:<EA>a@b.org</EA>"},
      {{"rightmark", "a@b.org"}, 0, "", "ETX:<EA>a@b.org</EA>"},
      {{"rightunmark", "a@b.org"}, 0, "", "RTX:<EA>a@b.org</EA>"},
      {{"connenable"}, 0, "", "ENA:1"},
      {{"conndisable"}, 0, "", "ENA:0"},
      {{"talkenable"}, 0, "", "TXR:1"},
      {{"talkdisable"}, 0, "", "TXR:0"},
      {{"noticeset", "closed now"}, 0, "", "AIU:0Aclosed now"},
      {{"noticeclear"}, 0, "", "AIU:0000"},
      // The server offered neither temporary mutes and blocks nor moves.
      {{"mutetemp", "1h", "42"}, 20, "", ""},
      {{"blocktemp", "30m", "42"}, 20, "", ""},
      {{"move", "42", "Second"}, 20, "", ""},
      {{"movetemp", "10m", "42", "Second"}, 20, "", ""},
      {{"logtext", "a line from the test"}, 0, "", ""},
      {{"dreopenlog"}, 0, "", ""},
      {{"carrieron"}, 0, "", ""},
      {{"carrieroff"}, 0, "", ""},
      {{"pttdisable"}, 0, "", ""},
      {{"pttenable"}, 0, "", ""},
      {{"cosdisable"}, 0, "", ""},
      {{"cosenable"}, 0, "", ""},
      {{"radiodisable"}, 0, "", ""},
      {{"radioenable"}, 0, "", ""},
  });
  const std::vector<std::string> t = Texts(Log());
  EXPECT_EQ(Count(t, "a line from the test"), 1);
  EXPECT_EQ(Count(t, "Reopen log file"), 1);

  // The work switch, a disconnect and the stop last.
  TOviconResult r = Remote({"workstop"});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_TRUE(WaitUntil([&] { return Remote({"workstatus"}).Out == "Work: Stopped\n"; }));
  r = Remote({"network"});
  EXPECT_EQ(r.ExitCode, 19) << r.Err;
  EXPECT_EQ(r.Err, "ERROR: network: Not connected\n");
  r = Remote({"workstart"});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_TRUE(WaitUntil([&] { return Count(Texts(Log()), "Work: Started") == 2; })) << Log();
  r = Remote({"disconnect"});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  StopRemotely();
}

// A carrier request to a client whose radio lines do not read it would do
// nothing: it fails and says why.
TEST_F(OviconRunChannel, CarrierRequestsWithoutACtrlLineAreNotSupported) {
  Set("Radio.COS", "");
  ASSERT_NO_FATAL_FAILURE(StartOwnerClient());
  const std::string why =
      " (no radio line of the running client reads the carrier: that takes a line of type CTRL, e.g. "
      "[Radio] COS=CTRL:CTRL)\n";
  TOviconResult r = Remote({"carrieron"});
  EXPECT_EQ(r.ExitCode, 20);
  EXPECT_EQ(r.Err, "ERROR: carrier on: Not supported" + why);
  r = Remote({"carrieroff"});
  EXPECT_EQ(r.ExitCode, 20);
  EXPECT_EQ(r.Err, "ERROR: carrier off: Not supported" + why);
  StopRemotely();
}

// A command port that another program holds: the client runs on without
// it, and says so on the terminal at start, not only in its log.
// The main server does not answer, and the backup-server list in the
// WriteDir names the scripted server as its backup. Where the WriteDir lets
// others add entries, the list is not used, another user's or root's own
// (which another user may have renamed there): the client says so and keeps
// to the main server, never connecting (and never giving its callsign and
// password) to that server. Root's own list where only root adds entries
// is used.
TEST_F(OviconRun, ABackupServerListAnotherUserPlantedIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  StartServer({Connection("")});
  const int backupPort = f_Server.Port(), mainPort = UnusedLoopbackPort();
  Set("Server.ServerPort", std::to_string(mainPort));
  Set("Server.ServerReconnectCount", "2");
  Set("Server.ServerReconnectInterval", "3000");
  Set("Server.BackupServerMode", "YES");
  const std::string shared = f_Dir.File("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  Set("System.WriteDir", shared);
  const std::string list = shared + "/backupserver1.dat";
  WriteWholeFile(list, "\xEF\xBB\xBF# list\r\n127.0.0.1|" + std::to_string(mainPort) + "|127.0.0.1|" +
                           std::to_string(backupPort) + "|20260101000000\r\n");
  const std::string mainTries = "Connecting to QEV Server: 127.0.0.1:" + std::to_string(mainPort) + " ...";
  struct TCase {
    const char* Name;
    uid_t Owner;
    mode_t DirMode;
    const char* Why;  // of the refusal; none: the list is used
  };
  const TCase cases[] = {
      {"another user's list", kNobodyUid, 0777, "it belongs to user nobody"},
      {"root's own list where others may add entries", 0, 0777,
       "another user may have put it there (a rename keeps a file's owner)"},
      {"root's own list where only root adds entries", 0, 0755, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(::chown(list.c_str(), c.Owner, c.Owner == 0 ? 0 : kNobodyGid), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.DirMode), 0);
    ::unlink(LogFile().c_str());
    StartClient();
    if (c.Why) {
      // Past the point where a usable list sends the client to the backup
      // (or at the planted server).
      ASSERT_TRUE(WaitUntil([&] { return Count(Texts(Log()), mainTries) >= 3 || !f_Server.RecordedLines().empty(); },
                            std::chrono::seconds(60)))
          << Log();
      EXPECT_EQ(Stop(SIGINT).ExitCode, 0);
      const std::vector<std::string> got = ReceivedLines(f_Server.RecordedLines());
      EXPECT_TRUE(f_Server.RecordedLines().empty())
          << "the client connected to the listed server and sent " << (got.empty() ? "" : got[0]);
      EXPECT_NE(Log().find("WARNING: Backup server list not used: file \"" + list + "\" is not read: " + c.Why +
                           ", and directory " + shared + " is writable by others; "),
                std::string::npos)
          << Log();
    } else {
      ASSERT_TRUE(WaitLog(": QEV protocol is initiated: BACKUP SERVER: 127.0.0.1:" + std::to_string(backupPort)))
          << Log();
      EXPECT_EQ(Stop(SIGINT).ExitCode, 0);
    }
  }
}

// Every reader of a presence or a file that a run uses besides its
// configuration, each met by every plant in a directory others can change
// (sticky, as /tmp is): the backup-server list and the no-sound id list in
// the WriteDir, the radio FILE input (COS) and ".debug" beside the program.
// The run goes on (it logs in and ends as asked), nothing found there is
// used (no carrier, no debug detail), root's own files included (another
// user may have renamed them there), and each reader says why, once. Root's
// own files where only root adds entries are used: the carrier comes and
// the debug detail is shown.
TEST_F(OviconRun, EveryReaderLeavesAPlantUnusedAndTheRunGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  enum TPlant {
    pl_TheirFile,
    pl_TheirLink,
    pl_TheirFifo,
    pl_TheirDirectory,
    pl_OwnWritable,
    pl_OwnFile,
    pl_RenamedIn,
    pl_OwnWhereOnlyRootAdds
  };
  const std::pair<TPlant, const char*> plants[] = {
      {pl_TheirFile, "another user's file"},
      {pl_TheirLink, "another user's link to root's file"},
      {pl_TheirFifo, "another user's FIFO"},
      {pl_TheirDirectory, "another user's directory"},
      {pl_OwnWritable, "root's own file writable by others"},
      {pl_OwnFile, "root's own file"},
      {pl_RenamedIn, "root's own file renamed in by another user"},
      {pl_OwnWhereOnlyRootAdds, "root's own file where only root adds entries"},
  };
  ASSERT_NO_FATAL_FAILURE(StartServer(std::vector<std::string>(std::size(plants), Connection(""))));
  ASSERT_EQ(::chmod(f_Dir.Path().c_str(), 0755), 0);  // the other user reaches the folders in it
  const std::string vault = f_Dir.File("vault"), drop = f_Dir.File("drop");
  ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(drop.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(drop.c_str(), 0777), 0);  // root's folder that others may write
  int n = 0;
  for (const auto& [plant, plantName] : plants) {
    SCOPED_TRACE(plantName);
    const std::string shared = f_Dir.File("shared" + std::to_string(++n));
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    const std::string program = shared + "/Ovicon";
    ASSERT_EQ(::link(QEV_OVICON_PATH, program.c_str()), 0);
    struct TPlanted {
      const char* Name;
      std::string Content;
    };
    const std::string mainPort = std::to_string(f_Server.Port());
    const TPlanted files[] = {
        {"backupserver1.dat", "127.0.0.1|" + mainPort + "|127.0.0.1|" + mainPort + "|20260101000000\r\n"},
        {"nosound.lst", "17\n"},
        {"cos.flag", ""},
        {".debug", ""},
    };
    for (const TPlanted& f : files) {
      const std::string at = shared + "/" + f.Name;
      switch (plant) {
        case pl_RenamedIn:
          WriteWholeFile(drop + "/" + f.Name, f.Content);
          ASSERT_EQ(::chmod((drop + "/" + f.Name).c_str(), 0644), 0);
          break;  // renamed in once the directory lets them
        case pl_TheirFile:
        case pl_OwnWritable:
        case pl_OwnFile:
        case pl_OwnWhereOnlyRootAdds:
          WriteWholeFile(at, f.Content);
          ASSERT_EQ(::chmod(at.c_str(), plant == pl_OwnWritable ? 0666 : 0644), 0);
          if (plant == pl_TheirFile) {
            ASSERT_EQ(::chown(at.c_str(), kNobodyUid, kNobodyGid), 0);
          }
          break;
        case pl_TheirLink: {
          const std::string target = vault + "/" + std::to_string(n) + f.Name;
          WriteWholeFile(target, f.Content);
          ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
          ASSERT_EQ(::lchown(at.c_str(), kNobodyUid, kNobodyGid), 0);
          break;
        }
        case pl_TheirFifo:
          ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
          ASSERT_EQ(::chown(at.c_str(), kNobodyUid, kNobodyGid), 0);
          break;
        case pl_TheirDirectory:
          ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
          ASSERT_EQ(::chown(at.c_str(), kNobodyUid, kNobodyGid), 0);
          break;
      }
    }
    const bool used = plant == pl_OwnWhereOnlyRootAdds;
    ASSERT_EQ(::chmod(shared.c_str(), used ? 0755 : 01777), 0);
    if (plant == pl_RenamedIn) {
      for (const TPlanted& f : files) {
        const std::string from = drop + "/" + f.Name, to = shared + "/" + f.Name;
        ASSERT_EQ(RunAsNobody([&] { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : 1; }), 0);
      }
    }
    Set("System.WriteDir", shared);
    Set("Radio.IdNoSoundListFileName", shared + "/nosound.lst");
    Set("Radio.COS", "FILE:" + shared + "/cos.flag");
    ::unlink(LogFile().c_str());
    const size_t sentBefore = ReceivedLines(f_Server.RecordedLines()).size();
    StartClient({"run"}, program);
    ASSERT_TRUE(WaitLoggedIn()) << Log();
    const std::string cosSaid = "RADIO: WARNING: FILE " + shared + "/cos.flag counts as absent: ";
    if (used) {
      ASSERT_TRUE(WaitLog(": Carrier ON")) << Log();
    } else {
      ASSERT_TRUE(WaitLog(cosSaid)) << Log();
    }
    const TOviconEnd end = Stop(SIGINT);
    EXPECT_EQ(end.ExitCode, 0) << end.Out << end.Err;
    const std::string log = Log();
    const std::vector<std::string> t = Texts(log);
    // Lines of the log (the setup warnings before the engine's stamped lines).
    auto said = [&log](const std::string& aText) {
      int c = 0;
      for (const std::string& l : Lines(log)) c += l.find(aText) != std::string::npos;
      return c;
    };
    // The debug detail of the handshake shows what was sent.
    const bool debugShown = log.find("client version: CT:") != std::string::npos;
    const std::vector<std::string> sent = ReceivedLines(f_Server.RecordedLines());
    bool txAsked = false;
    for (size_t i = sentBefore; i < sent.size(); ++i) txAsked = txAsked || sent[i].rfind("TX", 0) == 0;
    if (used) {
      EXPECT_TRUE(debugShown) << log;
      EXPECT_TRUE(txAsked) << log;
      for (const char* word : {"list not used: ", "is not read", "counts as absent"})
        EXPECT_EQ(log.find(word), std::string::npos) << word << "\n" << log;
      continue;
    }
    EXPECT_FALSE(debugShown) << log;
    EXPECT_FALSE(txAsked) << "the planted flag keyed the transmitter";
    EXPECT_EQ(Count(t, "Carrier ON"), 0) << log;
    EXPECT_EQ(said("WARNING: Backup server list not used: "), 1) << log;
    EXPECT_EQ(said("WARNING: No-sound id list not used: "), 1) << log;
    EXPECT_EQ(said(cosSaid), 1) << log;
    EXPECT_EQ(said("WARNING: file \"" + shared + "/.debug\" is not read: "), 1) << log;
    for (const char* name : {"/backupserver1.dat", "/nosound.lst"}) {
      EXPECT_NE(log.find(shared + name), std::string::npos) << name;
    }
  }
}

// A log in a directory where another user may add entries (sticky, as the
// system's temporary folder): made new by the run (its own, owner-only); a
// reopen goes on in it while the name leads to it, makes a new one once it
// has been moved away (a rotation), and never appends to a file of root's
// that the other user renamed onto the free name; a later run that finds a
// log at the name does not start.
TEST_F(OviconRun, ALogWhereOthersAddEntriesIsOnlyEverMadeNew) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  ASSERT_NO_FATAL_FAILURE(StartServer({Connection("")}));
  ASSERT_EQ(::chmod(f_Dir.Path().c_str(), 0755), 0);  // the other user reaches the folders in it
  const std::string shared = f_Dir.File("shared"), drop = f_Dir.File("drop");
  for (const std::string& d : {shared, drop}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(d.c_str(), d == shared ? 01777 : 0777), 0);
  }
  const std::string logName = shared + "/ovicon.log", rotated = shared + "/ovicon.log.1";
  Set("System.LogFile", logName);
  StartClient();
  const auto textsOf = [](const std::string& aPath) {
    return Texts(PathExists(aPath) ? ReadWholeFile(aPath) : std::string());
  };
  ASSERT_TRUE(WaitUntil([&] { return HasLineStarting(textsOf(logName), "QEV protocol is initiated: MAIN SERVER: "); },
                        std::chrono::seconds(60)))
      << f_Client->OutSoFar();
  struct stat st {};
  ASSERT_EQ(::stat(logName.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const ino_t first = st.st_ino;
  // The file in use at the name: the reopen goes on in it.
  f_Client->Kill(SIGUSR1);
  ASSERT_TRUE(WaitUntil([&] { return Count(textsOf(logName), "Reopen log file") == 1; })) << f_Client->OutSoFar();
  EXPECT_FALSE(HasLineStarting(textsOf(logName), "Log file is not reopened: "));
  // Moved away: a new one.
  ASSERT_EQ(::rename(logName.c_str(), rotated.c_str()), 0);
  EXPECT_EQ(Remote({"dreopenlog"}).ExitCode, 0);
  EXPECT_EQ(Remote({"logtext", "in the new log"}).ExitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return Count(textsOf(logName), "in the new log") == 1; })) << f_Client->OutSoFar();
  ASSERT_EQ(::stat(logName.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, first);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Moved away again, and a file of root's renamed onto the free name by the
  // other user: not appended to; the log in use goes on and says why.
  ASSERT_EQ(::unlink(rotated.c_str()), 0);
  ASSERT_EQ(::rename(logName.c_str(), rotated.c_str()), 0);
  WriteWholeFile(drop + "/root.txt", "root's own\n");
  ASSERT_EQ(::chmod((drop + "/root.txt").c_str(), 0644), 0);
  ASSERT_EQ(RunAsNobody([&] { return ::rename((drop + "/root.txt").c_str(), logName.c_str()) == 0 ? 0 : 1; }), 0);
  f_Client->Kill(SIGUSR1);
  ASSERT_TRUE(WaitUntil([&] { return HasLineStarting(textsOf(rotated), "Log file is not reopened: "); }))
      << ReadWholeFile(rotated);
  EXPECT_NE(ReadWholeFile(rotated).find("is not written: it was there already, and another user may have put it there"),
            std::string::npos)
      << ReadWholeFile(rotated);
  EXPECT_EQ(Remote({"logtext", "still in the log in use"}).ExitCode, 0);
  EXPECT_TRUE(WaitUntil([&] { return Count(textsOf(rotated), "still in the log in use") == 1; }));
  const TOviconEnd end = Stop(SIGINT);
  EXPECT_EQ(end.ExitCode, 0) << end.Err;
  EXPECT_EQ(ReadWholeFile(logName), "root's own\n");
  ASSERT_EQ(::stat(logName.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The next run finds a file at the log's name: it does not start.
  ASSERT_EQ(::unlink(logName.c_str()), 0);
  ASSERT_EQ(::rename(rotated.c_str(), logName.c_str()), 0);
  const std::string before = ReadWholeFile(logName);
  StartClient();
  const TOviconEnd again = f_Client->Wait();
  EXPECT_EQ(again.ExitCode, 6) << again.Out << again.Err;
  EXPECT_NE(again.Out.find("ERROR: Log file \"" + logName + "\" can not be opened: file \"" + logName +
                           "\" is not written: it was there already, and another user may have put it there"),
            std::string::npos)
      << again.Out;
  EXPECT_EQ(ReadWholeFile(logName), before);
}

TEST_F(OviconRun, ACommandPortInUseIsShownOnTheTerminal) {
  TLoopbackListener other;
  Set("Command.CommandPort", other.PortText());
  ASSERT_NO_FATAL_FAILURE(StartServer({Connection("")}));
  StartClient();
  const std::string warning = "WARNING: [Command] CommandPort " + other.PortText() +
                              " is in use by another program (127.0.0.1:" + other.PortText() + ": Socket error";
  EXPECT_TRUE(WaitUntil([&] { return f_Client->ErrSoFar().find(warning) != std::string::npos; }))
      << f_Client->ErrSoFar();
  ASSERT_TRUE(WaitLoggedIn()) << Log();
  const TOviconEnd end = Stop(SIGINT);
  EXPECT_EQ(end.ExitCode, 0) << end.Err;
  const std::vector<std::string> err = Lines(end.Err);
  ASSERT_EQ(err.size(), 1u) << end.Err;
  EXPECT_EQ(err[0].rfind(warning, 0), 0u) << err[0];
  EXPECT_NE(err[0].find("give each client its own CommandPort"), std::string::npos) << err[0];
  EXPECT_NE(Log().find("ERROR: Listen binding: Command: 127.0.0.1:" + other.PortText() + ": Bind: "), std::string::npos)
      << Log();
}

// Another user's program on the command port: with the client down, no
// remote word speaks to it (nothing is sent, its forged answer is never
// printed, the exit code says the channel was not reached, and the error
// says whose the port is); `run` does not start while it holds the port,
// and says so.
TEST_F(OviconRun, AnotherUsersListenerOnTheCommandPortIsNeverSpokenTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  TNobodyListener other;
  ASSERT_EQ(other.Failure(), "");
  Set("Command.CommandPort", other.PortText());
  ASSERT_NO_FATAL_FAILURE(StartServer({Connection("")}));
  WriteConfig();
  const std::vector<std::vector<std::string>> words = {
      {"dpid"}, {"dstop"}, {"private", "U00001", "root's words"}, {"uptime"}};
  for (const std::vector<std::string>& w : words) {
    SCOPED_TRACE(w[0]);
    const TOviconResult r = Remote(w);
    EXPECT_EQ(r.ExitCode, 16) << r.Err;
    EXPECT_EQ(r.Out, "") << "the other user's answer was printed";
    EXPECT_NE(r.Err.find(": Socket error (10013): "), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find(" of user nobody, not by a client of this user: nothing was sent to it)"), std::string::npos)
        << r.Err;
  }
  EXPECT_GE(other.Connections(), 1);
  EXPECT_EQ(other.BytesReceived(), 0);
  StartClient();
  const TOviconEnd end = f_Client->Wait();
  EXPECT_EQ(end.ExitCode, 35) << end.Out << end.Err;
  EXPECT_NE(end.Out.find("ERROR: [Command] CommandPort " + other.PortText() + " is held by a program of user nobody ("),
            std::string::npos)
      << end.Out;
  EXPECT_NE(end.Out.find("end that program, or give this client another CommandPort"), std::string::npos) << end.Out;
  EXPECT_EQ(Log().find("QEV engine started"), std::string::npos) << Log();
  EXPECT_EQ(other.BytesReceived(), 0);
}

// A program of the same user that connects to the command port and sends
// nothing holds the port only until its time limit: its connection is then
// closed and logged once, and a command after it is served (not "Busy").
TEST_F(OviconRun, ASilentCommandConnectionIsClosedAndTheNextCommandServed) {
  ASSERT_NO_FATAL_FAILURE(StartServer({Connection("")}));
  StartClient();
  ASSERT_TRUE(WaitLoggedIn()) << Log();
  int silent = ConnectLoopback(f_CommandPort);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(WaitLog("Command channel: closed a connection that sent no command in 1 s")) << Log();
  ASSERT_TRUE(WaitReadable(silent));
  EXPECT_EQ(ReadSome(silent, 1), "") << "the silent program is told nothing";
  CloseFd(silent);
  const TOviconResult status = Remote({"workstatus"});
  EXPECT_EQ(status.ExitCode, 0) << status.Err;
  EXPECT_EQ(status.Out, "Work: Started\n");
  const TOviconEnd end = Stop(SIGINT);
  EXPECT_EQ(end.ExitCode, 0) << end.Err;
  EXPECT_EQ(Count(Texts(Log()), "Command channel: closed a connection that sent no command in 1 s"), 1);
}

// A log file that cannot be written (here: beyond the file-size limit) is
// said once on the terminal, however many lines are lost.
TEST_F(OviconRun, AFailedLogWriteIsSaidOnceOnTheTerminal) {
  // Already as long as the limit (4 blocks of 512 bytes): every append fails.
  WriteWholeFile(LogFile(), std::string(4096, '#') + "\n");
  ASSERT_NO_FATAL_FAILURE(StartServer({Connection(kTwoClients)}));
  WriteConfig();
  f_Client = std::make_unique<TOviconProcess>(
      std::vector<std::string>{"-c", "ulimit -f 4 && trap '' XFSZ && exec \"$0\" \"$@\"", QEV_OVICON_PATH, "run",
                               Config()},
      f_Outputs.Path(), Env(), "/bin/sh");
  // The login and the client list were logged, or would have been.
  ASSERT_TRUE(WaitUntil([&] { return HasLineStarting(ReceivedLines(f_Server.RecordedLines()), "RX0"); }));
  const TOviconEnd end = Stop(SIGINT);
  EXPECT_EQ(end.ExitCode, 0) << end.Err;
  const std::string said = "Error: writing the log file \"" + LogFile() + "\": ";
  const std::vector<std::string> err = Lines(end.Err);
  ASSERT_EQ(err.size(), 1u) << end.Err;
  EXPECT_EQ(err[0].rfind(said, 0), 0u) << err[0];
  EXPECT_EQ(ReadWholeFile(LogFile()), std::string(4096, '#') + "\n");
}

// With ".debug" beside the program the log tells more, but no password of
// the account, stored or fetched, reaches it.
TEST_F(OviconRun, DebugDetailShowsNoPassword) {
  // A copy of the program in a directory of its own, with ".debug" beside it.
  TTestTempDir programDir(OviconDir());
  const std::string program = programDir.File("Ovicon");
  ASSERT_EQ(::link(QEV_OVICON_PATH, program.c_str()), 0);
  WriteWholeFile(programDir.File(".debug"), "");
  TSysMgrStub service;
  ASSERT_TRUE(service.Start("NewDyn77")) << "sysmgr_stub.py did not start";
  WriteWholeFile(f_Dir.File("dynpass1.dat"), "tester@example.org|127.0.0.1|OldDyn1|20260101000000\r\n");
  ASSERT_NO_FATAL_FAILURE(StartServer({Refused("ERROR"), Refused("WRONG"), Refused("WRONG"), Connection("")}));
  Set("Manager.DynamicPasswordMode", "YES");
  Set("Manager.ManagerAddress", "127.0.0.1");
  Set("Manager.ManagerPort", std::to_string(service.Port()));
  StartClient({"run"}, program);
  ASSERT_TRUE(WaitLoggedIn()) << Log();
  const TOviconEnd end = Stop(SIGINT);
  EXPECT_EQ(end.ExitCode, 0) << end.Out << end.Err;

  const std::string log = Log();
  const std::vector<std::string> t = Texts(log);
  EXPECT_GE(Count(t, "Search for dynamic password: [tester@example.org/127.0.0.1]: found: ***,***"), 1) << log;
  EXPECT_GE(Count(t, "Got dynamic password: ***"), 1) << log;
  EXPECT_GE(Count(t, "New dynamic password is saved: ***"), 1) << log;
  EXPECT_NE(log.find("client version: CT:<VX>2014004</VX><EA>tester@example.org</EA><PW>***</PW>"), std::string::npos)
      << log;
  for (const char* secret : {"secret1", "OldDyn1", "NewDyn77"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  // The new password went to the server and into the file.
  const std::vector<std::string> sent = ReceivedLines(f_Server.RecordedLines());
  EXPECT_TRUE(HasLineStarting(sent, "CT:<VX>2014004</VX><EA>tester@example.org</EA><PW>NewDyn77</PW>"));
  EXPECT_NE(ReadWholeFile(f_Dir.File("dynpass1.dat")).find("tester@example.org|127.0.0.1|NewDyn77|"),
            std::string::npos);
}

// register and dynpass against the scripted system-manager service: its
// answers become the exit code, and no fetched password is printed.
TEST_F(OviconRun, PasswordCommandsAgainstTheSystemManagerService) {
  const struct {
    const char* Command;
    const char* Answer;
    int ExitCode;
    const char* Line;  // a log line the run prints
  } cases[] = {
      {"register", "OK", 0, "A new static password was sent to the email: tester@example.org"},
      {"register", "NU", 13,
       "QEV System Manager error: PROTOCOL: Callsign/User \"LA1TST, Tester\" already in use by someone else"},
      {"register", "NOK", 14, "QEV System Manager error: PROTOCOL: Wrong auth value(s) or user is online"},
      {"register", "WHAT", 12, "QEV System Manager error: PROTOCOL: got unknown answer"},
      {"dynpass", "NewDyn77", 0, "New dynamic password is saved"},
  };
  Set("Server.ServerPort", "10024");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Command) + " " + c.Answer);
    TSysMgrStub service;
    ASSERT_TRUE(service.Start(c.Answer)) << "sysmgr_stub.py did not start";
    Set("Manager.ManagerAddress", "127.0.0.1");
    Set("Manager.ManagerPort", std::to_string(service.Port()));
    WriteConfig();
    const TOviconResult r = RunOvicon({c.Command, Config()}, Env());
    EXPECT_EQ(r.ExitCode, c.ExitCode) << r.Out << r.Err;
    const std::vector<std::string> out = Lines(r.Out);
    ASSERT_GE(out.size(), 8u) << r.Out;
    EXPECT_EQ(out[0], std::string("Getting new ") + (c.Command[0] == 'r' ? "static" : "dynamic") + " password for:");
    EXPECT_EQ(out[1], "CallsignOpname: LA1TST, Tester");
    EXPECT_EQ(out[2], "EMail: tester@example.org");
    EXPECT_EQ(Count(Texts(r.Out), c.Line), 1) << r.Out;
    EXPECT_EQ(r.Out.find("NewDyn77"), std::string::npos);
    EXPECT_EQ(r.Out.find("secret1"), std::string::npos);
    // Without dynamic passwords there is no connection to pause.
    EXPECT_EQ(r.Out.find("Reconnect pause"), std::string::npos) << r.Out;
    EXPECT_EQ(service.RecordedLines().size(), 1u);
  }
  // A new file that only the user reads.
  EXPECT_NE(ReadWholeFile(f_Dir.File("dynpass1.dat")).find("tester@example.org|127.0.0.1|NewDyn77|"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(f_Dir.File("dynpass1.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No service at all.
  Set("Manager.ManagerPort", std::to_string(UnusedLoopbackPort()));
  WriteConfig();
  const TOviconResult r = RunOvicon({"register", Config()}, Env());
  EXPECT_EQ(r.ExitCode, 19) << r.Out << r.Err;
}

// A service that stays silent or closes the connection at once: the command
// ends at the first failure, prints why, and exits with the code of a
// missing answer; the request is sent once.
TEST_F(OviconRun, PasswordCommandsEndAtTheFirstFailureOfASilentOrClosingService) {
  Set("Server.ServerPort", "10024");
  Set("Internet.ActivityTimeout", "3");  // the shortest read time-out
  for (const char* command : {"register", "dynpass"}) {
    for (const char* answer : {"@silent", "@close"}) {
      SCOPED_TRACE(std::string(command) + " " + answer);
      TSysMgrStub service;
      ASSERT_TRUE(service.Start(answer)) << "sysmgr_stub.py did not start";
      Set("Manager.ManagerAddress", "127.0.0.1");
      Set("Manager.ManagerPort", std::to_string(service.Port()));
      WriteConfig();
      TOviconProcess process({command, Config()}, f_Outputs.Path(), Env());
      const bool ended = WaitUntil(
          [&] {
            siginfo_t info{};
            return ::waitid(P_PID, static_cast<id_t>(process.Pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == process.Pid();
          },
          std::chrono::seconds(60));
      if (!ended) process.Kill(SIGKILL);
      const TOviconEnd end = process.Wait();
      ASSERT_TRUE(ended) << "the command did not end: " << end.Out << end.Err;
      EXPECT_EQ(end.ExitCode, 11) << end.Out << end.Err;
      const std::vector<std::string> t = Texts(end.Out);
      EXPECT_TRUE(HasLineStarting(t, "QEV System Manager error: PROTOCOL: ")) << end.Out;
      EXPECT_EQ(end.Out.find("Reconnect pause"), std::string::npos) << end.Out;
      EXPECT_EQ(service.RecordedLines().size(), 1u);
    }
  }
}

// A serial port given as COMn is named in every message by the device path it
// opens, whichever command opens it. No such port is on a test machine, so
// each of them fails to open it and says so.
TEST_F(OviconRun, MessagesNameASerialPortByItsDevicePath) {
  Set("Server.ServerPort", std::to_string(UnusedLoopbackPort()));  // never reached
  const std::string path = "/dev/ttyS998";
  struct TCase {
    std::vector<std::string> Words;
    std::map<std::string, std::string> Radio;
    bool Runs;  // runs until stopped, once it has shown everything
    int Code;
    std::vector<std::string> Shows;
  };
  const std::vector<TCase> cases = {
      {{"checkinput", "COM:COM999:CTS"}, {}, false, 3, {"RADIO: OPEN DEVICE: " + path + ": "}},
      {{"checkinput", "COM:com999"}, {}, false, 3, {"RADIO: OPEN DEVICE: " + path + ": "}},
      {{"down"},
       {{"PTT", "COM:COM999:RTS"}, {"Light", "COM:" + path + ":DTR"}},
       false,
       0,
       {"ERROR: Radio: OPEN DEVICE: " + path + ": "}},
      {{"down"}, {{"Static", "COM:COM999:DTR"}}, false, 0, {"ERROR: Radio: OPEN DEVICE: " + path + ": "}},
      {{"run"},
       {{"PTT", "COM:COM999:RTS"}, {"Static", "COM:COM999:DTR"}},
       true,
       0,
       {"  PTT: COM:" + path + ":RTS:", "  STATIC[1]: COM:" + path + ":DTR:", "OPEN DEVICE: " + path + ": "}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Words[0] + (c.Words.size() > 1 ? " " + c.Words[1] : std::string()));
    for (const char* key : {"PTT", "Light", "Static"}) f_Values["Radio"].erase(key);
    for (const auto& [key, value] : c.Radio) Set("Radio." + key, value);
    WriteWholeFile(LogFile(), "");
    StartClient(c.Words);
    std::string shown;
    if (c.Runs) {
      for (const std::string& s : c.Shows) EXPECT_TRUE(WaitLog(s)) << s << "\n" << Log();
      const TOviconEnd end = Stop(SIGINT);
      EXPECT_EQ(end.ExitCode, c.Code) << end.Out << end.Err;
      shown = end.Out + end.Err + Log();
    } else {
      const TOviconEnd end = f_Client->Wait();
      EXPECT_EQ(end.ExitCode, c.Code) << end.Out << end.Err;
      shown = end.Out + end.Err + Log();
    }
    for (const std::string& s : c.Shows) EXPECT_NE(shown.find(s), std::string::npos) << s << "\n" << shown;
    EXPECT_EQ(shown.find("OPEN DEVICE: COM"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("OPEN DEVICE: com"), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace qev::test
