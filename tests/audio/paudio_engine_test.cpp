#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>

#include "audio/tuq_portaudio.h"
#include "audio/tuq_qev_paudio.h"
#include "audio/tuq_qev_paudio_rt.h"
#include "audio/tuq_qev_resampler.h"
#include "lib/tuq_stderr_catch.h"
#include "lib/tuq_convert.h"
#include "tests/audio/alsa_test_env.h"
#include "tests/support/paced_device.h"
#include "tests/support/audio_test_util.h"
#include "tests/support/wait_until.h"

namespace qev {
namespace {

using namespace std::chrono_literals;
using audiotest::TAlsaTestEnv;

std::atomic<TTuqTick32> g_FakeTick{1000};
// Readings of the clock show that the engine's thread has made its passes.
std::atomic<int> g_TickReads{0};
TTuqTick32 FakeTick() {
  ++g_TickReads;
  return g_FakeTick.load();
}
// The real clock, counting its readings.
TTuqTick32 CountedTick() {
  ++g_TickReads;
  return static_cast<TTuqTick32>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// An engine on the test devices with every event recorded.
class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture() : env(TAlsaTestEnv::Get()) {
    params.aud_ThreadPriority = 0;
    params.CaptDeviceName = TAlsaTestEnv::kNullName;
    params.PlayDeviceName = TAlsaTestEnv::kNullName;
    params.CaptSampleRate = 8000;
    params.PlaySampleRate = 8000;
    params.aud_OutDelayLatency = false;
    params.aud_OutDelayConst = 0;
    params.aud_PlayBufferLimitTime = 3000;
    // A start or a request that times out marks the engine dead, says so
    // and drops the sound handed to it meanwhile: a library start or an
    // opening that a loaded machine makes slow is waited for. A test whose
    // subject is a time-out sets kTestStartMs itself.
    SetAudioStartWaitForTests(kPatientStartMs);
  }
  ~EngineFixture() override {
    pa.reset();
    SetTickSourceForTests(nullptr);
    SetAudioStartWaitForTests(0);
  }
  // A start waited for as long as a loaded machine takes, where a time-out
  // is not what a test is about.
  static constexpr int32_t kPatientStartMs = 60000;
  // The start time-out of a test whose subject it is.
  static constexpr int32_t kTestStartMs = 400;
  // How a request that outlasted kTestStartMs ends its error, after its name.
  const UnicodeString testTimeout = u": timeout: " + Utf8StrToUnicodeStr(std::to_string(kTestStartMs));

  // Wires every event (and what aMore adds), then starts the engine.
  void Make(bool aWithErrorHandler = true, const std::function<void(TQEVAudioPA&)>& aMore = nullptr) {
    env.ResetPacedRecord();
    pa = std::make_unique<TQEVAudioPA>(0, nullptr, pool, &params);
    {
      TQEVAudioPA& e = *pa;
      if (aWithErrorHandler)
        e.OnError = [this](const UnicodeString& t) {
          Note([&] {
            errors.push_back(t);
            errorTimes.push_back(std::chrono::steady_clock::now());
          });
        };
      e.OnWarning = [this](const UnicodeString& t) { Note([&] { warnings.push_back(t); }); };
      e.OnCaptMax = [this](int32_t f, TQEVAudioMode m) {
        Note([&] {
          ++captMax;
          lastCaptFlags = f;
          lastCaptMode = m;
        });
      };
      e.OnPlayMax = [this](int32_t f, TQEVAudioMode) { Note([&] { playMax.push_back(f); }); };
      e.OnStreamStarted = [this](bool c, TQEVAudioMode m) {
        Note([&] {
          started.push_back({c, m});
          startTimes.push_back(std::chrono::steady_clock::now());
        });
        std::unique_lock<std::mutex> l(this->m);
        cv.wait(l, [this] { return !hangStarted; });
      };
      e.OnReinitAudioLibrary = [this] { Note([&] { ++reinits; }); };
      e.OnStreamStopped = [this](TQEVAudioMode m) { Note([&] { stopped.push_back(m); }); };
      e.OnAudioAlive = [this] {
        Note([&] { ++alive; });
        std::unique_lock<std::mutex> l(m);
        if (hangAlive) {
          inHang = true;
          cv.notify_all();
          cv.wait(l, [this] { return !hangAlive; });
          inHang = false;
          cv.notify_all();
        }
      };
      e.OnSkippedBlocksPlay = [this] { Note([&] { ++skippedEvents; }); };
      e.OnBufferPoolUnderflow = [this] { Note([&] { ++poolUnderflows; }); };
      e.OnDead = [this] { Note([&] { ++dead; }); };
      e.OnPlayedBlocks = [this](int32_t n) { Note([&] { played += n; }); };
      if (aMore) aMore(e);
    }
    pa->Start();
  }
  template <class F>
  void Note(F f) {
    std::lock_guard<std::mutex> l(m);
    f();
    cv.notify_all();
  }
  // Waits for a condition on the recorded events; the limit only guards against hangs.
  template <class P>
  bool WaitFor(P pred, std::chrono::milliseconds limit = 20s) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, limit, pred);
  }
  template <class P>
  bool Poll(P pred) {
    return test::WaitUntil(pred, test::kWaitDeadline, 1ms);
  }
  // Waits until the engine's thread has read the test clock a few times more.
  static bool WaitPasses() {
    const int reads = g_TickReads;
    return test::WaitUntil([&] { return g_TickReads > reads + 4; });
  }
  // Pool blocks holding 320 samples of a tone.
  std::vector<void*> ToneBlocks(int aCount, double aFreq, double aAmp = 8000) {
    std::vector<void*> out;
    for (int b = 0; b < aCount; ++b) {
      void* p = pool->GetBufferFromPool();
      const auto t = audiotest::Tone(aFreq, aAmp, 8000, 320, 2 * M_PI * aFreq * b * 320 / 8000.0);
      std::memcpy(p, t.data(), 640);
      out.push_back(p);
    }
    return out;
  }
  std::vector<UnicodeString> Errors() {
    std::lock_guard<std::mutex> l(m);
    return errors;
  }
  // What the paced device played since Make.
  std::vector<int16_t> Played() const { return test::TPacedRecording(env.PacedRecord()).AllSamples(); }

  TAlsaTestEnv& env;
  std::shared_ptr<TTuqPoolBuffers> pool = std::make_shared<TTuqPoolBuffers>(1281, 750);
  TQEVAudioParams params;
  std::unique_ptr<TQEVAudioPA> pa;
  std::mutex m;
  std::condition_variable cv;
  std::vector<UnicodeString> errors, warnings;
  int captMax = 0, alive = 0, skippedEvents = 0, dead = 0, played = 0;
  int32_t lastCaptFlags = -1;
  TQEVAudioMode lastCaptMode = AMODE_STOP;
  std::vector<int32_t> playMax;
  std::vector<std::pair<bool, TQEVAudioMode>> started;
  std::vector<TQEVAudioMode> stopped;
  bool hangAlive = false, inHang = false, hangStarted = false;
  std::vector<std::chrono::steady_clock::time_point> errorTimes, startTimes;
  int reinits = 0, poolUnderflows = 0;
};

TEST_F(EngineFixture, CaptureOpensStartsStopsAtDeviceRates) {
  struct Case {
    int32_t rate;
    int32_t factor;
  } cases[] = {{8000, 1}, {44100, 2}, {48000, 3}};
  for (const Case& c : cases) {
    params.CaptSampleRate = c.rate;
    params.aud_CaptFactor = c.factor;
    Make();
    int32_t t = 0;
    pa->CaptStart(t);
    EXPECT_EQ(t, -1);
    ASSERT_TRUE(WaitFor([&] { return captMax >= 20; })) << c.rate;
    EXPECT_TRUE(pa->IsOpened());
    EXPECT_TRUE(pa->IsCapt());
    {
      std::lock_guard<std::mutex> l(m);
      EXPECT_EQ(lastCaptFlags & QEV_AMAX_SENT, QEV_AMAX_SENT);
      EXPECT_EQ(lastCaptMode, AMODE_CAPT);
      ASSERT_EQ(started.size(), 1u);
      EXPECT_EQ(started[0], std::make_pair(true, AMODE_CAPT));
    }
    EXPECT_GT(pa->CanGetBlocks(), 0);
    EXPECT_LE(pa->CanGetBlocks(), 25 + c.factor);
    // Background capture keeps only a short history and does not mark blocks as sent.
    pa->CaptStartBack(t);
    const int before = [&] {
      std::lock_guard<std::mutex> l(m);
      return captMax;
    }();
    ASSERT_TRUE(WaitFor([&] { return captMax >= before + 10 && lastCaptMode == AMODE_CAPT_BACK; }));
    {
      std::lock_guard<std::mutex> l(m);
      EXPECT_EQ(lastCaptFlags & QEV_AMAX_SENT, 0);
    }
    pa->SetPreCapturedTime(120);
    pa->SkipExtraBlocks();
    EXPECT_LE(pa->CanGetBlocks(), 3 + c.factor);
    pa->CaptStop(t);
    EXPECT_EQ(t, -1);
    EXPECT_FALSE(pa->IsOpened());
    EXPECT_TRUE(pa->IsStop());
    EXPECT_EQ(pa->CanGetBlocks(), 0);
    {
      std::lock_guard<std::mutex> l(m);
      EXPECT_EQ(stopped.size(), 1u);
    }
    EXPECT_TRUE(Errors().empty());
    pa.reset();
    EXPECT_EQ(pool->CanGetBuffersFromPool(), 750u);
    started.clear();
    stopped.clear();
    captMax = 0;
  }
}

TEST_F(EngineFixture, ToneInTheInputFileArrivesInCapturedBlocks) {
  struct Case {
    int32_t rate, factor;
    float gain;
  } cases[] = {{48000, 2, 1.0f}, {8000, 1, 2.0f}, {44100, 2, 1.0f}};
  for (const Case& c : cases) {
    audiotest::WriteRawS16(env.PacedInFile(), audiotest::Tone(1500, 6000, c.rate, c.rate * 8));
    params.CaptDeviceName = TAlsaTestEnv::kPacedName;
    params.CaptSampleRate = c.rate;
    params.aud_CaptFactor = c.factor;
    params.aud_CaptGainK = c.gain;
    Make();
    int32_t t = 0;
    pa->CaptStart(t);
    std::vector<std::vector<int16_t>> blocks;
    ASSERT_TRUE(Poll([&] {
      while (TTuqPoolBlock b = pa->Ptrs().PullBlock()) blocks.emplace_back(b.Samples(), b.Samples() + 320);
      return blocks.size() >= 12;
    }));
    pa->CaptStop(t);
    const auto& b = blocks[10];
    EXPECT_NEAR(audiotest::PeakFrequency(b.data(), 320, 8000, 1500, 100), 1500, 30) << c.rate;
    EXPECT_NEAR(audiotest::ToneAmplitude(b.data(), 320, 1500, 8000), 6000 * c.gain, 600 * c.gain) << c.rate;
    EXPECT_TRUE(Errors().empty());
    pa.reset();
  }
}

