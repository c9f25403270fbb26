// DTMF detection runs on every captured block of the audio thread.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/tuq_dsp_dtmf.h"

namespace {

void BM_DtmfDetectorBlock(benchmark::State& state) {
  std::vector<int16_t> sound(8000);
  for (size_t n = 0; n < sound.size(); ++n) {
    const double t = static_cast<double>(n) / 8000.0;
    // 800 samples are 100 ms at 8000 Hz: even stretches carry the tone pair and odd ones are
    // silent, five keys in the second.
    const bool tone = (n / 800) % 2 == 0;  // 100 ms keys and gaps
    sound[n] = tone ? static_cast<int16_t>(6000 * (std::sin(2 * std::numbers::pi * 770 * t) +
                                                   std::sin(2 * std::numbers::pi * 1336 * t)))
                    : 0;
  }
  qev::TDspDTMFDecoder det;
  int keys = 0;
  // Each detected key raises keys, which is then kept alive so the callback is not optimized away.
  det.SetOnDTMFCodeDetected([&](char, float) { ++keys; });
  size_t pos = 0;
  for (auto _ : state) {
    det.WriteI(sound.data() + pos, 320);
    // The position wraps modulo 7680, so it goes from 0 up to 7360 and a 320-sample write never
    // reads past sample 7999.
    pos = (pos + 320) % (sound.size() - 320);
  }
  benchmark::DoNotOptimize(keys);
  state.SetItemsProcessed(state.iterations() * 320);
}
BENCHMARK(BM_DtmfDetectorBlock);

}  // namespace
