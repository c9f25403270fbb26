// DTMF commands and timed sounds on the test sound devices: keys made by sox
// are captured from the paced device and reach the manager's command
// collection through the audio engine's detector.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/tuq_convert.h"
#include "net/tuq_qev_logininfo.h"
#include "net/tuq_qev_server.h"
#include "tests/audio/alsa_test_env.h"
#include "tests/engine/mngr_event_log.h"
#include "tests/engine/mngr_test_util.h"
#include "tests/support/paced_device.h"
#include "tests/support/qev_peers.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

using audiotest::TAlsaTestEnv;
using mngrtest::MakeManager;
using mngrtest::TConfig;
using mngrtest::TEventLog;

// The two frequencies of a DTMF key.
std::pair<int, int> KeyFreqs(char aKey) {
  static const char* const kRows[] = {"123A", "456B", "789C", "*0#D"};
  static const int kLow[] = {697, 770, 852, 941};
  static const int kHigh[] = {1209, 1336, 1477, 1633};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      if (kRows[r][c] == aKey) return {kLow[r], kHigh[c]};
  return {0, 0};
}

// Raw 16-bit mono sound at 8000 Hz made by sox: silence, then each key as a
// 150 ms tone followed by 150 ms of silence, then silence to fill aSeconds.
std::string SoxKeys(const test::TTestTempDir& aDir, const std::string& aKeys, double aSeconds) {
  const std::vector<std::string> raw = {"-r", "8000", "-e", "signed", "-b", "16", "-c", "1", "-t", "raw"};
  auto synth = [&](std::vector<std::string> aEffect) {
    std::vector<std::string> argv = {"sox", "-n"};
    argv.insert(argv.end(), raw.begin(), raw.end());
    argv.push_back(aDir.File("part.raw"));
    argv.insert(argv.end(), aEffect.begin(), aEffect.end());
    EXPECT_EQ(0, test::RunProgram(argv).ExitCode) << "sox failed";
    return test::ReadWholeFile(aDir.File("part.raw"));
  };
  std::string all = synth({"trim", "0", "0.5"});
  for (char k : aKeys) {
    const auto [low, high] = KeyFreqs(k);
    all += synth({"synth", "0.15", "sine", std::to_string(low), "sine", std::to_string(high), "remix", "1v0.4,2v0.4"});
    all += synth({"trim", "0", "0.15"});
  }
  const size_t total = static_cast<size_t>(aSeconds * 8000) * 2;
  if (all.size() < total) all.append(total - all.size(), '\0');
  return all;
}

class ManagerSoundDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    TAlsaTestEnv::Get();
    TAlsaTestEnv::Get().ResetPacedRecord();
    cfg.Setup.Audio.CaptDeviceName = TAlsaTestEnv::kPacedName;
    cfg.Setup.Audio.PlayDeviceName = TAlsaTestEnv::kNullName;
    cfg.Setup.Audio.CaptSampleRate = 8000;
    cfg.Setup.Audio.PlaySampleRate = 8000;
    cfg.Setup.Audio.aud_CaptDTMFEnabled = true;
  }
  void TearDown() override {
    if (!m) return;
    m->SignalToAbort();
    EXPECT_TRUE(m->WaitForThreadEnd(60000));
    m.reset();
  }
  void Start(const UnicodeString& aDtmfCommands) {
    m = MakeManager(MNGR_FLAG_NO_SCHEDULER, cfg, owner);
    events.Bind(*m);
    // The paced device captures the keys at real time from the start of capture.
    m->SetDtmfCommandsText(aDtmfCommands);
    m->StartQEV();
    m->WaitForAllThreadsAreStarted();
  }
  bool WaitInfo(const std::string& aLine) {
    return owner.WaitServing([&] { return events.HasInfo(aLine); }, 20000);
  }
  bool WaitEvent(const std::string& aLine) {
    return owner.WaitServing([&] { return events.Count(aLine) > 0; }, 20000);
  }

  TQEVConsoleOwnerDispatcher owner;
  TConfig cfg;
  test::TTestTempDir dir;
  std::unique_ptr<TQEVManager> m;
  TEventLog events;
};

