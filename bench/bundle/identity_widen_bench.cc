// Widening one warp-prior frame (3 x S x S halves) per rendered crop: the scalar
// ka::halfToFloat against the dispatched ka::simd::f16ToF32.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "bundle/ka_bundle.h"
#include "kernels/ka_simd.h"

namespace {

// Makes one untimed call first, so that work done only on the first call stays out of the figure.
// It then returns the mean wall time per call over iters calls, in microseconds.
template <class F>
double usPerFrame(F&& f, int iters) {
  f();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < iters; ++i) f();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / iters;
}

}  // namespace

int main() {
  std::printf("warp-prior widening per frame, us (target %s)\n", ka::simd::target());
  std::printf("%5s %16s %16s %8s\n", "S", "halfToFloat", "simd::f16ToF32", "ratio");
  for (int S : {256, 512}) {
    const size_t n = size_t(3) * S * S;
    std::vector<uint16_t> src(n);
    std::mt19937 rng(3);
    for (auto& h : src) h = uint16_t(0x3000 + rng() % 0x0c00);  // values in [0.125, 1)
    std::vector<float> a(n), b(n);
    // Each frame at S=512 holds four times as many halves as at S=256 (786432 against 196608), so
    // it gets a quarter of the iterations.
    const int iters = S == 256 ? 400 : 100;
    const double scalar = usPerFrame([&] { ka::halfToFloat(src.data(), a.data(), n); benchmark::DoNotOptimize(a.data()); }, iters);
    const double simd = usPerFrame([&] { ka::simd::f16ToF32(src.data(), b.data(), n); benchmark::DoNotOptimize(b.data()); }, iters);
    // Compares every float for exact equality. A mismatch is only printed; the timing line for
    // that S still follows.
    if (a != b) std::printf("MISMATCH between the two conversions at S=%d\n", S);
    // The ratio is scalar time over SIMD time, so above 1 means the dispatched path is faster: 200
    // us against 50 us prints 4.00x.
    std::printf("%5d %16.1f %16.1f %7.2fx\n", S, scalar, simd, scalar / simd);
  }
  return 0;
}
