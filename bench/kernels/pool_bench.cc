// Worker pool against OpenMP's static schedule: an empty body and a memory-bound loop
// over the rows of a 1080p RGB frame, at the budget this run was started with. The two
// sides alternate in rounds (a block of calls of one, then of the other), so both see the
// same load on a shared machine; the summary gives the median and the minimum of the
// rounds' per-call times and their ratios.
//
// Then several callers at once, each with a pool of its own, as a host has them (the
// render, paste and teeth threads of a runtime, several contexts): C = 1, 2, 4, 8 threads
// each make a block of empty-body calls, the counts interleaved round by round; per call,
// the time a caller waits and the CPU time the whole process spends.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <thread>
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

constexpr int kCallerCounts[] = {1, 2, 4, 8};
constexpr int kCallerRounds = 15, kCallerCalls = 2000;

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + 1e-6 * double(t.tv_usec); };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Per round: wall seconds a call (per caller) and CPU seconds a call (whole process).
struct CallerFigures {
  std::vector<double> wall, cpu;
};
CallerFigures g_callers[std::size(kCallerCounts)];

// Host threads that live through all rounds, as a host's render and paste threads do; a
// block wakes the first c of them, each makes kCallerCalls calls, and the clock and the
// CPU count run from the wake-up until the last of them is done.
class Callers {
 public:
  explicit Callers(int count) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this, i] { loop(i); });
  }
  ~Callers() {
    {
      std::lock_guard<std::mutex> lock(m_);
      quit_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  void block(int c, CallerFigures* out) {
    std::unique_lock<std::mutex> lock(m_);
    active_ = c;
    remaining_ = c;
    ++generation_;
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    wake_.notify_all();
    done_.wait(lock, [this] { return remaining_ == 0; });
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    if (!out) return;
    out->wall.push_back(wall / kCallerCalls);
    out->cpu.push_back(cpu / (double(c) * kCallerCalls));
  }

 private:
  void loop(int i) {
    const size_t n = static_cast<size_t>(pool::threads());
    auto body = [](size_t b, size_t e) { benchmark::DoNotOptimize(b + e); };
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m_);
        wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
        if (quit_) return;
        seen = generation_;
        if (i >= active_) continue;
      }
      for (int k = 0; k < kCallerCalls; ++k) pool::parallelRange(n, 1, body);
      std::lock_guard<std::mutex> lock(m_);
      if (--remaining_ == 0) done_.notify_one();
    }
  }

  std::mutex m_;
  std::condition_variable wake_, done_;
  uint64_t generation_ = 0;
  int active_ = 0, remaining_ = 0;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

void BM_callers(benchmark::State& s) {
  constexpr int kMost = kCallerCounts[std::size(kCallerCounts) - 1];
  for (auto _ : s) {
    for (CallerFigures& f : g_callers) f = {};
    Callers callers(kMost);
    callers.block(kMost, nullptr);  // untimed: every caller's pool gets made
    for (int round = 0; round < kCallerRounds; ++round) {
      for (size_t i = 0; i < std::size(kCallerCounts); ++i) callers.block(kCallerCounts[i], &g_callers[i]);
    }
  }
}

BENCHMARK(BM_callers)->Name("pool/callers")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
  for (size_t i = 0; i < std::size(kCallerCounts); ++i) {
    const CallerFigures& f = g_callers[i];
    if (f.wall.empty()) continue;
    std::printf("pool %d threads, %d callers of their own pools, empty body, %zu interleaved rounds of %d calls: "
                "wait median %.1f us/call, min %.1f; CPU median %.1f us/call, min %.1f\n",
                pool::threads(), kCallerCounts[i], f.wall.size(), kCallerCalls, median(f.wall) * 1e6,
                least(f.wall) * 1e6, median(f.cpu) * 1e6, least(f.cpu) * 1e6);
  }
}

}  // namespace ka::bench