// A pass that comes late, as on a loaded machine, finds more of the capture
// waiting in the device: it must lose none of it. The device captures a ramp
// that rises by kRampStep per 8000 Hz sample, so a lost or repeated stretch
// shows as a jump between neighbouring samples of the blocks handed over.
// The paced device's clock leaps ahead once per opening, as a reader two
// blocks late would find it (the device's own ring held just two blocks).
TEST_F(EngineFixture, LatePassLosesNoCapturedSound) {
  constexpr int kRampStep = 2;
  constexpr int kOpenings = 3;
  constexpr int kBlocks = 30;  // of 320 samples per opening
  struct TLeapFile {
    ~TLeapFile() { [[maybe_unused]] const int r = ::truncate(TAlsaTestEnv::Get().PacedLeapFile().c_str(), 0); }
  } leapFile;
  struct Case {
    int32_t rate, factor;
  } cases[] = {{48000, 2}, {8000, 2}, {44100, 1}};
  for (const Case& c : cases) {
    // 3.5 s of ramp: -30000 up to +26000.
    std::vector<int16_t> ramp(static_cast<size_t>(c.rate) * 7 / 2);
    for (size_t n = 0; n < ramp.size(); ++n)
      ramp[n] = static_cast<int16_t>(std::lround(-30000.0 + 8000.0 * kRampStep * double(n) / c.rate));
    audiotest::WriteRawS16(env.PacedInFile(), ramp);
    // After six reads the reader is two blocks and 5 ms late.
    const int64_t blockFrames = c.rate / 25 * c.factor;
    test::WriteWholeFile(env.PacedLeapFile(), test::PacedLeapText(6 * blockFrames, c.factor * 80 + 5));
    params.CaptDeviceName = TAlsaTestEnv::kPacedName;
    params.CaptSampleRate = c.rate;
    params.aud_CaptFactor = c.factor;
    // The configuration's default priority: the test's own lateness is the
    // leap, not the load of the machine that runs it.
    params.aud_ThreadPriority = -1;
    Make();
    for (int opening = 0; opening < kOpenings; ++opening) {
      int32_t t = 0;
      pa->CaptStart(t);
      std::vector<int16_t> got;
      ASSERT_TRUE(Poll([&] {
        while (TTuqPoolBlock b = pa->Ptrs().PullBlock()) got.insert(got.end(), b.Samples(), b.Samples() + 320);
        return got.size() >= kBlocks * 320u;
      })) << c.rate;
      pa->CaptStop(t);
      // Block means, which the converter's ripple does not blur, rise by one
      // block's worth each; the first block starts with the converter's delay.
      std::vector<double> means;
      for (size_t i = 320; i + 320 <= got.size(); i += 320)
        means.push_back(std::accumulate(got.begin() + i, got.begin() + i + 320, 0.0) / 320);
      size_t k = 1;
      double ms = 0;  // lost (> 0) or repeated before block k + 1
      for (; k < means.size(); ++k) {
        ms = (means[k] - means[k - 1] - 320.0 * kRampStep) / kRampStep / 8;
        if (std::abs(ms) >= 0.5) break;
      }
      EXPECT_EQ(k, means.size()) << c.rate << " Hz factor " << c.factor << " opening " << opening << ": "
                                 << (ms > 0 ? "lost " : "repeated ") << std::abs(ms) << " ms before block " << k + 1;
    }
    EXPECT_TRUE(Errors().empty());
    {
      std::lock_guard<std::mutex> l(m);
      EXPECT_TRUE(warnings.empty()) << UnicodeStrToUtf8(warnings.front());
    }
    pa.reset();
    EXPECT_EQ(pool->CanGetBuffersFromPool(), 750u);
  }
}

TEST_F(EngineFixture, ToneWrittenToPlaybackArrivesInOutputFile) {
  struct Case {
    int32_t rate, factor;
  } cases[] = {{44100, 2}, {8000, 1}, {48000, 1}};
  for (const Case& c : cases) {
    params.PlayDeviceName = TAlsaTestEnv::kPacedName;
    params.PlaySampleRate = c.rate;
    params.aud_PlayFactor = c.factor;
    playMax.clear();
    played = 0;
    Make();
    int32_t t = 0;
    pa->PlayStart(80, 0, false, t);
    EXPECT_TRUE(pa->IsPlay());
    auto blocks = ToneBlocks(40, 1000);
    pa->PlayPCMArray(blocks.data(), static_cast<int32_t>(blocks.size()));
    ASSERT_TRUE(WaitFor([&] {
      int real = 0;
      for (int32_t f : playMax) real += (f & 0x7F000000) == 0 ? 1 : 0;
      return real * c.factor >= 40 && !playMax.empty() && playMax.back() == QEV_AMAX_EMPTY;
    }));
    pa->PlayStop(t);
    EXPECT_FALSE(pa->IsOpened());
    {
      std::lock_guard<std::mutex> l(m);
      EXPECT_EQ(played, 40);
      // Leading silence first: 80 ms is 2 blocks at factor 1, 1 at factor 2.
      EXPECT_EQ(playMax[0], QEV_AMAX_SILENCE);
    }
    const auto out = Played();
    ASSERT_GT(out.size(), static_cast<size_t>(c.rate));
    // Find the sound and check its pitch in its middle.
    size_t first = 0;
    while (first < out.size() && std::abs(out[first]) < 1000) ++first;
    ASSERT_LT(first + c.rate / 2, out.size());
    const int16_t* mid = out.data() + first + c.rate / 4;
    EXPECT_NEAR(audiotest::PeakFrequency(mid, c.rate / 10, c.rate, 1000, 100), 1000, 15) << c.rate;
    EXPECT_NEAR(audiotest::ToneAmplitude(mid, c.rate / 10, 1000, c.rate), 8000, 800) << c.rate;
    EXPECT_TRUE(Errors().empty());
    pa.reset();
    EXPECT_EQ(pool->CanGetBuffersFromPool(), 750u);
  }
}

// A failing converter gives silence and one report per kind of pass until
// that kind converts a block again.
TEST_F(EngineFixture, ConverterErrorsGiveSilenceAndAreReportedOncePerKind) {
  struct TFault {
    ~TFault() { SetResampleFaultForTests(0); }
  } fault;
  auto count = [&](const char16_t* aPrefix) {
    std::lock_guard<std::mutex> l(m);
    return std::count_if(errors.begin(), errors.end(),
                         [&](const UnicodeString& e) { return e.rfind(aPrefix, 0) == 0; });
  };
  // Capture through libsamplerate.
  audiotest::WriteRawS16(env.PacedInFile(), audiotest::Tone(1500, 6000, 16000, 16000 * 8));
  params.CaptDeviceName = TAlsaTestEnv::kPacedName;
  params.CaptSampleRate = 16000;
  params.CaptQuality = acq_HIGH;
  Make();
  SetResampleFaultForTests(TUQ_RESAMPLE_ERR_PROCESS);
  int32_t t = 0;
  pa->CaptStart(t);
  int silent = 0;
  ASSERT_TRUE(Poll([&] {
    while (TTuqPoolBlock b = pa->Ptrs().PullBlock())
      if (std::all_of(b.Samples(), b.Samples() + 320, [](int16_t v) { return v == 0; })) ++silent;
    return silent >= 10;
  }));
  EXPECT_EQ(count(u"CAPT: SRC_process2: "), 1);
  SetResampleFaultForTests(0);
  ASSERT_TRUE(Poll([&] {
    TTuqPoolBlock b = pa->Ptrs().PullBlock();
    return b && audiotest::Rms(b.Samples(), 320) > 1000;
  }));
  SetResampleFaultForTests(TUQ_RESAMPLE_ERR_PROCESS);
  ASSERT_TRUE(WaitFor([&] { return errors.size() >= 2; }));
  pa->CaptStop(t);
  EXPECT_EQ(count(u"CAPT: SRC_process2: "), 2);
  pa.reset();
  errors.clear();

  // Playback through libresample: leading silence, then the blocks.
  params.PlayDeviceName = TAlsaTestEnv::kPacedName;
  params.PlaySampleRate = 16000;
  params.PlayQuality = acq_SUPER;
  playMax.clear();
  Make();
  pa->PlayStart(80, 0, false, t);
  auto blocks = ToneBlocks(20, 1000);
  pa->PlayPCMArray(blocks.data(), static_cast<int32_t>(blocks.size()));
  ASSERT_TRUE(WaitFor([&] {
    int real = 0;
    for (int32_t f : playMax) real += (f & 0x7F000000) == 0 ? 1 : 0;
    return real * params.aud_PlayFactor >= 20 && playMax.back() == QEV_AMAX_EMPTY;
  }));
  pa->PlayStop(t);
  EXPECT_EQ(played, 20);
  EXPECT_EQ(count(u"resample_process1: "), 1);
  EXPECT_EQ(count(u"PLAY: resample_process: "), 1);
  EXPECT_EQ(Errors().size(), 2u);
  for (int16_t v : Played()) ASSERT_EQ(v, 0);
}

// Blocks queued while playback starts follow the leading silence at once:
// the device gets the silence, then the sound, and nothing between them.
TEST_F(EngineFixture, BlocksQueuedAtTheStartFollowTheLeadingSilence) {
  struct Case {
    int32_t rate, factor, silenceMs;
  } cases[] = {{8000, 2, 0}, {48000, 1, 80}};
  for (const Case& c : cases) {
    params.PlayDeviceName = TAlsaTestEnv::kPacedName;
    params.PlaySampleRate = c.rate;
    params.aud_PlayFactor = c.factor;
    params.PlayQuality = acq_NO;
    playMax.clear();
    Make();
    int32_t t = 0;
    auto blocks = ToneBlocks(10, 1000);
    pa->PlayStart(c.silenceMs, 0, false, t, [&] { pa->PlayPCMArray(blocks.data(), 10); });
    ASSERT_TRUE(WaitFor([&] { return !playMax.empty() && playMax.back() == QEV_AMAX_EMPTY; }));
    pa->PlayStop(t);
    const test::TPacedRecording rec(env.PacedRecord());
    const test::TPacedRecording::TFound first = rec.FirstLoud(1000);
    ASSERT_TRUE(first.Found) << c.rate;
    const int64_t periodMs = c.factor * 40;
    const int64_t silence = (periodMs / 2 + c.silenceMs) / periodMs * c.factor * c.rate / 25;
    EXPECT_GE(first.Pos, silence) << c.rate;
    EXPECT_LE(first.Pos, silence + c.rate / 200) << c.rate;
    EXPECT_TRUE(Errors().empty());
    pa.reset();
    EXPECT_EQ(pool->CanGetBuffersFromPool(), 750u);
  }
}

