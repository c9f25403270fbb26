/*
 * Tests TGSM49Processor, which encodes blocks of 320 16-bit samples into GSM blocks and decodes
 * them back. Encoder and decoder state carries from block to block, so the tests feed sequences of
 * blocks and compare whole outputs. The tests also cover verifying a block without output,
 * resetting the state, an 8-bit encoding option, and exchange with sox in both directions through
 * GSM WAV files that hold 65 bytes per 320 samples.
 */
#include "net/tuq_gsmprocessor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cmath>

#include "tests/support/audio_test_util.h"

namespace qev {
namespace {

using audiotest::TempDir;

// Builds the test signal; it returns aCount samples at 8000 Hz.
std::vector<int16_t> Speechy(int aCount) {
  // A sweep with some harmonics: keeps every part of the coder busy.
  std::vector<int16_t> out(aCount);
  for (int i = 0; i < aCount; ++i) {
    // Time t is in seconds, and f rises from 200 Hz by 900 Hz per second; for example, at sample
    // 8000, t is 1 and f is 1100 Hz. The peak sum 6000 + 2500 + 800 = 9300 stays within int16.
    const double t = i / 8000.0;
    const double f = 200.0 + 900.0 * t;
    const double v = 6000 * std::sin(2 * M_PI * f * t) + 2500 * std::sin(2 * M_PI * 3 * f * t + 0.3) +
                     800 * std::sin(2 * M_PI * 1700 * t);
    out[i] = static_cast<int16_t>(std::lrint(v));
  }
  return out;
}

// The output is filled with 12345 first, so every small value must have been written by the
// decoder. After three silent blocks, each sample is within 16 of zero.
TEST(GSM49Processor, SilenceRoundTripsNearZero) {
  TGSM49Processor enc, dec;
  TQEVPCMBlock pcm{};
  TQEVGSMBlock gsm{};
  TQEVPCMBlock out{};
  out.fill(12345);
  for (int n = 0; n < 3; ++n) {
    enc.EncodeBlock49(pcm, gsm);
    ASSERT_EQ(dec.DecodeBlock49(gsm, out), 0);
  }
  for (int16_t s : out) EXPECT_LE(std::abs(s), 16);
}

// With f_Encode8Bit set, encoding changes the caller's source block, clearing the low byte of
// every sample. A new processor has the option off.
TEST(GSM49Processor, Encode8BitClearsLowBytesOfTheSource) {
  TGSM49Processor p;
  p.f_Encode8Bit = true;
  TQEVPCMBlock pcm;
  for (int i = 0; i < 320; ++i) pcm[i] = static_cast<int16_t>(i * 97 - 15000);
  TQEVGSMBlock gsm{};
  p.EncodeBlock49(pcm, gsm);
  for (int16_t s : pcm) EXPECT_EQ(static_cast<uint16_t>(s) & 0xFF, 0);
  TGSM49Processor plain;
  EXPECT_FALSE(plain.f_Encode8Bit);
}

// a only verifies the first block, while b decodes it. Equal outputs on the next three blocks show
// that verifying advanced a's state exactly as decoding did.
TEST(GSM49Processor, VerifyAdvancesTheDecoderLikeADecode) {
  const auto src = Speechy(320 * 4);
  TGSM49Processor enc;
  std::vector<TQEVGSMBlock> blocks(4);
  for (int b = 0; b < 4; ++b) {
    TQEVPCMBlock pcm;
    std::memcpy(pcm.data(), &src[b * 320], 640);
    enc.EncodeBlock49(pcm, blocks[b]);
  }
  TGSM49Processor a, b;
  TQEVPCMBlock outA, outB;
  ASSERT_TRUE(a.VerifyBlock49(blocks[0].data()));
  ASSERT_EQ(b.DecodeBlock49(blocks[0], outB), 0);
  for (int i = 1; i < 4; ++i) {
    ASSERT_EQ(a.DecodeBlock49(blocks[i], outA), 0);
    ASSERT_EQ(b.DecodeBlock49(blocks[i], outB), 0);
    EXPECT_EQ(outA, outB) << "block " << i;
  }
}

// After two blocks, Reopen and Reset49 are called in that order. The same first block then encodes
// exactly as it does on a fresh encoder.
TEST(GSM49Processor, ReopenStartsFromTheInitialState) {
  const auto src = Speechy(640);
  TGSM49Processor used, fresh;
  TQEVPCMBlock pcm;
  TQEVGSMBlock g1, g2;
  std::memcpy(pcm.data(), src.data(), 640);
  used.EncodeBlock49(pcm, g1);
  std::memcpy(pcm.data(), &src[320], 640);
  used.EncodeBlock49(pcm, g1);
  used.Reopen();
  used.Reset49();
  std::memcpy(pcm.data(), src.data(), 640);
  used.EncodeBlock49(pcm, g1);
  std::memcpy(pcm.data(), src.data(), 640);
  fresh.EncodeBlock49(pcm, g2);
  EXPECT_EQ(g1, g2);
}

// Our decode of a file that sox encoded equals sox's own decode, sample for sample.
TEST(GSM49Processor, DecodesSoxFilesExactlyAsSoxDoes) {
  // sox makes 2 seconds of GSM audio at 8000 Hz, which is 16000 samples, or 50 blocks of 65 bytes.
  // The test asks for at least 40 blocks, and sox's own decoding to raw samples becomes the
  // reference.
  ASSERT_TRUE(test::Installed("sox"));
  TempDir dir;
  const std::string wav = dir.File("sox.wav");
  const std::string raw = dir.File("sox.raw");
  ASSERT_EQ(audiotest::Run({"sox", "-n", "-r", "8000", "-c", "1", "-e", "gsm-full-rate", wav, "synth", "2",
                            "sine", "200-3000", "sine", "440", "vol", "0.6"}),
            0);
  ASSERT_EQ(audiotest::Run({"sox", wav, "-t", "raw", "-e", "signed", "-b", "16", "-L", raw}), 0);
  const auto file = audiotest::ReadBytes(wav);
  uint32_t size = 0;
  const long data = audiotest::FindChunk(file, "data", &size);
  ASSERT_GT(data, 0);
  const size_t blocks = size / 65;
  ASSERT_GE(blocks, 40u);
  const auto expected = audiotest::ReadRawS16(raw);
  ASSERT_GE(expected.size(), blocks * 320);

  TGSM49Processor p;
  double energy = 0;
  for (size_t b = 0; b < blocks; ++b) {
    TQEVPCMBlock out;
    // Decodes straight from the data chunk, 65 bytes per block, through the pointer overload.
    ASSERT_EQ(p.DecodeBlock49(&file[data + b * 65], out.data()), 0);
    for (int i = 0; i < 320; ++i) {
      ASSERT_EQ(out[i], expected[b * 320 + i]) << "block " << b << " sample " << i;
      energy += double(out[i]) * out[i];
    }
  }
  // A mean square above 1e6, meaning an RMS above 1000, shows that the file held real sound.
  EXPECT_GT(energy / (blocks * 320), 1e6);  // real sound, not silence
}

// sox reads the blocks we encode, and hears what we hear.
TEST(GSM49Processor, SoxDecodesOurBlocks) {
  // 50 blocks are encoded and decoded by this code and wrapped in a WAV file. sox's decoding of
  // that file must equal this code's decoding, sample for sample.
  ASSERT_TRUE(test::Installed("sox"));
  const int kBlocks = 50;
  const auto src = Speechy(320 * kBlocks);
  TGSM49Processor enc, dec;
  std::vector<uint8_t> stream;
  std::vector<int16_t> ours;
  for (int b = 0; b < kBlocks; ++b) {
    TQEVPCMBlock pcm;
    std::memcpy(pcm.data(), &src[b * 320], 640);
    TQEVGSMBlock g;
    enc.EncodeBlock49(pcm, g);
    stream.insert(stream.end(), g.begin(), g.end());
    TQEVPCMBlock out;
    ASSERT_EQ(dec.DecodeBlock49(g, out), 0);
    ours.insert(ours.end(), out.begin(), out.end());
  }
  TempDir dir;
  const std::string wav = dir.File("ours.wav");
  const std::string raw = dir.File("ours.raw");
  audiotest::WriteBytes(wav, audiotest::MakeGsmWav(stream));
  ASSERT_EQ(audiotest::Run({"sox", wav, "-t", "raw", "-e", "signed", "-b", "16", "-L", raw}), 0);
  const auto theirs = audiotest::ReadRawS16(raw);
  ASSERT_EQ(theirs.size(), ours.size());
  EXPECT_EQ(theirs, ours);
  // And the decoded sound resembles the source (GSM keeps the waveform roughly).
  double err = 0, sig = 0;
  // Leaves the first two blocks, 640 samples, out of the sums. The error energy must stay below
  // half the source's energy.
  for (size_t i = 640; i < ours.size(); ++i) {
    sig += double(src[i]) * src[i];
    err += double(src[i] - ours[i]) * (src[i] - ours[i]);
  }
  EXPECT_LT(err / sig, 0.5);
}

}  // namespace
}  // namespace qev
