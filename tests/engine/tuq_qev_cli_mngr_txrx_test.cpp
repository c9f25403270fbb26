// The transmit and receive paths end to end: a manager on the scripted QEV
// server, the paced test sound device (a tone in its capture file, what it
// played read back from its recording) and flag-file radio lines. Its tick
// seam drives every catch, lost, retry, settling and courtesy time; the tests
// wait on events and on what the server logged, never on time. Sound goes
// through GSM both ways and is checked with sox and by its pitch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <dirent.h>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "lib/tuq_convert.h"
#include "net/tuq_qev_logininfo.h"
#include "net/tuq_qev_server.h"
#include "tests/audio/alsa_test_env.h"
#include "tests/support/audio_test_util.h"
#include "tests/engine/mngr_event_log.h"
#include "tests/engine/mngr_test_util.h"
#include "tests/support/loopback.h"
#include "tests/support/paced_device.h"
#include "tests/support/qev_peers.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

using audiotest::TAlsaTestEnv;
using test::LineRecord;
using mngrtest::TConfig;
using mngrtest::TEventLog;
using P = TQEVManagerTestPeer;

constexpr uint32_t kWaitMs = 60000;
constexpr int kRate = 8000;

// ---- sound made and read with sox

void Sox(const std::vector<std::string>& aArgs) {
  std::vector<std::string> argv = {"sox"};
  argv.insert(argv.end(), aArgs.begin(), aArgs.end());
  ASSERT_EQ(test::RunProgram(argv).ExitCode, 0) << "sox failed (is sox installed?)";
}

void MakeTonePcmWav(const std::string& aPath, int aFreq, double aSeconds, double aVolume) {
  Sox({"-n", "-r", "8000", "-c", "1", "-b", "16", aPath, "synth", std::to_string(aSeconds), "sine",
       std::to_string(aFreq), "vol", std::to_string(aVolume)});
}

// A tone as a server sends it: GSM 06.10 blocks in a WAV file.
void MakeToneGsmWav(const std::string& aDir, const std::string& aPath, int aFreq, double aSeconds) {
  MakeTonePcmWav(aDir + "/pcm.wav", aFreq, aSeconds, 0.3);
  Sox({aDir + "/pcm.wav", "-e", "gsm-full-rate", aPath});
}

// The GSM blocks of the sound packets in a server's log, decoded by sox.
std::vector<int16_t> DecodeSentSound(const std::vector<std::string>& aLog, const std::string& aDir) {
  std::vector<uint8_t> blocks;
  for (const std::string& l : aLog) {
    if (l.rfind("S1 ", 0) != 0 && l.rfind("S8 ", 0) != 0) continue;
    for (size_t i = 3; i + 1 < l.size(); i += 2)
      blocks.push_back(static_cast<uint8_t>(std::stoi(l.substr(i, 2), nullptr, 16)));
  }
  if (blocks.empty()) return {};
  audiotest::WriteBytes(aDir + "/sent.wav", audiotest::MakeGsmWav(blocks));
  Sox({aDir + "/sent.wav", "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16", "-c", "1", aDir + "/sent.raw"});
  return audiotest::ReadRawS16(aDir + "/sent.raw");
}

// Decoded sound without its silent samples: what is left of it whatever
// silence the device got before, between or inside it (SplitPlayed with
// a quiet level of 0 and gaps of one sample takes the same out of what was
// played), to be compared sample for sample.
std::vector<int16_t> Audible(const std::vector<int16_t>& aSamples) {
  std::vector<int16_t> out;
  std::copy_if(aSamples.begin(), aSamples.end(), std::back_inserter(out), [](int16_t v) { return v != 0; });
  return out;
}

// Windows of one block, each named by the tone it holds: 0 for silence,
// the frequency of the two asked for that dominates, or -1.
std::vector<int> ToneWindows(const std::vector<int16_t>& aSamples, int aFreqA, int aFreqB) {
  std::vector<int> out;
  for (size_t i = 0; i + 320 <= aSamples.size(); i += 320) {
    const int16_t* w = aSamples.data() + i;
    if (audiotest::Rms(w, 320) < 500) {
      out.push_back(0);
      continue;
    }
    const double a = audiotest::ToneAmplitude(w, 320, aFreqA, kRate);
    const double b = audiotest::ToneAmplitude(w, 320, aFreqB, kRate);
    out.push_back(a > 3 * b ? aFreqA : b > 3 * a ? aFreqB : -1);
  }
  return out;
}

int CountOf(const std::vector<int>& aValues, int aValue) {
  return static_cast<int>(std::count(aValues.begin(), aValues.end(), aValue));
}

// The windows as one character each, for failure messages.
std::string Dump(const std::vector<int16_t>& aSamples) {
  std::string s = std::to_string(aSamples.size()) + " samples: ";
  for (int w : ToneWindows(aSamples, 1000, 2000)) s += w == 0 ? '.' : w == 1000 ? '1' : w == 2000 ? '2' : '?';
  return s;
}

// ---- the server's log

int CountRecords(const std::vector<std::string>& aLog, const std::string& aPrefix) {
  int n = 0;
  for (const auto& l : aLog) n += l.rfind(aPrefix, 0) == 0;
  return n;
}
int SoundPackets(const std::vector<std::string>& aLog) {
  return CountRecords(aLog, "S1 ") + CountRecords(aLog, "S8 ");
}
int CountLine(const std::vector<std::string>& aLog, const std::string& aText) {
  const std::string r = LineRecord(aText);
  return static_cast<int>(std::count(aLog.begin(), aLog.end(), r));
}

// True when aWanted appear in aLines in this order (others may come between).
bool InOrder(const std::vector<std::string>& aLines, const std::vector<std::string>& aWanted) {
  size_t k = 0;
  for (const auto& l : aLines)
    if (k < aWanted.size() && l == aWanted[k]) ++k;
  return k == aWanted.size();
}

// The lines between the first aFrom and the next aTo.
std::vector<std::string> Between(const std::vector<std::string>& aLines, const std::string& aFrom,
                                 const std::string& aTo) {
  std::vector<std::string> r;
  auto b = std::find(aLines.begin(), aLines.end(), aFrom);
  if (b == aLines.end()) return r;
  for (auto i = b + 1; i != aLines.end() && *i != aTo; ++i) r.push_back(*i);
  return r;
}

// ---- scripts

// Two clients, "spk" (index 1) and "oth" (index 2); logged in and listed.
const std::string kLogin =
    R"({"op":"expect","match":"CT:.*"},{"op":"login","version":"2014004","tags":[["SV","2014004"],)"
    R"(["AL","OWNER"],["SEF","15"],["NT","Main"],["ID","me"]]},{"op":"expect","match":"RX0"},)"
    R"({"op":"networks","names":["Main"]},{"op":"clients3","clients":[)"
    R"({"status":"80","fields":[["8","spk"],["2","Speaker"]]},{"status":"80","fields":[["8","oth"],["2","Other"]]}]})";

std::string Script(const std::string& aSteps) {
  return R"({"connections":[[)" + kLogin + (aSteps.empty() ? "" : "," + aSteps) + R"(]],"probe":[]})";
}
std::string Sound(int aIndex, int aPackets, const std::string& aFile) {
  return R"({"op":"sound","index":)" + std::to_string(aIndex) + R"(,"packets":)" + std::to_string(aPackets) +
         R"(,"file":")" + aFile + R"("})";
}
// The server waits for the probe the test sends once the client receives.
const std::string kAfterProbe = R"({"op":"expect_unknown","timeout":120})";
const std::string kApprove =
    R"({"op":"expect","match":"TX0","timeout":120},{"op":"sleep","ms":300},{"op":"own_index","index":1})";

class ManagerTxRx : public ::testing::Test {
 protected:
  void SetUp() override {
    TAlsaTestEnv::Get();
    TQEVAudioParams& a = cfg.Setup.Audio;
    a.CaptDeviceName = TAlsaTestEnv::kPacedName;
    a.PlayDeviceName = TAlsaTestEnv::kNullName;
    a.CaptSampleRate = a.PlaySampleRate = kRate;
    a.aud_CaptFactor = a.aud_PlayFactor = 1;
    a.CaptQuality = a.PlayQuality = acq_NO;
    a.aud_PlayBufferLimitTime = 3000;
    cfg.Setup.Internet.int_ServerActivityTimeout = 30;
    cfg.Setup.Manager.DynPassMode = dpm_NO;
    cfg.Setup.System.ExeDir = Utf8StrToUnicodeStr(dir.Path());
    account.acc_Callsign = u"R1ABC";
    account.acc_OperatorName = u"Ivan";
    account.acc_EMailAddress = u"ivan@example.org";
    account.acc_PasswordStatic = u"stat";
    account.acc_CharsetName = u"WINDOWS-1251";
    server = std::make_shared<TQEVServer>();
    server->SetMainServerAddress(u"127.0.0.1");
  }

  void TearDown() override {
    if (!m) return;
    const std::shared_ptr<TTuqPoolBuffers> pool = P::Pool(*m);
    m->SignalToAbort();
    EXPECT_TRUE(m->WaitForThreadEnd(kWaitMs));
    m.reset();
    // Every block went back: the flat queue, the FIFOs and the engine returned theirs.
    EXPECT_EQ(pool->CanGetBuffersFromPool(), pool->Count());
    test::CloseFd(ampFd);
  }

  // A tone in the capture file, long enough for the whole test.
  void ToneInCaptureFile(int aFreq, double aAmplitude) {
    audiotest::WriteRawS16(TAlsaTestEnv::Get().PacedInFile(), audiotest::Tone(aFreq, aAmplitude, kRate, kRate * 120));
  }

  // PTT, LIGHT and (optionally) COS on flag files; radio mode on.
  void RadioLines(bool aCos) {
    pttFile = dir.File("ptt");
    lightFile = dir.File("light");
    if (aCos) cosFile = dir.File("cos");
  }