// The keys 9 1 2 3 keyed on the radio: "123" is found at the end of what was
// keyed and its network command waits for the end of the sound; an item with
// port 70000 was left out of the list with a log line, the others kept.
TEST_F(ManagerSoundDevices, KeysFromTheCaptureDeviceRunTheCommandTheyEndWith) {
  test::WriteWholeFile(TAlsaTestEnv::Get().PacedInFile(), SoxKeys(dir, "9123", 8));
  Start(u"*12:CONNECT:srv:70000:Net A;123:NETWORK:North;45:RESET");
  ASSERT_EQ(2u, m->DtmfCommands().size());
  ASSERT_TRUE(WaitInfo("Deffered DTMF command: 123:NETWORK:North")) << events.All();
  for (const char* k :
       {"DTMF tone: 9", "DTMF tone: 1", "DTMF tone: 2", "DTMF tone: 3", "Detected DTMF command: 123:NETWORK:North"})
    EXPECT_TRUE(events.HasInfo(k)) << k << "\n" << events.All();
  EXPECT_TRUE(events.HasInfo("WARNING: DTMF command is skipped: \"*12:CONNECT:srv:70000:Net A\": invalid port"))
      << events.All();
}

// After the login the connect sound that the table gives for this server is
// played to the radio side: the playback device gets the file's tone.
TEST_F(ManagerSoundDevices, TheConnectSoundOfTheServerIsPlayedAfterTheLogin) {
  test::TQEVMultiServer srv;
  ASSERT_TRUE(srv.Start(R"({"connections":[[{"op":"expect","match":"CT:.*"},{"op":"login","tags":[["SV","2014004"],)"
                        R"(["AL","OK"]]},{"op":"expect","match":"RX0"},{"op":"networks","names":["Main"]}]]})"));
  const std::string tone = dir.File("tone.wav");
  ASSERT_EQ(0, test::RunProgram({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", tone, "synth", "0.5", "sine", "1000",
                                 "vol", "0.5"})
                   .ExitCode);
  test::WriteWholeFile(dir.File("connsounds.cfg"),
                       "# server|port|network|sound\r\n127.0.0.1|" + std::to_string(srv.Port()) + "||" + tone + "\r\n");
  cfg.Setup.Audio.CaptDeviceName = TAlsaTestEnv::kNullName;
  cfg.Setup.Audio.PlayDeviceName = TAlsaTestEnv::kPacedName;
  cfg.Setup.System.ExeDir = Utf8StrToUnicodeStr(dir.Path() + "/");
  cfg.Setup.Internet.int_ServerActivityTimeout = 30;
  cfg.Setup.Sounds.ServiceSoundEnables[csnd_Connect] = true;
  cfg.Setup.Sounds.snd_ConnectSoundCfgEnabled = true;
  cfg.Setup.Sounds.ConnectSoundCfgFileName = Utf8StrToUnicodeStr(dir.File("connsounds.cfg"));
  Start(u"");
  auto server = std::make_shared<TQEVServer>();
  server->SetMainServerAddress(u"127.0.0.1");
  server->SetMainServerPort(srv.Port());
  m->SetServer(server);
  TQEVAccount account;
  account.acc_EMailAddress = u"ivan@example.org";
  account.acc_PasswordStatic = u"stat";
  account.acc_CharsetName = u"WINDOWS-1251";
  m->SetLoginInfo(TQEVLoginInfo(account));
  m->SetWorkMode(true);
  ASSERT_TRUE(WaitEvent("Initiated")) << events.All();
  ASSERT_TRUE(WaitEvent("ServiceSoundStarted " + std::to_string(csnd_Connect))) << events.All();
  // The tone's frequency from the zero crossings of the sound that is not silence.
  int crossings = 0, loud = 0;
  auto measure = [&] {
    const std::vector<int16_t> samples = test::TPacedRecording(TAlsaTestEnv::Get().PacedRecord()).AllSamples();
    crossings = loud = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
      if (std::abs(samples[i]) < 500 && std::abs(samples[i - 1]) < 500) continue;
      ++loud;
      crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    }
    return loud >= 3000;  // most of the 0.5 s tone
  };
  ASSERT_TRUE(owner.WaitServing(measure, 20000)) << loud << " loud samples";
  EXPECT_NEAR(1000.0, crossings * 8000.0 / 2 / loud, 60.0);
}

}  // namespace
}  // namespace qev
