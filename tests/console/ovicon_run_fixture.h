// What the tests of `Ovicon run` as a process share: a configuration for the
// test sound devices and the scripted QEV server, the server's scripts, and
// readers of the log and of what the server received.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/console/console_test_tools.h"
#include "tests/console/ovicon_process.h"
#include "tests/support/loopback.h"
#include "tests/support/paced_device.h"
#include "tests/support/qev_peers.h"
#include "tests/support/test_tools.h"
#include "tests/support/wait_until.h"

namespace qev::test {

// Lines the program prints before the log (the banner and its three about lines).
inline constexpr size_t kBannerLines = 4;
inline const std::regex kStampedLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: .*)");
// Long enough for every test: the server keeps the client alive meanwhile.
inline constexpr int kKeepAliveSeconds = 300;

inline std::vector<std::string> Lines(const std::string& aText) {
  std::vector<std::string> r;
  std::istringstream in(aText);
  std::string l;
  while (std::getline(in, l)) r.push_back(l);
  return r;
}

// The log lines without their time stamps.
inline std::vector<std::string> Texts(const std::string& aLog) {
  std::vector<std::string> r;
  for (const std::string& l : Lines(aLog))
    if (std::regex_match(l, kStampedLine)) r.push_back(l.substr(25));
  return r;
}

inline int Count(const std::vector<std::string>& aTexts, const std::string& aText) {
  int n = 0;
  for (const std::string& t : aTexts) n += t == aText;
  return n;
}

inline std::string DecodeHex(const std::string& aHex) {
  std::string r;
  for (size_t i = 0; i + 1 < aHex.size(); i += 2)
    r.push_back(static_cast<char>(std::stoi(aHex.substr(i, 2), nullptr, 16)));
  return r;
}

// What a server's connection received: its text lines, decoded.
inline std::vector<std::string> ReceivedLines(const std::vector<std::string>& aRecord) {
  std::vector<std::string> r;
  for (const std::string& l : aRecord)
    if (l.rfind("L ", 0) == 0) r.push_back(DecodeHex(l.substr(2)));
  return r;
}

inline bool HasLineStarting(const std::vector<std::string>& aLines, const std::string& aPrefix) {
  for (const std::string& l : aLines)
    if (l.rfind(aPrefix, 0) == 0) return true;
  return false;
}

// The steps of one server connection: the login (the manager's login line is
// already in), the networks, then aSteps, then keep-alives.
inline std::string Connection(const std::string& aSteps, const std::string& aAccessLevel = "OK") {
  std::string s = R"([{"op":"login","version":"2014004","tags":[["SV","2014004"],["AL",")" + aAccessLevel +
                  R"("],["SEF","15"],["NT","Main"],["ID","17"]]},)"
                  R"({"op":"expect","match":"RX0","timeout":120},{"op":"networks","names":["Main","Second"]})";
  if (!aSteps.empty()) s += "," + aSteps;
  for (int i = 0; i < kKeepAliveSeconds; ++i) s += R"(,{"op":"keepalive"},{"op":"sleep","ms":1000})";
  return s + "]";
}

inline std::string Refused(const std::string& aAccessLevel) {
  return R"([{"op":"login","tags":[["SV","2014004"],["AL",")" + aAccessLevel + R"("]]}])";
}

inline const char* const kTwoClients =
    R"({"op":"clients3","clients":[{"status":"80","fields":[["8","17"],["2","LA1TST, Tester"],["5","NO"]]},)"
    R"({"status":"80","fields":[["8","42"],["2","R1ABC, Ivan"],["6","Moscow"],["5","RU"]]}]})";