  void Start(const std::string& aScript, const UnicodeString& aNoSoundList = u"") {
    ASSERT_TRUE(srv.Start(aScript));
    server->SetMainServerPort(srv.Port());
    m = std::make_unique<TQEVManager>(MNGR_FLAG_NO_SCHEDULER, &cfg.Linker, u"", nullptr, aNoSoundList, nullptr,
                                      cfg.Charsets, owner);
    events.Bind(*m);
    BindTxRx();
    m->SetTickSourceForTests([this] { return tick.load(); });
    m->SetServer(server);
    m->SetLoginInfo(TQEVLoginInfo(account));
    UnicodeString err;
    if (!pttFile.empty()) {
      ASSERT_TRUE(m->RegisterSignalInterface(ist_PTT, u"FILE:" + Utf8StrToUnicodeStr(pttFile), err));
      ASSERT_TRUE(m->RegisterSignalInterface(ist_LIGHT, u"FILE:" + Utf8StrToUnicodeStr(lightFile), err));
      if (!cosFile.empty()) {
        ASSERT_TRUE(m->RegisterSignalInterface(ist_COS, u"FILE:" + Utf8StrToUnicodeStr(cosFile), err));
      }
      m->SetRadioModeWithoutThread(true);
    }
    if (before) before();
    m->StartQEV();
    m->WaitForAllThreadsAreStarted();
    m->SetWorkMode(true);
    if (waitLogin) {
      ASSERT_TRUE(WaitEvent("Initiated")) << events.All();
    }
  }

  void BindTxRx() {
    auto ev = [this](const char* aName) { return [this, aName] { events.Add(aName); }; };
    m->OnCarrierOn = ev("CarrierOn");
    m->OnCarrierOff = ev("CarrierOff");
    m->OnTxRequested = ev("TxRequested");
    m->OnTxRequestDiscarded = ev("TxRequestDiscarded");
    m->OnTxRejected = ev("TxRejected");
    m->OnTxApproved = [this] { events.Add("TxApproved" + LineFiles()); };
    m->OnTxStopped = [this](uint32_t, uint32_t aSound, uint32_t, uint32_t) {
      txSoundTicks = aSound;
      events.Add("TxStopped" + LineFiles());
    };
    m->OnTxAbortedByServer = [this](uint32_t, uint32_t, uint32_t, uint32_t) {
      events.Add("TxAbortedByServer" + LineFiles());
    };
    m->OnRxStarted = [this](const TQEVClientRec& r) {
      events.Add("RxStarted " + UnicodeStrToUtf8(r.cr_ClientIdU) + LineFiles());
    };
    m->OnRxStopped = [this](uint32_t, uint32_t aSound, uint32_t, uint32_t) {
      rxSoundTicks += aSound;
      events.Add("RxStopped");
    };
    m->OnPttStatusChanged = [this] { events.Add(std::string("Ptt ") + (m->PttLineStatus() ? "1" : "0")); };
    m->OnLightStatusChanged = [this] { events.Add(std::string("Light ") + (m->LightLineStatus() ? "1" : "0")); };
    m->OnServiceSoundStarted = [this](TQEVServiceSound s) {
      events.Add("ServiceSoundStarted " + std::to_string(s) + LineFiles());
    };
    m->OnServiceSoundStopped = [this](TQEVServiceSound s) {
      events.Add("ServiceSoundStopped " + std::to_string(s) + LineFiles());
    };
    m->OnCaptMax = [this](int32_t) { ++capt; };
  }

  // The flag files of PTT and LIGHT at the moment of an event (radio tests only).
  std::string LineFiles() const {
    if (pttFile.empty()) return "";
    return std::string(" ptt=") + (test::PathExists(pttFile) ? "1" : "0") +
           " light=" + (test::PathExists(lightFile) ? "1" : "0");
  }

  bool Wait(const std::function<bool()>& aDone) { return owner.WaitServing(aDone, kWaitMs); }
  bool WaitEvent(const std::string& aLine, int aCount = 1) {
    return Wait([&] { return events.Count(aLine) >= aCount; });
  }
  bool WaitPrefix(const std::string& aPrefix, int aCount = 1) {
    return Wait([&] { return events.CountPrefix(aPrefix) >= aCount; });
  }
  bool WaitServer(const std::function<bool(const std::vector<std::string>&)>& aDone) {
    return Wait([&] { return aDone(srv.RecordedLines()); });
  }
  // A few capture events more, so that the manager has looked at the lines again.
  bool Capt(int aCount = 3) {
    const int c = capt;
    return Wait([&] { return capt >= c + aCount; });
  }
  // A log line posted from here and delivered back: the manager thread serves its queue.
  bool Ping(const std::string& aText) {
    m->MngrQueue_Info(Utf8StrToUnicodeStr(aText));
    return Wait([&] { return events.HasInfo(aText); });
  }
  // The manager's ticks move on. A pass reads them when it begins, so two
  // log lines, the second posted once the first came back, make sure that
  // what the manager does from then on runs on the new ticks.
  void Advance(TTuqTick32 aMs) {
    tick += aMs;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(Ping("tick " + std::to_string(tick.load()) + " " + std::to_string(i)));
  }
  static void SetFlag(const std::string& aPath, bool aOn) {
    if (aOn)
      test::WriteWholeFile(aPath, "");
    else
      ::unlink(aPath.c_str());
  }

  TQEVConsoleOwnerDispatcher owner;
  TConfig cfg;
  TQEVAccount account;
  TQEVServerRef server;
  test::TTestTempDir dir;
  test::TQEVMultiServer srv;
  std::unique_ptr<TQEVManager> m;
  TEventLog events;
  std::atomic<TTuqTick32> tick{1000000};
  std::function<void()> before;
  bool waitLogin = true;  // Start returns once logged in
  std::string pttFile, lightFile, cosFile;
  int capt = 0;
  uint32_t txSoundTicks = 0;
  uint32_t rxSoundTicks = 0;
  int ampFd = -1;
};

// The owner's carrier (in radio mode): the request, the approval, the
// captured tone at the server, the recorder's copy, the amplitude samples,
// and after the end the courtesy sound once its delay has run on the loop's
// ticks. PTT keys only for that sound, never while the client sends.
TEST_F(ManagerTxRx, OwnCarrierSendsTheToneAndTheCourtesySoundFollowsItsDelay) {
  ToneInCaptureFile(1000, 8000);
  RadioLines(false);
  cfg.Setup.stp_Recorder.wrc_Enabled = true;
  cfg.Setup.stp_Recorder.wrc_Direction = frd_RADIO;
  cfg.Setup.stp_Recorder.wrc_SubdirMode = fwsm_NONE;
  cfg.Setup.stp_Recorder.wrc_Directory = Utf8StrToUnicodeStr(dir.File("rec"));
  ::mkdir(dir.File("rec").c_str(), 0700);
  cfg.Setup.stp_Channel.cfg_AmpEnabled = true;
  cfg.Setup.stp_Channel.cfg_AmpPort = test::UnusedLoopbackPort();
  before = [this] {
    m->SetCarrierEmulationMode(true);
    m->SetCourtesyDelay(1000);
  };
  Start(Script(kApprove + R"(,{"op":"expect_sound","count":5,"timeout":120},)"
                          R"({"op":"expect","match":"RX0","timeout":120})"));
  // The squelch of the start settles.
  ASSERT_TRUE(Capt());
  Advance(10);
  ASSERT_TRUE(Wait([&] { return (ampFd = test::ConnectLoopback(cfg.Setup.stp_Channel.cfg_AmpPort)) >= 0; }));

  m->CarrierOn();
  ASSERT_TRUE(WaitPrefix("TxApproved")) << events.All();
  EXPECT_EQ(1, events.Count("TxApproved ptt=0 light=1")) << events.All();
  ASSERT_TRUE(WaitServer([](const auto& l) { return SoundPackets(l) >= 5; }));
  m->CarrierOff();
  ASSERT_TRUE(WaitPrefix("TxStopped")) << events.All();
  EXPECT_EQ(1, events.Count("TxStopped ptt=0 light=0")) << events.All();
  EXPECT_GE(txSoundTicks, 5u * 40u);

  // The courtesy sound waits for its delay on the loop's ticks, and the loop serves meanwhile.
  ASSERT_TRUE(Ping("while the courtesy waits"));
  Advance(999);
  ASSERT_TRUE(Ping("a moment before"));
  EXPECT_EQ(0, events.CountPrefix("ServiceSoundStarted")) << events.All();
  Advance(1);
  m->WakeUp();
  ASSERT_TRUE(WaitPrefix("ServiceSoundStopped 0")) << events.All();
  EXPECT_TRUE(InOrder(events.Lines, {"CarrierOn", "TxRequested", "Light 1", "TxApproved ptt=0 light=1", "CarrierOff",
                                     "Light 0", "TxStopped ptt=0 light=0", "Ptt 1",
                                     "ServiceSoundStarted 0 ptt=1 light=0", "Ptt 0",
                                     "ServiceSoundStopped 0 ptt=0 light=0"}))
      << events.All();
  // Nothing keyed the radio while the client was sending.
  const auto tx = Between(events.Lines, "TxApproved ptt=0 light=1", "TxStopped ptt=0 light=0");
  EXPECT_EQ(0, static_cast<int>(std::count(tx.begin(), tx.end(), "Ptt 1"))) << events.All();
  ASSERT_TRUE(WaitServer([](const auto& l) { return CountLine(l, "RX0") >= 2; }));

  // The server got the tone of the capture file.
  const auto log = srv.RecordedLines();
  EXPECT_EQ(1, CountLine(log, "TX0"));
  const std::vector<int16_t> sent = DecodeSentSound(log, dir.Path());
  ASSERT_GE(sent.size(), 5u * 320u);
  const auto windows = ToneWindows(sent, 1000, 2000);
  EXPECT_GE(CountOf(windows, 1000), static_cast<int>(windows.size()) - 6) << "windows: " << windows.size();
  const int16_t* mid = sent.data() + sent.size() / 2;
  EXPECT_NEAR(audiotest::PeakFrequency(mid, 960, kRate, 1000, 100), 1000, 20);
  EXPECT_NEAR(audiotest::ToneAmplitude(mid, 960, 1000, kRate), 8000, 2000);

  // The recorder's copy of the own transmission.
  ASSERT_TRUE(Wait([&] {
    return std::any_of(events.Info.begin(), events.Info.end(),
                       [](const std::string& l) { return l.rfind("RECORDER: file is written", 0) == 0; });
  })) << events.All();
  std::string recorded;
  if (DIR* d = ::opendir(dir.File("rec").c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 5 && n.compare(n.size() - 5, 5, "R.wav") == 0) recorded = dir.File("rec/" + n);
    }
    ::closedir(d);
  }
  ASSERT_FALSE(recorded.empty());
  const auto wav = audiotest::ReadBytes(recorded);
  ASSERT_GT(wav.size(), 44u + 2u * 3200u);
  const int16_t* pcm = reinterpret_cast<const int16_t*>(wav.data() + 44);
  const int count = static_cast<int>((wav.size() - 44) / 2);
  EXPECT_NEAR(audiotest::PeakFrequency(pcm + count / 2, 960, kRate, 1000, 100), 1000, 20);

  // The amplitude port saw the captured level while the client sent.
  const std::string amp = test::ReadSome(ampFd, 1 << 20, 500);
  int loud = 0;
  for (size_t p = amp.find('C'); p != std::string::npos; p = amp.find('C', p + 1))
    loud += std::atoi(amp.c_str() + p + 1) >= 4000;
  EXPECT_GT(loud, 0) << amp.substr(0, 200);
}

