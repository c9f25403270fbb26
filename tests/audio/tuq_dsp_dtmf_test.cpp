/*
 * Tests the DTMF detector by feeding it 8 kHz mono 16-bit samples through a small harness that
 * records each reported key, its quality value and the sample count at which it came. Tones built
 * in this file check timing, window agreement (Factor), thresholds, input splitting, float input,
 * errors and threading. Sequences made by sox check every key under changes of level, noise and
 * twist, and compare the result with multimon-ng. Speech from espeak-ng checks that talk-off stays
 * out. Tests that need sox, multimon-ng or espeak-ng fail rather than skip when the tool is
 * missing.
 */
#include "audio/tuq_dsp_dtmf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_tools.h"

namespace qev {
namespace {

using test::RunProgram;
using test::TTestTempDir;

// Keys in keypad column order: index k sits in row k % 4 and column k / 4, so '9' at index 10 is
// row 2, column 2.
constexpr const char* kAllKeys = "147*2580369#ABCD";

struct TKeyFreqs {
  int Low;
  int High;
};

TKeyFreqs FreqsOfKey(char key) {
  // Standard DTMF row (low group) and column (high group) frequencies in Hz.
  static const int low[4] = {697, 770, 852, 941};
  static const int high[4] = {1209, 1336, 1477, 1633};
  // key must be one of kAllKeys; '9' at index 10 gives low[2] = 852 and high[2] = 1477.
  const int k = static_cast<int>(std::strchr(kAllKeys, key) - kAllKeys);  // 0-based
  return {low[k % 4], high[k / 4]};
}

// Pure tones made here, for the tests that need exact control over timing.
std::vector<int16_t> Tone(double f1, double f2, int samples, double amp, int phaseOffset = 0) {
  // Each frequency gets amplitude amp, so the sum peaks near 2 * amp (16000 for amp 8000, still
  // within int16); f2 <= 0 gives a single tone. phaseOffset shifts the time origin at 8000 Hz, so
  // a later call can continue an earlier tone without a phase jump.
  std::vector<int16_t> v(static_cast<size_t>(samples));
  for (int n = 0; n < samples; ++n) {
    const double t = static_cast<double>(n + phaseOffset) / 8000.0;
    double x = amp * std::sin(2 * std::numbers::pi * f1 * t);
    if (f2 > 0) x += amp * std::sin(2 * std::numbers::pi * f2 * t);
    v[static_cast<size_t>(n)] = static_cast<int16_t>(std::lround(x));
  }
  return v;
}

void Append(std::vector<int16_t>& to, const std::vector<int16_t>& from) { to.insert(to.end(), from.begin(), from.end()); }

struct TReport {
  char Code;
  float Param;
  size_t At;  // samples fed when it came
};

struct TDetectorRun {
  TDspDTMFDecoder Det;
  std::vector<TReport> Reports;
  size_t Fed = 0;

