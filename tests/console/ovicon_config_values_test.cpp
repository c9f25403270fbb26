// Values that read but could never work (a radio line whose device can
// never answer, a sample rate no device opens at, a client version that is
// no version) stop the commands that would use them before anything starts,
// with the key and the value on the terminal and exit code 2; the commands
// that only read or change the file still take them.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/console/ovicon_run_fixture.h"

namespace qev::test {
namespace {

struct TRefusal {
  std::string Key;
  std::string Value;
  std::vector<std::string> Words;  // the command before the configuration
  std::string Said;                // the terminal holds this line
};

class OviconConfigValues : public OviconRun {
 protected:
  // Each refused with exit code 2 before anything starts; the first one's
  // file is still read as ever.
  void ExpectRefused(const std::vector<TRefusal>& aCases) {
    const auto values = f_Values;
    bool first = true;
    for (const TRefusal& c : aCases) {
      SCOPED_TRACE(c.Words[0] + " with " + c.Key + "=" + c.Value);
      f_Values = values;
      Set("Server.ServerPort", std::to_string(UnusedLoopbackPort()));  // never reached
      Set(c.Key, c.Value);
      WriteConfig();
      std::vector<std::string> args = c.Words;
      args.push_back(Config());
      TOviconProcess p(args, f_Outputs.Path(), Env());
      const std::optional<TOviconEnd> end = p.WaitFor(std::chrono::seconds(60));
      if (!end) {
        p.Kill(SIGKILL);
        ADD_FAILURE() << "still running: " << p.OutSoFar() << p.ErrSoFar();
        continue;
      }
      EXPECT_EQ(end->ExitCode, 2) << end->Out << end->Err;
      const std::vector<std::string> terminal = Lines(end->Out + end->Err);
      EXPECT_NE(std::find(terminal.begin(), terminal.end(), c.Said), terminal.end()) << end->Out << end->Err;
      EXPECT_EQ(Log().find("QEV engine started"), std::string::npos) << Log();
      ::unlink(LogFile().c_str());
      if (!first) continue;
      first = false;
      const TOviconResult get = RunOvicon(
          {"getparameter", c.Key.substr(0, c.Key.find('.')), c.Key.substr(c.Key.find('.') + 1), Config()}, Env());
      EXPECT_EQ(get.ExitCode, 0) << get.Err;
      EXPECT_EQ(get.Out, c.Value + "\n");
    }
    f_Values = values;
  }
};

TEST_F(OviconConfigValues, RadioLinesWhoseDeviceCouldNeverWorkAreRefused) {
  const std::string vox = "Invalid VOX threshold (a whole number from 0 to 32767): ";
  ExpectRefused({
      {"Radio.COS", "VOX:abc", {"run"}, "ERROR: COS: " + vox + "\"VOX:abc\""},
      {"Radio.COS", "VOX:-5", {"debug"}, "ERROR: COS: " + vox + "\"VOX:-5\""},
      {"Radio.COS",
       "COM::CTS",
       {"run"},
       "ERROR: COS: Invalid radio interface device (the serial port is not named): \"COM::CTS\""},
      {"Radio.PTT", "FILE:", {"run"}, "ERROR: PTT: Invalid radio interface device (the file is not named): \"FILE:\""},
      {"Radio.LIGHT",
       "COM::RTS",
       {"run"},
       "ERROR: LIGHT: Invalid radio interface device (the serial port is not named): \"COM::RTS\""},
      {"Radio.CONNECT",
       "VOX:100",
       {"run"},
       "ERROR: CONNECT: WRITE: wire \"VOX:100::NORMAL\": Invalid access to wire on the device"},
      {"Radio.STATIC",
       "FILE:" + f_Dir.File("static1") + ";FILE:",
       {"down"},
       "ERROR: STATIC[2]: Invalid radio interface device (the file is not named): \"FILE:\""},
  });
}

TEST_F(OviconConfigValues, RatesAndVersionsThatAreNoneAreRefused) {
  const std::string range = " Hz is not from 8000 to 192000";
  const std::string version =
      "ERROR: Config: [Server].PretendAsVersion: the client version to announce is not a "
      "positive number: ";
  ExpectRefused({
      {"Audio.InSampleRate", "0", {"run"}, "ERROR: Config: [Audio].InSampleRate: sample rate 0" + range},
      {"Audio.InSampleRate",
       "-44100",
       {"audiolevel"},
       "ERROR: Config: [Audio].InSampleRate: sample rate -44100" + range},
      {"Audio.InSampleRate",
       "9999999",
       {"checkinput", "CTRL:CTRL"},
       "ERROR: Config: [Audio].InSampleRate: sample rate 9999999" + range},
      {"Audio.OutSampleRate",
       "7999",
       {"audiospeedconfig"},
       "ERROR: Config: [Audio].OutSampleRate: sample rate 7999" + range},
      {"Server.PretendAsVersion", "-5", {"run"}, version + "-5"},
      {"Server.PretendAsVersion", "0", {"debug"}, version + "0"},
  });
}

}  // namespace
}  // namespace qev::test