// COS from a flag file: a pulse shorter than the catch time asks for
// nothing; a longer one asks once the catch time has passed; a drop shorter
// than the lost time keeps the transmission; after a sound the squelch
// settles before COS counts again.
TEST_F(ManagerTxRx, CosWithCatchAndLostTimesAndSquelchSettling) {
  ToneInCaptureFile(1000, 8000);
  RadioLines(true);
  before = [this] {
    m->SetCarrierCatchTime(300);
    m->SetCarrierLostTime(500);
    m->SetSquelchSettlingTime(1000);
  };
  Start(Script(kApprove + R"(,{"op":"expect","match":"RX0","timeout":120},)"
                          R"({"op":"expect","match":"TX0","timeout":120})"));
  // The squelch of the start settles.
  ASSERT_TRUE(Capt());
  Advance(1000);
  ASSERT_TRUE(Capt());

  // 200 ms of carrier: nothing.
  SetFlag(cosFile, true);
  ASSERT_TRUE(Capt());
  Advance(200);
  ASSERT_TRUE(Capt());
  SetFlag(cosFile, false);
  ASSERT_TRUE(Capt());
  Advance(1000);
  ASSERT_TRUE(Capt());
  EXPECT_EQ(0, events.Count("CarrierOn")) << events.All();

  // 300 ms of carrier: the request.
  SetFlag(cosFile, true);
  ASSERT_TRUE(Capt());
  Advance(299);
  ASSERT_TRUE(Capt());
  EXPECT_EQ(0, events.Count("CarrierOn")) << events.All();
  Advance(1);
  ASSERT_TRUE(WaitEvent("CarrierOn")) << events.All();
  ASSERT_TRUE(WaitPrefix("TxApproved")) << events.All();

  // A drop shorter than the lost time.
  SetFlag(cosFile, false);
  ASSERT_TRUE(Capt());
  Advance(499);
  ASSERT_TRUE(Capt());
  SetFlag(cosFile, true);
  ASSERT_TRUE(Capt());
  Advance(1000);
  ASSERT_TRUE(Capt());
  EXPECT_EQ(0, events.Count("CarrierOff")) << events.All();
  EXPECT_EQ(MGR_STATE_TX, m->State());

  // The carrier lost for good.
  SetFlag(cosFile, false);
  ASSERT_TRUE(Capt());
  Advance(499);
  ASSERT_TRUE(Capt());
  EXPECT_EQ(0, events.Count("CarrierOff")) << events.All();
  Advance(1);
  ASSERT_TRUE(WaitEvent("CarrierOff")) << events.All();
  ASSERT_TRUE(WaitPrefix("ServiceSoundStopped 0")) << events.All();
  EXPECT_EQ(1, events.Count("TxApproved ptt=0 light=1")) << events.All();
  EXPECT_TRUE(InOrder(events.Lines, {"TxStopped ptt=0 light=0", "ServiceSoundStarted 0 ptt=1 light=0",
                                     "ServiceSoundStopped 0 ptt=0 light=0"}))
      << events.All();

  // After the courtesy sound the squelch settles for 1000 ms: COS waits that long, then its catch time.
  SetFlag(cosFile, true);
  ASSERT_TRUE(Capt());
  Advance(600);
  ASSERT_TRUE(Capt());
  EXPECT_EQ(1, events.Count("CarrierOn")) << events.All();
  Advance(400);
  ASSERT_TRUE(Capt());
  EXPECT_EQ(1, events.Count("CarrierOn")) << events.All();
  Advance(300);
  ASSERT_TRUE(WaitEvent("CarrierOn", 2)) << events.All();
  ASSERT_TRUE(WaitServer([](const auto& l) { return CountLine(l, "TX0") >= 2; }));
}

// A request the protocol refuses (it receives a speaker whose sound is not
// played) is asked again once the retry delay has run; the approved
// transmission is then ended by the server.
TEST_F(ManagerTxRx, RefusedRequestIsRetriedAfterItsDelayAndTheServerEndsIt) {
  ToneInCaptureFile(1000, 8000);
  MakeToneGsmWav(dir.Path(), dir.File("t49.wav"), 1000, 1.0);
  test::WriteWholeFile(dir.File("nosound.txt"), "spk\n");
  cfg.Setup.Sounds.ServiceSoundEnables[csnd_Reject] = false;
  before = [this] {
    m->SetResetCosDetectorOnTxRejectEnabled(true);
    m->SetResetCosDetectorOnTxRejectDelay(500);
  };
  Start(Script(kAfterProbe + "," + Sound(1, 3, dir.File("t49.wav")) + "," + kAfterProbe + R"(,{"op":"keepalive"},)" +
               kApprove + R"(,{"op":"expect_sound","count":3,"timeout":120},{"op":"keepalive"})"),
        Utf8StrToUnicodeStr(dir.File("nosound.txt")));
  m->SendUnknownCommand();
  ASSERT_TRUE(Wait([&] { return P::Proto(*m).State() == PROTO_STATE_RX; }));

  m->CarrierOn();
  ASSERT_TRUE(WaitEvent("TxRejected")) << events.All();
  EXPECT_EQ(MGR_STATE_CONNECTED, m->State());
  // The refusal leaves the reception to run; the server ends it.
  m->SendUnknownCommand();
  ASSERT_TRUE(Wait([&] { return P::Proto(*m).State() == PROTO_STATE_IDLE; }));
  ASSERT_TRUE(Capt());
  Advance(499);
  ASSERT_TRUE(Capt());
  EXPECT_EQ(1, events.Count("TxRequested")) << events.All();
  EXPECT_EQ(0, CountLine(srv.RecordedLines(), "TX0"));
  Advance(1);
  ASSERT_TRUE(WaitServer([](const auto& l) { return CountLine(l, "TX0") >= 1; })) << events.All();
  ASSERT_TRUE(WaitEvent("TxApproved")) << events.All();

  ASSERT_TRUE(WaitEvent("TxAbortedByServer")) << events.All();
  EXPECT_EQ(MGR_STATE_CONNECTED, m->State());
  EXPECT_FALSE(m->LightLineStatus());
  EXPECT_EQ(0, events.Count("Ptt 1")) << events.All();
  EXPECT_TRUE(InOrder(events.Lines, {"CarrierOn", "TxRequested", "TxRejected", "CarrierOn", "TxRequested",
                                     "Light 1", "TxApproved", "Light 0", "TxAbortedByServer"}))
      << events.All();
  m->CarrierOff();
  ASSERT_TRUE(WaitEvent("CarrierOff")) << events.All();
}

// The server leaves the request unanswered and keeps sending its keep-alive
// markers; the client, waiting for the answer, writes nothing. The manager's
// own activity time-out counts what the server sends, so it never judges the
// link dead however long its clock runs on; once the server falls silent too,
// it does.
TEST_F(ManagerTxRx, TheActivityTimeOutCountsWhatTheServerSends) {
  cfg.Setup.Internet.int_ServerActivityTimeout = 3;
  ToneInCaptureFile(1000, 8000);
  before = [this] { m->SetCarrierEmulationMode(true); };
  std::string keepAlive;
  for (int i = 0; i < 40; ++i) keepAlive += R"(,{"op":"marker","byte":137},{"op":"sleep","ms":250})";
  Start(Script(R"({"op":"expect","match":"TX0","timeout":120})" + keepAlive + R"(,{"op":"sleep","ms":120000})"));
  ASSERT_TRUE(Capt());
  m->CarrierOn();
  ASSERT_TRUE(WaitServer([](const auto& l) { return CountLine(l, "TX0") >= 1; })) << events.All();
  // Ten seconds of the manager's clock (in steps shorter than what it takes
  // for a stall of its own), each step while the server sends.
  for (int i = 0; i < 20; ++i) {
    const uint64_t heard = P::Proto(*m).ServerMarkersRead();
    ASSERT_TRUE(Wait([&] { return P::Proto(*m).ServerMarkersRead() > heard; })) << events.All();
    Advance(500);
  }
  EXPECT_EQ(0, events.Count("ServerTimeoutHard")) << events.All();
  EXPECT_EQ(MGR_STATE_TX_REQUESTED, m->State());

  // The server falls silent: the networks, the client list and 40 markers.
  ASSERT_TRUE(Wait([&] { return P::Proto(*m).ServerMarkersRead() >= 42; })) << events.All();
  for (int i = 0; i < 7; ++i) Advance(500);
  ASSERT_TRUE(WaitEvent("ServerTimeoutHard")) << events.All();
}