// Sound queued just after the stream opened, with no leading silence asked
// for, is still the first thing the device gets: a new stream does not start
// the device with silence that the sound would then queue behind.
TEST_F(EngineFixture, SoundQueuedRightAfterTheOpeningIsNotPrecededBySilence) {
  params.PlayDeviceName = TAlsaTestEnv::kPacedName;
  params.aud_PlayFactor = 5;  // a block of 200 ms leaves the test thread time to queue
  Make();
  int32_t t = 0;
  pa->PlayStart(0, 0, false, t);
  auto blocks = ToneBlocks(10, 1000);
  pa->PlayPCMArray(blocks.data(), 10);
  ASSERT_TRUE(WaitFor([&] {
    int real = 0;
    for (int32_t f : playMax) real += (f & 0x7F000000) == 0 ? 1 : 0;
    return real * 5 >= 10 && playMax.back() == QEV_AMAX_EMPTY;
  }));
  pa->PlayStop(t);
  const test::TPacedRecording::TFound first = test::TPacedRecording(env.PacedRecord()).FirstLoud(1000);
  ASSERT_TRUE(first.Found);
  EXPECT_LE(first.Pos, 8000 / 200);
}

// ---- received sound played whole: every block once, in order, no silence
// inside a reception ----

// Messages of received sound as the network brings them: aBlocksPerMessage
// blocks every aBlocksPerMessage x 40 ms, each message up to 40 ms late when
// jittered (the first one on time, the worst case for the lead).
struct TRxFeed {
  int32_t BlocksPerMessage = 5;
  bool Jitter = false;
  int32_t Blocks = 60;
  int64_t JitterNs(int32_t aMessage) const {
    static constexpr int64_t kPattern[] = {0, 40, 15, 0, 40, 25, 5, 40, 0, 30, 40, 10};
    if (!Jitter || aMessage == 0) return 0;
    return kPattern[aMessage % std::size(kPattern)] * 1000000;
  }
};

// Sound no sample of which is silent, so that silence in the recording is
// silence the engine wrote: noise of magnitude 500..8000.
std::vector<int16_t> RxNoise(int32_t aBlocks) {
  std::vector<int16_t> v(static_cast<size_t>(aBlocks) * 320);
  uint32_t x = 12345;
  for (int16_t& s : v) {
    x = x * 1103515245u + 12345u;
    const int mag = 500 + static_cast<int>((x >> 8) % 7501);
    s = static_cast<int16_t>((x & 0x80000000u) ? -mag : mag);
  }
  return v;
}

// A sweep from 300 to 3000 Hz over 2.4 s, at any rate: what 8000 Hz sound of
// it sounds like at the device's rate, computed independently of the engine.
// It matches itself nowhere else, so a lost or repeated block shows.
std::vector<int16_t> RxSweep(int32_t aRate, size_t aCount) {
  std::vector<int16_t> v(aCount);
  constexpr double kF0 = 300, kF1 = 3000, kT = 2.4;
  for (size_t i = 0; i < aCount; ++i) {
    const double t = static_cast<double>(i) / aRate;
    v[i] = static_cast<int16_t>(std::lrint(9000 * std::sin(2 * M_PI * (kF0 * t + (kF1 - kF0) * t * t / (2 * kT)) + 0.7)));
  }
  return v;
}

class RxPlaybackFixture : public EngineFixture {
 protected:
  // Plays aInput (8000 Hz) fed as aFeed says, the first message handed over
  // while the playback starts, as the manager does; returns when the engine
  // has reported its buffer empty after the last message. aArrivedNs gets
  // the time by which each message had been queued, and leadMs the longest
  // lead the engine kept meanwhile.
  void PlayReceived(const std::vector<int16_t>& aInput, const TRxFeed& aFeed, int32_t aSilenceMs,
                    std::vector<int64_t>& aArrivedNs) {
    leadMs = pa->PlayLeadMs();
    const int32_t k = aFeed.BlocksPerMessage;
    const int32_t messages = aFeed.Blocks / k;
    aArrivedNs.assign(messages, 0);
    auto queue = [&](int32_t aMessage) {
      std::vector<void*> b(k);
      for (int32_t i = 0; i < k; ++i) {
        b[i] = pool->GetBufferFromPool();
        std::memcpy(b[i], aInput.data() + (static_cast<size_t>(aMessage) * k + i) * 320, 640);
      }
      pa->PlayPCMArray(b.data(), k);
      aArrivedNs[aMessage] = test::PacedClockNs();
      leadMs = std::max<int64_t>(leadMs, pa->PlayLeadMs());
    };
    int32_t t = 0;
    pa->PlayStart(aSilenceMs, 0, false, t, [&] { queue(0); });
    ASSERT_TRUE(pa->IsOpened());
    // The network's clock: message m is due m x k x 40 ms after the first.
    const int64_t t0 = aArrivedNs[0];
    for (int32_t m = 1; m < messages; ++m) {
      const int64_t due = t0 + int64_t{m} * k * 40000000 + aFeed.JitterNs(m);
      const int64_t now = test::PacedClockNs();
      if (due > now) std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
      queue(m);
    }
    StopOnceEmpty();
    leadMs = std::max<int64_t>(leadMs, pa->PlayLeadMs());
  }
  int64_t leadMs = 0;

  // Waits for the engine to report its buffer empty after what was queued
  // so far, then stops the playback.
  void StopOnceEmpty() {
    const size_t reports = [&] {
      std::lock_guard<std::mutex> l(m);
      return playMax.size();
    }();
    ASSERT_TRUE(WaitFor([&] {
      return std::find(playMax.begin() + static_cast<std::ptrdiff_t>(reports), playMax.end(), QEV_AMAX_EMPTY) !=
             playMax.end();
    }));
    int32_t t = 0;
    pa->PlayStop(t);
    EXPECT_TRUE(Errors().empty());
  }
};

// The judge of played gaps on recordings made up write by write (8000 Hz,
// 1-block messages, the second queued at 1 s, a lead of 80 ms): it passes
// what a player late on a loaded machine writes and names what a player
// writing silence over a queued message writes.
TEST(PlayedGapJudge, TellsADryGapFromSilenceOverAQueuedMessage) {
  constexpr int64_t kMs = 1000000, kArrival = 1000 * kMs;
  struct TWrite {
    int64_t AtMs;  // from the arrival of the message after the gap
    int32_t Frames;
    bool Loud;
  };
  struct Case {
    const char* Name;
    std::vector<TWrite> Writes;  // after the first message's block
    int64_t HeldMs;              // the gap's first sample plays this long after it was written
    bool Restarted;              // into a stream whose clock started only then (after an underrun)
    const char* Complaint;       // in the only line expected, or nullptr for none
  } cases[] = {
      {"a dry block, the message after it", {{-10, 320, false}, {2, 320, true}}, 20, false, nullptr},
      {"a dry block under way when the message came", {{-10, 320, false}, {1, 320, false}, {2, 320, true}}, 20,
       false, nullptr},
      {"the under-way block in two pieces", {{-10, 320, false}, {1, 160, false}, {1, 160, false}, {2, 320, true}}, 20,
       false, nullptr},
      {"a pause of the lead, a block under way, the lead built again",
       {{-90, 320, false}, {-50, 320, false}, {-10, 320, false}, {1, 320, false}, {2, 8, false}, {3, 320, true}}, 20,
       false, nullptr},
      {"two blocks over the queued message",
       {{-10, 320, false}, {1, 320, false}, {30, 320, false}, {70, 320, true}}, 20, false, "went on after"},
      {"four blocks in one write over the queued message", {{-10, 320, false}, {1, 1280, false}, {2, 320, true}}, 20,
       false, "went on after"},
      {"a dry block written 100 ms before it played", {{-120, 320, false}, {2, 320, true}}, 100, false,
       "still held sound"},
      {"a block into a restarted stream that starts 100 ms later", {{-120, 320, false}, {2, 320, true}}, 100,
       true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The device plays one sample after the other, the gap's first (the
    // 321st) HeldMs after its write.
    std::vector<test::TPacedRecording::TTimedSample> all;
    const int64_t firstWrite = kArrival + c.Writes.front().AtMs * kMs;
    const int64_t posZeroNs = firstWrite + c.HeldMs * kMs - 40 * kMs;
    const int64_t startNs = c.Restarted ? posZeroNs + 40 * kMs : 0;
    int64_t pos = 0;
    auto add = [&](int64_t aWriteNs, int32_t aFrames, bool aLoud) {
      for (int32_t k = 0; k < aFrames; ++k, ++pos) {
        const int64_t play = posZeroNs + pos * kMs / 8;
        all.push_back({static_cast<int16_t>(aLoud ? 1000 : 0), aWriteNs, play, play - std::max(aWriteNs, startNs)});
      }
    };
    add(firstWrite - 50 * kMs, 320, true);
    for (const TWrite& w : c.Writes) add(kArrival + w.AtMs * kMs, w.Frames, w.Loud);
    const std::vector<std::string> lines =
        test::GapsNotDry(test::SplitPlayed(all, 0, 1), {0, kArrival}, 1, 1.0, 80);
    if (!c.Complaint) {
      EXPECT_EQ(lines, std::vector<std::string>{});
    } else {
      ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
      EXPECT_NE(lines[0].find(c.Complaint), std::string::npos) << lines[0];
    }
  }
}

// At 8000 Hz the device plays the very samples it was given: after the
// configured leading silence, exactly the received sound, sample for sample.
TEST_F(RxPlaybackFixture, ReceivedSoundIsPlayedWholeSampleForSample) {
  struct Case {
    int32_t factor, blocksPerMessage;
    bool jitter;
    int32_t silenceMs;
  } cases[] = {{2, 5, false, 0}, {1, 5, false, 0}, {2, 1, false, 0}, {1, 1, false, 0}, {2, 5, true, 0},
               {1, 5, true, 0},  {2, 1, true, 0},  {1, 1, true, 0},  {2, 5, true, 200}, {1, 1, false, 120}};
  const std::vector<int16_t> input = RxNoise(60);
  for (const Case& c : cases) {
    const std::string name = "factor " + std::to_string(c.factor) + ", " + std::to_string(c.blocksPerMessage) +
                             "-block messages" + (c.jitter ? ", jittered" : "") + ", leading silence " +
                             std::to_string(c.silenceMs) + " ms";
    SCOPED_TRACE(name);
    params.PlayDeviceName = TAlsaTestEnv::kPacedName;
    params.PlaySampleRate = 8000;
    params.aud_PlayFactor = c.factor;
    playMax.clear();
    errors.clear();
    Make();
    std::vector<int64_t> arrived;
    PlayReceived(input, TRxFeed{c.blocksPerMessage, c.jitter, 60}, c.silenceMs, arrived);
    const test::TRxPlayed played = test::SplitPlayed(test::TPacedRecording(env.PacedRecord()).Timed(), 0, 1);
    const int64_t period = c.factor * 40;
    EXPECT_EQ(played.Leading, static_cast<size_t>((period / 2 + c.silenceMs) / period * period * 8));
    ASSERT_EQ(played.Sound.size(), input.size());
    const auto diff = std::mismatch(played.Sound.begin(), played.Sound.end(), input.begin());
    EXPECT_TRUE(diff.first == played.Sound.end()) << "first difference at sample " << (diff.first - played.Sound.begin());
    EXPECT_EQ(test::GapsNotDry(played, arrived, c.blocksPerMessage, 1.0, leadMs), std::vector<std::string>{});
    pa.reset();
    EXPECT_EQ(pool->CanGetBuffersFromPool(), 750u);
  }
}

// At 48000 Hz the converted sound matches the same sound computed at that
// rate, every block once and in order. A loaded machine may let the device
// run dry between messages: silence is then allowed where the rule writes
// it (the device dry, the next message not yet queued), and each stretch of
// sound between such silences must match the sines where it belongs.
TEST_F(RxPlaybackFixture, ReceivedSoundAt48kHzMatchesTheInputEveryBlockOnceInOrder) {
  struct Case {
    int32_t factor, blocksPerMessage;
  } cases[] = {{2, 5}, {1, 1}};
  const std::vector<int16_t> input = RxSweep(8000, 60 * 320);
  const std::vector<int16_t> expected = RxSweep(48000, 60 * 320 * 6);
  for (const Case& c : cases) {
    const std::string name = "factor " + std::to_string(c.factor) + ", " + std::to_string(c.blocksPerMessage) +
                             "-block messages, jittered";
    SCOPED_TRACE(name);
    params.PlayDeviceName = TAlsaTestEnv::kPacedName;
    params.PlaySampleRate = 48000;
    params.PlayQuality = acq_SUPER;
    params.aud_PlayFactor = c.factor;
    playMax.clear();
    errors.clear();
    Make();
    std::vector<int64_t> arrived;
    PlayReceived(input, TRxFeed{c.blocksPerMessage, true, 60}, 0, arrived);
    // 5 ms of near silence is a gap; the sweep never stays that quiet.
    const test::TRxPlayed played = test::SplitPlayed(test::TPacedRecording(env.PacedRecord()).Timed(), 30, 240);
    EXPECT_LE(played.Leading, 48u * 5);
    EXPECT_EQ(test::GapsNotDry(played, arrived, c.blocksPerMessage, 6.0, leadMs), std::vector<std::string>{});
    ASSERT_NEAR(static_cast<double>(played.Sound.size()), static_cast<double>(expected.size()), 480.0);
    // Each stretch between gaps where it belongs, give or take the
    // converter's delay and its onset at a gap's edges: a lost or repeated
    // block would put it a whole block (1920 samples) away.
    std::vector<size_t> bounds{0};
    for (const auto& g : played.Gaps) bounds.push_back(g.SoundBefore);
    bounds.push_back(played.Sound.size());
    for (size_t k = 0; k + 1 < bounds.size(); ++k) {
      const size_t from = bounds[k] + 240, to = std::min(bounds[k + 1], expected.size() - 240) - 240;
      if (to <= from + 480) continue;
      double best = -1;
      int bestLag = 0;
      for (int lag = -240; lag <= 240; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = from; i < to; ++i) {
          const double x = played.Sound[i], y = expected[i + lag];
          xy += x * y;
          xx += x * x;
          yy += y * y;
        }
        if (const double r = xy / std::sqrt(xx * yy); r > best) {
          best = r;
          bestLag = lag;
        }
      }
      EXPECT_GT(best, 0.98) << "stretch " << k << " (samples " << from << ".." << to << "), lag " << bestLag;
    }
    pa.reset();
  }
}