  TDetectorRun() {
    // The callback captures this, so a TDetectorRun must stay where it was built; a copy would
    // keep filling the original's Reports.
    Det.SetOnDTMFCodeDetected([this](char code, float param) { Reports.push_back({code, param, Fed}); });
  }
  void Feed(const std::vector<int16_t>& s, size_t block = 320) {
    // Splits the input into writes of at most block samples: 1600 samples at the default 320 make
    // five writes, and any remainder goes in a last, shorter write.
    for (size_t i = 0; i < s.size(); i += block) {
      const size_t n = std::min(block, s.size() - i);
      // Fed is advanced before the write, so a report's At includes the whole block that produced
      // it and is exact only to the block size.
      Fed += n;
      Det.WriteI(s.data() + i, static_cast<int32_t>(n));
    }
  }
  std::string Keys() const {
    std::string r;
    for (const TReport& rep : Reports) r.push_back(rep.Code);
    return r;
  }
};

TEST(DspDtmfDetector, SteadyToneReportedOnceAsItsKey) {
  TDetectorRun run;
  // 800 samples are 100 ms at 8 kHz; the 100 ms of silence after them lets the tone end inside the
  // fed data.
  std::vector<int16_t> s = Tone(852, 1477, 800, 8000);
  Append(s, std::vector<int16_t>(800, 0));
  run.Feed(s);
  ASSERT_EQ(run.Keys(), "9");
  // 2.5 matches the default quality threshold of 25 tenths checked in QualityThresholdIsTenths.
  EXPECT_GE(run.Reports[0].Param, 2.5f);
}

TEST(DspDtmfDetector, ReportComesOnlyAfterTheLevelStartsToFall) {
  // A tone that swells for 60 ms and then fades: the strongest window is near
  // sample 480 and the key may only be reported once a weaker one follows.
  std::vector<int16_t> s = Tone(852, 1477, 960, 1.0);
  // Tone only sizes the vector here; the loop overwrites every sample with an envelope that rises
  // over 480 samples and falls over the next 480.
  for (size_t n = 0; n < s.size(); ++n) {
    const double env = n < 480 ? static_cast<double>(n) / 480.0 : static_cast<double>(960 - n) / 480.0;
    const double t = static_cast<double>(n) / 8000.0;
    s[n] = static_cast<int16_t>(std::lround(9000 * env *
                                            (std::sin(2 * std::numbers::pi * 852 * t) +
                                             std::sin(2 * std::numbers::pi * 1477 * t))));
  }
  Append(s, std::vector<int16_t>(400, 0));
  TDetectorRun run;
  // Blocks of 50 samples make each report's At accurate to within 50 samples.
  run.Feed(s, 50);
  ASSERT_EQ(run.Keys(), "9");
  // The window starting at 300 (the one covering the peak) is complete at 500;
  // a falling one is needed after it.
  EXPECT_GT(run.Reports[0].At, 500u);
}

TEST(DspDtmfDetector, FactorNeedsAgreeingWindows) {
  // A tone that covers only a couple of windows.
  std::vector<int16_t> shortTone = Tone(697, 1209, 300, 8000);
  Append(shortTone, std::vector<int16_t>(600, 0));
  std::vector<int16_t> longTone = Tone(697, 1209, 800, 8000);
  Append(longTone, std::vector<int16_t>(600, 0));

  TDetectorRun one;
  one.Feed(shortTone);
  EXPECT_EQ(one.Keys(), "1");

  TDetectorRun three;
  three.Det.SetFactor(3);
  // The factor is set before the reset, the same order Detect uses.
  three.Det.ResetDTMF();
  three.Feed(shortTone);
  EXPECT_EQ(three.Keys(), "");
  // The long tone on the same detector shows that the factor-3 detector still reports once enough
  // windows agree.
  three.Feed(longTone);
  EXPECT_EQ(three.Keys(), "1");
}

TEST(DspDtmfDetector, NothingMoreUntilAQuietWindow) {
  std::vector<int16_t> s = Tone(697, 1209, 800, 8000);
  Append(s, Tone(770, 1209, 800, 8000));  // a second key without a gap
  TDetectorRun run;
  run.Feed(s);
  EXPECT_EQ(run.Keys(), "1");
  // After 400 quiet samples the same second key is reported, so it was the missing gap above, not
  // the key, that held it back.
  std::vector<int16_t> after(400, 0);
  Append(after, Tone(770, 1209, 800, 8000));
  Append(after, std::vector<int16_t>(400, 0));
  run.Feed(after);
  EXPECT_EQ(run.Keys(), "14");
}

TEST(DspDtmfDetector, SingleFrequencyIsNotAKey) {
  TDetectorRun run;
  // A single 697 Hz tone, louder than each component of the keys above, still gives nothing.
  std::vector<int16_t> s = Tone(697, 0, 1600, 12000);
  Append(s, std::vector<int16_t>(400, 0));
  run.Feed(s);
  EXPECT_EQ(run.Keys(), "");
}

TEST(DspDtmfDetector, SilenceNeverGivesAKeyEvenWithZeroThreshold) {
  // With a zero threshold every window counts as loud, digital silence
  // included; such windows have no ratio at all and must never turn into a
  // key, not even by reusing the measures of an earlier tone.
  TDetectorRun silent;
  silent.Det.SetSilenceThreshold(0);
  silent.Feed(std::vector<int16_t>(4000, 0));
  EXPECT_EQ(silent.Keys(), "");

  TDetectorRun tone;
  tone.Det.SetSilenceThreshold(0);
  std::vector<int16_t> s = Tone(941, 1336, 800, 8000);
  Append(s, std::vector<int16_t>(800, 0));
  tone.Feed(s);
  EXPECT_EQ(tone.Keys(), "0");
  // Capture restarts (the engine resets the detector) into silence.
  tone.Det.ResetDTMF();
  // This second stretch of silence adds no key, so the string stays the single "0" from the tone.
  tone.Feed(std::vector<int16_t>(4000, 0));
  EXPECT_EQ(tone.Keys(), "0");
}

TEST(DspDtmfDetector, OneLargeWriteEqualsManySmallOnes) {
  std::vector<int16_t> s;
  // Three keys, each 640 tone samples followed by 640 silent ones, 3840 samples in all.
  for (const char* k = "5D#"; *k; ++k) {
    const TKeyFreqs f = FreqsOfKey(*k);
    Append(s, Tone(f.Low, f.High, 640, 7000));
    Append(s, std::vector<int16_t>(640, 0));
  }
  ASSERT_GT(s.size(), 2000u);
  TDetectorRun big;
  big.Feed(s, s.size());
  TDetectorRun small;
  // Writes of 37 samples cut the windows at odd places; the keys and the exact float Param values
  // must still match the single write.
  small.Feed(s, 37);
  EXPECT_EQ(big.Keys(), "5D#");
  ASSERT_EQ(small.Keys(), big.Keys());
  for (size_t i = 0; i < big.Reports.size(); ++i) EXPECT_EQ(big.Reports[i].Param, small.Reports[i].Param);
}

TEST(DspDtmfDetector, FloatInputMatchesIntegerInput) {
  std::vector<int16_t> s = Tone(852, 1633, 800, 6000);
  Append(s, std::vector<int16_t>(800, 0));
  // The float vector holds the same integer values, so both paths see identical input and Param
  // can be compared exactly.
  std::vector<float> f(s.begin(), s.end());
  TDetectorRun ints;
  ints.Feed(s);
  TDspDTMFDecoder floats;
  std::vector<TReport> reports;
  floats.SetOnDTMFCodeDetected([&](char code, float param) { reports.push_back({code, param, 0}); });
  floats.WriteS(f.data(), static_cast<int32_t>(f.size()));
  ASSERT_EQ(ints.Keys(), "C");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Code, 'C');
  EXPECT_EQ(reports[0].Param, ints.Reports[0].Param);
}

TEST(DspDtmfDetector, ArgumentAndFormatErrors) {
  TDspDTMFDecoder det;
  // A null pointer with a zero or negative count is taken as an empty write; only null with a
  // positive count throws below.
  EXPECT_NO_THROW(det.WriteI(nullptr, 0));
  EXPECT_NO_THROW(det.WriteI(nullptr, 0));
  const int16_t one[1] = {0};
  EXPECT_NO_THROW(det.WriteI(one, -5));

  // Returns what() of an EDspDTMFDecoderError, or "no exception"; other exception types escape and
  // fail the test.
  auto messageOf = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const EDspDTMFDecoderError& e) {
      return e.what();
    }
    return "no exception";
  };
  EXPECT_EQ(messageOf([&] { det.WriteI(nullptr, 10); }), "TDspDTMFDecoder.WriteI: Invalid arguments");
  // setFormat rejects these values at once; formats it accepts but cannot decode are refused only
  // when samples are written.
  EXPECT_EQ(messageOf([&] { det.setFormat(8000, 4, 1); }), "TDspDTMFDecoder.setFormat: Invalid arguments");
  EXPECT_EQ(messageOf([&] { det.setFormat(0, 16, 1); }), "TDspDTMFDecoder.setFormat: Invalid arguments");
  EXPECT_EQ(messageOf([&] { det.setFormat(8000, 16, 0); }), "TDspDTMFDecoder.setFormat: Invalid arguments");

  det.setFormat(11025, 16, 1);
  EXPECT_EQ(messageOf([&] { det.WriteI(one, 1); }), "TDspDTMFDecoder.WriteI: Wrong sample rate (<>8000)");
  det.setFormat(8000, 16, 2);
  EXPECT_EQ(messageOf([&] { det.WriteI(one, 1); }), "TDspDTMFDecoder.WriteI: Wrong channels number (<>1)");
  det.setFormat(8000, 32, 1);
  const float fone[1] = {0};
  EXPECT_EQ(messageOf([&] { det.WriteS(fone, 1); }),
            "TDspDTMFDecoder.WriteS: Wrong sample formant (not signed int16)");
}

