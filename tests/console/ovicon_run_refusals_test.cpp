// `Ovicon run` writes its log to a file only; what ends it before its engine
// has started is said on the terminal as well, whichever step refuses: each
// refusal between reading the configuration and the engine's start, run as
// a process, with its message on the terminal and its exit code.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/console/ovicon_run_fixture.h"

namespace qev::test {
namespace {

class OviconRunRefusals : public OviconRun {};

TEST_F(OviconRunRefusals, EveryRefusalBeforeTheEngineStartsIsSaidOnTheTerminal) {
  struct TCase {
    std::string What;
    // Changes the configuration (or the machine) before the run.
    std::function<void()> Prepare;
    int Code;
    std::string Said;  // the terminal (standard output and error) holds this
    bool Logged;       // the log file's last line is that same line
    bool NoConfig = false;
  };
  const std::vector<TCase> cases = {
      {"a configuration that is not there", [] {}, 2, "ERROR: Configuration file \"" + Config() + "\" not found",
       false, true},
      {"a system charset nobody knows", [&] { Set("System.CharsetName", "NO-SUCH-CHARSET"); }, 2, "ERROR: ", false},
      {"an account without callsign and name",
       [&] {
         Set("Auth.Callsign", "");
         Set("Auth.OperatorName", "");
       },
       2, "ERROR: Config: Effective [Auth].Callsign & [Auth].OperatorName: ", false},
      {"no server address", [&] { Set("Server.ServerAddress", ""); }, 2,
       "ERROR: Config: [Server].ServerAddress: QEV server address is not defined", false},
      {"a server port that is no port", [&] { Set("Server.ServerPort", "99999"); }, 2,
       "ERROR: Config: [Server].ServerPort: QEV server port is not defined", false},
      {"a forced backup server without address", [&] { Set("Server.BackupServerMode", "FORCED"); }, 2,
       "ERROR: Config: [Server].ForcedBackupServerAddress: Forced backup server address is not defined", false},
      {"a proxy without address",
       [&] {
         Set("Internet.Pelmark", "yes");
         Set("Internet.ProxyType", "HTTP");
       },
       2, "ERROR: Config: [Internet]: Proxy server address is not defined", false},
      {"a working directory that is a file",
       [&] {
         WriteWholeFile(f_Dir.File("afile"), "");
         Set("System.WriteDir", f_Dir.File("afile"));
       },
       18, "ERROR: Checking write permissions for working directory", false},
      {"the command and amplitude ports the same",
       [&] {
         Set("Command.AmplitudeEnabled", "yes");
         Set("Command.AmplitudePort", std::to_string(f_CommandPort));
       },
       35, "ERROR: Command port and amplitude port are equal in section [Command]", false},
      {"a log file whose directory is not there", [&] { Set("System.LogFile", f_Dir.File("nodir/ovicon.log")); }, 6,
       "ERROR: Checking write permissions for LOG directory: ", false},
      {"a refused COS line", [&] { Set("Radio.COS", "FOO:BAR"); }, 2,
       "ERROR: COS: Invalid radio interface type: \"FOO\"", true},
      {"a refused PTT line", [&] { Set("Radio.PTT", "COM"); }, 2, "ERROR: PTT: ", true},
      {"a refused static line", [&] { Set("Radio.STATIC", "FOO:BAR"); }, 2, "ERROR: STATIC", true},
      {"a sound configuration the sound library cannot read",
       [&] { WriteWholeFile(f_Home.File(".asoundrc"), "pcm.qevconnull {\n  type null\n"); }, 1, "", true},
  };

  const auto values = f_Values;
  const std::string asoundrc = ReadWholeFile(f_Home.File(".asoundrc"));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    f_Values = values;
    WriteWholeFile(f_Home.File(".asoundrc"), asoundrc);
    ::unlink(LogFile().c_str());
    Set("Server.ServerPort", std::to_string(UnusedLoopbackPort()));  // never reached
    c.Prepare();
    WriteConfig();
    if (c.NoConfig) ::unlink(Config().c_str());
    TOviconProcess run({"run", Config()}, f_Outputs.Path(), Env());
    std::optional<TOviconEnd> end = run.WaitFor(std::chrono::seconds(60));
    if (!end) {
      run.Kill(SIGKILL);
      ADD_FAILURE() << "the run did not end: " << run.OutSoFar() << run.ErrSoFar() << Log();
      continue;
    }
    EXPECT_EQ(end->ExitCode, c.Code) << end->Out << end->Err << Log();
    const std::string terminal = end->Out + end->Err;
    EXPECT_NE(terminal.find(c.Said), std::string::npos) << terminal;
    EXPECT_EQ(Log().find("QEV engine started"), std::string::npos) << Log();
    if (!c.Logged) continue;
    // The log's last line (the refusal) stands on the terminal too.
    const std::vector<std::string> log = Lines(Log());
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find(c.Said), std::string::npos) << Log();
    EXPECT_NE(Lines(terminal).size(), 0u);
    bool found = false;
    for (const std::string& l : Lines(terminal)) found = found || l == log.back();
    EXPECT_TRUE(found) << "terminal:\n" << terminal << "log:\n" << Log();
  }
}

}  // namespace
}  // namespace qev::test