// Receptions one right after the other, as on a busy net: each one's first
// message is handed over only once the engine has taken every block of the
// reception before (as the manager hands over), but it arrived earlier, on
// the network's clock, a pause after the previous reception's last message
// was due to end, while the device still plays that one. Every reception is
// played whole and in order, and its first sample no sooner than the lead
// after its first message arrived: counted from the arrival, not from the
// hand-over, and not behind the silence the device got while it waited. Nor
// later: what the device still held when it was handed over counts towards
// its lead, so two talks in turn take their sound, one lead and the pause
// between them, never a second lead (a talk following at once is played
// without any silence in front of it).
TEST_F(RxPlaybackFixture, BackToBackReceptionsEachKeepTheirLeadFromTheirArrival) {
  constexpr int32_t kReceptions = 3, kMessages = 4, kPerMessage = 5;
  constexpr int32_t kBlocks = kReceptions * kMessages * kPerMessage;
  const std::vector<int16_t> input = RxNoise(kBlocks);
  struct TCase {
    int32_t factor;
    int64_t pauseMs;  // between a reception's due end and the next one's arrival
  };
  for (const TCase& c : {TCase{2, 60}, TCase{1, 60}, TCase{2, 0}, TCase{1, 0}}) {
    const int32_t factor = c.factor;
    const int64_t pauseNs = c.pauseMs * 1000000;
    SCOPED_TRACE("factor " + std::to_string(factor) + ", pause " + std::to_string(c.pauseMs) + " ms");
    params.PlayDeviceName = TAlsaTestEnv::kPacedName;
    params.PlaySampleRate = 8000;
    params.aud_PlayFactor = factor;
    playMax.clear();
    errors.clear();
    Make();
    const int64_t lead = pa->PlayLeadMs();
    ASSERT_EQ(lead, factor * 40 + 40);
    int64_t longestLead = lead;
    std::vector<int64_t> dueNs, queuedNs;
    auto queue = [&](int32_t aMessage, int64_t aArrivalNs) {
      std::vector<void*> b(kPerMessage);
      for (int32_t i = 0; i < kPerMessage; ++i) {
        b[i] = pool->GetBufferFromPool();
        std::memcpy(b[i], input.data() + (static_cast<size_t>(aMessage) * kPerMessage + i) * 320, 640);
      }
      const TQEVPlayArrival arrival{aArrivalNs, static_cast<uint32_t>(aMessage / kMessages + 1)};
      pa->PlayPCMArray(b.data(), kPerMessage, &arrival);
      queuedNs.push_back(test::PacedClockNs());
      longestLead = std::max<int64_t>(longestLead, pa->PlayLeadMs());
    };
    int32_t t = 0;
    const int64_t t0 = test::PacedClockNs();
    pa->PlayStart(0, 0, false, t, [&] { queue(0, t0); });
    dueNs.push_back(t0);
    for (int32_t m = 1; m < kReceptions * kMessages; ++m) {
      const int64_t due = t0 + int64_t{m} * kPerMessage * 40000000 + (m / kMessages) * pauseNs;
      dueNs.push_back(due);
      const int64_t now = test::PacedClockNs();
      if (due > now) std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
      if (m % kMessages == 0) {
        ASSERT_TRUE(Poll([&] { return pa->CanGetBlocks() == 0; }));
      }
      queue(m, due);
    }
    StopOnceEmpty();
    longestLead = std::max<int64_t>(longestLead, pa->PlayLeadMs());

    const auto timed = test::TPacedRecording(env.PacedRecord()).Timed();
    const test::TRxPlayed played = test::SplitPlayed(timed, 0, 1);
    ASSERT_EQ(played.Sound.size(), input.size());
    const auto diff = std::mismatch(played.Sound.begin(), played.Sound.end(), input.begin());
    EXPECT_TRUE(diff.first == played.Sound.end()) << "first difference at sample " << (diff.first - played.Sound.begin());
    // The silence in front of a reception is its lead; inside one only a
    // device running dry may be silent.
    const size_t perReception = static_cast<size_t>(kMessages) * kPerMessage * 320;
    test::TRxPlayed inside = played;
    std::erase_if(inside.Gaps, [&](const auto& g) { return g.SoundBefore % perReception == 0; });
    EXPECT_EQ(test::GapsNotDry(inside, queuedNs, kPerMessage, 1.0, longestLead), std::vector<std::string>{});
    // The noise has no silent sample: the n-th sound sample is the n-th loud one.
    size_t n = 0;
    for (const auto& sample : timed) {
      if (sample.V == 0) continue;
      if (n % perReception == 0) {
        const size_t r = n / perReception;
        const int64_t arrival = dueNs[r * kMessages];
        EXPECT_GE(sample.PlayNs, arrival + lead * 1000000 - 1000000)
            << "reception " << r << " played " << (sample.PlayNs - arrival) / 1000000 << " ms after it arrived";
      }
      ++n;
    }
    // The silence in front of each later reception written after it was
    // handed over (at h) is the lead less what the device still held at h,
    // or the one block of silence under way when a device running dry got
    // it; a few samples more for whole milliseconds. Amounts and the device's
    // position, so a loaded machine only makes the bound looser.
    for (int32_t r = 1; r < kReceptions; ++r) {
      const int64_t h = queuedNs[static_cast<size_t>(r) * kMessages];
      int64_t held = 0, after = 0;
      size_t loud = 0;
      for (const auto& sample : timed) {
        if (sample.WriteNs <= h && sample.PlayNs > h) ++held;
        if (sample.V != 0) {
          ++loud;
        } else if (loud == static_cast<size_t>(r) * perReception && sample.WriteNs > h) {
          ++after;
        }
      }
      const int64_t allowed = std::max<int64_t>(longestLead * 8 - held, held <= 20 * 8 ? 320 : 0) + 5 * 8;
      EXPECT_LE(after, allowed) << "reception " << r << ": " << after
                                << " silent samples written after it was handed over, with " << held
                                << " samples still held by the device";
    }
    pa.reset();
    EXPECT_EQ(pool->CanGetBuffersFromPool(), 750u);
  }
}

