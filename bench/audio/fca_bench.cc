// The voicing percentile at frame f: sorting the f + 1 energies seen so far (what a
// direct reading of the rule costs every frame) against one push into the running heaps.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/ka_fca.h"

namespace {

std::vector<float> energies(size_t n) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(0.0f, 40.0f);
  std::vector<float> e(n);
  for (float& v : e) v = d(rng);
  return e;
}

// One frame's threshold by sorting a copy of e[0..f].
void BM_PercentileBySort(benchmark::State& state) {
  const std::vector<float> e = energies(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ka::fca::percentileBySort(e));
  state.SetLabel("per frame at f = " + std::to_string(state.range(0)));
}

// One frame's threshold by the running heaps: push frame f, read the threshold. Each
// iteration pushes into heaps that already hold f values.
void BM_PercentileByHeap(benchmark::State& state) {
  const size_t f = size_t(state.range(0));
  const std::vector<float> e = energies(f + 4096);
  ka::fca::RunningPercentile base;
  for (size_t i = 0; i < f; ++i) base.push(e[i]);
  size_t next = f;
  ka::fca::RunningPercentile run = base;
  for (auto _ : state) {
    if (next == e.size()) {
      state.PauseTiming();
      run = base;
      next = f;
      state.ResumeTiming();
    }
    run.push(e[next++]);
    benchmark::DoNotOptimize(run.threshold());
  }
  state.SetLabel("per frame at f = " + std::to_string(f));
}

BENCHMARK(BM_PercentileBySort)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PercentileByHeap)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
