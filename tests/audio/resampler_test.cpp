/*
 * Checks the sample format helpers and TQEVResampler, which converts between a device rate and the
 * 8000 Hz network rate. Open takes a direction (true for capture), a quality and the device rate,
 * and picks the library and converter type from a fixed table. ConvertCapture then turns device
 * blocks into network blocks with a gain, ConvertPlay does the reverse, and ConvertSilence fills a
 * device block with output converted from silence. Tones are fed through block by block, and their
 * frequency and level are measured with the audiotest helpers. A failed or converter-less Open
 * makes the later Convert calls throw EQEVResampleError.
 */
#include "audio/tuq_qev_resampler.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/audio_test_util.h"

namespace qev {
namespace {

TEST(SampleFormats, ClampedAndScaledConversions) {
  // Ties round to even (2.5 gives 2, 3.5 gives 4, -2.5 gives -2). Anything past the range clamps
  // to ±32767, so -40000 gives -32767 rather than -32768.
  const float in[] = {40000.0f, -40000.0f, 2.5f, 3.5f, -2.5f, 32767.0f, -32767.0f, 32766.6f, -32767.4f};
  const int16_t want[] = {32767, -32767, 2, 4, -2, 32767, -32767, 32767, -32767};
  int16_t out[9];
  FloatToInt16Clamped(in, out, 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(out[i], want[i]) << in[i];

  // Scaling maps -1.0 to -32768 and 0.5 to 16384, so the factor is 32768. 1.0 would come to 32768
  // and is clamped to 32767, and 2.0 and -2.0 clamp to the ends as well.
  const float sin[] = {1.0f, -1.0f, 0.5f, 2.0f, -2.0f, 0.0f, -0.5f};
  const int16_t swant[] = {32767, -32768, 16384, 32767, -32768, 0, -16384};
  int16_t sout[7];
  FloatToInt16Scaled(sin, sout, 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(sout[i], swant[i]) << sin[i];

  // A scaled round trip through the library's own scaling is lossless.
  int16_t samples[] = {-32768, -1, 0, 1, 12345, 32767};
  float f[6];
  int16_t back[6];
  Int16ToFloatScaled(samples, f, 6);
  FloatToInt16Scaled(f, back, 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(back[i], samples[i]);

  float g[] = {1.0f, -2.0f};
  // The gain multiplies the floats in place; a count of 0 leaves them untouched, as checked below.
  FloatGain(g, 2, 1.5f);
  EXPECT_FLOAT_EQ(g[0], 1.5f);
  EXPECT_FLOAT_EQ(g[1], -3.0f);
  FloatGain(g, 0, 100.0f);
  EXPECT_FLOAT_EQ(g[0], 1.5f);
}

TEST(Resampler, OpensTheLibraryOfTheQualityTable) {
  struct Case {
    TQEVAudioConvertQuality q;
    TQEVResampleAlgorithm lib;
    int type;
  } cases[] = {{acq_NO, resa_SAMPLERATE, 3},
               {acq_LOW, resa_SAMPLERATE, 4},
               {acq_MEDIUM, resa_RESAMPLE, 0},
               {acq_HIGH, resa_SAMPLERATE, 2},
               {acq_SUPER, resa_RESAMPLE, 1}};
  for (const auto& c : cases) {
    TQEVResampler r;
    r.Open(true, c.q, 48000);
    EXPECT_EQ(r.Algorithm(), c.lib) << c.q;
    EXPECT_EQ(r.ConverterType(), c.type) << c.q;
    // The ratio is output rate over input rate: capture at 48000 gives 8000/48000 = 1/6, and
    // playback from 16000 gives 16000/8000 = 2.
    EXPECT_DOUBLE_EQ(r.Ratio(), 1.0 / 6.0);
    r.Open(false, c.q, 16000);
    EXPECT_DOUBLE_EQ(r.Ratio(), 2.0);
    r.Open(true, c.q, 8000);  // the network rate needs no converter
    EXPECT_EQ(r.Algorithm(), resa_NONE);
    AnsiString error;
    int16_t out[10];
    // With no converter opened, a conversion call throws rather than copying the samples.
    EXPECT_THROW(r.ConvertCapture(out, 10, out, 10, 1.0f, error), EQEVResampleError);
  }
  TQEVResampler r;
  try {
    // A quality outside the table makes Open throw, and the message below is the text that quality
    // gives.
    r.Open(true, static_cast<TQEVAudioConvertQuality>(9), 44100);
    FAIL();
  } catch (const EQEVResampleError& e) {
    EXPECT_STREQ(e.what(), "Resample mode {3}");
  }
  int16_t out[4];
  AnsiString error;
  try {
    // After the failed Open, each Convert call throws with a text of its own, checked as it
    // stands.
    r.ConvertPlay(out, 4, out, 4, error);
    FAIL();
  } catch (const EQEVResampleError& e) {
    EXPECT_STREQ(e.what(), "Resample mode {5}");
  }
  try {
    r.ConvertSilence(4, out, 4, error);
    FAIL();
  } catch (const EQEVResampleError& e) {
    EXPECT_STREQ(e.what(), "Resample Mode{1}");
  }
}

// A tone converted from the device rate to 8000 Hz and back keeps its
// frequency and level, for every quality and the usual device rates.
TEST(Resampler, ToneSurvivesCaptureAndPlaybackAtEveryQuality) {
  const int rates[] = {44100, 48000, 16000};
  const TQEVAudioConvertQuality qualities[] = {acq_NO, acq_LOW, acq_MEDIUM, acq_HIGH, acq_SUPER};
  const double kFreq = 697.0, kAmp = 12000.0;
  const int kBlocks = 25;  // one second
  for (int rate : rates) {
    for (auto q : qualities) {
      SCOPED_TRACE(testing::Message() << "rate " << rate << " quality " << q);
      // 40 ms blocks: 44100 gives 1764, 48000 gives 1920 and 16000 gives 640 samples, matching 320
      // network samples; 25 blocks make one second.
      const int devBlock = rate * 40 / 1000;
      const auto tone = audiotest::Tone(kFreq, kAmp, rate, devBlock * kBlocks);
      TQEVResampler capt, play;
      capt.Open(true, q, rate);
      play.Open(false, q, rate);
      std::vector<int16_t> net(320 * kBlocks), back(devBlock * kBlocks);
      AnsiString error;
      for (int b = 0; b < kBlocks; ++b) {
        ASSERT_TRUE(capt.ConvertCapture(&tone[b * devBlock], devBlock, &net[b * 320], 320, 1.0f, error)) << error;
        ASSERT_TRUE(play.ConvertPlay(&net[b * 320], 320, &back[b * devBlock], devBlock, error)) << error;
      }
      // Skip the converters' start-up.
      const int netSkip = 320 * 5, devSkip = devBlock * 5;
      const int netN = 320 * kBlocks - netSkip, devN = devBlock * kBlocks - devSkip;
      // Zero-order hold is the crudest: allow it a coarser level.
      const double tol = q == acq_NO ? 0.1 : 0.03;
      EXPECT_NEAR(audiotest::PeakFrequency(&net[netSkip], netN, 8000, kFreq, 5), kFreq, 1.0);
      EXPECT_NEAR(audiotest::ToneAmplitude(&net[netSkip], netN, kFreq, 8000) / kAmp, 1.0, tol);
      EXPECT_NEAR(audiotest::PeakFrequency(&back[devSkip], devN, rate, kFreq, 5), kFreq, 1.0);
      // The round trip passes through two converters, so it is allowed twice the one-way
      // tolerance.
      EXPECT_NEAR(audiotest::ToneAmplitude(&back[devSkip], devN, kFreq, rate) / kAmp, 1.0, 2 * tol);
    }
  }
}

TEST(Resampler, CaptureGainScalesTheConvertedBlock) {
  for (auto q : {acq_MEDIUM, acq_HIGH}) {
    const int rate = 16000, devBlock = 640, kBlocks = 10;
    const auto tone = audiotest::Tone(500.0, 8000.0, rate, devBlock * kBlocks);
    TQEVResampler capt;
    capt.Open(true, q, rate);
    std::vector<int16_t> net(320 * kBlocks);
    AnsiString error;
    for (int b = 0; b < kBlocks; ++b)
      ASSERT_TRUE(capt.ConvertCapture(&tone[b * devBlock], devBlock, &net[b * 320], 320, 0.5f, error));
    // A gain of 0.5 on an amplitude of 8000 should give 4000; the measurement starts at 1600,
    // after five 320-sample blocks.
    EXPECT_NEAR(audiotest::ToneAmplitude(&net[1600], 1600, 500.0, 8000), 4000.0, 120.0) << q;
  }
}

// The converter may produce less than a block at first; the rest of that
// block is silence, never what an earlier stream left in the work area.
TEST(Resampler, FirstBlockAfterReopenHoldsNoStaleSamples) {
  for (auto q : {acq_NO, acq_LOW, acq_MEDIUM, acq_HIGH, acq_SUPER}) {
    SCOPED_TRACE(q);
    const int rate = 48000, devBlock = 1920;
    const auto loud = audiotest::Tone(1000.0, 30000.0, rate, devBlock);
    const std::vector<int16_t> quiet(devBlock, 0);
    TQEVResampler capt;
    std::vector<int16_t> net(320);
    AnsiString error;
    capt.Open(true, q, rate);
    for (int b = 0; b < 3; ++b) ASSERT_TRUE(capt.ConvertCapture(loud.data(), devBlock, net.data(), 320, 1.0f, error));
    // Reopening must reset the converter; the output is prefilled with 777 and the input is
    // silent, so any nonzero sample is either left over or unwritten.
    capt.Open(true, q, rate);
    net.assign(320, 777);
    ASSERT_TRUE(capt.ConvertCapture(quiet.data(), devBlock, net.data(), 320, 1.0f, error));
    for (int i = 0; i < 320; ++i) ASSERT_EQ(net[i], 0) << "sample " << i;
  }
}

TEST(Resampler, ConvertedSilenceIsSilent) {
  for (auto q : {acq_LOW, acq_MEDIUM, acq_SUPER}) {
    TQEVResampler play;
    play.Open(false, q, 44100);
    // 1764 device samples at 44100 Hz match 320 network samples; the prefill of 99 shows any
    // sample left unwritten.
    std::vector<int16_t> dev(1764, 99);
    AnsiString error;
    for (int b = 0; b < 3; ++b) {
      ASSERT_TRUE(play.ConvertSilence(320, dev.data(), 1764, error)) << error;
      for (int16_t s : dev) ASSERT_EQ(s, 0);
    }
  }
}

TEST(Resampler, ErrorTexts) {
  // An unknown code gives an empty text.
  EXPECT_EQ(ResampleErrorText(12345), "");
  EXPECT_FALSE(ResampleErrorText(TUQ_RESAMPLE_ERR_OPEN).empty());
  EXPECT_FALSE(SampleRateErrorText(1).empty());
  void* h = reinterpret_cast<void*>(1);
  // The handle is preset to 1 so the test can see a failed open clear it to null.
  EXPECT_NE(tuq_resample_open(0, 0.0, 1.0, &h), 0);
  EXPECT_EQ(h, nullptr);
  int used = 5, err = 0;
  float buf[4] = {};
  // A null handle returns 0 samples and reports its error through err.
  EXPECT_EQ(tuq_resample_process(nullptr, 1.0, buf, 4, 0, &used, buf, 4, &err), 0);
  EXPECT_EQ(err, TUQ_RESAMPLE_ERR_HANDLE);
  tuq_resample_close(&h);  // closing nothing is harmless
  TSampleRateState s = nullptr;
  // Freeing a null state is allowed and leaves it null.
  SampleRateFree(s);
  EXPECT_EQ(s, nullptr);
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

// Every device rate and block length the engine allows converts block after
// block without count errors, and the tone arrives at its level.
TEST(Resampler, EveryAllowedRateAndFactor) {
  const int rates[] = {11025, 12000, 16000, 22050, 24000, 32000, 36000, 44100, 48000, 88200, 96000, 176400, 192000};
  for (int rate : rates) {
    for (int factor : {1, 5}) {
      for (auto q : {acq_NO, acq_LOW, acq_MEDIUM, acq_HIGH, acq_SUPER}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz, factor " << factor << ", quality " << q);
        // rate / 25 is 40 ms, exact for every rate listed (11025 gives 441). Factor 5 makes 200 ms
        // blocks with 1600 network samples, and the block count keeps 1.2 s of audio in total.
        const int devBlock = rate / 25 * factor, netBlock = 320 * factor, blocks = 30 / factor;
        const auto tone = audiotest::Tone(500.0, 10000.0, rate, devBlock * blocks);
        TQEVResampler capt, play;
        capt.Open(true, q, rate);
        play.Open(false, q, rate);
        std::vector<int16_t> net(netBlock * blocks), dev(devBlock);
        AnsiString error;
        for (int b = 0; b < blocks; ++b) {
          ASSERT_TRUE(capt.ConvertCapture(&tone[b * devBlock], devBlock, &net[b * netBlock], netBlock, 1.0f, error));
          ASSERT_TRUE(play.ConvertPlay(&net[b * netBlock], netBlock, dev.data(), devBlock, error));
        }
        // The first 3200 network samples (400 ms) are skipped. Playback output is reused block
        // after block and only its success is checked.
        const int skip = 320 * 10;
        EXPECT_NEAR(audiotest::ToneAmplitude(&net[skip], int(net.size()) - skip, 500.0, 8000), 10000.0, 300.0);
      }
    }
  }
}

}  // namespace
}  // namespace qev