// A reception whose messages came late (the device ran dry inside it) gives
// the receptions after it one block more of lead, up to three; a clean one
// takes one back.
TEST_F(RxPlaybackFixture, LateMessagesGrowTheNextLeadsAndCleanReceptionsShrinkThem) {
  params.PlayDeviceName = TAlsaTestEnv::kPacedName;
  params.PlaySampleRate = 8000;
  params.aud_PlayFactor = 1;
  Make();
  const int32_t base = pa->PlayLeadMs();
  uint32_t reception = 0;
  auto queue = [&](int32_t aCount) {
    std::vector<void*> b = ToneBlocks(aCount, 700);
    const TQEVPlayArrival arrival{test::PacedClockNs(), reception};
    pa->PlayPCMArray(b.data(), aCount, &arrival);
  };
  auto dryReports = [&] {
    std::lock_guard<std::mutex> l(m);
    return std::count_if(playMax.begin(), playMax.end(),
                         [](int32_t f) { return f == QEV_AMAX_SOUNDING || f == QEV_AMAX_EMPTY; });
  };
  int32_t t = 0;
  ++reception;
  pa->PlayStart(0, 0, false, t, [&] { queue(1); });
  // Four receptions each with a message that came after the device ran dry.
  for (int32_t late = 1; late <= 4; ++late) {
    ASSERT_TRUE(Poll([&] { return pa->CanGetBlocks() == 0; }));
    // Taken: no lead silence comes after it, so the next silence is the device running dry.
    const auto dry = dryReports();
    ASSERT_TRUE(Poll([&] { return dryReports() > dry; }));
    queue(1);  // the same reception, late
    ASSERT_TRUE(Poll([&] { return pa->CanGetBlocks() == 0; }));
    ++reception;
    queue(1);  // the next reception: its lead has grown
    // At least by each late one; a reception that a loaded machine made run
    // dry or underrun counts too (that is what the margin is for), never
    // past three blocks.
    ASSERT_TRUE(Poll([&] { return pa->PlayLeadMs() >= base + 40 * std::min(late, 3); }))
        << pa->PlayLeadMs() << " after " << late << " late; errors: " << ::testing::PrintToString(Errors());
    EXPECT_LE(pa->PlayLeadMs(), base + 120);
  }
  // A clean reception gives one block back: the last one above had one
  // message, these all of their blocks at once. One that a loaded machine
  // makes underrun gives nothing back, so clean ones follow until the lead
  // is back at its base, never more than a block a reception.
  ASSERT_TRUE(Poll([&] { return pa->CanGetBlocks() == 0; }));
  for (int32_t clean = 1; pa->PlayLeadMs() > base; ++clean) {
    ASSERT_LE(clean, 40) << "the lead never came back: " << pa->PlayLeadMs();
    const int32_t before = pa->PlayLeadMs();
    // Its start is where the reception before it is judged.
    ++reception;
    queue(20);
    ASSERT_TRUE(Poll([&] { return pa->CanGetBlocks() == 0; }));
    EXPECT_GE(pa->PlayLeadMs(), before - 40);
  }
  pa->PlayStop(t);
  EXPECT_EQ(Errors(), std::vector<UnicodeString>{});
}

TEST_F(EngineFixture, MutedPlaybackWritesSilence) {
  params.PlayDeviceName = TAlsaTestEnv::kPacedName;
  Make();
  int32_t t = 0;
  pa->PlayStart(0, 0, true, t);
  auto blocks = ToneBlocks(10, 1000);
  pa->PlayPCMArray(blocks.data(), 10);
  ASSERT_TRUE(WaitFor([&] { return played == 0 && !playMax.empty() && playMax.back() == QEV_AMAX_EMPTY; }));
  pa->PlayStop(t);
  for (int16_t s : Played()) ASSERT_EQ(s, 0);
}

TEST_F(EngineFixture, DeviceErrorsAndUnsupportedRate) {
  struct Case {
    bool capture;
    const char16_t* name;
    int32_t rate;
    const char16_t* error;
  } cases[] = {
      {true, u"ALSA:none", 8000, u"Input (capture) audio device not found: ALSA:none"},
      {true, u"my mic", 8000, u"Input (capture) audio device not found: \"my mic\""},
      {true, u"", 8000, u"No audio input (capture) device specified."},
      {false, u"ALSA:none", 8000, u"Output (playback) audio device not found: ALSA:none"},
      {false, u"", 8000, u"No audio output (playback) device specified"},
  };
  for (const Case& c : cases) {
    errors.clear();
    params.CaptDeviceName = params.PlayDeviceName = c.name;
    Make();
    int32_t t = 0;
    if (c.capture)
      pa->CaptStart(t);
    else
      pa->PlayStart(0, 0, false, t);
    ASSERT_FALSE(Errors().empty());
    EXPECT_EQ(Errors()[0], c.error);
    EXPECT_EQ(pa->DeviceIdx(), -1);
    EXPECT_FALSE(pa->IsOpened());
    EXPECT_TRUE(pa->IsStop());
    pa->Stop_Audio(t);
    pa.reset();
  }
  // A stored name with stray spaces still finds its device.
  params.CaptDeviceName = u"  ALSA:qevtestnull ";
  params.CaptSampleRate = 12345;
  errors.clear();
  Make();
  int32_t t = 0;
  pa->CaptStart(t);
  ASSERT_TRUE(WaitFor([&] { return !errors.empty(); }));
  const UnicodeString e = Errors()[0];
  EXPECT_EQ(e.rfind(u"CAPT: " + Utf8StrToUnicodeStr(PaErrorText(paInvalidSampleRate)), 0), 0u) << UnicodeStrToUtf8(e);
  EXPECT_EQ(e.substr(e.size() - 7), u": 12345");
  EXPECT_EQ(pa->DeviceIdx(), -1);
  EXPECT_FALSE(pa->IsOpened());
  pa->CaptStop(t);
}

TEST_F(EngineFixture, DeviceFailingMidStreamIsReopened) {
  params.PlayDeviceName = TAlsaTestEnv::kBrokenName;
  Make();
  int32_t t = 0;
  pa->PlayStart(0, 0, false, t);
  // Silence keeps flowing into the pipe until its reader goes away.
  ASSERT_TRUE(WaitFor([&] { return !errors.empty() && started.size() >= 2; }));
  EXPECT_EQ(Errors()[0].rfind(u"Pa_WriteStream: ", 0), 0u);
  {
    std::lock_guard<std::mutex> l(m);
    // Reopened after a pause, not at once.
    EXPECT_GE(startTimes[1] - errorTimes[0], 200ms);
  }
  pa->PlayStop(t);
  EXPECT_FALSE(pa->IsOpened());
}

TEST_F(EngineFixture, DeviceThatNeverWaitsDoesNotSpinTheThread) {
  // The configuration's default priority asks for real-time scheduling; the
  // test devices return at once, so only the engine's own limit keeps it from
  // running far ahead of the clock.
  params.aud_ThreadPriority = -1;
  params.aud_CaptFactor = params.aud_PlayFactor = 1;
  for (const bool capture : {true, false}) {
    captMax = 0;
    playMax.clear();
    Make();
    int32_t t = 0;
    const auto t0 = std::chrono::steady_clock::now();
    if (capture)
      pa->CaptStart(t);
    else
      pa->PlayStart(0, 0, false, t);
    // 30 blocks of 40 ms: 1.2 s of sound.
    ASSERT_TRUE(WaitFor([&] { return (capture ? captMax : static_cast<int>(playMax.size())) >= 30; }));
    const auto took = std::chrono::steady_clock::now() - t0;
    pa->Stop_Audio(t);
    EXPECT_FALSE(pa->IsOpened());
    EXPECT_GE(took, 500ms) << capture;
    EXPECT_TRUE(Errors().empty());
    pa.reset();
  }
}

TEST_F(EngineFixture, ModeErrorsChangeNothing) {
  params.PlayDeviceName = u"";
  Make();
  int32_t t = 0;
  pa->PlayStart(0, 0, false, t);
  errors.clear();
  pa->CaptStart(t);
  pa->CaptStartBack(t);
  pa->CaptStop(t);
  pa->PlayStart(0, 0, false, t);
  EXPECT_EQ(Errors(), (std::vector<UnicodeString>{u"CaptStart: mode is PLAY; must be STOP or CAPT_BACK",
                                                  u"CaptStartBack: mode is PLAY; must be STOP or CAPT",
                                                  u"CaptStop: mode is PLAY; must be CAPT or CAPT_BACK",
                                                  u"PlayStart: mode is PLAY; must be STOP"}));
  EXPECT_TRUE(pa->IsPlay());
  pa->PlayStop(t);
  errors.clear();
  auto blocks = ToneBlocks(3, 500);
  pa->PlayPCMArray(blocks.data(), 3);
  EXPECT_EQ(Errors(), (std::vector<UnicodeString>{u"PlayPCMArray: mode is STOP; must be PLAY"}));
  EXPECT_EQ(pool->CanGetBuffersFromPool(), 750u);
}

TEST_F(EngineFixture, MissingErrorHandlerRaisesInCommandsOnly) {
  params.PlayDeviceName = TAlsaTestEnv::kBrokenName;
  Make(false);
  int32_t t = 0;
  pa->PlayStart(0, 0, false, t);
  // The engine thread meets write errors without a handler and keeps running.
  ASSERT_TRUE(WaitFor([&] { return started.size() >= 2; }));
  EXPECT_THROW(pa->CaptStart(t), EQEVAudioPAException);
  pa->PlayStop(t);
  EXPECT_TRUE(pa->AudioThreadIsRunning());
}

TEST_F(EngineFixture, PlaybackLimitDropsExcessInFives) {
  SetTickSourceForTests(FakeTick);  // no time passes: the idle consumer takes nothing
  params.PlayDeviceName = u"";
  Make();
  int32_t t = 0;
  pa->PlayStart(0, 0, false, t);
  auto first = ToneBlocks(20, 500);
  pa->PlayPCMArray(first.data(), 20);
  EXPECT_EQ(pa->CanGetBlocks(), 20);
  pa->SetPlayBufferLimitTime(400);  // 10 blocks
  EXPECT_EQ(pa->PlayBufferLimitBlocks(), 10);
  auto five = ToneBlocks(5, 500);
  pa->PlayPCMArray(five.data(), 5);  // excess 15: all 5 dropped, 10 left to skip
  EXPECT_EQ(pa->CanGetBlocks(), 20);
  auto twelve = ToneBlocks(12, 500);
  pa->PlayPCMArray(twelve.data(), 12);  // 10 skipped, then 22 > 12: 10 more, 2 of them here
  EXPECT_EQ(pa->CanGetBlocks(), 20);
  TQEVAudioPASkippedBlocksInfo info;
  pa->GetSkippedBlocksInfo(info);
  EXPECT_EQ(info.SkippedWithLimit, 17);
  EXPECT_EQ(info.SkippedWithOverflow, 0);
  pa->GetSkippedBlocksInfo(info);
  EXPECT_EQ(info.SkippedWithLimit, 0);
  EXPECT_EQ(skippedEvents, 2);
  auto more = ToneBlocks(8, 500);
  pa->PlayPCMArray(more.data(), 8);  // the last 8 to skip
  EXPECT_EQ(pa->CanGetBlocks(), 20);
  EXPECT_EQ(pool->CanGetBuffersFromPool(), 730u);
  pa->PlayStop(t);
  EXPECT_EQ(pool->CanGetBuffersFromPool(), 750u);
}