TEST(DspDtmfDetector, ErrorFromTheHandlerNamesThePath) {
  TDspDTMFDecoder det;
  // The handler's exception comes out as EDspDTMFDecoderError, with each layer's name prefixed
  // from the outermost call inward.
  det.SetOnDTMFCodeDetected([](char, float) { throw std::runtime_error("boom"); });
  std::vector<int16_t> s = Tone(697, 1209, 800, 8000);
  Append(s, std::vector<int16_t>(400, 0));
  try {
    det.WriteI(s.data(), static_cast<int32_t>(s.size()));
    FAIL() << "no exception";
  } catch (const EDspDTMFDecoderError& e) {
    EXPECT_STREQ(e.what(), "TDspDTMFDecoder.WriteI: TDspDTMFDecoder._processDTMFBuf_I: Decod_DTMF: boom");
  }
}

TEST(DspDtmfDetector, QualityThresholdIsTenths) {
  TDspDTMFDecoder det;
  // Defaults: quality 25 tenths (2.5), silence threshold 500, factor 1.
  EXPECT_EQ(det.QualityThreshold(), 25);
  EXPECT_EQ(det.SilenceThreshold(), 500);
  EXPECT_EQ(det.Factor(), 1);
  // A threshold above anything a key reaches rejects every key.
  det.SetQualityThreshold(100);
  int reports = 0;
  det.SetOnDTMFCodeDetected([&](char, float) { ++reports; });
  std::vector<int16_t> s = Tone(697, 1209, 800, 8000);
  Append(s, std::vector<int16_t>(400, 0));
  det.WriteI(s.data(), static_cast<int32_t>(s.size()));
  EXPECT_EQ(reports, 0);
}