// The client, its server, its files and its sound devices: a private ALSA
// configuration with a null device ("ALSA:qevconnull") and a paced device
// whose capture plays the file tone.raw of the home directory at real time
// ("ALSA:qevcontone").
class OviconRun : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteWholeFile(f_Home.File(".asoundrc"), "pcm.qevconnull {\n  type null\n}\n" + PacedDeviceTypeConf() +
                                                 PacedDeviceConf("qevcontone", "", f_Home.File("tone.raw")));
    f_CommandPort = UnusedLoopbackPort();
    Set("Auth.Callsign", "LA1TST");
    Set("Auth.OperatorName", "Tester");
    Set("Auth.EMailAddress", "tester@example.org");
    Set("Auth.City", "Oslo");
    Set("Auth.Country", "Norway");
    Set("Auth.Password", "secret1");
    Set("Auth.ClientType", "PC");
    Set("Server.ServerAddress", "127.0.0.1");
    Set("Manager.DynamicPasswordMode", "NO");
    Set("Audio.InDevice", "ALSA:qevconnull");
    Set("Audio.OutDevice", "ALSA:qevconnull");
    Set("Audio.InSampleRate", "8000");
    Set("Audio.OutSampleRate", "8000");
    Set("Radio.COS", "CTRL:CTRL");
    Set("System.WriteDir", f_Dir.Path());
    Set("System.LogFile", LogFile());
    Set("System.CharsetName", "UTF-8");
    Set("System.LogClientList", "FULL");
    Set("Command.CommandEnabled", "yes");
    Set("Command.CommandIPVersion", "4");
    Set("Command.CommandPort", std::to_string(f_CommandPort));
  }

  void Set(const std::string& aName, const std::string& aValue) {
    const size_t dot = aName.find('.');
    f_Values[aName.substr(0, dot)][aName.substr(dot + 1)] = aValue;
  }
  std::string ConfigText() const {
    std::string text;
    for (const auto& [section, keys] : f_Values) {
      text += "[" + section + "]\n";
      for (const auto& [key, value] : keys) text += key + "=" + value + "\n";
    }
    return text;
  }
  std::string WriteConfig() {
    WriteWholeFile(Config(), ConfigText());
    return Config();
  }
  std::string Config() const { return f_Dir.File("run.cfg"); }
  std::string LogFile() const { return f_Dir.File("ovicon.log"); }
  std::string Log() const { return PathExists(LogFile()) ? ReadWholeFile(LogFile()) : std::string(); }

  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env = f_ExtraEnv;
    env["HOME"] = f_Home.Path();
    env["JACK_NO_START_SERVER"] = "1";
    return env;
  }

  // A square wave of the given amplitude for the tone device: raw 16-bit
  // samples at 8000 Hz, long enough for any test (the device is not paced by
  // a clock and reads ahead).
  void WriteTone(int16_t aAmplitude) {
    constexpr int kSeconds = 120;
    std::string raw;
    raw.reserve(8000 * 2 * kSeconds);
    for (int i = 0; i < 8000 * kSeconds; ++i) {
      const int16_t v = (i / 8) % 2 ? aAmplitude : static_cast<int16_t>(-aAmplitude);
      raw.push_back(static_cast<char>(v & 0xFF));
      raw.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    WriteWholeFile(f_Home.File("tone.raw"), raw);
  }

  // A voice-like sound in GSM 06.10 WAV, made by sox.
  std::string VoiceWav() {
    const std::string wav = f_Dir.File("voice.wav");
    if (!PathExists(wav)) {
      const TRunResult r =
          RunProgram({"sox",  "-n",      "-r",   "8000", "-c",      "1", "-e", "gsm-full-rate", wav,  "synth", "2",
                      "sine", "200-600", "sine", "800",  "tremolo", "5", "60", "vol",           "0.5"});
      EXPECT_EQ(r.ExitCode, 0) << "sox could not make the sound (scripts/setup.sh installs it)";
    }
    return wav;
  }

  void StartServer(const std::vector<std::string>& aConnections) {
    std::string script = R"({"probe":[],"connections":[)";
    for (size_t i = 0; i < aConnections.size(); ++i) script += (i ? "," : "") + aConnections[i];
    ASSERT_TRUE(f_Server.Start(script + "]}")) << "qev_multi_server.py did not start";
    Set("Server.ServerPort", std::to_string(f_Server.Port()));
  }

  // The command's words before the configuration.
  void StartClient(const std::vector<std::string>& aWords = {"run"}, const std::string& aProgram = QEV_OVICON_PATH) {
    WriteConfig();
    std::vector<std::string> args = aWords;
    args.push_back(Config());
    f_Client = std::make_unique<TOviconProcess>(args, f_Outputs.Path(), Env(), aProgram);
  }

  bool WaitLog(const std::string& aText) {
    return WaitUntil([&] { return Log().find(aText) != std::string::npos; }, std::chrono::seconds(60));
  }
  bool WaitLoggedIn() { return WaitLog(": QEV protocol is initiated: MAIN SERVER: "); }

  TOviconResult Remote(std::vector<std::string> aArgs) {
    aArgs.push_back(Config());
    return RunOvicon(aArgs, f_ExtraEnv);
  }

  TOviconEnd Stop(int aSignal) {
    f_Client->Kill(aSignal);
    return f_Client->Wait();
  }

  // Every line of the log is whole: after the banner, each carries its stamp.
  void ExpectWholeLines() {
    const std::vector<std::string> lines = Lines(Log());
    ASSERT_GT(lines.size(), kBannerLines);
    EXPECT_EQ(lines[0], "QEVClient-console (Linux) revision 7312");
    for (size_t i = kBannerLines; i < lines.size(); ++i)
      EXPECT_TRUE(std::regex_match(lines[i], kStampedLine)) << "line " << i + 1 << ": " << lines[i];
  }

  TTestTempDir f_Dir;
  TTestTempDir f_Outputs;
  TTestTempDir f_Home;
  TQEVMultiServer f_Server;
  int f_CommandPort = 0;
  std::map<std::string, std::map<std::string, std::string>> f_Values;
  // More of the environment of the programs started (a locale).
  std::map<std::string, std::string> f_ExtraEnv;
  std::unique_ptr<TOviconProcess> f_Client;
};

}  // namespace qev::test
