// Costs of the general library's hot paths: FIFO hand-over, CRC-32, UTF-8
// decoding and the strict integer parser.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "lib/tuq_convert.h"
#include "lib/tuq_crc32.h"
#include "lib/tuq_fifo_ts.h"

namespace {

using namespace qev;

// Push then pull a burst: constant time per element, a block chained and
// freed every capacity elements.
void BM_FifoPushPull(benchmark::State& state) {
  TFifoThreadSafe fifo(128);
  const int64_t burst = state.range(0);
  for (auto _ : state) {
    for (int64_t i = 0; i < burst; ++i) fifo.PushData(reinterpret_cast<void*>(i + 1));
    void* p = nullptr;
    while (fifo.PullData(p)) benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_FifoPushPull)->Arg(16)->Arg(1000);

void BM_Crc32(benchmark::State& state) {
  const std::string data(static_cast<size_t>(state.range(0)), '\x5a');
  for (auto _ : state) benchmark::DoNotOptimize(Crc32Update(0, data.data(), static_cast<int32_t>(data.size())));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(65)->Arg(65536);

void BM_Utf8Decode(benchmark::State& state) {
  std::string text;
  while (text.size() < 4096) text += "QEV \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe2\x82\xac \xf0\x9f\x93\xbb ";
  for (auto _ : state) benchmark::DoNotOptimize(Utf8StrToUnicodeStr(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Utf8Decode);

void BM_TryBufToInt32(benchmark::State& state) {
  const char text[] = "  -2147483648";
  for (auto _ : state) {
    int32_t v = 0;
    benchmark::DoNotOptimize(TryBufToInt32A(text, sizeof text - 1, v));
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_TryBufToInt32);

}  // namespace
