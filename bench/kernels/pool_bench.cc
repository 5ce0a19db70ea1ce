// Worker pool against OpenMP's static schedule: an empty body and a memory-bound loop
// over the rows of a 1080p RGB frame, at the budget this run was started with.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench_report.h"
#include "kernels/ka_pool.h"

namespace ka::bench {
namespace {

constexpr int kRows = 1080, kRowBytes = 1920 * 3;

void BM_empty_pool(benchmark::State& s) {
  const size_t n = static_cast<size_t>(pool::threads());
  for (auto _ : s) {
    pool::parallelRange(n, 1, [](size_t b, size_t e) { benchmark::DoNotOptimize(b + e); });
  }
}

#ifndef KA_BENCH_NO_OPENMP
void BM_empty_omp(benchmark::State& s) {
  const int n = pool::threads();
  for (auto _ : s) {
#pragma omp parallel for schedule(static) num_threads(n)
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(i);
  }
}

#endif

struct Rows {
  std::vector<uint8_t> src, dst;
  Rows() : src(static_cast<size_t>(kRows) * kRowBytes, 3), dst(src.size(), 0) {}
};

// One pass over a row: a brightness lift with saturation, as a stand-in for a row kernel.
inline void liftRow(const uint8_t* s, uint8_t* d) {
  for (int i = 0; i < kRowBytes; ++i) {
    const int v = s[i] + 16;
    d[i] = static_cast<uint8_t>(v > 255 ? 255 : v);
  }
}

void BM_rows_pool(benchmark::State& s) {
  Rows r;
  for (auto _ : s) {
    pool::parallelRange(kRows, 1, [&](size_t b, size_t e) {
      for (size_t y = b; y < e; ++y) liftRow(r.src.data() + y * kRowBytes, r.dst.data() + y * kRowBytes);
    });
    benchmark::DoNotOptimize(r.dst.data());
  }
}

#ifndef KA_BENCH_NO_OPENMP
void BM_rows_omp(benchmark::State& s) {
  Rows r;
  const int n = pool::threads();
  for (auto _ : s) {
#pragma omp parallel for schedule(static) num_threads(n)
    for (int y = 0; y < kRows; ++y) {
      liftRow(r.src.data() + static_cast<size_t>(y) * kRowBytes, r.dst.data() + static_cast<size_t>(y) * kRowBytes);
    }
    benchmark::DoNotOptimize(r.dst.data());
  }
}
#endif

// The pool runs first: OpenMP's threads keep spinning for a while after their last region.
BENCHMARK(BM_empty_pool)->Name("pool/empty/ka")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_rows_pool)->Name("pool/rows1080p/ka")->Unit(benchmark::kMicrosecond)->UseRealTime();
#ifndef KA_BENCH_NO_OPENMP
BENCHMARK(BM_empty_omp)->Name("pool/empty/openmp")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_rows_omp)->Name("pool/rows1080p/openmp")->Unit(benchmark::kMicrosecond)->UseRealTime();
#endif

}  // namespace

void printPoolSummary(const RatioReporter& r) {
  const int t = pool::threads();
  const double e1 = r.seconds("pool/empty/ka"), e2 = r.seconds("pool/empty/openmp");
  const double r1 = r.seconds("pool/rows1080p/ka"), r2 = r.seconds("pool/rows1080p/openmp");
  if (e2 <= 0 || r2 <= 0) {
    std::printf("pool %d threads: ka %.2f us/call empty, %.1f us/frame 1080p rows (no OpenMP peer in this build)\n",
                t, e1 * 1e6, r1 * 1e6);
    return;
  }
  if (e1 > 0 && e2 > 0) {
    std::printf("pool %d threads, empty body: ka %.2f us/call, OpenMP static %.2f us/call, ka/OpenMP time %.2f\n", t,
                e1 * 1e6, e2 * 1e6, e1 / e2);
  }
  if (r1 > 0 && r2 > 0) {
    std::printf("pool %d threads, 1080p rows: ka %.1f us/frame, OpenMP static %.1f us/frame, ka/OpenMP time %.2f\n", t,
                r1 * 1e6, r2 * 1e6, r1 / r2);
  }
}

}  // namespace ka::bench