// Without a device playback sends no report (nothing stands in for the
// device's), and what is queued goes back to the pool at the pace it would
// have played, so the queue stays bounded.
TEST_F(EngineFixture, WithoutDevicePlaybackConsumesByTheClockAndReportsNothing) {
  SetTickSourceForTests(FakeTick);
  params.PlayDeviceName = u"";
  params.aud_PlayFactor = 2;
  Make();
  int32_t t = 0;
  pa->PlayStart(0, 0, false, t);
  EXPECT_TRUE(pa->NotAnswering());
  auto blocks = ToneBlocks(10, 500);
  pa->PlayPCMArray(blocks.data(), 10);
  EXPECT_TRUE(pa->IsPlayingSound());
  g_FakeTick += 200;  // five blocks' worth
  ASSERT_TRUE(Poll([&] { return pa->CanGetBlocks() == 5; }));
  g_FakeTick += 400;
  ASSERT_TRUE(Poll([&] { return pa->CanGetBlocks() == 0; }));
  g_FakeTick += 100;  // a period with nothing left to take
  ASSERT_TRUE(Poll([&] { return !pa->IsPlayingSound(); }));
  EXPECT_EQ(pool->CanGetBuffersFromPool(), 750u);
  // Idle time earns no credit: blocks queued later still wait for the clock.
  g_FakeTick += 4000;
  ASSERT_TRUE(WaitPasses());  // idle passes saw the time go by
  auto later = ToneBlocks(10, 500);
  pa->PlayPCMArray(later.data(), 10);
  ASSERT_TRUE(WaitPasses());  // and passes with the blocks queued
  EXPECT_GE(pa->CanGetBlocks(), 8);
  {
    std::lock_guard<std::mutex> l(m);
    EXPECT_TRUE(playMax.empty());
  }
  pa->PlayStop(t);
}

// Without an input device the background capture sends no level report; the
// device is looked for again with a pause between tries (each a start of
// the library, which is how a device plugged in again is found), and the
// thread sleeps in between: it reads the clock a bounded number of times a
// try.
TEST_F(EngineFixture, WithoutDeviceBackgroundCaptureReportsNothingAndTriesWithAPause) {
  params.CaptDeviceName = u"";
  params.aud_CaptFactor = 1;
  SetTickSourceForTests(CountedTick);
  Make();
  int32_t t = 0;
  pa->CaptStartBack(t);
  EXPECT_TRUE(pa->NotAnswering());
  int tries0 = 0;
  ASSERT_TRUE(WaitFor([&] { return reinits >= 1; }));
  Note([&] { tries0 = reinits; });
  const int reads0 = g_TickReads;
  ASSERT_TRUE(WaitFor([&] { return reinits >= tries0 + 3; }));
  const int reads = g_TickReads - reads0;
  EXPECT_LE(reads, 8 * (3 + 2));
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(captMax, 0);
  // Said once, not at each try.
  EXPECT_LE(errors.size() + warnings.size(), 3u);
}

TEST_F(EngineFixture, HungThreadOutlivesTheEngineSafely) {
  params.CaptDeviceName = u"";
  Make();
  {
    std::unique_lock<std::mutex> l(m);
    hangAlive = true;
    ASSERT_TRUE(cv.wait_for(l, 20s, [this] { return inHang; }));
  }
  pa->SetDestroyWaitMs(100);
  // The thread stays hung beyond the deadline: only the bounded wait lets
  // the destruction end.
  EXPECT_TRUE(test::EndsInTime([&] { pa.reset(); }));
  EXPECT_EQ(dead, 1);
  // The thread left behind co-owns the pool: it stays when its owner drops
  // it, and goes with the thread.
  const std::weak_ptr<TTuqPoolBuffers> left = pool;
  pool.reset();
  EXPECT_FALSE(left.expired());
  {
    std::unique_lock<std::mutex> l(m);
    hangAlive = false;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(l, 20s, [this] { return !inHang; }));
  }
  EXPECT_TRUE(test::WaitUntil([&] { return left.expired(); }));
}

// A stop that cannot wait gives the engine up while its thread hangs: the
// command under way returns without waiting out its time-out (made longer
// than any test runs, so only the give-up can end it), every later command
// returns at once, nothing is said for them, and the destruction leaves the
// thread behind without waiting out its destroy wait (also made longer than
// any test runs); the thread then ends on its own.
TEST_F(EngineFixture, AGivenUpEngineIsWaitedForNoMore) {
  params.CaptDeviceName = u"";
  Make();
  {
    std::unique_lock<std::mutex> l(m);
    hangAlive = true;
    ASSERT_TRUE(cv.wait_for(l, 20s, [this] { return inHang; }));
  }
  std::atomic<bool> returned{false};
  std::thread command([&] {
    int32_t t = 0;
    pa->CaptStartBack(t);
    returned = true;
  });
  pa->GiveUp();
  EXPECT_TRUE(test::WaitUntil([&] { return returned.load(); }));
  command.join();
  EXPECT_TRUE(pa->GivenUp());
  EXPECT_TRUE(test::EndsInTime([&] {
    int32_t t = 0;
    pa->CaptStop(t);
    pa->PlayStart(0, 0, false, t);
    pa->Stop_Audio(t);
    EXPECT_FALSE(pa->Reopen());
  }));
  EXPECT_EQ(Errors(), std::vector<UnicodeString>{});
  pa->SetDestroyWaitMs(kPatientStartMs);
  EXPECT_TRUE(test::EndsInTime([&] { pa.reset(); }));
  EXPECT_EQ(dead, 1);
  const std::weak_ptr<TTuqPoolBuffers> left = pool;
  pool.reset();
  {
    std::unique_lock<std::mutex> l(m);
    hangAlive = false;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(l, 20s, [this] { return !inHang; }));
  }
  EXPECT_TRUE(test::WaitUntil([&] { return left.expired(); }));
}

// An open that blocks on its device (a sound server that does not answer, a
// USB device going away) holds the library call it is in, and nothing else:
// with the library re-initialised before each opening or not, the device
// lists, a lookup for the next start, a new holder of the library and the
// end of the engine each end in their own bounded time; once the device
// answers, the thread left behind ends on its own.
TEST_F(EngineFixture, AnOpenBlockedOnItsDeviceHoldsNothingElse) {
  for (const bool reinit : {false, true}) {
    SCOPED_TRACE(reinit ? "library re-initialised" : "library kept");
    env.BlockOpenAgain();
    params.PlayDeviceName = TAlsaTestEnv::kBlockOpenName;
    params.aud_ReinitAudioEngine = reinit;
    pool = std::make_shared<TTuqPoolBuffers>(1281, 750);
    {
      std::lock_guard<std::mutex> l(m);
      errors.clear();
      dead = 0;
    }
    // The library's start is waited for whatever the load; the openings
    // that block time out on the test's own time-out.
    const UnicodeString& timeout = testTimeout;
    SetAudioStartWaitForTests(kPatientStartMs);
    Make();
    SetAudioStartWaitForTests(kTestStartMs);
    int32_t t = 0;
    pa->PlayStart(0, 0, false, t);
    EXPECT_EQ(Errors(), (std::vector<UnicodeString>{u"HW_START_PLAY" + timeout}));
    EXPECT_TRUE(pa->Dead());
    TDeviceNamesList out;
    EXPECT_TRUE(test::EndsInTime([&] {
      pa->RefreshDevicesNamesList();
      pa->GetDevicesNamesListOut(out);
    }));
    EXPECT_NE(std::find(out.begin(), out.end(), TAlsaTestEnv::kNullName), out.end());
    // Back to background capture, as after a reception: the lookup for the
    // start is made; the start itself times out.
    EXPECT_TRUE(test::EndsInTime([&] {
      pa->PlayStop(t);
      pa->CaptStartBack(t);
    }));
    const std::vector<UnicodeString> e = Errors();
    EXPECT_NE(std::find(e.begin(), e.end(), u"HW_START_CAPT_BACK" + timeout), e.end());
    // A holder of its own cannot initialise the library meanwhile, and says
    // so. The requests timed out on the test's time-out, which a loaded
    // machine may let come before the engine thread reached the opening:
    // first the opening holds the library (shared, as a call does).
    ASSERT_TRUE(test::WaitUntil([] {
      std::shared_timed_mutex& library = PaLibraryMutex();
      if (library.try_lock()) {
        library.unlock();
        return false;
      }
      if (!library.try_lock_shared()) return false;
      library.unlock_shared();
      return true;
    }));
    EXPECT_TRUE(test::EndsInTime([&] {
      try {
        TQEVAudioRT rt(nullptr);
        ADD_FAILURE() << "initialised while a call is blocked";
      } catch (const EPortAudioException& e) {
        EXPECT_STREQ(e.what(), kPaLibraryBusyText);
      }
    }));
    pa->SetDestroyWaitMs(100);
    EXPECT_TRUE(test::EndsInTime([&] { pa.reset(); }));
    EXPECT_EQ(dead, 1);
    const std::weak_ptr<TTuqPoolBuffers> left = pool;
    pool.reset();
    EXPECT_TRUE(test::WaitUntil([&] {
      env.ReleaseBlockedOpen();
      return left.expired();
    }));
  }
  // The library works as before.
  env.BlockOpenAgain();
  params.PlayDeviceName = TAlsaTestEnv::kNullName;
  pool = std::make_shared<TTuqPoolBuffers>(1281, 750);
  SetAudioStartWaitForTests(kPatientStartMs);
  Make();
  int32_t t = 0;
  pa->PlayStart(0, 0, false, t);
  EXPECT_TRUE(pa->IsOpened());
  pa->PlayStop(t);
}

