/*
 * Checks the decibel helpers, AGC set-up and per-block gain behaviour, and the high-pass filter's
 * set-up, frequency response and state reset. Tones come from the shared audio test helpers. Each
 * test builds its own state with AgcInit or HpfInit, so no test depends on another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio/tuq_math.h"
#include "audio/tuq_qev_agc.h"
#include "audio/tuq_qev_hpf.h"
#include "tests/support/audio_test_util.h"

namespace qev {
namespace {

TEST(LevelMaths, PowerAndDecibels) {
  EXPECT_NEAR(DbToLinear(20), 10.0, 1e-12);
  EXPECT_NEAR(DbToLinear(-6), 0.501187, 1e-6);
  EXPECT_NEAR(DbToLinear(0), 1.0, 1e-15);
  EXPECT_NEAR(MathPower(2.0, 10.0), 1024.0, 1e-9);
}

TEST(Agc, InitLimitsEveryParameter) {
  TQEVAGCState s;
  AgcInit(s, TQEVAGCParams{100, 80.0f, 0x2F, 1, 10.0f});
  EXPECT_FLOAT_EQ(s.agcs_fpeak, 31128.65f);
  EXPECT_FLOAT_EQ(s.agcs_fmaxgain, 1000.0f);
  EXPECT_FLOAT_EQ(s.agcs_fdivisor, static_cast<float>(5 * 3.684454148));
  EXPECT_FLOAT_EQ(s.agcs_fmultimlicator, 1.0f - 1.0f / s.agcs_fdivisor);
  EXPECT_EQ(s.agcs_mode, 0x27);
  EXPECT_EQ(s.agcs_ithreashold, 3277);  // 32767 / 10
  EXPECT_FLOAT_EQ(s.agcs_fgain, 1.0f);
  EXPECT_FLOAT_EQ(s.agcs_ffix, 1.0f);
  EXPECT_EQ(s.agcs_counter, 128);

  // Here the other ends apply: the peak reaches 50 %, a maximum gain below 0 dB gives 1.0, and
  // 9999 gives a divisor factor of 500.
  AgcInit(s, TQEVAGCParams{10, -3.0f, 5, 9999, -100.0f});
  EXPECT_FLOAT_EQ(s.agcs_fpeak, 50 * 327.67f);
  EXPECT_FLOAT_EQ(s.agcs_fmaxgain, 1.0f);
  EXPECT_FLOAT_EQ(s.agcs_fdivisor, static_cast<float>(500 * 3.684454148));
  EXPECT_EQ(s.agcs_ithreashold, static_cast<int32_t>(std::lrint(32767 / DbToLinear(72))));

  AgcInit(s, TQEVAGCParams{80, std::numeric_limits<float>::quiet_NaN(), 0, 50, 30.0f});
  EXPECT_FLOAT_EQ(s.agcs_fmaxgain, 1000.0f);  // not a number counts as 60 dB
}

// The samples stay within ±7, below the threshold. Both outputs are prefilled with other values,
// so the checks prove every sample was written. Gain and counter must not move.
TEST(Agc, QuietBlockPassesUnchangedAndIsStillWritten) {
  TQEVAGCState s;
  AgcInit(s, TQEVAGCParams{80, 30.0f, 0, 50, 40.0f});
  const TQEVAGCState before = s;
  std::vector<int16_t> in(320);
  for (int i = 0; i < 320; ++i) in[i] = static_cast<int16_t>((i % 15) - 7);
  std::vector<int16_t> out(320, 12345);
  AgcProcessBlock(in.data(), out.data(), 320, false, false, s);
  EXPECT_EQ(out, in);
  std::vector<float> fout(320, 99.0f);
  AgcProcessBlock(in.data(), fout.data(), 320, false, true, s);
  for (int i = 0; i < 320; ++i) EXPECT_EQ(fout[i], in[i]);
  EXPECT_EQ(s.agcs_fgain, before.agcs_fgain);
  EXPECT_EQ(s.agcs_counter, before.agcs_counter);
}

// A loud block sets the gain to fpeak/peak immediately and applies it to every sample, including
// the first, without ramping. The counter resets to 0.
TEST(Agc, LoudBlockTakesTheNewGainFromItsFirstSample) {
  TQEVAGCState s;
  AgcInit(s, TQEVAGCParams{80, 30.0f, 0, 50, 40.0f});
  auto block = audiotest::Tone(400, 30000, 8000, 320, 0.5);
  const auto orig = block;
  int peak = 0;
  for (int16_t v : orig) peak = std::max(peak, std::abs(int(v)));
  AgcProcessBlock(block.data(), 320, s);
  const float gain = s.agcs_fpeak / peak;
  EXPECT_FLOAT_EQ(s.agcs_fgain, gain);
  EXPECT_FLOAT_EQ(s.agcs_ffix, float(peak));
  EXPECT_EQ(s.agcs_counter, 0);
  for (int i = 0; i < 320; ++i) EXPECT_EQ(block[i], std::lrint(orig[i] * gain)) << i;
}

TEST(Agc, QuietBlocksRampTowardTheTarget) {
  TQEVAGCState s;
  AgcInit(s, TQEVAGCParams{80, 20.0f, 0, 50, 40.0f});
  const float peak = 1000.0f;
  std::vector<int16_t> in(320, 0);
  in[0] = 1000;  // mode 0: peak 1000
  std::vector<int16_t> out(320);
  // Louder than the fixed level 1.0: ramps by (T - g) / divisor over the block.
  const float target = std::min(s.agcs_fpeak / peak, s.agcs_fmaxgain);
  const float expect = 1.0f + (target - 1.0f) / s.agcs_fdivisor;
  AgcProcessBlock(in.data(), out.data(), 320, false, false, s);
  EXPECT_NEAR(s.agcs_fgain, expect, 1e-4);
  EXPECT_EQ(s.agcs_counter, 0);
  // Within the block the gain ramps linearly from 1.0 to the new value, so the first sample gets
  // 1/320 of the step.
  EXPECT_EQ(out[0], std::lrint(1000 * (1.0f + (expect - 1.0f) / 320)));
  // The same level again is no longer louder: counts quiet blocks.
  AgcProcessBlock(in.data(), out.data(), 320, false, false, s);
  EXPECT_EQ(s.agcs_counter, 1);
  EXPECT_GT(s.agcs_fgain, expect);
}

// With flags 0x80|0x400, the 64th quiet block in a row cuts gain and fix by 2.5 % (× 0.975).
// Sample 5 already uses the cut gain.
TEST(Agc, DecayAfterSixtyFourQuietBlocksWithFlag) {
  TQEVAGCState s;
  AgcInit(s, TQEVAGCParams{80, 20.0f, 0x80 | 0x400, 50, 40.0f});
  s.agcs_fgain = 4.0f;
  s.agcs_ffix = 5000.0f;
  s.agcs_counter = 63;
  std::vector<int16_t> in(320, 0);
  in[5] = 1000;
  std::vector<int16_t> out(320);
  AgcProcessBlock(in.data(), out.data(), 320, false, false, s);
  EXPECT_EQ(s.agcs_counter, 64);
  EXPECT_NEAR(s.agcs_fgain, 4.0f * 0.975f, 1e-5);
  EXPECT_NEAR(s.agcs_ffix, 5000.0f * 0.975f, 1e-2);
  EXPECT_EQ(out[5], std::lrint(1000 * 4.0f * 0.975f));
}

// Float input beyond range clips to ±32767, never to -32768. The loop checks that with 0 dB of
// maximum gain, none of modes 1..7 amplifies. Mode 9 throws, except on a zero-length block.
TEST(Agc, ClampsAndMeasuringModes) {
  TQEVAGCState s;
  AgcInit(s, TQEVAGCParams{95, 60.0f, 0x10, 50, 40.0f});
  s.agcs_fgain = 1.0f;
  s.agcs_ffix = 1e9f;  // never louder: keep g as is over the block
  s.agcs_counter = 0;
  s.agcs_fpeak = 1e9f;
  const float in[4] = {40000.0f, -40000.0f, 100.0f, -100.0f};
  int16_t out[4];
  AgcProcessBlock(in, out, 4, true, false, s);
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], -32767);

  for (int mode = 1; mode <= 7; ++mode) {
    TQEVAGCState m;
    AgcInit(m, TQEVAGCParams{80, 0.0f, mode, 50, 40.0f});
    auto block = audiotest::Tone(500, 20000, 8000, 320);
    AgcProcessBlock(block.data(), 320, m);
    EXPECT_LE(m.agcs_fgain, 1.0f) << mode;  // max gain 0 dB: never amplifies
  }
  s.agcs_mode = 9;
  int16_t x[2] = {1000, 1000};
  EXPECT_THROW(AgcProcessBlock(x, 2, s), EQEVAGCError);
  AgcProcessBlock(x, 0, s);  // nothing to do
}

// The Butterworth high-pass magnitude after a bilinear transform at 8000 Hz: 1/sqrt(1 +
// (tan(π·fc/fs)/tan(π·f/fs))^(4·sections)). At f = fc the ratio is 1, which gives 1/√2.
double ButterworthHighPass(double f, double fc, int sections) {
  const double ratio = std::tan(M_PI * fc / 8000.0) / std::tan(M_PI * f / 8000.0);
  return 1.0 / std::sqrt(1.0 + std::pow(ratio, 4.0 * sections));
}

// Order 7 keeps its order but gets 3 sections. Order 2 is raised to 5 with 2 sections, and 99 is
// cut to 50 with 25 sections. A gain other than 1 sets hpf_Gained.
TEST(Hpf, SectionsFollowTheOrder) {
  THPFData d;
  HpfInit(d, 7, 300.0, 1.0f);
  EXPECT_EQ(d.order, 7);
  EXPECT_EQ(d.bias, 3);
  EXPECT_EQ(d.hpf_A.size(), 3u);
  EXPECT_FALSE(d.hpf_Gained);
  HpfInit(d, 2, 300.0, 2.0f);
  EXPECT_EQ(d.order, 5);
  EXPECT_EQ(d.bias, 2);
  EXPECT_TRUE(d.hpf_Gained);
  HpfInit(d, 99, 300.0, 1.0f);
  EXPECT_EQ(d.order, 50);
  EXPECT_EQ(d.hpf_w2.size(), 25u);
  HpfFree(d);
  EXPECT_TRUE(d.hpf_A.empty() && d.hpf_w0.empty());
}

// Magnitude response against the Butterworth high-pass of the same order.
TEST(Hpf, MagnitudeResponseMatchesButterworth) {
  // Only the second 8000 samples are measured, so the start-up transient has died away. The
  // tolerance is 0.001 absolute plus 0.1 % of the expected value.
  for (int order : {6, 10}) {
    THPFData d;
    const double fc = 300.0;
    HpfInit(d, order, fc, 1.0f);
    for (double f : {150.0, 250.0, 300.0, 400.0, 1000.0, 3000.0}) {
      SCOPED_TRACE(testing::Message() << "order " << order << " f " << f);
      HpfClearState(d);
      const int n = 16000;
      auto in = audiotest::Tone(f, 10000.0, 8000, n);
      std::vector<float> out(n);
      HpfProcessBlock(d, in.data(), out.data(), n, true);
      const double measured = audiotest::ToneAmplitude(&out[8000], 8000, f, 8000);
      const double inAmp = audiotest::ToneAmplitude(in.data(), n, f, 8000);
      const double expected = ButterworthHighPass(f, fc, order / 2);
      EXPECT_NEAR(measured / inAmp, expected, 1e-3 + 1e-3 * expected);
    }
  }
}

// In integer mode the filter writes back into the input and leaves the float buffer alone. A gain
// of 10 on amplitude 8000 must clip often, and only to ±32767. After HpfClearState, filter a must
// match a fresh filter b sample for sample.
TEST(Hpf, IntegerOutputReplacesInputAndClamps) {
  THPFData d;
  HpfInit(d, 6, 100.0, 10.0f);
  auto in = audiotest::Tone(2000, 8000, 8000, 800);
  std::vector<float> unused(1, -1.0f);
  HpfProcessBlock(d, in.data(), unused.data(), 800, false);
  EXPECT_EQ(unused[0], -1.0f);
  int hiCount = 0, loCount = 0;
  for (int16_t v : in) {
    EXPECT_GE(v, -32767);
    hiCount += v == 32767;
    loCount += v == -32767;
  }
  EXPECT_GT(hiCount, 10);
  EXPECT_GT(loCount, 10);
  // A cleared state restarts the filter exactly.
  THPFData a, b;
  HpfInit(a, 8, 250.0, 1.0f);
  HpfInit(b, 8, 250.0, 1.0f);
  auto x = audiotest::Tone(700, 5000, 8000, 320);
  auto y = x, z = x;
  HpfProcessBlock(a, y.data(), nullptr, 320, false);
  HpfClearState(a);
  y = x;
  HpfProcessBlock(a, y.data(), nullptr, 320, false);
  HpfProcessBlock(b, z.data(), nullptr, 320, false);
  EXPECT_EQ(y, z);
}

}  // namespace
}  // namespace qev