// The capture device stalls while the client sends, and the carrier ends
// during the stall: the transmission ends then, and what the device captures
// once it answers again is never sent (no packet after the end).
TEST_F(ManagerTxRx, ACarrierEndedWhileTheDeviceStallsSendsNothingWhenItAnswers) {
  TAlsaTestEnv& env = TAlsaTestEnv::Get();
  cfg.Setup.Audio.CaptDeviceName = TAlsaTestEnv::kHungName;
  env.FeedHungDevice();
  before = [this] { m->SetCarrierEmulationMode(true); };
  std::string keepAlive;
  for (int i = 0; i < 120; ++i) keepAlive += R"(,{"op":"keepalive"},{"op":"sleep","ms":1000})";
  Start(Script(kApprove + R"(,{"op":"expect_sound","count":3,"timeout":120},)"
                          R"({"op":"expect","match":"RX0","timeout":120})" + keepAlive));
  ASSERT_TRUE(Capt());
  Advance(10);
  m->CarrierOn();
  ASSERT_TRUE(WaitPrefix("TxApproved")) << events.All();
  ASSERT_TRUE(WaitServer([](const auto& l) { return SoundPackets(l) >= 3; }));
  // The device stalls (its reads wait for sound that does not come), and the
  // watchdog finds it silent on the manager's running time.
  for (int i = 0; i < 60 && !m->AudioCannotSend(); ++i) {
    env.EmptyHungDevice();
    Advance(500);
  }
  ASSERT_TRUE(m->AudioCannotSend()) << events.All();
  m->CarrierOff();
  ASSERT_TRUE(WaitPrefix("TxStopped")) << events.All();
  ASSERT_TRUE(WaitServer([](const auto& l) { return CountLine(l, "RX0") >= 2; }));
  const int sent = SoundPackets(srv.RecordedLines());
  // The device answers again and is reopened; it captures at once.
  const int c = capt;
  ASSERT_TRUE(Wait([&] {
    env.FeedHungDevice();
    return !m->AudioCannotSend() && capt >= c + 10;
  })) << events.All();
  ASSERT_TRUE(Ping("after the answer"));
  EXPECT_EQ(sent, SoundPackets(srv.RecordedLines()));
  EXPECT_EQ(1, events.CountPrefix("TxApproved")) << events.All();
}

// The capture device stalls while the client sends and the carrier stays:
// the transmission ends at once (the server gets its end); once the device
// answers again, the carrier that stayed asks again.
TEST_F(ManagerTxRx, ADeviceThatStallsWhileSendingEndsTheTransmission) {
  TAlsaTestEnv& env = TAlsaTestEnv::Get();
  cfg.Setup.Audio.CaptDeviceName = TAlsaTestEnv::kHungName;
  env.FeedHungDevice();
  before = [this] { m->SetCarrierEmulationMode(true); };
  std::string keepAlive;
  for (int i = 0; i < 120; ++i) keepAlive += R"(,{"op":"marker","byte":137},{"op":"sleep","ms":1000})";
  Start(Script(kApprove + R"(,{"op":"expect_sound","count":3,"timeout":120})" + keepAlive));
  ASSERT_TRUE(Capt());
  Advance(10);
  m->CarrierOn();
  ASSERT_TRUE(WaitPrefix("TxApproved")) << events.All();
  ASSERT_TRUE(WaitServer([](const auto& l) { return SoundPackets(l) >= 3; }));
  for (int i = 0; i < 60 && !m->AudioCannotSend(); ++i) {
    env.EmptyHungDevice();
    Advance(500);
  }
  ASSERT_TRUE(m->AudioCannotSend()) << events.All();
  ASSERT_TRUE(WaitPrefix("TxStopped")) << events.All();
  ASSERT_TRUE(WaitServer([](const auto& l) { return CountLine(l, "RX0") >= 2; }));
  EXPECT_EQ(0, events.Count("CarrierOff")) << events.All();
  EXPECT_EQ(MGR_STATE_CONNECTED, m->State());

  EXPECT_TRUE(events.HasInfo("TX is ended: the sound device does not answer")) << events.All();

  // The device answers again: the carrier that stayed is taken anew and asks again.
  ASSERT_TRUE(Wait([&] {
    env.FeedHungDevice();
    return !m->AudioCannotSend() && CountLine(srv.RecordedLines(), "TX0") >= 2;
  })) << events.All();
  EXPECT_EQ(0, events.Count("CarrierOff")) << events.All();
}

// ---- a sound device that fails at any moment

// Both devices are the fault device, the radio's PTT a flag file. The fault
// comes at a moment of the table (while the login is held by the server,
// idle, own transmission, a held request, the courtesy sound, a reception);
// the watchdog then finds the device
// silent on the manager's ticks: within the dead time PTT is down and the
// talk right given back, "not responding" said once for the outage; once
// the device answers again it is reopened and works. The moments that can
// come again do, for a second outage that must end the same way.
struct FaultCase {
  const char* fault;
  const char* moment;
  int rounds;
};
void PrintTo(const FaultCase& aCase, std::ostream* aOut) { *aOut << aCase.fault << " " << aCase.moment; }

class ManagerFault : public ManagerTxRx, public ::testing::WithParamInterface<FaultCase> {
 protected:
  static constexpr TTuqTick32 kDeadMs = 5000;
  void SetUp() override {
    ManagerTxRx::SetUp();
    TAlsaTestEnv::Get().SetFault("");
    cfg.Setup.Audio.CaptDeviceName = cfg.Setup.Audio.PlayDeviceName = TAlsaTestEnv::kFaultName;
    MakeToneGsmWav(dir.Path(), dir.File("t49.wav"), 1000, 1.6);
    ToneInCaptureFile(1000, 8000);
    RadioLines(false);
  }
  void TearDown() override {
    TAlsaTestEnv::Get().SetFault("");
    ManagerTxRx::TearDown();
  }
  // The server beats a keep-alive marker every kBeatMs of real time, and the
  // manager judges its silence on its own clock, which the test drives far
  // faster than real time and a loaded machine slows unevenly. So that
  // neither times the link out, the clock never runs kHeardWithinMs past the
  // last marker taken in: the next one is waited for first.
  static constexpr int kBeatMs = 250;
  static constexpr TTuqTick32 kHeardWithinMs = 15000;
  void KeepServerHeard() {
    if (events.Count("Initiated") == 0 || tick.load() - heardTick < kHeardWithinMs) {
      if (events.Count("Initiated") == 0) heardTick = tick.load();
      return;
    }
    const uint64_t read = P::Proto(*m).ServerMarkersRead();
    ASSERT_TRUE(Wait([&] { return P::Proto(*m).ServerMarkersRead() > read; })) << events.All();
    heardTick = tick.load();
  }
  // The manager's clock driven in steps until aDone; the ticks it took, or
  // more than aLimit when it never came.
  TTuqTick32 AdvanceUntil(const std::function<bool()>& aDone, TTuqTick32 aLimit) {
    TTuqTick32 took = 0;
    while (!aDone() && took <= aLimit) {
      KeepServerHeard();
      if (::testing::Test::HasFatalFailure()) return aLimit + 1;
      Advance(250);
      if (::testing::Test::HasFatalFailure()) return aLimit + 1;
      took += 250;
    }
    return took;
  }
  bool Released() const {
    const TQEVManagerState st = m->State();
    return !m->PttLineStatus() && st != MGR_STATE_TX && st != MGR_STATE_TX_REQUESTED && !test::PathExists(pttFile);
  }
  // The device answers again: reopened, capturing.
  bool Recovers() {
    KeepServerHeard();
    if (::testing::Test::HasFatalFailure()) return false;
    TAlsaTestEnv::Get().SetFault("");
    const int c = capt;
    // A reopen that failed is tried again a dead time later on the manager's
    // clock; no more than that, so the server's markers keep the link.
    TTuqTick32 moved = 0;
    return Wait([&] {
      if (moved < kDeadMs + 1000) {
        tick += 50;
        moved += 50;
      }
      m->WakeUp();
      return !m->AudioCannotSend() && capt >= c + 5;
    });
  }
  TTuqTick32 heardTick = 0;
};