TEST(DspDtmfDetector, ThresholdsChangeFromAnotherThreadWhileDetecting) {
  // The engine's setters run on the commanding thread while the engine
  // thread feeds the detector.
  std::vector<int16_t> s = Tone(941, 1477, 800, 8000);
  Append(s, std::vector<int16_t>(800, 0));
  TDetectorRun run;
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    // The quality stays between 20 and 29, the silence threshold between 500 and 799 and the
    // factor at 1, so every setting the feeding thread may see should still detect the tone.
    for (int i = 0; !stop.load(); ++i) {
      run.Det.SetQualityThreshold(20 + i % 10);
      run.Det.SetSilenceThreshold(500 + i % 300);
      run.Det.SetFactor(1);
    }
  });
  // Each Feed is 100 ms of '#' plus 100 ms of silence, so twenty feeds without a reset should give
  // twenty reports.
  for (int i = 0; i < 20; ++i) run.Feed(s);
  stop = true;
  setter.join();
  EXPECT_EQ(run.Keys(), std::string(20, '#'));
}

// ---- Sound made by sox, compared with multimon-ng ----

std::vector<int16_t> ReadRaw(const std::string& path) {
  // Samples are read in host byte order; an odd trailing byte is dropped.
  const std::string bytes = test::ReadWholeFile(path);
  std::vector<int16_t> v(bytes.size() / 2);
  std::memcpy(v.data(), bytes.data(), v.size() * 2);
  return v;
}

void WriteRaw(const std::string& path, const std::vector<int16_t>& v) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // Written in host byte order, matching ReadRaw and the signed 16-bit raw format of kRaw8k.
  std::fwrite(v.data(), 2, v.size(), f);
  std::fclose(f);
}

// sox options for raw signed 16-bit mono at 8000 Hz; placed before a file name, they describe that
// file.
const std::vector<std::string> kRaw8k = {"-r", "8000", "-e", "signed", "-b", "16", "-c", "1", "-t", "raw"};

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// sox -n <raw 8 kHz> file synth ...
std::vector<int16_t> SoxSynth(const TTestTempDir& dir, const std::vector<std::string>& effects) {
  // Every call overwrites synth.raw in the same directory, so each result is read back before the
  // next call.
  const std::string out = dir.File("synth.raw");
  std::vector<std::string> argv = {"sox", "-n"};
  argv = Concat(argv, kRaw8k);
  argv.push_back(out);
  argv = Concat(argv, effects);
  const test::TRunResult r = RunProgram(argv);
  EXPECT_EQ(r.ExitCode, 0) << "sox failed";
  return ReadRaw(out);
}

