// The program as a process: usage errors, the preparation's checks and
// their exit codes, and the commands the program body runs itself.
#include "tests/console/ovicon_process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/console/console_test_tools.h"
#include "tests/support/test_tools.h"
#include "tests/support/wait_until.h"

namespace qev::test {
namespace {

// Names in Path other than "." and ".."; empty when the directory cannot be opened. A set makes
// the comparison independent of readdir order.
std::set<std::string> ListDir(const std::string& Path) {
  std::set<std::string> Names;
  DIR* D = opendir(Path.c_str());
  if (D == nullptr) return Names;
  while (const dirent* E = readdir(D)) {
    const std::string N = E->d_name;
    if (N != "." && N != "..") Names.insert(N);
  }
  closedir(D);
  return Names;
}

// Every usage text ends with these three lines.
const std::string kUsageTail =
    "Command line format:\n"
    "  Ovicon [flags ...] [command [parameters ...]]\n"
    "Use \"help\" command for full help\n";

// The whole expected standard error of a usage error: the banner line, the ERROR line, which gets
// ": " and the text only when ErrorText is not empty, then kUsageTail. Usage("") ends its ERROR
// line at "parameters".
std::string Usage(const std::string& ErrorText) {
  std::string S = "QEVClient-console (Linux) revision 7312\n";
  S += ErrorText.empty() ? "ERROR: wrong command or flags or parameters\n"
                         : "ERROR: wrong command or flags or parameters: " + ErrorText + "\n";
  return S + kUsageTail;
}

// ErrorText is empty for the cases where the program adds no detail to the ERROR line.
struct TUsageCase {
  std::vector<std::string> Args;
  std::string ErrorText;
};

// Each case must give exit 1, exactly the usage text on standard error and nothing on standard
// output.
TEST(OviconProcessTest, UsageErrorsGiveExitCode1AndTheUsageOnStandardError) {
  // Cases cover an empty command line, a command word in the wrong case, two charset flags given
  // apart or joined, a width that is zero, not a number or too large, an unknown flag, a flag-like
  // word after "--", bad or missing words and two configuration names.
  const TUsageCase Cases[] = {
      {{}, ""},
      {{"RUN"}, "Unknown command word \"RUN\""},
      {{"nosuchword"}, "Unknown command word \"nosuchword\""},
      {{"-u", "-a", "run"}, "Multiple charset definitions"},
      {{"-uo", "run"}, "Multiple charset definitions"},
      {{"-w0", "audiolevel"}, "Invalid width value"},
      {{"-w", "x", "audiolevel"}, "Invalid width value"},
      {{"-w", "4294967297", "audiolevel"}, "Invalid width value"},
      {{"-x", "run"}, ""},
      {{"--help=1"}, ""},
      {{"--", "-u"}, "Unknown command word \"-u\""},
      {{"-u", "nosuchword"}, "Unknown command word \"nosuchword\""},  // in place of a text left by a check
      {{"mutetemp", "90x", "12345"}, "Invalid time"},
      {{"private", "12345"},
       "too few words for \"private\": it needs 2 after it, 1 given (private <clientid> \"private text\" [config])"},
      {{"-c", "a.cfg", "run", "b.cfg"}, "Ambiguous config file name"},
      {{"-u", "private", "12345"},  // the missing word is said, not a text left by a check that passed
       "too few words for \"private\": it needs 2 after it, 1 given (private <clientid> \"private text\" [config])"},
      {{"-m", "x", "audiolevel"}, "Invalid meter value \"x\": linear or human"},
  };
  // Joined, with a trailing space after each word, only labels failures.
  for (const TUsageCase& C : Cases) {
    std::string Joined;
    for (const std::string& A : C.Args) Joined += A + " ";
    const TOviconResult R = RunOvicon(C.Args);
    EXPECT_EQ(R.ExitCode, 1) << Joined;
    EXPECT_EQ(R.Err, Usage(C.ErrorText)) << Joined;
    EXPECT_EQ(R.Out, "") << Joined;
  }
}

// Help goes to standard output with exit 0 whether it is a command word, -h before another command
// or --help after a flag; the test checks the start and three fragments rather than the whole
// text.
TEST(OviconProcessTest, HelpAnywhereBeforeTheCommandWord) {
  for (const std::vector<std::string>& Args :
       {std::vector<std::string>{"help"}, {"-h", "run", "whatever"}, {"-u", "--help"}}) {
    const TOviconResult R = RunOvicon(Args);
    EXPECT_EQ(R.ExitCode, 0);
    EXPECT_EQ(R.Err, "");
    EXPECT_EQ(R.Out.rfind("QEVClient-console (Linux) revision 7312\nSite: ", 0), 0u) << R.Out;
    EXPECT_NE(R.Out.find("\nCommand line format:\n  Ovicon [flags ...] [command [parameters ...]]\nFlags:\n"),
              std::string::npos);
    EXPECT_NE(R.Out.find("\n     example: checkinput CTRL:CTRL\n debug [config] - debug running\n"), std::string::npos);
    EXPECT_NE(R.Out.find("\n serverid <email> - calculate Vesqa server ID for <email>\n"), std::string::npos);
  }
}

// A missing configuration is reported on standard output, not standard error, in one line with
// exit 2; an absolute name is quoted as given.
TEST(OviconProcessTest, MissingConfigurationGivesExitCode2AndOneLine) {
  TTestTempDir Dir;
  const std::string Abs = Dir.File("none.cfg");
  TOviconResult R = RunOvicon({"run", Abs});
  EXPECT_EQ(R.ExitCode, 2);
  EXPECT_EQ(R.Out, "ERROR: Configuration file \"" + Abs + "\" not found\n");
  EXPECT_EQ(R.Err, "");

  // A relative name is taken from the program's directory, not the current
  // one, and the message says so.
  R = RunOvicon({"-c", "no-such-dir/my.cfg", "run"});
  // The current directory is read only because the message names it to contrast it with the
  // program's directory; a longer path than 4096 bytes stops the test.
  EXPECT_EQ(R.ExitCode, 2);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The expected name is OviconDir() followed by the relative name, not the current directory
  // joined with it.
  EXPECT_EQ(R.Out, "ERROR: Configuration file \"" + OviconDir() +
                       "no-such-dir/my.cfg\" not found: a relative name is taken from the program's directory " +
                       OviconDir() + ", not from the current one (" + cwd + "); give the full name\n");

  // No name at all: the default file next to the program, and how to name one.
  for (const char* word : {"debug", "run"}) {
    // With no name both commands look for the default file in the program's directory, and the
    // message says how to give one.
    R = RunOvicon({word});
    EXPECT_EQ(R.ExitCode, 2) << word;
    EXPECT_EQ(R.Out, "ERROR: Configuration file \"" + OviconDir() +
                         "qevconsole.cfg.win\" not found: no configuration file was given; name one as the last word "
                         "of the command, or with -c FILE before the command word\n")
        << word;
  }
}

// A configuration the ini reader refuses: the message names the file, for
// the engine's commands as for the remote ones.
TEST(OviconProcessTest, AnUnreadableConfigurationIsNamedInItsMessage) {
  TTestTempDir Dir;
  const std::string Bad = Dir.File("bad.cfg");
  WriteWholeFile(Bad, "[Auth]\x01\nCallsign=X\n");
  for (const char* Word : {"run", "dstop"}) {
    const TOviconResult R = RunOvicon({Word, Bad});
    EXPECT_EQ(R.ExitCode, 2) << Word;
    EXPECT_EQ(R.Out, "ERROR: Configuration file \"" + Bad + "\": Invalid characters on text line 1\n") << Word;
  }
}

// A configuration that passes every check of the preparation.
class TConfig {
 public:
  // Starts from values that pass every check; WriteDir and LogFile point into Dir so probe files
  // and the log stay in the temporary directory. f_Dir is a reference, so a TConfig must not
  // outlive Dir.
  explicit TConfig(const TTestTempDir& Dir) : f_Dir(Dir) {
    Set("Auth", "Callsign", "LA1TST");
    Set("Auth", "OperatorName", "Tester");
    Set("Auth", "EMailAddress", "tester@example.org");
    Set("Auth", "City", "Oslo");
    Set("Auth", "Country", "Norway");
    Set("Auth", "Password", "secret1");
    Set("Auth", "ClientType", "PC");
    Set("Server", "ServerAddress", "127.0.0.1");
    Set("Server", "ServerPort", "15000");
    Set("Manager", "DynamicPasswordMode", "NO");
    Set("System", "WriteDir", Dir.Path());
    Set("System", "LogFile", Dir.File("ovicon.log"));
    Set("System", "CharsetName", "UTF-8");
  }
  // Setting a key again replaces its value.
  void Set(const std::string& Section, const std::string& Key, const std::string& Value) {
    f_Values[Section][Key] = Value;
  }
  // Erasing a key that is not there does nothing, but operator[] creates the section, so Write
  // then emits its header even when no keys are left.
  void Remove(const std::string& Section, const std::string& Key) { f_Values[Section].erase(Key); }
  // Writes sections and keys in std::map order, LF line ends, e.g. "[Auth]\nCallsign=...\n",
  // replacing any earlier file of the same name; returns the full path.
  std::string Write(const std::string& Name = "test.cfg") const {
    std::string Text;
    for (const auto& [Section, Keys] : f_Values) {
      Text += "[" + Section + "]\n";
      for (const auto& [Key, Value] : Keys) Text += Key + "=" + Value + "\n";
    }
    const std::string Path = f_Dir.File(Name);
    WriteWholeFile(Path, Text);
    return Path;
  }