TEST_P(ManagerFault, PttAndTheTalkRightAreReleasedInTheDeadTimeEveryTime) {
  const FaultCase c = GetParam();
  const std::string moment = c.moment;
  before = [this] {
    m->SetCarrierEmulationMode(true);
    m->SetCourtesyDelay(1000);
    m->OnAudioHardwareTimeout = [this] { events.Add("AudioDead"); };
    m->SetAudioDeadInterval(10);
  };
  std::string steps;
  // The login waits for the test's go: the fault comes while the client
  // still waits for it.
  const std::string loginGo = dir.File("login.go");
  if (moment == "login") waitLogin = false;
  for (int r = 0; r < c.rounds; ++r) {
    if (moment == "carrier")
      steps += kApprove + R"(,{"op":"expect","match":"RX0","timeout":120},)";
    else if (moment == "request")
      steps += R"({"op":"expect","match":"TX0","timeout":120},{"op":"expect","match":"RX0","timeout":120},)";
    else if (moment == "courtesy")
      steps += kApprove + R"(,{"op":"expect_sound","count":2,"timeout":120},)"
                          R"({"op":"expect","match":"RX0","timeout":120},)";
    else if (moment == "reception")
      steps += kAfterProbe + "," + R"({"op":"sound","index":1,"packets":60,"gap_ms":200,"file":")" +
               dir.File("t49.wav") + R"("},{"op":"keepalive"},)";
  }
  // The server's keep-alive beat, while it waits for the client and after.
  const std::string beat = R"("beat_ms":)" + std::to_string(kBeatMs) + ",";
  for (size_t at = 0; (at = steps.find(R"({"op":"expect",)", at)) != std::string::npos;) {
    at += std::string(R"({"op":"expect",)").size();
    steps.insert(at, beat);
  }
  steps += R"({"op":"repeat","count":2400,"steps":[{"op":"marker","byte":137},{"op":"sleep","ms":)" +
           std::to_string(kBeatMs) + "}]}";
  std::string script = Script(steps);
  if (moment == "login") {
    const size_t afterCt = script.find(R"({"op":"login")");
    ASSERT_NE(afterCt, std::string::npos);
    script.insert(afterCt, R"({"op":"wait_file","timeout":120,"path":")" + loginGo + R"("},)");
  }
  Start(script);
  ASSERT_TRUE(Capt());
  if (moment == "login") {
    const std::string ct = LineRecord("CT:");
    ASSERT_TRUE(WaitServer([&ct](const auto& l) {
      return std::any_of(l.begin(), l.end(), [&ct](const std::string& r) { return r.rfind(ct, 0) == 0; });
    })) << events.All();
  }
  Advance(10);
  for (int round = 0; round < c.rounds; ++round) {
    SCOPED_TRACE("outage " + std::to_string(round + 1));
    if (moment == "carrier" || moment == "courtesy") {
      m->CarrierOn();
      ASSERT_TRUE(WaitPrefix("TxApproved", round + 1)) << events.All();
      ASSERT_TRUE(WaitServer([&](const auto& l) { return SoundPackets(l) >= 2 * (round + 1); })) << events.All();
      if (moment == "courtesy") {
        m->CarrierOff();
        ASSERT_TRUE(WaitPrefix("TxStopped", round + 1)) << events.All();
        Advance(1000);
        m->WakeUp();
        ASSERT_TRUE(WaitPrefix("ServiceSoundStarted 0", round + 1)) << events.All();
      }
    } else if (moment == "request") {
      m->CarrierOn();
      ASSERT_TRUE(WaitEvent("TxRequested", round + 1)) << events.All();
      ASSERT_TRUE(WaitServer([&](const auto& l) { return CountLine(l, "TX0") >= round + 1; }));
    } else if (moment == "reception") {
      m->SendUnknownCommand();
      ASSERT_TRUE(WaitPrefix("RxStarted", round + 1)) << events.All();
    } else if (moment == "login") {
      // A carrier that comes meanwhile asks for nothing before the login.
      m->CarrierOn();
    }
    const int dead0 = events.Count("AudioDead");
    TAlsaTestEnv::Get().SetFault(c.fault);
    const TTuqTick32 took = AdvanceUntil([&] { return Released() && events.Count("AudioDead") > dead0; },
                                         kDeadMs + 1000);
    EXPECT_LE(took, kDeadMs + 1000) << events.All();
    EXPECT_TRUE(Released()) << events.All();
    if (moment == "carrier" || moment == "courtesy") {
      EXPECT_TRUE(WaitPrefix("TxStopped", round + 1)) << events.All();
    }
    if (moment == "request") {
      ASSERT_TRUE(WaitServer([&](const auto& l) { return CountLine(l, "RX0") >= round + 2; })) << events.All();
    }
    // A carrier that stays asks for nothing while the device does not answer.
    if (moment == "carrier" || moment == "request") m->CarrierOff();
    // The outage goes on for longer than the dead interval: said once.
    AdvanceUntil([] { return false; }, 11000);
    EXPECT_EQ(dead0 + 1, events.Count("AudioDead")) << events.All();
    EXPECT_TRUE(Released()) << events.All();
    if (moment == "login") {
      EXPECT_EQ(0, events.Count("Initiated")) << events.All();
      // Logged in while the device still does not answer: nothing keyed,
      // no talk asked for with the carrier that stays.
      test::WriteWholeFile(loginGo, "");
      ASSERT_TRUE(WaitEvent("Initiated")) << events.All();
      ASSERT_TRUE(Ping("after the login"));
      EXPECT_TRUE(Released()) << events.All();
      EXPECT_EQ(0, CountLine(srv.RecordedLines(), "TX0")) << events.All();
      EXPECT_EQ(0, events.Count("TxRequested")) << events.All();
      EXPECT_EQ(0, events.Count("Ptt 1")) << events.All();
      m->CarrierOff();
    }
    ASSERT_TRUE(Recovers()) << events.All();
    if (moment == "courtesy") {
      ASSERT_TRUE(WaitPrefix("ServiceSoundStopped 0", round + 1)) << events.All();
    }
    if (moment == "reception") {
      ASSERT_TRUE(WaitEvent("RxStopped", round + 1)) << events.All();
    }
    ASSERT_TRUE(Wait([&] { return m->State() == MGR_STATE_CONNECTED; })) << events.All();
    EXPECT_TRUE(Released()) << events.All();
  }
  // Sound after the outages: the capture device answers with its tone, and
  // a carrier now is a transmission with sound.
  if (moment == "carrier") {
    EXPECT_FALSE(m->AudioCannotSend());
  }

}

INSTANTIATE_TEST_SUITE_P(
    Faults, ManagerFault,
    ::testing::Values(FaultCase{"hang", "login", 1}, FaultCase{"die", "login", 1}, FaultCase{"hang", "idle", 2}, FaultCase{"die", "idle", 2}, FaultCase{"hang", "carrier", 2},
                      FaultCase{"die", "carrier", 2}, FaultCase{"hang", "request", 2},
                      FaultCase{"die", "request", 2}, FaultCase{"hang", "courtesy", 1},
                      FaultCase{"die", "courtesy", 1}, FaultCase{"hang", "reception", 1},
                      FaultCase{"die", "reception", 1}),
    [](const auto& i) { return std::string(i.param.fault) + "_" + i.param.moment; });

// ---- after a playback outage the next use works

// The fault device plays, capture runs on a device of its own. The playback
// fails at a moment of the table: absent when the client starts, during the
// roger or the connect sound, during the beginning-of-reception sound (its
// talk going on, or ended meanwhile), or in a reception (and stays so). A
// talk under way then ends when the server ends it, whatever the device
// does, and no talk is said to start once it has ended; "Audio is
// responding again" waits for the playback device; and once the device
// answers again, the next 5-s reception keys PTT for most of it.
class ManagerRecovery : public ManagerFault {
 protected:
  void SetUp() override {
    ManagerFault::SetUp();
    cfg.Setup.Audio.CaptDeviceName = TAlsaTestEnv::kNullName;
    MakeToneGsmWav(dir.Path(), dir.File("t5s.wav"), 1000, 5.2);
    MakeTonePcmWav(dir.File("long.wav"), 700, 30, 0.3);
    MakeTonePcmWav(dir.File("short.wav"), 700, 0.3, 0.3);
  }
  // The moment's own sound: long while the fault is to come in it, short after.
  void MomentSound(const std::string& aWhich) {
    test::WriteWholeFile(dir.File("moment.new"), test::ReadWholeFile(dir.File(aWhich + ".wav")));
    ASSERT_EQ(0, ::rename(dir.File("moment.new").c_str(), dir.File("moment.wav").c_str()));
  }
  // How long PTT was keyed between two instants (PacedClockNs), in ms.
  int64_t KeyedMs(int64_t aFrom, int64_t aTo) const {
    int64_t keyed = 0, upSince = -1;
    for (const auto& [ns, up] : pttTimes) {
      if (up && upSince < 0) upSince = ns;
      if (up || upSince < 0) continue;
      keyed += std::max<int64_t>(0, std::min(ns, aTo) - std::max(upSince, aFrom));
      upSince = -1;
    }
    if (upSince >= 0) keyed += std::max<int64_t>(0, aTo - std::max(upSince, aFrom));
    return keyed / 1000000;
  }
  std::vector<std::pair<int64_t, bool>> pttTimes;  // PTT changes
  std::vector<int64_t> rxStartNs, rxStopNs;
};

