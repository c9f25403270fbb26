// Look-ups in the sorted identifier list and tag scanning of a login answer.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "net/tuq_qev_classes.h"
#include "net/tuq_qev_tags.h"

namespace {

std::vector<std::string> MakeKeys(int n) {
  std::vector<std::string> keys;
  keys.reserve(static_cast<size_t>(n));
  // Every key is distinct: 7919 and 1000003 share no factor and i stays below 1000003, so i * 7919
  // % 1000003 never repeats; i = 1 gives "client-7919", i = 127 gives "client-5706".
  for (int i = 0; i < n; ++i) keys.push_back(qev::PadAnsiTo4("client-" + std::to_string(i * 7919 % 1000003)));
  return keys;
}

void BM_SortedListFind(benchmark::State& state) {
  const auto keys = MakeKeys(static_cast<int>(state.range(0)));
  qev::TQEVSortedAnsiStringList list(true);
  // The keys are added before timing starts, so only the look-ups are measured.
  for (const auto& k : keys) list.AddObjectIfNotExist(k);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(list.FindExact(keys[i]));
    // Wrapping i round walks every key in turn, so each timed look-up asks for a key that is in
    // the list.
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_SortedListFind)->Arg(100)->Arg(10000);

void BM_ScanLoginAnswer(benchmark::State& state) {
  const std::string answer =
      "<AL>OK</AL><VS>12345</VS><ID>abcdef0123</ID><CV>123456</CV><MS>Welcome to the network</MS>"
      "<BS>backup.example</BS><BP>10024</BP>";
  // Sixteen slots are room for the seven tags of the answer.
  qev::TTagScanDataRecord elements[16];
  qev::TTagScanCtlRecord ctl;
  ctl.tscr_Array = elements;
  ctl.tscr_MaxElements = 16;
  for (auto _ : state)
    benchmark::DoNotOptimize(qev::ScanTags(ctl, answer.data(), static_cast<int32_t>(answer.size())));
}
BENCHMARK(BM_ScanLoginAnswer);

}  // namespace