 private:
  const TTestTempDir& f_Dir;
  std::map<std::string, std::map<std::string, std::string>> f_Values;
};

// A case starts from a fresh TConfig and applies only its Changes, so the one expected line comes
// from that check alone.
struct THaltCase {
  const char* What;
  std::vector<std::pair<std::string, std::string>> Changes;  // "Section.Key" -> value, "" value removes
  int ExitCode;
  std::string Line;  // the one line on standard output
};

// Configuration errors give exit 2, a missing working directory 18, log problems 6 and equal
// channel ports 35; each message is the only line on standard output.
TEST(OviconProcessTest, ChecksOfThePreparationHaltWithTheirCodes) {
  TTestTempDir Dir;
  // Never created, so both the working directory and the log directory under it are missing.
  const std::string Missing = Dir.File("missing-dir");
  // The password case expects the value masked as "***" rather than shown.
  const THaltCase Cases[] = {
      {"no callsign or name",
       {{"Auth.Callsign", ""}, {"Auth.OperatorName", ""}},
       2,
       "ERROR: Config: Effective [Auth].Callsign & [Auth].OperatorName: Callsign and operator name are empty or "
       "wrong: \"\""},
      {"city of punctuation only",
       {{"Auth.City", "--"}},
       2,
       "ERROR: Config: Effective [Auth].City & [Auth].CityPart: City and city part are empty or wrong: \"--\""},
      {"no country",
       {{"Auth.Country", ""}},
       2,
       "ERROR: Config: Effective [Auth].Country: Country is empty or wrong: \"\""},
      {"password never shown",
       {{"Auth.Password", "#!?"}},
       2,
       "ERROR: Config: Effective [Auth].Password: static password is empty or wrong: \"***\""},
      {"no server address",
       {{"Server.ServerAddress", ""}},
       2,
       "ERROR: Config: [Server].ServerAddress: QEV server address is not defined"},
      {"no server port",
       {{"Server.ServerPort", ""}},
       2,
       "ERROR: Config: [Server].ServerPort: QEV server port is not defined"},
      {"forced backup without address",
       {{"Server.BackupServerMode", "FORCED"}},
       2,
       "ERROR: Config: [Server].ForcedBackupServerAddress: Forced backup server address is not defined"},
      {"proxy without address",
       {{"Internet.ProxyType", "HTTP"}, {"Internet.Pelmark", "yes"}},
       2,
       "ERROR: Config: [Internet]: Proxy server address is not defined"},
      {"proxy without port",
       {{"Internet.ProxyType", "SOCKS5"}, {"Internet.Pelmark", "yes"}, {"Internet.ProxyAddress", "127.0.0.1"}},
       2,
       "ERROR: Config: [Internet]: Proxy server port is not defined"},
      {"working directory missing",
       {{"System.WriteDir", Missing}},
       18,
       "ERROR: Checking write permissions for working directory \"" + Missing + "\": No such file or directory"},
      {"log directory missing",
       {{"System.LogFile", Missing + "/ovicon.log"}},
       6,
       "ERROR: Checking write permissions for LOG directory: " + Missing + ": No such file or directory"},
      {"log file is a directory",
       {{"System.LogFile", Dir.Path()}},
       6,
       "ERROR: Log file \"" + Dir.Path() + "\" can not be opened: Is a directory"},
      {"equal channel ports",
       {{"Command.CommandEnabled", "yes"}, {"Command.AmplitudeEnabled", "yes"}, {"Command.AmplitudePort", "10022"}},
       35,
       "ERROR: Command port and amplitude port are equal in section [Command]"},
  };
  // TConfig is rebuilt for every case, so changes from an earlier case do not carry over.
  for (const THaltCase& C : Cases) {
    TConfig Cfg(Dir);
    for (const auto& [Name, Value] : C.Changes) {
      // Split at the first dot: "Auth.City" gives section "Auth" and key "City".
      const size_t Dot = Name.find('.');
      // An empty value removes the key instead of writing "Key=" with nothing after it.
      if (Value.empty())
        Cfg.Remove(Name.substr(0, Dot), Name.substr(Dot + 1));
      else
        Cfg.Set(Name.substr(0, Dot), Name.substr(Dot + 1), Value);
    }
    // Each case overwrites test.cfg; the expected output is the line plus its newline and nothing
    // else.
    const TOviconResult R = RunOvicon({"run", Cfg.Write()});
    EXPECT_EQ(R.ExitCode, C.ExitCode) << C.What;
    EXPECT_EQ(R.Out, C.Line + "\n") << C.What;
  }
}

// Another user plants an entry at the log's name in a world-writable
// directory, or renames a file of root's onto it (a rename keeps the owner),
// or a log of an earlier run is found there: the run halts at once with the
// log's code and says why, and nothing is written where the entry leads (a
// FIFO is never opened, so the run cannot hang on it).
TEST(OviconProcessTest, ALogEntryAnotherUserPlantedHaltsTheRun) {
  // Planting needs a second user (nobody) and files owned by root, so the test runs only as root.
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  TTestTempDir Dir;
  // The temporary directory may allow only its owner; 0755 lets nobody pass through it into
  // Shared.
  ASSERT_EQ(::chmod(Dir.Path().c_str(), 0755), 0);
  // Vault is root-only (0700) and holds Victim, which nobody can neither read nor reach; Shared is
  // writable by everyone.
  const std::string Vault = Dir.File("vault"), Shared = Dir.File("shared"), Victim = Vault + "/victim";
  ASSERT_EQ(::mkdir(Vault.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Shared.c_str(), 0777), 0);
  // The mode is set again after mkdir because the umask may have cleared bits from 0777.
  ASSERT_EQ(::chmod(Shared.c_str(), 0777), 0);
  const std::string Log = Shared + "/ovicon.log";
  // Prefix common to every refusal; each case adds what the entry is, and Why adds the directory's
  // state where the refusal rests on it.
  const std::string Refused = "ERROR: Log file \"" + Log + "\" can not be opened: file \"" + Log + "\" is not ";
  const std::string Why = ", and directory " + Shared + " is writable by others; move the file, or make the directory yours";
  // A root-owned folder that nobody may write, so nobody can move root's file out of it with
  // rename.
  const std::string Drop = Dir.File("drop");  // root's folder that others may write
  ASSERT_EQ(::mkdir(Drop.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(Drop.c_str(), 0777), 0);
  // The ending for an entry the program did not create and cannot tell apart from one another user
  // put there.
  const std::string FoundThere =
      "written: it was there already, and another user may have put it there (a rename keeps "
      "a file's owner), and directory " +
      Shared +
      " is writable by others; remove it (a new file is then made), or use a directory only "
      "you (and root) can change";
  struct TCase {
    const char* What;
    std::function<void()> Plant;
    std::string Line;
  };
  // RunAsNobody's result is the lambda's result, so 0 means the plant succeeded as nobody.
  const TCase Cases[] = {
      {"link to a root-only file",
       [&] { ASSERT_EQ(test::RunAsNobody([&] { return ::symlink(Victim.c_str(), Log.c_str()) == 0 ? 0 : 1; }), 0); },
       Refused + "written: it is a link of user nobody" + Why},
      {"dangling link",
       [&] {
         // The link leads to a name that does not exist; had the program followed it, Vault/made
         // would appear, which is checked after the run.
         ASSERT_EQ(test::RunAsNobody([&] { return ::symlink((Vault + "/made").c_str(), Log.c_str()) == 0 ? 0 : 1; }), 0);
       },
       Refused + "written: it is a link of user nobody" + Why},
      {"hard link to a root-only file", [&] { ASSERT_EQ(::link(Victim.c_str(), Log.c_str()), 0); },
       Refused + "written: it has other names (hard links)" + Why},
      {"their file",
       [&] {
         ASSERT_EQ(test::RunAsNobody([&] {
                     test::WriteWholeFile(Log, "theirs\n");
                     return 0;
                   }),
                   0);
       },
       Refused + "written: it belongs to user nobody" + Why},
      {"their FIFO", [&] { ASSERT_EQ(test::RunAsNobody([&] { return ::mkfifo(Log.c_str(), 0666) == 0 ? 0 : 1; }), 0); },
       Refused + "a regular file (it is a FIFO)"},
      // A rename keeps the owner: root's file from a folder they may write.
      {"root's readable file renamed in by them",
       [&] {
         // Root makes the file and fixes its mode at 0644 so the check below can see whether the
         // run changed it; nobody only renames it, which needs write access to both folders, not
         // ownership of the file.
         WriteWholeFile(Drop + "/root.txt", "root's\n");
         ASSERT_EQ(::chmod((Drop + "/root.txt").c_str(), 0644), 0);
         ASSERT_EQ(test::RunAsNobody([&] { return ::rename((Drop + "/root.txt").c_str(), Log.c_str()) == 0 ? 0 : 1; }),
                   0);
       },
       Refused + FoundThere},
      {"root's own log of an earlier run", [&] { WriteWholeFile(Log, "root's\n"); }, Refused + FoundThere},
  };
  // Victim is rewritten with mode 0600 before every plant, so a write through any planted link
  // would show in its content.
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    WriteWholeFile(Victim, "root's\n");
    ASSERT_EQ(::chmod(Victim.c_str(), 0600), 0);
    C.Plant();
    TConfig Cfg(Dir);
    Cfg.Set("System", "LogFile", Log);
    // The log name is the planted entry; every case must halt with exit 6 and exactly its line.
    const TOviconResult R = RunOvicon({"run", Cfg.Write()});
    EXPECT_EQ(R.ExitCode, 6);
    EXPECT_EQ(R.Out, C.Line + "\n");
    // Victim keeps its content and Vault/made does not appear, so nothing was written or created
    // through a link.
    EXPECT_EQ(ReadWholeFile(Victim), "root's\n");
    EXPECT_FALSE(test::PathExists(Vault + "/made"));
    // For the found-there cases the file keeps its content.
    if (C.Line.find(FoundThere) != std::string::npos) {
      // Neither written to nor opened up.
      EXPECT_EQ(ReadWholeFile(Log), "root's\n");
      struct stat St {};
      ASSERT_EQ(::stat(Log.c_str(), &St), 0);
      // Only the renamed file has a mode fixed above (0644), so only its mode is compared; a
      // widened mode would fail here.
      if (std::string(C.What).find("renamed in") != std::string::npos) {
        EXPECT_EQ(St.st_mode & 07777, 0644u);
      }
    }
    // Removes the entry itself, not what a link leads to, so the next case plants on a free name;
    // ASSERT stops the loop if the entry vanished.
    ASSERT_EQ(::unlink(Log.c_str()), 0);
    ::unlink(Victim.c_str());
  }
}

// A remote command with the channel disabled gives exit 35 and names the file to change; once the
// channel is enabled, a bad notice text gives exit 1 with its message on standard error.
TEST(OviconProcessTest, RemoteCommandsNeedTheCommandChannelEnabled) {
  TTestTempDir Dir;
  TConfig Cfg(Dir);
  const std::string Path = Cfg.Write();
  TOviconResult R = RunOvicon({"dstop", Path});
  EXPECT_EQ(R.ExitCode, 35);
  EXPECT_EQ(R.Out, "ERROR: Command channel is disabled in section [Command] of configuration file \"" + Path +
                       "\": set [Command] CommandEnabled=yes there and in the running client's configuration\n");

  // Written as enabled.cfg so Path keeps the disabled version; the Set stays in Cfg.
  Cfg.Set("Command", "CommandEnabled", "yes");
  const std::string Enabled = Cfg.Write("enabled.cfg");
  R = RunOvicon({"noticeset", "closed </MT> now", Enabled});
  EXPECT_EQ(R.ExitCode, 1);
  EXPECT_EQ(R.Err, "ERROR: set access info notice: invalid substring on text\n");
}

// Port and file-name commands print one value and exit 0.
TEST(OviconProcessTest, PortsAndFileNames) {
  TTestTempDir Dir;
  TConfig Cfg(Dir);
  Cfg.Set("Command", "CommandPort", "12345");
  Cfg.Set("Command", "AmplitudePort", "12346");
  // The spaces around the relative log name are dropped and the name is taken from the program's
  // directory: "  logs/my.log " gives OviconDir() + "logs/my.log".
  Cfg.Set("System", "LogFile", "  logs/my.log ");
  const std::string Path = Cfg.Write();
  struct TCase {
    std::string Word;
    std::string Out;
  };
  // commandport, portcmd and the cmdport below give the same port; the dynpass and backup files
  // are in WriteDir with a 1 in their names.
  const TCase Cases[] = {
      {"commandport", "12345\n"},
      {"portcmd", "12345\n"},
      {"amplitudeport", "12346\n"},
      {"logfilename", OviconDir() + "logs/my.log\n"},
      {"dynpassfilename", Dir.File("dynpass1.dat") + "\n"},
      {"backupfilename", Dir.File("backupserver1.dat") + "\n"},
  };
  // Each word runs its own process against the same configuration.
  for (const TCase& C : Cases) {
    const TOviconResult R = RunOvicon({C.Word, Path});
    EXPECT_EQ(R.ExitCode, 0) << C.Word << R.Err;
    EXPECT_EQ(R.Out, C.Out) << C.Word;
  }
  // With -c the same.
  const TOviconResult R = RunOvicon({"-c", Path, "cmdport"});
  EXPECT_EQ(R.ExitCode, 0);
  EXPECT_EQ(R.Out, "12345\n");
}

// An old backupserver.dat, whose first line is the main server as address:port followed by a
// backup address and port, is folded into backupserver1.dat with '|' between fields, and the old
// file is removed.
TEST(OviconProcessTest, OldBackupServerFileMovesIntoTheListOnce) {
  TTestTempDir Dir;
  TConfig Cfg(Dir);
  const std::string Path = Cfg.Write();
  WriteWholeFile(Dir.File("backupserver.dat"), "127.0.0.1:15000\r\nbackup.example.org\r\n15001\r\n");
  TOviconResult R = RunOvicon({"backupfilename", Path});
  EXPECT_EQ(R.ExitCode, 0) << R.Out << R.Err;
  EXPECT_FALSE(PathExists(Dir.File("backupserver.dat")));
  const std::string List = ReadWholeFile(Dir.File("backupserver1.dat"));
  EXPECT_NE(List.find("127.0.0.1|15000|backup.example.org|15001|"), std::string::npos) << List;

  // A file for another main server is left alone.
  WriteWholeFile(Dir.File("backupserver.dat"), "other.example.org:15000\nb.example.org\n15001\n");
  // The file's first line names other.example.org, which matches no configured main server, so it
  // stays and the list written above is unchanged.
  Cfg.Set("Server", "ServerAddress", "main.example.org");
  R = RunOvicon({"backupfilename", Cfg.Write()});
  EXPECT_EQ(R.ExitCode, 0);
  EXPECT_TRUE(PathExists(Dir.File("backupserver.dat")));
  EXPECT_EQ(ReadWholeFile(Dir.File("backupserver1.dat")), List);
}

// Links planted at the two probe names lead to a file elsewhere; the run must reach the engine
// without creating it.
TEST(OviconProcessTest, WriteProbesFollowNoPlantedLink) {
  TTestTempDir Dir;
  TTestTempDir Elsewhere;
  TTestTempDir Outputs;
  TPrivateAlsa Alsa;
  TConfig Cfg(Dir);
  const std::string Target = Elsewhere.File("victim");
  ASSERT_EQ(symlink(Target.c_str(), Dir.File("checking_write_permissinos.$tmp$").c_str()), 0);
  ASSERT_EQ(symlink(Target.c_str(), Dir.File("ovicon.log.$tmp$").c_str()), 0);
  // Outputs is a separate directory, so the child's output files do not enter the listing of Dir
  // below.
  TOviconProcess P({"run", Cfg.Write()}, Outputs.Path(), Alsa.Env());
  // The probes passed: the program got as far as the engine.
  ASSERT_TRUE(WaitUntil([&] {
    // The log line shows both probes passed and the engine started.
    return ReadWholeFile(Dir.File("ovicon.log")).find("QEV engine started\n") != std::string::npos;
  })) << P.OutSoFar()
      << ReadWholeFile(Dir.File("ovicon.log"));
  // SIGINT ends the run with exit 0.
  P.Kill(SIGINT);
  const TOviconEnd End = P.Wait();
  EXPECT_EQ(End.ExitCode, 0) << End.Out << End.Err;
  // The planted links stay as they are, and no other file is added to Dir.
  EXPECT_FALSE(PathExists(Target));
  // Nothing of the probes is left behind.
  EXPECT_EQ(ListDir(Dir.Path()),
            (std::set<std::string>{"checking_write_permissinos.$tmp$", "ovicon.log", "ovicon.log.$tmp$", "test.cfg"}));
}

// Checking goes on after a refused line: both refusals are printed, then exit 2.
TEST(OviconProcessTest, RadioLineCheckReportsEachRefusedLine) {
  TTestTempDir Dir;
  TConfig Cfg(Dir);
  // The second STATIC wire is the same file as the first, so it is reported as STATIC[2] with
  // "already used".
  Cfg.Set("Radio", "PTT", "CTRL:CTRL");  // the CTRL device cannot be written
  Cfg.Set("Radio", "STATIC", "FILE:" + Dir.File("s1") + ";FILE:" + Dir.File("s1"));
  const TOviconResult R = RunOvicon({"down", Cfg.Write()});
  EXPECT_EQ(R.ExitCode, 2);
  EXPECT_EQ(R.Out,
            "ERROR: PTT: WRITE: wire \"CTRL:CTRL::NORMAL\": Invalid access to wire on the device\n"
            "ERROR: STATIC[2]: WRITE: wire \"FILE:" +
                Dir.File("s1") + "::NORMAL\": Wire already used on the device\n");
  // s1 is not created, so the check refused the lines without making the file.
  EXPECT_FALSE(PathExists(Dir.File("s1")));
}

// debug prints the banner, warnings and a summary of the audio settings on standard output before
// the engine runs.
TEST(OviconProcessTest, DebugPrintsBannerWarningsAndSummaryBeforeRunning) {
  TTestTempDir Dir;
  TTestTempDir Outputs;
  TPrivateAlsa Alsa;
  TConfig Cfg(Dir);
  // A relative list name is looked up in the program's directory, as the warning shows.
  Cfg.Set("Radio", "IdNoSoundListFileName", "no-such-list.txt");
  Cfg.Set("Audio", "InSampleRate", "48000");
  Cfg.Set("Audio", "InQuality", "LOW");
  Cfg.Set("Audio", "InAGCEnabled", "yes");
  // The child's output goes to Outputs, not to the configuration's directory.
  TOviconProcess P({"debug", Cfg.Write()}, Outputs.Path(), Alsa.Env());
  // debug writes to standard output, so the wait reads the output file rather than the log.
  ASSERT_TRUE(WaitUntil([&] { return P.OutSoFar().find(": QEV engine started\n") != std::string::npos; }))
      << P.OutSoFar();
  P.Kill(SIGINT);
  const TOviconEnd R = P.Wait();
  EXPECT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_EQ(R.Out.rfind("QEVClient-console (Linux) revision 7312\n", 0), 0u) << R.Out;
  EXPECT_NE(R.Out.find("\nWARNING: NoSoundIdList file not found: " + OviconDir() + "no-such-list.txt\n"),
            std::string::npos)
      << R.Out;
  // Set values appear as given, 48000 with LOW quality and AGC on; the AGC level 90 and gain 30
  // and the output lines are the values printed when those keys are not set; the last line is
  // printed on SIGINT.
  for (const char* Line :
       {": Visible status: AVAILABLE\n", ": Input audio sample rate (Hz): 48000\n",
        ": Input audio sample rate conversion (48000->8000) quality: LOW\n", ": Input audio AGC enabled: yes\n",
        ": Input audio AGC level (%): 90\n", ": Input audio AGC max gain (dB): 30\n",
        ": Output audio AGC enabled: no\n", ": Output audio HPF enabled: no\n", ": Aborted [CTRL-C]\n"})
    EXPECT_NE(R.Out.find(Line), std::string::npos) << Line << R.Out;
}

}  // namespace
}  // namespace qev::test