struct TSequenceCase {
  const char* Name;
  double LowAmp;     // linear, full scale 1.0
  double HighAmp;
  double NoiseAmp;   // white noise over the whole sequence
  int ToneMs;
  int GapMs;
  bool AskMultimon;  // multimon-ng splits some presses under strong twist
};

void PrintTo(const TSequenceCase& c, std::ostream* os) { *os << c.Name; }

// 100 ms gives "0.100000", the decimal form std::to_string produces.
std::string Seconds(int ms) { return std::to_string(ms / 1000.0); }

std::vector<int16_t> MakeSequence(const TTestTempDir& dir, const TSequenceCase& c) {
  std::vector<int16_t> all;
  // A gap, then each key's tone followed by a gap: with 100 ms tones and gaps that is 16 × 200 +
  // 100 = 3300 ms, or 26400 samples.
  Append(all, SoxSynth(dir, {"trim", "0", Seconds(c.GapMs)}));
  for (const char* k = kAllKeys; *k; ++k) {
    const TKeyFreqs f = FreqsOfKey(*k);
    // synth makes a two-channel sine pair, and remix folds both channels into one, scaling the low
    // tone by LowAmp and the high one by HighAmp.
    Append(all, SoxSynth(dir, {"synth", Seconds(c.ToneMs), "sine", std::to_string(f.Low), "sine",
                               std::to_string(f.High), "remix",
                               "1v" + std::to_string(c.LowAmp) + ",2v" + std::to_string(c.HighAmp)}));
    Append(all, SoxSynth(dir, {"trim", "0", Seconds(c.GapMs)}));
  }
  if (c.NoiseAmp > 0) {
    // The extra 10 ms makes the noise at least as long as the sequence, so every sample gets
    // noise.
    const double secs = static_cast<double>(all.size()) / 8000.0 + 0.01;
    const std::vector<int16_t> noise =
        SoxSynth(dir, {"synth", std::to_string(secs), "whitenoise", "vol", std::to_string(c.NoiseAmp)});
    EXPECT_GE(noise.size(), all.size());
    for (size_t i = 0; i < all.size() && i < noise.size(); ++i)
      all[i] = static_cast<int16_t>(std::clamp<int>(all[i] + noise[i], -32768, 32767));
  }
  return all;
}

std::string Detect(const std::vector<int16_t>& s, int factor = 1) {
  TDetectorRun run;
  run.Det.SetFactor(factor);
  // The silence threshold is raised from the default 500 to 800, and ResetDTMF follows the
  // settings.
  run.Det.SetSilenceThreshold(800);
  run.Det.ResetDTMF();
  run.Feed(s);
  return run.Keys();
}

// multimon-ng reads raw sound at 22050 Hz.
std::string MultimonKeys(const TTestTempDir& dir, const std::vector<int16_t>& s) {
  const std::string in = dir.File("mm8.raw");
  const std::string out = dir.File("mm22.raw");
  WriteRaw(in, s);
  std::vector<std::string> conv = {"sox"};
  conv = Concat(conv, kRaw8k);
  conv.push_back(in);
  // Resampled to 22050 Hz raw signed 16-bit mono for multimon-ng.
  conv = Concat(conv, {"-r", "22050", "-e", "signed", "-b", "16", "-c", "1", "-t", "raw", out});
  EXPECT_EQ(RunProgram(conv).ExitCode, 0);
  const test::TRunResult r = RunProgram({"multimon-ng", "-q", "-c", "-a", "DTMF", "-t", "raw", out});
  EXPECT_EQ(r.ExitCode, 0);
  std::string keys;
  size_t pos = 0;
  // Each "DTMF: " in the output is followed by the key character, collected in order; a marker at
  // the very end adds nothing.
  while ((pos = r.Output.find("DTMF: ", pos)) != std::string::npos) {
    pos += 6;
    if (pos < r.Output.size()) keys.push_back(r.Output[pos]);
  }
  return keys;
}

class DspDtmfSequence : public ::testing::TestWithParam<TSequenceCase> {};

