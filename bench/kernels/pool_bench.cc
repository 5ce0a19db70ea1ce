// Worker pool against OpenMP's static schedule: an empty body and a memory-bound loop
// over the rows of a 1080p RGB frame, at the budget this run was started with. The two
// sides alternate in rounds (a block of calls of one, then of the other), so both see the
// same load on a shared machine; the summary gives the median and the minimum of the
// rounds' per-call times and their ratios.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench_report.h"
#include "kernels/ka_pool.h"

namespace ka::bench {
namespace {

constexpr int kRows = 1080, kRowBytes = 1920 * 3;
constexpr int kRounds = 41, kEmptyCalls = 2000, kRowCalls = 20;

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

void emptyPool(int) {
  const size_t n = static_cast<size_t>(pool::threads());
  pool::parallelRange(n, 1, [](size_t b, size_t e) { benchmark::DoNotOptimize(b + e); });
}

void rowsPool(Rows& r) {
  pool::parallelRange(kRows, 1, [&](size_t b, size_t e) {
    for (size_t y = b; y < e; ++y) liftRow(r.src.data() + y * kRowBytes, r.dst.data() + y * kRowBytes);
  });
  benchmark::DoNotOptimize(r.dst.data());
}

#ifndef KA_BENCH_NO_OPENMP
void emptyOmp(int n) {
#pragma omp parallel for schedule(static) num_threads(n)
  for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(i);
}

void rowsOmp(Rows& r, int n) {
#pragma omp parallel for schedule(static) num_threads(n)
  for (int y = 0; y < kRows; ++y) {
    liftRow(r.src.data() + static_cast<size_t>(y) * kRowBytes, r.dst.data() + static_cast<size_t>(y) * kRowBytes);
  }
  benchmark::DoNotOptimize(r.dst.data());
}
#endif

// Seconds per call of each round, per side.
struct Sides {
  std::vector<double> ka, omp;
};
Sides g_empty, g_rows;

template <class F>
double perCall(int calls, F f) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / calls;
}

void BM_rounds(benchmark::State& s) {
  const int n = pool::threads();
  Rows r;
  for (auto _ : s) {
    g_empty = {};
    g_rows = {};
    // One untimed call of each first: the pool's workers and OpenMP's team get made.
    emptyPool(n);
#ifndef KA_BENCH_NO_OPENMP
    emptyOmp(n);
#endif
    for (int round = 0; round < kRounds; ++round) {
      g_empty.ka.push_back(perCall(kEmptyCalls, [&] { emptyPool(n); }));
#ifndef KA_BENCH_NO_OPENMP
      g_empty.omp.push_back(perCall(kEmptyCalls, [&] { emptyOmp(n); }));
#endif
      g_rows.ka.push_back(perCall(kRowCalls, [&] { rowsPool(r); }));
#ifndef KA_BENCH_NO_OPENMP
      g_rows.omp.push_back(perCall(kRowCalls, [&] { rowsOmp(r, n); }));
#endif
    }
  }
}

BENCHMARK(BM_rounds)->Name("pool/rounds")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

double least(const std::vector<double>& v) { return v.empty() ? -1 : *std::min_element(v.begin(), v.end()); }

void printSides(const char* what, const char* unit, double scale, const Sides& s) {
  const int t = pool::threads();
  const double km = median(s.ka), kmin = least(s.ka);
  if (s.omp.empty()) {
    std::printf("pool %d threads, %s: ka median %.2f %s, min %.2f (no OpenMP peer in this build)\n", t, what,
                km * scale, unit, kmin * scale);
    return;
  }
  const double om = median(s.omp), omin = least(s.omp);
  std::printf("pool %d threads, %s, %zu interleaved rounds: ka median %.2f %s, min %.2f; OpenMP static median %.2f, "
              "min %.2f; ka/OpenMP %.2f at the median, %.2f at the min\n",
              t, what, s.ka.size(), km * scale, unit, kmin * scale, om * scale, omin * scale, km / om, kmin / omin);
}

}  // namespace

void printPoolSummary(const RatioReporter&) {
  printSides("empty body", "us/call", 1e6, g_empty);
  printSides("1080p rows", "us/frame", 1e6, g_rows);
}

}  // namespace ka::bench