TEST_P(ManagerRecovery, TheTalkEndsWithTheServerAndTheNextReceptionKeysPtt) {
  const FaultCase c = GetParam();
  const std::string moment = c.moment, fault = c.fault;
  const bool bot = moment == "bot" || moment == "bot_ended";
  TAlsaTestEnv& env = TAlsaTestEnv::Get();
  const std::string talkEnd = dir.File("talk.end");
  const std::string again = "Audio is responding again: its devices are reopened";
  MomentSound("long");
  const UnicodeString momentSound = Utf8StrToUnicodeStr(dir.File("moment.wav"));
  TQEVSoundParameters& snd = cfg.Setup.Sounds;
  const TQEVServiceSound sound = moment == "roger" ? csnd_RadioEOT : moment == "connect" ? csnd_Connect : csnd_RadioBOT;
  if (moment == "roger" || moment == "connect" || bot) {
    snd.ServiceSoundEnables[sound] = true;
    snd.ServiceSoundFileNames[sound] = momentSound;
  }
  before = [this] {
    m->OnAudioHardwareTimeout = [this] { events.Add("AudioDead"); };
    m->SetAudioDeadInterval(10);
    m->OnPttStatusChanged = [this] {
      const bool up = m->PttLineStatus();
      pttTimes.emplace_back(test::PacedClockNs(), up);
      events.Add(std::string("Ptt ") + (up ? "1" : "0"));
    };
    m->OnRxStarted = [this](const TQEVClientRec& r) {
      rxStartNs.push_back(test::PacedClockNs());
      events.Add("RxStarted " + UnicodeStrToUtf8(r.cr_ClientIdU));
    };
    m->OnRxStopped = [this](uint32_t, uint32_t, uint32_t, uint32_t) {
      rxStopNs.push_back(test::PacedClockNs());
      events.Add("RxStopped");
    };
  };
  // The talk of the moment (the server holds the end of one with a
  // beginning sound, and of the reception, until the test lets it go), then
  // the next one, of 5 s.
  std::string steps;
  if (moment == "start")
    steps += kAfterProbe + "," + R"({"op":"sound","index":1,"packets":25,"gap_ms":200,"file":")" +
             dir.File("t5s.wav") + R"("},{"op":"keepalive"},)";
  if (moment == "roger") steps += kAfterProbe + "," + Sound(1, 5, dir.File("t49.wav")) + R"(,{"op":"keepalive"},)";
  if (bot || moment == "reception")
    steps += kAfterProbe + "," + R"({"op":"sound","index":1,"packets":10,"gap_ms":200,"file":")" +
             dir.File("t49.wav") + R"("},{"op":"wait_file","timeout":120,"path":")" + talkEnd +
             R"("},{"op":"keepalive"},)";
  steps += kAfterProbe + "," + R"({"op":"sound","index":1,"packets":25,"gap_ms":200,"file":")" +
           dir.File("t5s.wav") + R"("},{"op":"keepalive"})";
  // The server's keep-alive beat while it waits for the probe or the test's
  // go, and after: the manager's clock, driven past real time, never finds
  // it silent.
  for (const std::string wait : {R"({"op":"expect_unknown",)", R"({"op":"wait_file",)"}) {
    for (size_t at = 0; (at = steps.find(wait, at)) != std::string::npos;) {
      at += wait.size();
      steps.insert(at, R"("beat_ms":)" + std::to_string(kBeatMs) + ",");
    }
  }
  steps += R"(,{"op":"repeat","count":2400,"steps":[{"op":"marker","byte":137},{"op":"sleep","ms":)" +
           std::to_string(kBeatMs) + "}]}";
  if (moment == "start") env.SetFault(fault);
  Start(Script(steps));
  // The connect sound plays from the login on: nothing is captured meanwhile.
  if (moment != "connect") {
    ASSERT_TRUE(Capt());
  }
  Advance(10);

  if (moment == "start") {
    // A talk while the device is still away: not keyed for, until the
    // device answers in the middle of it.
    m->SendUnknownCommand();
    ASSERT_TRUE(WaitPrefix("RxStarted")) << events.All();
    ASSERT_TRUE(Wait([&] { return !m->PttLineStatus(); })) << events.All();
    env.SetFault("");
    ASSERT_TRUE(Wait([&] { return m->PttLineStatus() || events.Count("RxStopped") > 0; })) << events.All();
    EXPECT_EQ(0, events.Count("RxStopped")) << "keyed only after the talk\n" << events.All();
    ASSERT_TRUE(WaitEvent("RxStopped")) << events.All();
  } else {
    if (moment != "connect") m->SendUnknownCommand();
    if (moment == "reception") {
      ASSERT_TRUE(WaitPrefix("RxStarted")) << events.All();
      ASSERT_TRUE(Wait([&] { return m->PttLineStatus(); })) << events.All();
    } else {
      ASSERT_TRUE(WaitPrefix("ServiceSoundStarted " + std::to_string(sound))) << events.All();
    }
    if (moment == "bot_ended") {
      // The talk ends while its beginning sound plays.
      test::WriteWholeFile(talkEnd, "");
      ASSERT_TRUE(Wait([&] { return P::Flat(*m).PlayStopCnt() > 0; })) << events.All();
    }
    env.SetFault(fault);
    // Within the dead time PTT is down and the faulted sound or talk no
    // longer waits for the device (a device that fails outright is known
    // before the watchdog: a short outage may never come to it).
    const bool judged = moment != "bot_ended" || fault == "hang";
    auto settled = [&] {
      if (!Released() || (judged && events.Count("AudioDead") == 0)) return false;
      if (moment == "bot") return events.CountPrefix("RxStarted") > 0;
      if (moment == "bot_ended") return m->State() == MGR_STATE_CONNECTED;
      if (moment == "reception") return true;
      return events.CountPrefix("ServiceSoundStopped " + std::to_string(sound)) > 0;
    };
    const TTuqTick32 took = AdvanceUntil(settled, kDeadMs + 1000);
    EXPECT_LE(took, kDeadMs + 1000) << events.All();
    if (moment == "bot_ended") {
      // Nothing of it was played: it is not said to start, nor to stop.
      ASSERT_TRUE(Wait([&] { return m->State() == MGR_STATE_CONNECTED; })) << events.All();
      EXPECT_TRUE(events.HasInfo("RX is ended unplayed: the sound device does not answer")) << events.All();
      EXPECT_EQ(0, events.CountPrefix("RxStarted")) << events.All();
      EXPECT_EQ(0, events.Count("RxStopped")) << events.All();
    } else if (bot || moment == "reception") {
      // The talk goes on: it has been said to start, and it ends with the
      // server's end while the device still fails.
      ASSERT_TRUE(WaitPrefix("RxStarted")) << events.All();
      const int started = events.CountPrefix("RxStarted");
      test::WriteWholeFile(talkEnd, "");
      ASSERT_TRUE(WaitEvent("RxStopped")) << events.All();
      ASSERT_TRUE(Wait([&] { return m->State() == MGR_STATE_CONNECTED; })) << events.All();
      EXPECT_EQ(started, events.CountPrefix("RxStarted")) << events.All();
      EXPECT_EQ(1, events.Count("RxStopped")) << events.All();
    } else {
      // The sound that could not play has ended.
      ASSERT_TRUE(WaitPrefix("ServiceSoundStopped " + std::to_string(sound))) << events.All();
      ASSERT_TRUE(Wait([&] { return m->State() == MGR_STATE_CONNECTED; })) << events.All();
    }
    EXPECT_TRUE(Released()) << events.All();
    if (fault == "die") {
      // Capture answers on its own device; the playback device does not.
      ASSERT_TRUE(Wait([&] {
        m->WakeUp();
        return !m->AudioCannotSend();
      })) << events.All();
      ASSERT_TRUE(Ping("capture answers"));
      EXPECT_FALSE(events.HasInfo(again)) << events.All();
    }
    MomentSound("short");
    ASSERT_TRUE(Recovers()) << events.All();
  }

  // The next 5-s reception, on the manager's clock standing still.
  const int started = events.CountPrefix("RxStarted"), stopped = events.Count("RxStopped");
  m->SendUnknownCommand();
  ASSERT_TRUE(WaitPrefix("RxStarted", started + 1)) << events.All();
  ASSERT_TRUE(WaitEvent("RxStopped", stopped + 1)) << events.All();
  ASSERT_EQ(static_cast<size_t>(started + 1), rxStartNs.size());
  ASSERT_EQ(static_cast<size_t>(stopped + 1), rxStopNs.size());
  EXPECT_GE(KeyedMs(rxStartNs.back(), rxStopNs.back()), 3000) << events.All();
  ASSERT_TRUE(Wait([&] { return m->State() == MGR_STATE_CONNECTED && !m->PttLineStatus(); })) << events.All();
  // Said once the playback device answered, after an outage the watchdog found.
  EXPECT_EQ(events.Count("AudioDead") > 0, events.HasInfo(again)) << events.All();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ManagerRecovery,
    ::testing::Values(FaultCase{"die", "start", 1}, FaultCase{"die", "roger", 1}, FaultCase{"hang", "roger", 1},
                      FaultCase{"die", "connect", 1}, FaultCase{"hang", "connect", 1}, FaultCase{"die", "bot", 1},
                      FaultCase{"hang", "bot", 1}, FaultCase{"die", "bot_ended", 1},
                      FaultCase{"hang", "bot_ended", 1}, FaultCase{"die", "reception", 1},
                      FaultCase{"hang", "reception", 1}),
    [](const auto& i) { return std::string(i.param.fault) + "_" + i.param.moment; });

// ---- reception

// Received sound is played on the paced device, which records it.
class ManagerRx : public ManagerTxRx {
 protected:
  void SetUp() override {
    ManagerTxRx::SetUp();
    TAlsaTestEnv::Get().ResetPacedRecord();
    cfg.Setup.Audio.CaptDeviceName = TAlsaTestEnv::kNullName;
    cfg.Setup.Audio.PlayDeviceName = TAlsaTestEnv::kPacedName;
    MakeToneGsmWav(dir.Path(), dir.File("t49.wav"), 1000, 1.6);
  }

  // The reception of these server steps, up to the end of its roger sound.
  void Receive(const std::string& aSteps) {
    Start(Script(kAfterProbe + "," + aSteps));
    probeNs = test::PacedClockNs();
    m->SendUnknownCommand();
    ASSERT_TRUE(WaitEvent("RxStopped")) << events.All();
    ASSERT_TRUE(WaitPrefix("ServiceSoundStopped 2")) << events.All();
    ASSERT_TRUE(Wait([&] { return m->State() == MGR_STATE_CONNECTED; }));
  }
  std::vector<int16_t> Played() { return test::TPacedRecording(TAlsaTestEnv::Get().PacedRecord()).AllSamples(); }

  int64_t probeNs = 0;  // the server sends its sound only after this
};

// The tone a speaker sends is played; PTT is up from the start of the
// reception to the end of the speaker's own roger sound.
TEST_F(ManagerRx, ReceivedToneIsPlayedWithPttAndTheSpeakersRoger) {
  MakeTonePcmWav(dir.File("roger2k.wav"), 2000, 0.4, 0.5);
  test::WriteWholeFile(dir.File("rogers.cfg"), "# who\nspk " + dir.File("roger2k.wav") + "\n");
  cfg.Setup.Sounds.snd_RogerSoundCfgEnabled = true;
  cfg.Setup.Sounds.snd_RogerSoundCfgFileName = Utf8StrToUnicodeStr(dir.File("rogers.cfg"));
  RadioLines(false);
  Receive(Sound(1, 8, dir.File("t49.wav")) + R"(,{"op":"keepalive"})");

  EXPECT_TRUE(InOrder(events.Lines, {"Ptt 1", "RxStarted spk ptt=1 light=0", "RxStopped",
                                     "ServiceSoundStarted 2 ptt=1 light=0", "Ptt 0",
                                     "ServiceSoundStopped 2 ptt=0 light=0"}))
      << events.All();
  EXPECT_EQ(1, events.Count("Ptt 1")) << events.All();
  EXPECT_EQ(8u * 5u * 40u, rxSoundTicks);

  const auto windows = ToneWindows(Played(), 1000, 2000);
  SCOPED_TRACE(Dump(Played()));
  const auto first2k = std::find(windows.begin(), windows.end(), 2000);
  const auto last1k = std::find(windows.rbegin(), windows.rend(), 1000);
  EXPECT_GE(CountOf(windows, 1000), 30);
  EXPECT_GE(CountOf(windows, 2000), 6);
  ASSERT_NE(first2k, windows.end());
  ASSERT_NE(last1k, windows.rend());
  EXPECT_LT(last1k.base() - windows.begin(), first2k - windows.begin()) << "the roger comes after the speaker";
}