TEST_P(DspDtmfSequence, EveryKeyOncePerPressAndAsMultimonHearsIt) {
  ASSERT_TRUE(test::Installed("sox"));
  TTestTempDir dir;
  const std::vector<int16_t> s = MakeSequence(dir, GetParam());
  // Every key must come exactly once and in order, both with Factor 1 and with one confirming
  // window (Factor 2).
  EXPECT_EQ(Detect(s), kAllKeys);
  EXPECT_EQ(Detect(s, 2), kAllKeys);
  if (GetParam().AskMultimon) {
    ASSERT_TRUE(test::Installed("multimon-ng"));
    EXPECT_EQ(MultimonKeys(dir, s), kAllKeys);
  }
}

// Each case's Name becomes its test name; the 6 dB twist cases leave multimon-ng out but still
// require every key from this detector.
INSTANTIATE_TEST_SUITE_P(
    Variations, DspDtmfSequence,
    ::testing::Values(TSequenceCase{"Clean", 0.3, 0.3, 0, 100, 100, true},
                      TSequenceCase{"Loud", 0.49, 0.49, 0, 100, 100, true},
                      TSequenceCase{"Quiet", 0.05, 0.05, 0, 100, 100, true},
                      TSequenceCase{"Noisy", 0.25, 0.25, 0.05, 100, 100, true},
                      TSequenceCase{"NoisyQuiet", 0.08, 0.08, 0.02, 100, 100, true},
                      TSequenceCase{"HighTwist3dB", 0.21, 0.3, 0.01, 100, 100, true},
                      TSequenceCase{"LowTwist3dB", 0.3, 0.21, 0.01, 100, 100, true},
                      TSequenceCase{"HighTwist6dB", 0.15, 0.3, 0.01, 100, 100, false},
                      TSequenceCase{"LowTwist6dB", 0.3, 0.15, 0.01, 100, 100, false},
                      TSequenceCase{"ShortPresses", 0.3, 0.3, 0.01, 60, 60, true},
                      TSequenceCase{"LongPresses", 0.3, 0.3, 0.02, 700, 150, true}),
    [](const ::testing::TestParamInfo<TSequenceCase>& info) { return std::string(info.param.Name); });

// With Factor 1, the configuration's default, the window after the peak
// decides alone, and speech now and then passes as a key just above the
// default quality (here "Radio check" in two of the voices). One confirming
// window (Factor 2) keeps all of it out; stations that suffer talk-off raise
// the factor.
TEST(DspDtmfTalkOff, SpeechGivesNoKeyOnceAWindowConfirms) {
  ASSERT_TRUE(test::Installed("espeak-ng"));
  ASSERT_TRUE(test::Installed("sox"));
  TTestTempDir dir;
  const char* texts[] = {
      "Testing one two three. The quick brown fox jumps over the lazy dog.",
      "Radio check, this is the gateway station, how do you copy? Over.",
      "She sells sea shells by the sea shore, and the shells she sells are surely sea shells.",
  };
  const char* voices[] = {"en", "en-us", "de"};
  int passedAtDefaults = 0;
  for (const char* text : texts) {
    for (const char* voice : voices) {
      // The same two files are reused for every text and voice.
      const std::string wav = dir.File("speech.wav");
      const std::string raw = dir.File("speech.raw");
      ASSERT_EQ(RunProgram({"espeak-ng", "-v", voice, "-w", wav, text}).ExitCode, 0);
      std::vector<std::string> conv = {"sox", wav};
      conv = Concat(conv, kRaw8k);
      // norm -1 scales each utterance so that its peak is 1 dB below full scale, which gives every
      // voice the same level.
      conv = Concat(conv, {raw, "norm", "-1"});
      ASSERT_EQ(RunProgram(conv).ExitCode, 0);
      const std::vector<int16_t> s = ReadRaw(raw);
      ASSERT_GT(s.size(), 8000u);
      // Factor 1 hits are only counted, with at most two allowed in total; Factor 2 and
      // multimon-ng must give nothing for any utterance.
      if (!Detect(s, 1).empty()) ++passedAtDefaults;
      EXPECT_EQ(Detect(s, 2), "") << voice << ": " << text;
      EXPECT_EQ(MultimonKeys(dir, s), "") << voice << ": " << text;
    }
  }
  EXPECT_LE(passedAtDefaults, 2) << "more speech than before passes as keys at the default factor";
}

}  // namespace
}  // namespace qev
