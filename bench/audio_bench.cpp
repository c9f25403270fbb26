// Cost of one second of sound (25 blocks of 40 ms) through the audio path.
#include <benchmark/benchmark.h>
#include <gsm.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "audio/tuq_qev_agc.h"
#include "audio/tuq_qev_hpf.h"
#include "audio/tuq_qev_resampler.h"
#include "net/tuq_gsmprocessor.h"

namespace {

using namespace qev;

// One block is 40 ms of sound: 320 samples at 8000 Hz, 1920 at 48000 Hz, which is where the 320
// and 1920 below come from.
constexpr int kBlocksPerSecond = 25;

// Three sines of 310, 1230 and 2650 Hz with amplitudes 7000, 3000 and 1500, so a sample never
// exceeds 11500 in size and the cast to int16_t never overflows.
std::vector<int16_t> Voice(int aRate, int aCount) {
  std::vector<int16_t> v(aCount);
  for (int i = 0; i < aCount; ++i) {
    const double t = double(i) / aRate;
    v[i] = static_cast<int16_t>(7000 * std::sin(2 * M_PI * 310 * t) + 3000 * std::sin(2 * M_PI * 1230 * t + 1) +
                                1500 * std::sin(2 * M_PI * 2650 * t));
  }
  return v;
}

void BM_GsmEncode_Processor(benchmark::State& state) {
  const auto src = Voice(8000, 8000);
  std::vector<int16_t> work(src);
  TGSM49Processor p;
  TQEVGSMBlock out;
  for (auto _ : state) {
    for (int b = 0; b < kBlocksPerSecond; ++b) {
      p.EncodeBlock49(&work[b * 320], out.data());
      benchmark::DoNotOptimize(out);
    }
  }
  // Each item is one 40 ms block, so the reported items per second are blocks per second.
  state.SetItemsProcessed(state.iterations() * kBlocksPerSecond);
}
BENCHMARK(BM_GsmEncode_Processor);

void BM_GsmEncode_Library(benchmark::State& state) {
  const auto src = Voice(8000, 8000);
  std::vector<int16_t> work(src);
  gsm g = gsm_create();
  int one = 1;
  // With both WAV49 and frame chaining set, libgsm packs two 160-sample frames into 65 bytes, the
  // same block size TGSM49Processor produces.
  gsm_option(g, GSM_OPT_WAV49, &one);
  gsm_option(g, GSM_OPT_FRAME_CHAIN, &one);
  gsm_byte out[65];
  for (auto _ : state) {
    for (int b = 0; b < kBlocksPerSecond; ++b) {
      gsm_encode(g, &work[b * 320], out);
      // The first half of the block goes into 32 bytes and the second into the 33 that follow,
      // filling out[65].
      gsm_encode(g, &work[b * 320 + 160], out + 32);
      benchmark::DoNotOptimize(out);
    }
  }
  gsm_destroy(g);
  state.SetItemsProcessed(state.iterations() * kBlocksPerSecond);
}
BENCHMARK(BM_GsmEncode_Library);

std::vector<uint8_t> EncodedSecond() {
  auto src = Voice(8000, 8000);
  TGSM49Processor p;
  // 25 blocks of 65 bytes each, so 1625 bytes for the second.
  std::vector<uint8_t> out(kBlocksPerSecond * 65);
  for (int b = 0; b < kBlocksPerSecond; ++b) p.EncodeBlock49(&src[b * 320], &out[b * 65]);
  return out;
}

void BM_GsmDecode_Processor(benchmark::State& state) {
  const auto gsmData = EncodedSecond();
  TGSM49Processor p;
  TQEVPCMBlock out;
  for (auto _ : state) {
    for (int b = 0; b < kBlocksPerSecond; ++b) {
      benchmark::DoNotOptimize(p.DecodeBlock49(&gsmData[b * 65], out.data()));
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBlocksPerSecond);
}
BENCHMARK(BM_GsmDecode_Processor);

void BM_GsmDecode_Library(benchmark::State& state) {
  auto gsmData = EncodedSecond();
  gsm g = gsm_create();
  int one = 1;
  gsm_option(g, GSM_OPT_WAV49, &one);
  gsm_option(g, GSM_OPT_FRAME_CHAIN, &one);
  gsm_signal out[320];
  for (auto _ : state) {
    for (int b = 0; b < kBlocksPerSecond; ++b) {
      // In decoding, the first frame of a pair takes 33 bytes and the second starts at +33; the
      // second half is decoded only when the first call returns 0.
      if (gsm_decode(g, &gsmData[b * 65], out) == 0) gsm_decode(g, &gsmData[b * 65 + 33], out + 160);
      benchmark::DoNotOptimize(out);
    }
  }
  gsm_destroy(g);
  state.SetItemsProcessed(state.iterations() * kBlocksPerSecond);
}
BENCHMARK(BM_GsmDecode_Library);

// Arg 0: quality; arg 1: 1 for capture (48000 -> 8000), 0 for playback.
void BM_Convert48k(benchmark::State& state) {
  const auto q = static_cast<TQEVAudioConvertQuality>(state.range(0));
  const bool capture = state.range(1) != 0;
  // 48000 / 25 gives 1920 device samples per block.
  const int devBlock = 1920;
  const auto dev = Voice(48000, devBlock * kBlocksPerSecond);
  const auto net = Voice(8000, 320 * kBlocksPerSecond);
  std::vector<int16_t> out(devBlock);
  TQEVResampler r;
  r.Open(capture, q, 48000);
  AnsiString error;
  for (auto _ : state) {
    for (int b = 0; b < kBlocksPerSecond; ++b) {
      // Capture turns one 1920-sample device block into 320 network samples; playback turns 320
      // samples into 1920.
      if (capture)
        r.ConvertCapture(&dev[b * devBlock], devBlock, out.data(), 320, 1.0f, error);
      else
        r.ConvertPlay(&net[b * 320], 320, out.data(), devBlock, error);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetLabel(capture ? "48000->8000" : "8000->48000");
}
// Each of the five qualities runs in both directions, giving ten runs.
BENCHMARK(BM_Convert48k)->ArgsProduct({{acq_NO, acq_LOW, acq_MEDIUM, acq_HIGH, acq_SUPER}, {1, 0}});

void BM_HpfAgc(benchmark::State& state) {
  const auto src = Voice(8000, 8000);
  std::vector<int16_t> work(src);
  THPFData hpf;
  HpfInit(hpf, 8, 300.0, 1.0f);
  TQEVAGCState agc;
  AgcInit(agc, TQEVAGCParams{80, 20.0f, 0, 50, 40.0f});
  for (auto _ : state) {
    // The filters are handed work, not src, so the copy puts the unfiltered second back and every
    // iteration filters the same input.
    std::memcpy(work.data(), src.data(), src.size() * 2);
    for (int b = 0; b < kBlocksPerSecond; ++b) {
      HpfProcessBlock(hpf, &work[b * 320], nullptr, 320, false);
      AgcProcessBlock(&work[b * 320], 320, agc);
    }
    benchmark::DoNotOptimize(work.data());
  }
}
BENCHMARK(BM_HpfAgc);

}  // namespace