// Two speakers back to back: the second start is queued when the first
// stops, so the reception goes on and one roger sound ends both.
TEST_F(ManagerRx, BackToBackTransmissionsHaveOneRoger) {
  Receive(Sound(1, 10, dir.File("t49.wav")) + "," + Sound(2, 10, dir.File("t49.wav")) + R"(,{"op":"keepalive"})");
  EXPECT_TRUE(InOrder(events.Lines, {"Ptt 1", "RxStarted spk", "RxStarted oth", "RxStopped",
                                     "ServiceSoundStarted 2", "Ptt 0", "ServiceSoundStopped 2"}))
      << events.All();
  EXPECT_EQ(1, events.Count("RxStopped")) << events.All();
  EXPECT_EQ(1, events.CountPrefix("ServiceSoundStarted")) << events.All();
  EXPECT_EQ(1, events.Count("Ptt 1")) << events.All();
  // The statistics start again with each new speaker.
  EXPECT_EQ(10u * 5u * 40u, rxSoundTicks);
  // Both speakers play whole: the second starts once all of the first is with the device.
  EXPECT_GE(CountOf(ToneWindows(Played(), 1000, 2000), 1000), 90) << Dump(Played());
}

// A speaker who starts while the roger sound of the one before still plays
// is heard whole: the roger stops and the device plays, from the new stream's
// first sample on, the sound that sox decodes from the GSM blocks the server
// sent, sample for sample, the messages coming at real time and up to 40 ms
// late. Any silence inside it must be one the device ran dry for; it is
// taken out before comparing, so that a loaded machine cannot fail the content.
TEST_F(ManagerRx, SpeakerStartingDuringTheRogerIsPlayedWhole) {
  cfg.Setup.Audio.aud_PlayFactor = 2;
  // The received sound as it came: no gain control, no filter.
  cfg.Setup.Audio.PlayAGC_c.agcpcfg_Enabled = 0;
  cfg.Setup.Audio.aud_PlayHpfEnabled = false;
  // A long roger, so that the next speaker comes while it plays.
  MakeTonePcmWav(dir.File("roger2k.wav"), 2000, 3.0, 0.5);
  test::WriteWholeFile(dir.File("rogers.cfg"), "# who\nspk " + dir.File("roger2k.wav") + "\n");
  cfg.Setup.Sounds.snd_RogerSoundCfgEnabled = true;
  cfg.Setup.Sounds.snd_RogerSoundCfgFileName = Utf8StrToUnicodeStr(dir.File("rogers.cfg"));
  constexpr int kMessages = 8;
  // The second speaker sends a sweep.
  Sox({"-n", "-r", "8000", "-c", "1", "-b", "16", dir.File("sweep.wav"), "synth", "2", "sine", "300-3000", "vol",
       "0.3"});
  Sox({dir.File("sweep.wav"), "-e", "gsm-full-rate", dir.File("sweep49.wav")});
  const std::string paced = R"({"op":"sound","index":2,"packets":)" + std::to_string(kMessages) +
                            R"(,"gap_ms":200,"jitter_ms":40,"stamp":true,"file":")" + dir.File("sweep49.wav") +
                            R"("})";
  Start(Script(kAfterProbe + "," + Sound(1, 1, dir.File("t49.wav")) +
               R"(,{"op":"keepalive"},{"op":"sleep","ms":1500},)" + paced + R"(,{"op":"keepalive"})"));
  m->SendUnknownCommand();
  ASSERT_TRUE(WaitEvent("RxStopped", 2)) << events.All();
  ASSERT_TRUE(InOrder(events.Lines, {"RxStarted spk", "RxStopped", "ServiceSoundStarted 2", "RxStarted oth",
                                     "RxStopped"}))
      << events.All();
  const auto lines = events.Lines;
  const auto rogerStart = std::find(lines.begin(), lines.end(), "ServiceSoundStarted 2");
  const auto second = std::find(rogerStart, lines.end(), "RxStarted oth");
  EXPECT_EQ(std::count(rogerStart, second, "ServiceSoundStopped 2"), 0) << "the roger had ended: " << events.All();

  int64_t sent0 = -1;
  for (const std::string& l : srv.RecordedLines())
    if (l.rfind("SENT ", 0) == 0 && l.substr(l.rfind(' ')) == " 0") sent0 = std::stoll(l.substr(5));
  ASSERT_GT(sent0, 0);
  // The speaker's stream: the first one opened after the server sent.
  const test::TPacedRecording rec(TAlsaTestEnv::Get().PacedRecord());
  const auto timed = rec.Timed();
  auto from = timed.begin();
  for (const auto& st : rec.Streams()) {
    if (st.Writes.front().Ns >= sent0) break;
    for (const auto& w : st.Writes) from += w.Frames;
  }
  const size_t want = kMessages * 5 * 320;
  const test::TRxPlayed played = test::SplitPlayed({from, timed.end()}, 0, 1);
  Sox({dir.File("sweep49.wav"), "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16", "-c", "1",
       dir.File("ref.raw")});
  const std::vector<int16_t> ref = audiotest::ReadRawS16(dir.File("ref.raw"));
  ASSERT_GE(ref.size(), want);
  // Nothing before the speaker's first sample but the decoder's own onset.
  const size_t onset = static_cast<size_t>(std::find_if(ref.begin(), ref.end(), [](int16_t v) { return v != 0; }) -
                                           ref.begin());
  EXPECT_EQ(played.Leading, onset) << "silence before the speaker's first sample";
  // The client's decoder starts from rest with each reception, as sox's does:
  // the very samples, every one of them.
  const std::vector<int16_t> heard = Audible({ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(want)});
  ASSERT_GE(played.Sound.size(), heard.size());
  const auto diff = std::mismatch(heard.begin(), heard.end(), played.Sound.begin());
  EXPECT_TRUE(diff.first == heard.end()) << "first difference at sample " << (diff.first - heard.begin());
  // Silences of 8 samples or more (sound has none) inside the speaker's sound.
  test::TRxPlayed inside = test::SplitPlayed({from, timed.end()}, 0, 8);
  std::erase_if(inside.Gaps, [&](const auto& g) { return g.SoundBefore + 8 >= want; });
  EXPECT_EQ(test::GapsNotDry(inside, {}, 5, 1.0), std::vector<std::string>{});
}

// Receptions one right after the other, as on a busy net: speakers taking
// turns after a pause the server marks (its keep-alive) and speakers taking
// over from one another directly. Each is played whole, in order, exactly as
// sox decodes its blocks from rest: none is cut by the next one's start, and
// none is decoded from what the speaker before left in the decoder.
TEST_F(ManagerRx, BackToBackReceptionsArePlayedWholeEachDecodedFromRest) {
  cfg.Setup.Audio.aud_PlayFactor = 2;
  cfg.Setup.Audio.PlayAGC_c.agcpcfg_Enabled = 0;
  cfg.Setup.Audio.aud_PlayHpfEnabled = false;
  constexpr int kReceptions = 5, kPackets = 4;
  std::string steps;
  std::vector<int16_t> expected;
  std::vector<size_t> starts{0};  // where each reception begins in expected
  for (int r = 0; r < kReceptions; ++r) {
    const std::string pcm = dir.File("noise" + std::to_string(r) + ".wav");
    const std::string gsm = dir.File("noise" + std::to_string(r) + "49.wav");
    Sox({"-n", "-r", "8000", "-c", "1", "-b", "16", pcm, "synth", "1", "whitenoise", "vol", "0.3"});
    Sox({pcm, "-e", "gsm-full-rate", gsm});
    Sox({gsm, "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16", "-c", "1", gsm + ".raw"});
    const std::vector<int16_t> ref = audiotest::ReadRawS16(gsm + ".raw");
    ASSERT_GE(ref.size(), kPackets * 5 * 320u);
    const std::vector<int16_t> heard = Audible({ref.begin(), ref.begin() + kPackets * 5 * 320});
    expected.insert(expected.end(), heard.begin(), heard.end());
    starts.push_back(expected.size());
    // Speakers 1 and 2 in turn; the first three end with the server's mark,
    // the last ones are taken over by the next speaker at once.
    steps += (r ? "," : "") + std::string(R"({"op":"sound","index":)") + std::to_string(r % 2 + 1) +
             R"(,"packets":)" + std::to_string(kPackets) + R"(,"gap_ms":200,"file":")" + gsm + R"("})";
    if (r < 2 || r == kReceptions - 1) steps += R"(,{"op":"keepalive"})";
  }
  Receive(steps);
  ASSERT_TRUE(InOrder(events.Lines, {"RxStarted spk", "RxStarted oth", "RxStarted spk", "RxStarted oth",
                                     "RxStarted spk", "RxStopped"}))
      << events.All();
  const test::TRxPlayed played = test::SplitPlayed(test::TPacedRecording(TAlsaTestEnv::Get().PacedRecord()).Timed(),
                                                   0, 1);
  ASSERT_GE(played.Sound.size(), expected.size());
  const auto diff = std::mismatch(expected.begin(), expected.end(), played.Sound.begin());
  const size_t at = static_cast<size_t>(diff.first - expected.begin());
  EXPECT_TRUE(diff.first == expected.end())
      << "first difference at sample " << at << " (reception "
      << std::upper_bound(starts.begin(), starts.end(), at) - starts.begin() - 1 << ")";
}

// Muted locally: nothing keys the transmitter and the output is silent.
TEST_F(ManagerRx, MuteAllNeverKeysAndPlaysSilence) {
  cfg.Startup.fsp_LocalMuteMode = flmm_MuteAll;
  RadioLines(false);
  Receive(Sound(1, 5, dir.File("t49.wav")) + R"(,{"op":"keepalive"})");
  EXPECT_EQ(1, events.Count("RxStarted spk ptt=0 light=0")) << events.All();
  EXPECT_EQ(0, events.Count("Ptt 1")) << events.All();
  const auto played = Played();
  ASSERT_FALSE(played.empty());
  EXPECT_TRUE(std::all_of(played.begin(), played.end(), [](int16_t s) { return s == 0; }));
}