// The library's start opens every device of the user's sound configuration
// to list it, so one device that does not answer blocks it, configured or
// not: at the engine's construction, or at the restart before each device
// lookup (ReinitAudioEngine). Either holds the engine thread and nothing
// else: construction ends in its time with the engine dead, a start ends at
// its time-out, the device lists are there at once (as last read), standard
// error stays caught while the start lives and the end is bounded; once the device
// answers, what was left behind ends and the library works as before.
TEST_F(EngineFixture, ALibraryStartThatDoesNotEndHoldsOnlyTheEngineThread) {
  const auto sameFile = [](const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  };
  const auto contains = [](const std::vector<UnicodeString>& aList, const UnicodeString& aText) {
    return std::find(aList.begin(), aList.end(), aText) != aList.end();
  };
  for (const bool reinit : {false, true}) {
    SCOPED_TRACE(reinit ? "at a restart before a lookup" : "at construction");
    params.aud_ReinitAudioEngine = reinit;
    pool = std::make_shared<TTuqPoolBuffers>(1281, 750);
    {
      std::lock_guard<std::mutex> l(m);
      errors.clear();
      dead = 0;
    }
    struct stat stderrBefore {};
    ASSERT_EQ(::fstat(STDERR_FILENO, &stderrBefore), 0);
    int32_t t = 0;
    // The opening that works is waited for whatever the load; the starts
    // that do not end time out on the test's own time-out.
    const UnicodeString& timeout = testTimeout;
    if (reinit) {
      SetAudioStartWaitForTests(kPatientStartMs);
      Make();
      pa->CaptStartBack(t);
      EXPECT_TRUE(pa->IsOpened());
      SetAudioStartWaitForTests(kTestStartMs);
      env.HangLibraryStarts();
    } else {
      SetAudioStartWaitForTests(kTestStartMs);
      env.HangLibraryStarts();
      EXPECT_TRUE(test::EndsInTime([&] { Make(); }));
      EXPECT_TRUE(pa->Dead());
      ASSERT_TRUE(WaitFor([&] { return !errors.empty(); }));
      EXPECT_EQ(Errors()[0], u"Sound library start" + timeout);
    }
    EXPECT_TRUE(test::EndsInTime([&] {
      pa->Stop_Audio(t);
      pa->PlayStart(0, 0, false, t);
    }));
    EXPECT_TRUE(contains(Errors(), u"HW_START_PLAY" + timeout));
    EXPECT_TRUE(pa->Dead());
    // The start left behind still probes: its noise stays caught, while the
    // program's own error output goes past the catch.
    EXPECT_TRUE(StderrCaught());
    struct stat stderrNow {};
    ASSERT_EQ(::fstat(STDERR_FILENO, &stderrNow), 0);
    EXPECT_FALSE(sameFile(stderrBefore, stderrNow));
    TDeviceNamesList out;
    EXPECT_TRUE(test::EndsInTime([&] {
      pa->RefreshDevicesNamesList();
      pa->GetDevicesNamesListOut(out);
    }));
    EXPECT_EQ(contains(out, TAlsaTestEnv::kNullName), reinit);
    pa->SetDestroyWaitMs(100);
    EXPECT_TRUE(test::EndsInTime([&] { pa.reset(); }));
    EXPECT_EQ(dead, 1);
    const std::weak_ptr<TTuqPoolBuffers> left = pool;
    pool.reset();
    env.AnswerLibraryStarts();
    EXPECT_TRUE(test::WaitUntil([&] { return left.expired(); }));
    EXPECT_TRUE(test::WaitUntil([] {
      TPaLibraryLock library(0);
      return library.Owns();
    }));
    // Ended, it gives standard error back.
    EXPECT_TRUE(test::WaitUntil([] { return !StderrCaught(); }));
    ASSERT_EQ(::fstat(STDERR_FILENO, &stderrNow), 0);
    EXPECT_TRUE(sameFile(stderrBefore, stderrNow));
  }
  params.aud_ReinitAudioEngine = false;
  pool = std::make_shared<TTuqPoolBuffers>(1281, 750);
  SetAudioStartWaitForTests(kPatientStartMs);
  Make();
  EXPECT_FALSE(pa->Dead());
  int32_t t = 0;
  pa->PlayStart(0, 0, false, t);
  EXPECT_TRUE(pa->IsOpened());
  pa->PlayStop(t);
}

TEST_F(EngineFixture, LateReplyDoesNotReleaseTheNextCommand) {
  Make();
  hangStarted = true;
  int32_t t = 0;
  SetAudioStartWaitForTests(kTestStartMs);
  pa->CaptStart(t);  // the engine is held inside the start: the command times out
  SetAudioStartWaitForTests(kPatientStartMs);
  EXPECT_EQ(Errors(), (std::vector<UnicodeString>{u"HW_START_CAPT" + testTimeout}));
  EXPECT_TRUE(pa->Dead());
  Note([&] { hangStarted = false; });  // the late reply comes now
  // The timed-out engine counts as dead: its stream is aborted.
  ASSERT_TRUE(WaitFor([&] { return stopped.size() == 1; }));
  pa->CaptStop(t);
  // The next request waits for its own reply, not the stale one.
  pa->PlayStart(0, 0, false, t);
  EXPECT_TRUE(pa->IsOpened());
  {
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(started.size(), 2u);
  }
  EXPECT_FALSE(pa->Dead());
  pa->PlayStop(t);
  EXPECT_FALSE(pa->IsOpened());
  EXPECT_EQ(Errors().size(), 1u);
}

TEST_F(EngineFixture, EmptyPoolLosesNoBlock) {
  params.aud_PlayFactor = 3;
  Make();
  int32_t t = 0;
  pa->PlayStart(0, 0, false, t);
  std::vector<void*> held(750);
  ASSERT_EQ(pool->GetBufferArrayFromPool(held.data(), 750), 750);
  // One queued block where a write takes three: once the device runs dry it
  // is played alone, never padded from the empty pool, and goes back to it.
  pa->PlayPCMArray(held.data(), 1);
  ASSERT_TRUE(Poll([&] { return pool->CanGetBuffersFromPool() == 1; }));
  EXPECT_TRUE(Errors().empty());
  pa->PlayStop(t);
  // Capture with an empty pool reports it and takes nothing.
  void* last = pool->GetBufferFromPool();
  pa->CaptStart(t);
  ASSERT_TRUE(WaitFor([&] { return poolUnderflows >= 3; }));
  EXPECT_EQ(pa->CanGetBlocks(), 0);
  pa->CaptStop(t);
  pool->ReturnBufferToPool(last);
  pool->ReturnBufferArrayToPool(held.data() + 1, 749);
  EXPECT_EQ(pool->CanGetBuffersFromPool(), 750u);
}

TEST_F(EngineFixture, ReinitialisedLibraryBeforeEachStart) {
  params.aud_ReinitAudioEngine = true;
  Make();
  int32_t t = 0;
  pa->CaptStart(t);
  ASSERT_TRUE(WaitFor([&] { return captMax >= 5; }));
  pa->CaptStop(t);
  pa->CaptStart(t);
  ASSERT_TRUE(WaitFor([&] { return started.size() == 2; }));
  pa->CaptStop(t);
  EXPECT_EQ(reinits, 2);
  EXPECT_TRUE(Errors().empty());
}

TEST_F(EngineFixture, BlockArithmeticAndSettings) {
  params.aud_CaptFactor = 3;
  params.aud_PlayFactor = -1;
  int changed = 0;
  char16_t tone = 0;
  Make(true, [&](TQEVAudioPA& a) {
    a.OnPlayFactorChanged = [&] { ++changed; };
    a.OnDtmfTone = [&](char16_t c) { tone = c; };
  });
  EXPECT_EQ(pa->PlayFactor(), 2);
  EXPECT_EQ(pa->BlocksFactorCapt(59), 0u);
  EXPECT_EQ(pa->BlocksFactorCapt(60), 1u);
  EXPECT_EQ(pa->BlocksFactorPlaySCBlocks(200), 3u);
  EXPECT_EQ(pa->BlocksFactorPlaySCTime(200), 240u);
  EXPECT_EQ(pa->BlocksTimeFactorCaptSC(2), 240u);
  pa->SetCaptFactor(9);
  EXPECT_EQ(pa->CaptFactor(), 5);
  pa->SetPlayFactor(3);
  EXPECT_EQ(changed, 1);
  pa->SetCaptMaxTime(5000);
  EXPECT_EQ(pa->CaptMaxTime(), 3000);
  pa->SetPreCapturedTime(100);
  EXPECT_EQ(pa->PreCaptureBlocks(), 3);
  TDeviceNamesList in;
  pa->GetDevicesNamesListIn(in);
  EXPECT_NE(std::find(in.begin(), in.end(), TAlsaTestEnv::kNullName), in.end());
  pa->PutDtmfTone(u'5');
  EXPECT_EQ(tone, u'5');
}

// A playback device that takes nothing more (its clock stopped, its buffer
// full) never holds a command up: the engine waits for room on its waiter,
// not inside the write, so the stop is served at once and nothing is written
// after it was asked for.
TEST_F(EngineFixture, StopIsServedWhileTheDeviceIsFull) {
  [[maybe_unused]] const int r = ::truncate(env.FrozenRecord().c_str(), 0);
  params.PlayDeviceName = TAlsaTestEnv::kFrozenName;
  Make();
  int32_t t = 0;
  auto blocks = ToneBlocks(100, 700);
  pa->PlayStart(0, 0, false, t, [&] { pa->PlayPCMArray(blocks.data(), 100); });
  ASSERT_TRUE(Poll([&] {
    const test::TPacedRecording rec(env.FrozenRecord());
    return !rec.Streams().empty() && rec.Streams().back().FullNs >= 0;
  }));
  const int64_t asked = test::PacedClockNs();
  pa->PlayStop(t);
  EXPECT_TRUE(Errors().empty());
  EXPECT_FALSE(pa->Dead());
  EXPECT_FALSE(pa->IsOpened());
  const test::TPacedRecording rec(env.FrozenRecord());
  ASSERT_FALSE(rec.Streams().empty());
  for (const auto& st : rec.Streams())
    for (const auto& w : st.Writes) EXPECT_LT(w.Ns, asked) << "a write after the stop was asked";
  pa.reset();
  EXPECT_EQ(pool->CanGetBuffersFromPool(), 750u);
}

// A device without a clock (ALSA's null device takes and gives everything
// at once) is fed at real time, by the engine's clock: one block of 40 ms
// goes through for each 40 ms the clock moves, and none while it stands.
// Behind the clock the engine makes up what a device's buffer would have
// held, not more. Driven by the test's clock, not the wall's.
TEST_F(EngineFixture, DeviceWithoutAClockIsFedAtRealTime) {
  SetTickSourceForTests(FakeTick);
  params.aud_CaptFactor = params.aud_PlayFactor = 1;
  for (const bool capture : {true, false}) {
    SCOPED_TRACE(capture ? "capture" : "playback");
    captMax = 0;
    playMax.clear();
    Make();
    auto moved = [&] {
      std::lock_guard<std::mutex> l(m);
      return capture ? captMax
                     : static_cast<int>(std::count_if(playMax.begin(), playMax.end(),
                                                      [](int32_t f) { return (f & 0x7F000000) == 0; }));
    };
    int32_t t = 0;
    std::vector<void*> blocks = ToneBlocks(capture ? 0 : 200, 700);
    if (capture)
      pa->CaptStart(t);
    else
      pa->PlayStart(0, 0, false, t, [&] { pa->PlayPCMArray(blocks.data(), 200); });
    // The clock stands: what a device's buffer and one block hold goes
    // through, then nothing more.
    ASSERT_TRUE(Poll([&] { return moved() > 2; }));
    ASSERT_TRUE(WaitPasses());
    const int start = moved();
    ASSERT_TRUE(WaitPasses());
    EXPECT_EQ(moved(), start);
    EXPECT_LE(start, 20) << "ahead of the clock";
    // One second in steps of one block: 25 blocks.
    for (int i = 1; i <= 25; ++i) {
      g_FakeTick += 40;
      ASSERT_TRUE(Poll([&] { return moved() >= start + i; })) << i;
    }
    ASSERT_TRUE(WaitPasses());
    EXPECT_EQ(moved(), start + 25);
    // Five seconds late at once: only what a buffer held is made up.
    g_FakeTick += 5000;
    ASSERT_TRUE(WaitPasses());
    ASSERT_TRUE(WaitPasses());
    EXPECT_LE(moved(), start + 25 + 20);
    pa->Stop_Audio(t);
    EXPECT_TRUE(Errors().empty());
    pa.reset();
    EXPECT_EQ(pool->CanGetBuffersFromPool(), 750u);
  }
}

// Where the system refuses real-time scheduling (an ordinary user), the
// engine says so once and runs on.
TEST_F(EngineFixture, RefusedRealTimePriorityIsToldOnce) {
  params.aud_ThreadPriority = 3;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_RTPRIO, &old), 0);
  rlimit none = old;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_RTPRIO, &none), 0);
  // The engine's thread is made by a thread without the right to raise its
  // priority, as an ordinary user's is.
  std::thread maker([&] {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    if (::syscall(SYS_capget, &head, caps) == 0) {
      caps[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
      caps[CAP_SYS_NICE / 32].permitted &= ~(1u << (CAP_SYS_NICE % 32));
      ::syscall(SYS_capset, &head, caps);
    }
    Make();
  });
  maker.join();
  auto told = [&] {
    std::lock_guard<std::mutex> l(m);
    return std::count_if(warnings.begin(), warnings.end(),
                         [](const UnicodeString& w) { return w.find(u"real-time priority refused") == 0; });
  };
  ASSERT_TRUE(Poll([&] { return told() == 1; }));
  // Asked again: refused again, and not told again.
  pa->SetThreadPriority(3);
  pa->SetThreadPriority(3);
  int32_t t = 0;
  pa->CaptStart(t);
  ASSERT_TRUE(WaitFor([&] { return captMax >= 3; }));
  pa->CaptStop(t);
  EXPECT_EQ(told(), 1);
  EXPECT_TRUE(Errors().empty());
  pa.reset();
  ASSERT_EQ(::setrlimit(RLIMIT_RTPRIO, &old), 0);
}

// The fault device switched at any moment: a device that dies ("no such
// device" from every call), one whose opening fails, one that hangs in a
// call. While it does not answer the engine makes up no report for it, says
// so once, and tries it again with a pause that grows (its refused calls are
// counted: a spin makes thousands); once it answers it plays and captures
// again. Every outage alike, the second as the first.
class EngineFaultFixture : public EngineFixture {
 protected:
  ~EngineFaultFixture() override { env.SetFault(""); }
  static double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
};

// One outage kind per case, so that each has its own time on a loaded machine.
struct FaultCase {
  const char* fault;
  bool capture;
  bool atOpen;  // the first outage is there before the stream is asked for
  bool reinit;  // ReinitAudioEngine
};

class EngineFaultCase : public EngineFaultFixture, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(EngineFaultCase, ADeviceThatDoesNotAnswerIsTriedWithAPauseAndWorksOnceItAnswers) {
  const FaultCase& c = GetParam();
  audiotest::WriteRawS16(env.PacedInFile(), audiotest::Tone(1000, 6000, 8000, 8000 * 8));
  SCOPED_TRACE(std::string(c.fault) + (c.capture ? " capture" : " playback") + (c.atOpen ? " at open" : "") +
               (c.reinit ? " reinit" : ""));
  env.SetFault("");
  params.CaptDeviceName = params.PlayDeviceName = TAlsaTestEnv::kFaultName;
  params.aud_ReinitAudioEngine = c.reinit;
  errors.clear();
  warnings.clear();
  captMax = 0;
  playMax.clear();
  reinits = 0;
  Make();
  int32_t t = 0;
  auto start = [&] {
    if (c.capture)
      pa->CaptStartBack(t);
    else
      pa->PlayStart(0, 0, false, t);
  };
  auto reports = [&] {
    std::lock_guard<std::mutex> l(m);
    return c.capture ? captMax : static_cast<int>(playMax.size());
  };
  if (!c.atOpen) start();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    env.ResetFaultCalls();
    if (c.atOpen && round > 0) pa->Stop_Audio(t);
    if (!c.atOpen) {
      // Working: its own reports come.
      const int before = reports();
      ASSERT_TRUE(WaitFor([&] { return (c.capture ? captMax : static_cast<int>(playMax.size())) > before + 2; }));
    }
    size_t said0 = 0;
    Note([&] { said0 = errors.size() + warnings.size(); });
    env.SetFault(c.fault);
    if (c.atOpen) start();
    if (std::string(c.fault) == "hang") {
      // Held in a call of the device: nothing to try until it returns.
      ASSERT_TRUE(Poll([&] { return env.FaultCalls("HANG") >= 1; }));
    } else {
      ASSERT_TRUE(Poll([&] { return pa->NotAnswering(); }));
      const int r0 = reports();
      int tries0 = 0;
      Note([&] { tries0 = reinits; });
      const double cpu0 = CpuSeconds();
      const auto wall0 = std::chrono::steady_clock::now();
      ASSERT_TRUE(WaitFor([&] { return reinits >= tries0 + 3; }, 60s));
      const double cpu = CpuSeconds() - cpu0;
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
      EXPECT_EQ(reports(), r0) << "a report while the device does not answer";
      EXPECT_TRUE(pa->NotAnswering());
      EXPECT_LE(env.FaultCalls("DEAD"), 40);
      // A load makes the wall time longer, never the CPU time.
      EXPECT_LE(cpu, 0.5 * wall) << cpu << " s of CPU in " << wall << " s";
      {
        std::lock_guard<std::mutex> l(m);
        EXPECT_LE(errors.size() + warnings.size() - said0, 3u);
      }
    }
    const int r1 = reports();
    env.SetFault("");
    // Answers again: its own reports, with sound.
    ASSERT_TRUE(WaitFor([&] { return (c.capture ? captMax : static_cast<int>(playMax.size())) > r1 + 2; }, 60s));
    EXPECT_FALSE(pa->NotAnswering());
    if (c.capture) {
      std::lock_guard<std::mutex> l(m);
      EXPECT_EQ(lastCaptMode, AMODE_CAPT_BACK);
    } else {
      const int64_t from = test::PacedClockNs();
      auto tone = ToneBlocks(10, 700);
      pa->PlayPCMArray(tone.data(), 10);
      ASSERT_TRUE(Poll([&] { return test::TPacedRecording(env.FaultRecord()).FirstLoud(4000, from).Found; }));
    }
  }
  pa->Stop_Audio(t);
  pa.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EngineFaultCase,
    ::testing::Values(FaultCase{"die", true, false, false}, FaultCase{"die", false, false, false},
                      FaultCase{"die", true, true, false}, FaultCase{"die", false, true, true},
                      FaultCase{"failopen", true, true, false}, FaultCase{"failopen", false, true, false},
                      FaultCase{"failopen", true, true, true}, FaultCase{"hang", true, false, false},
                      FaultCase{"hang", false, false, false}),
    [](const ::testing::TestParamInfo<FaultCase>& aInfo) {
      const FaultCase& c = aInfo.param;
      return std::string(c.fault) + (c.capture ? "_capture" : "_playback") + (c.atOpen ? "_at_open" : "") +
             (c.reinit ? "_reinit" : "");
    });

// The playback device fails while capture goes on with a device of its own.
// The library finds devices only when it starts: a device that was dead then
// is looked for in the library started anew at its next start, and found
// without a failure said; one that fails counts as not answering until it
// plays again or a reading of the lists made afresh finds it.
TEST_F(EngineFaultFixture, APlaybackDeviceThatAnswersAgainIsFoundAfresh) {
  params.CaptDeviceName = TAlsaTestEnv::kNullName;
  params.PlayDeviceName = TAlsaTestEnv::kFaultName;
  // Dead when the library starts: its lists leave it out.
  env.SetFault("die");
  Make();
  int32_t t = 0;
  auto captured = [&](int aMore) {
    int c0 = 0;
    Note([&] { c0 = captMax; });
    return WaitFor([&] { return captMax > c0 + aMore; });
  };
  pa->CaptStartBack(t);
  ASSERT_TRUE(captured(2));
  EXPECT_FALSE(pa->DeviceDown(false)) << "nothing is known of a device not yet used";
  env.SetFault("");
  pa->CaptStop(t);
  pa->PlayStart(0, 0, false, t);
  EXPECT_TRUE(pa->IsOpened());
  EXPECT_FALSE(pa->NotAnswering());
  EXPECT_TRUE(Errors().empty()) << UnicodeStrToUtf8(Errors().front());

  // It fails while it plays; capture works on its own device meanwhile, and
  // a reading of the lists made while it is dead does not find it.
  env.SetFault("die");
  ASSERT_TRUE(Poll([&] { return pa->DeviceDown(false); }));
  pa->PlayStop(t);
  pa->CaptStartBack(t);
  ASSERT_TRUE(captured(2));
  EXPECT_FALSE(pa->DeviceDown(true));
  EXPECT_TRUE(pa->DeviceDown(false));
  // Back: the next start of capture reads the lists afresh and finds it.
  env.SetFault("");
  pa->CaptStop(t);
  pa->CaptStartBack(t);
  ASSERT_TRUE(captured(2));
  EXPECT_FALSE(pa->DeviceDown(false));
  pa->CaptStop(t);
  const size_t said = Errors().size();
  pa->PlayStart(0, 0, false, t);
  EXPECT_TRUE(pa->IsOpened());
  EXPECT_FALSE(pa->NotAnswering());
  EXPECT_EQ(said, Errors().size());
  const int64_t from = test::PacedClockNs();
  auto tone = ToneBlocks(10, 700);
  pa->PlayPCMArray(tone.data(), 10);
  ASSERT_TRUE(Poll([&] { return test::TPacedRecording(env.FaultRecord()).FirstLoud(4000, from).Found; }));
  pa->Stop_Audio(t);
}

}  // namespace
}  // namespace qev