// The blocks that came with a speaker's first packet are what the device
// plays first: before them comes the configured start silence (the CTCSS
// wake time in radio mode) and nothing more, whatever the rate and factor.
// Counted in samples the device recorded, from the opening of the stream.
struct RxStartCase {
  int32_t rate;
  int32_t factor;
  int32_t wakeMs;  // radio mode with this CTCSS wake time; -1: no radio mode
};
class ManagerRxStart : public ManagerRx, public ::testing::WithParamInterface<RxStartCase> {};

TEST_P(ManagerRxStart, NoSilenceButTheConfiguredOneComesBeforeTheFirstBlock) {
  const RxStartCase c = GetParam();
  TQEVAudioParams& a = cfg.Setup.Audio;
  a.PlaySampleRate = c.rate;
  a.aud_PlayFactor = c.factor;
  if (c.wakeMs >= 0) {
    RadioLines(false);
    before = [&] { m->SetCTCSSWakeTime(c.wakeMs); };
  }
  Receive(Sound(1, 3, dir.File("t49.wav")) + R"(,{"op":"keepalive"})");

  const test::TPacedRecording rec(TAlsaTestEnv::Get().PacedRecord());
  const test::TPacedRecording::TFound first = rec.FirstLoud(1000, probeNs);
  ASSERT_TRUE(first.Found) << rec.Streams().size() << " streams";
  const int64_t blockSamples = int64_t{c.factor} * c.rate / 25;
  const int64_t periodMs = int64_t{c.factor} * 40;
  const int64_t wakeBlocks = c.wakeMs > 0 ? (periodMs / 2 + c.wakeMs) / periodMs : 0;
  const int64_t configured = wakeBlocks * blockSamples;
  EXPECT_GE(first.Pos, configured);
  // A few milliseconds for the decoder's and converter's onset.
  EXPECT_LE(first.Pos, configured + c.rate / 200) << "silence beyond the configured "
                                                   << configured << " samples";
}

INSTANTIATE_TEST_SUITE_P(Settings, ManagerRxStart,
                         ::testing::Values(RxStartCase{8000, 2, -1}, RxStartCase{8000, 1, -1},
                                           RxStartCase{48000, 2, -1}, RxStartCase{48000, 1, -1},
                                           RxStartCase{8000, 2, 240}),
                         [](const ::testing::TestParamInfo<RxStartCase>& i) {
                           return std::to_string(i.param.rate) + "Hz_factor" + std::to_string(i.param.factor) +
                                  (i.param.wakeMs >= 0 ? "_wake" + std::to_string(i.param.wakeMs) : "");
                         });

// ---- the paths' steps in the test thread (no manager thread)

class ManagerSteps : public ::testing::Test {
 protected:
  void Make(int32_t aFlags) {
    TAlsaTestEnv::Get();
    m = std::make_unique<TQEVManager>(aFlags | MNGR_FLAG_NO_SCHEDULER, &cfg.Linker, u"", nullptr, u"", nullptr,
                                      cfg.Charsets, owner);
  }
  void TearDown() override {
    if (!m) return;
    const std::shared_ptr<TTuqPoolBuffers> pool = P::Pool(*m);
    m.reset();
    EXPECT_EQ(pool->CanGetBuffersFromPool(), pool->Count());
  }
  // Blocks of a tone from the pool.
  std::vector<TTuqPoolBlock> ToneBlocks(int aCount, int aFreq, double aAmplitude) {
    const auto tone = audiotest::Tone(aFreq, aAmplitude, kRate, 320 * aCount);
    std::vector<TTuqPoolBlock> r;
    for (int i = 0; i < aCount; ++i) {
      r.push_back(m->Pool().AcquireBlock());
      std::copy_n(tone.data() + 320 * i, 320, r.back().Samples());
    }
    return r;
  }

  TQEVConsoleOwnerDispatcher owner;
  TConfig cfg;
  std::unique_ptr<TQEVManager> m;
};

// Sound blocks that arrive with no reception started go back to the pool.
TEST_F(ManagerSteps, DataWithoutAStartIsReturnedUnplayed) {
  Make(MNGR_FLAG_NO_AUDIO);
  const uint32_t full = m->BufferPoolCount();
  P::SetState(*m, MGR_STATE_CONNECTED);
  for (TTuqPoolBlock& b : ToneBlocks(7, 1000, 5000)) ASSERT_TRUE(P::Flat(*m).AddRxData(std::move(b)));
  EXPECT_EQ(full - 7, m->BufferPoolCount());
  P::DrainFlatQueue(*m);
  EXPECT_EQ(0, P::Flat(*m).UsedCount());
  EXPECT_EQ(full, m->BufferPoolCount());
  EXPECT_EQ(MGR_STATE_CONNECTED, m->State());
}

// Whether received sound may key the transmitter, by the local mute mode,
// the state and the sound being played.
TEST_F(ManagerSteps, MutingDecisionTable) {
  Make(MNGR_FLAG_NO_AUDIO);
  struct Row {
    TQEVLocalMuteMode mode;
    TQEVManagerState state;
    TQEVSoundMode sound;
    bool muted;
  };
  const Row rows[] = {
      {flmm_MuteNo, MGR_STATE_RX, msm_Normal, false},          {flmm_MuteNo, MGR_STATE_CONNECTED, msm_RadioEOT, false},
      {flmm_MuteAll, MGR_STATE_CONNECTED, msm_Service, true},  {flmm_MuteAll, MGR_STATE_RX, msm_Normal, true},
      {flmm_MuteServer, MGR_STATE_RX, msm_Normal, true},       {flmm_MuteServer, MGR_STATE_RX_WAITS_PLAY_STOP, msm_Normal, true},
      {flmm_MuteServer, MGR_STATE_CONNECTED, msm_RadioEOT, true}, {flmm_MuteServer, MGR_STATE_CONNECTED, msm_RadioBOT, true},
      {flmm_MuteServer, MGR_STATE_CONNECTED, msm_Service, false}, {flmm_MuteServer, MGR_STATE_TX, msm_Normal, false},
  };
  for (const Row& r : rows) {
    P::SetLocalMuteField(*m, r.mode);
    P::SetState(*m, r.state);
    P::SoundMode(*m) = r.sound;
    EXPECT_EQ(r.muted, P::MutingDecision(*m)) << r.mode << " " << r.state << " " << r.sound;
  }
  P::SoundMode(*m) = msm_Normal;
}

// The capture filter and gain control act on what goes to the server, in
// place, and the level the owner sees is that of the processed sound.
TEST_F(ManagerSteps, CaptureFilterAndGainControlShapeTheSentSound) {
  struct Case {
    const char* name;
    bool agc, hpf;
    int freq;
    double amplitude;
    double expectLow, expectHigh;  // amplitude of the tone in the last blocks sent
  } cases[] = {
      {"none", false, false, 1000, 3000, 2900, 3100},
      {"agc lifts a quiet tone", true, false, 1000, 1000, 20000, 31000},
      {"hpf passes 1000 Hz", false, true, 1000, 8000, 6000, 10000},
      {"hpf stops 100 Hz", false, true, 100, 8000, 0, 800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.Setup.Audio.CaptAGC.agcpcfg_Enabled = c.agc ? 1 : 0;
    cfg.Setup.Audio.CaptAGC.agcpcfg_Level = 90;
    cfg.Setup.Audio.CaptAGC.agcpcfg_MaxGain = 40;
    cfg.Setup.Audio.CaptAGC.agcpcfg_Mode = 0;  // by the peak
    cfg.Setup.Audio.CaptAGC.agcpcfg_TimeConst = 5;
    cfg.Setup.Audio.aud_CaptHpfEnabled = c.hpf;
    cfg.Setup.Audio.aud_CaptHpfFreq = 300;
    cfg.Setup.Audio.aud_CaptHpfOrder = 20;
    Make(0);
    P::TakeOwnerSettings(*m);
    auto blocks = ToneBlocks(60, c.freq, c.amplitude);
    for (TTuqPoolBlock& b : blocks) P::Audio(*m)->Ptrs().PushBlock(std::move(b));
    P::PumpToProtocol(*m);
    EXPECT_EQ(0, P::Audio(*m)->Ptrs().Count());
    std::vector<int16_t> sent;
    while (TTuqPoolBlock b = P::TxProtoBuf(*m).PullBlock()) sent.insert(sent.end(), b.Samples(), b.Samples() + 320);
    ASSERT_EQ(60u * 320u, sent.size());
    const int16_t* tail = sent.data() + sent.size() - 1600;
    const double a = audiotest::ToneAmplitude(tail, 1600, c.freq, kRate);
    EXPECT_GE(a, c.expectLow);
    EXPECT_LE(a, c.expectHigh);
    if (c.agc || c.hpf) {
      int32_t peak = 0;
      for (int16_t s : sent) peak = std::max<int32_t>(peak, std::abs(static_cast<int32_t>(s)));
      EXPECT_EQ(peak, P::LastLevel(*m));
    }
    const std::shared_ptr<TTuqPoolBuffers> pool = P::Pool(*m);
    m.reset();
    EXPECT_EQ(pool->CanGetBuffersFromPool(), pool->Count());
  }
}

// The playback filter removes a low hum from received sound and passes speech.
TEST_F(ManagerSteps, PlaybackFilterActsOnReceivedBlocks) {
  cfg.Setup.Audio.aud_PlayHpfEnabled = true;
  cfg.Setup.Audio.aud_PlayHpfFreq = 300;
  cfg.Setup.Audio.aud_PlayHpfOrder = 20;
  Make(MNGR_FLAG_NO_AUDIO);
  P::TakeOwnerSettings(*m);
  for (int freq : {100, 1000}) {
    const auto tone = audiotest::Tone(freq, 8000, kRate, 320 * 30);
    std::vector<int16_t> out = tone;
    for (int i = 0; i < 30; ++i) P::ProcessPlaybackBlock(*m, out.data() + 320 * i);
    const double a = audiotest::ToneAmplitude(out.data() + out.size() - 1600, 1600, freq, kRate);
    if (freq == 100)
      EXPECT_LT(a, 800);
    else
      EXPECT_NEAR(a, 8000, 2000);
  }
}

}  // namespace
}  // namespace qev
