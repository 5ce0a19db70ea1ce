// Half-float and planar colour conversions against memcpy moving the same traffic and a
// plain F16C intrinsics loop.
#include <immintrin.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_report.h"
#include "kernels/ka_simd.h"

namespace ka::bench {
namespace {

// Two element counts, 1<<20 = 1048576 and 64<<20 = 67108864. Each family is registered and
// summarised once for each size.
constexpr size_t kSizes[] = {size_t{1} << 20, size_t{64} << 20};

// Only the two kSizes values are expected here. 1<<20 gives "1M" and any other value gives "64M",
// so a third size would reuse the "64M" names.
const char* sizeName(size_t n) { return n == (size_t{1} << 20) ? "1M" : "64M"; }

// Touching every page once keeps first-touch faults out of the timings.
template <class T>
std::vector<T> buffer(size_t n, T fill) {
  return std::vector<T>(n, fill);
}

void BM_f16ToF32(benchmark::State& s, size_t n) {
  std::vector<uint16_t> src(n);
  // The halves are built from the index, so the kernel converts varied bit patterns rather than
  // one repeated value, and they are the same on every run.
  for (size_t i = 0; i < n; ++i) src[i] = static_cast<uint16_t>(i * 2654435761u >> 17) & 0x7BFF;
  auto dst = buffer<float>(n, 0.0f);
  for (auto _ : s) {
    simd::f16ToF32(src.data(), dst.data(), n);
    benchmark::DoNotOptimize(dst.data());
  }
  // Each element reads 2 bytes and writes 4, so the figure is 6 per element. This matches the
  // Family entry that sizes the memcpy peer.
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * n * 6));
}

void BM_f16ToF32_f16c(benchmark::State& s, size_t n) {
  std::vector<uint16_t> src(n, 0x3C00);
  auto dst = buffer<float>(n, 0.0f);
  for (auto _ : s) {
    size_t i = 0;
    // Each 128-bit load holds eight halves, which widen into one 256-bit store of eight floats.
    // The loop stops once fewer than 8 elements remain.
    for (; i + 8 <= n; i += 8) {
      _mm256_storeu_ps(dst.data() + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src.data() + i))));
    }
    // This scalar tail covers n not a multiple of 8. Both kSizes are multiples of 8, so it does no
    // work in these runs.
    for (; i < n; ++i) dst[i] = _cvtsh_ss(src[i]);
    benchmark::DoNotOptimize(dst.data());
  }
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * n * 6));
}

void BM_f32ToF16(benchmark::State& s, size_t n) {
  std::vector<float> src(n);
  // The values step by 0.013 from -600 up to 99999*0.013-600, about 699.99, and the pattern
  // repeats every 100000 elements.
  for (size_t i = 0; i < n; ++i) src[i] = static_cast<float>(i % 100000) * 0.013f - 600.0f;
  auto dst = buffer<uint16_t>(n, 0);
  for (auto _ : s) {
    simd::f32ToF16(src.data(), dst.data(), n);
    benchmark::DoNotOptimize(dst.data());
  }
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * n * 6));
}

void BM_f32ToF16_f16c(benchmark::State& s, size_t n) {
  std::vector<float> src(n, 1.5f);
  auto dst = buffer<uint16_t>(n, 0);
  for (auto _ : s) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      // Packs eight floats into eight halves with round-to-nearest, the same rounding mode as the
      // scalar tail.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst.data() + i),
                       _mm256_cvtps_ph(_mm256_loadu_ps(src.data() + i), _MM_FROUND_TO_NEAREST_INT));
    }
    for (; i < n; ++i) dst[i] = _cvtss_sh(src[i], _MM_FROUND_TO_NEAREST_INT);
    benchmark::DoNotOptimize(dst.data());
  }
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * n * 6));
}

// n pixels: 3n bytes in, 3 planes of n halves out.
void BM_rgb8ToPlanarF16(benchmark::State& s, size_t n) {
  std::vector<uint8_t> rgb(3 * n);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7);
  auto dst = buffer<uint16_t>(3 * n, 0);
  for (auto _ : s) {
    simd::rgb8ToPlanarF16(rgb.data(), dst.data(), n, n);
    benchmark::DoNotOptimize(dst.data());
  }
  // Each pixel reads 3 bytes and writes three 2-byte halves, so the figure is 9 per pixel.
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * n * 9));
}

void BM_rgb8ToPlanarF16_f16c(benchmark::State& s, size_t n) {
  std::vector<uint8_t> rgb(3 * n);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7);
  auto dst = buffer<uint16_t>(3 * n, 0);
  const __m256 k255 = _mm256_set1_ps(255.0f);
  for (auto _ : s) {
    for (size_t c = 0; c < 3; ++c) {
      // Plane c starts c*n halves into dst, so the three planes sit back to back.
      uint16_t* out = dst.data() + c * n;
      size_t i = 0;
      for (; i + 8 <= n; i += 8) {
        const uint8_t* p = rgb.data() + 3 * i + c;
        // Gathers channel c of pixels i..i+7 from the interleaved input by taking every third byte
        // from 3*i+c.
        const __m256i v = _mm256_setr_epi32(p[0], p[3], p[6], p[9], p[12], p[15], p[18], p[21]);
        // Dividing by 255 maps bytes to [0, 1] before the half conversion. For example, 51 becomes
        // 0.2 and 255 becomes 1.0.
        const __m256 q = _mm256_div_ps(_mm256_cvtepi32_ps(v), k255);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_cvtps_ph(q, _MM_FROUND_TO_NEAREST_INT));
      }
      for (; i < n; ++i) out[i] = _cvtss_sh(rgb[3 * i + c] / 255.0f, _MM_FROUND_TO_NEAREST_INT);
    }
    benchmark::DoNotOptimize(dst.data());
  }
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * n * 9));
}

// memcpy of half the kernel's traffic, so that both move the same bytes in total.
void BM_memcpy(benchmark::State& s, size_t traffic) {
  // memcpy both reads and writes each byte, so copying half the traffic moves the full amount. For
  // f16ToF32 at 1M, it copies 3 MiB against 6 MiB of counted traffic.
  const size_t bytes = traffic / 2;
  std::vector<uint8_t> src(bytes, 1), dst(bytes, 0);
  for (auto _ : s) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
  }
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * traffic));
}

// Ties a kernel to its intrinsics loop and to the bytes per element. That byte count sizes both
// the memcpy run and the GB figure in the summary.
struct Family {
  const char* name;
  void (*ka)(benchmark::State&, size_t);
  void (*f16c)(benchmark::State&, size_t);
  size_t trafficPerElement;
};

const Family kFamilies[] = {
    {"f16ToF32", BM_f16ToF32, BM_f16ToF32_f16c, 6},
    {"f32ToF16", BM_f32ToF16, BM_f32ToF16_f16c, 6},
    {"rgb8ToPlanarF16", BM_rgb8ToPlanarF16, BM_rgb8ToPlanarF16_f16c, 9},
};

// Runs during static initialization, before main. It registers three benchmarks for each family
// and size, eighteen in all, with names like "f16ToF32/ka/1M".
const bool kRegistered = [] {
  for (const Family& f : kFamilies) {
    for (size_t n : kSizes) {
      const std::string base = std::string(f.name) + "/";
      benchmark::RegisterBenchmark((base + "ka/" + sizeName(n)).c_str(), f.ka, n)->Unit(benchmark::kMillisecond)->UseRealTime();
      benchmark::RegisterBenchmark((base + "memcpy/" + sizeName(n)).c_str(), BM_memcpy, n * f.trafficPerElement)
          ->Unit(benchmark::kMillisecond)->UseRealTime();
      benchmark::RegisterBenchmark((base + "f16c/" + sizeName(n)).c_str(), f.f16c, n)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
  }
  return true;
}();

}  // namespace

void printConvertSummary(const RatioReporter& r) {
  std::printf("\n%-16s %5s %10s %10s %10s %12s %12s\n", "conversion", "size", "ka GB/s", "memcpy", "f16c loop",
              "ka/memcpy", "ka/f16c");
  for (const Family& f : kFamilies) {
    for (size_t n : kSizes) {
      const std::string base = std::string(f.name) + "/";
      // Looks the runs up by the same names the registration built, so the two name formats must
      // stay in step.
      const double ka = r.seconds(base + "ka/" + sizeName(n));
      const double mc = r.seconds(base + "memcpy/" + sizeName(n));
      const double fc = r.seconds(base + "f16c/" + sizeName(n));
      // A row is skipped when any of its three runs has no positive time, for example when a
      // benchmark filter left one out.
      if (ka <= 0 || mc <= 0 || fc <= 0) continue;
      // Counts decimal gigabytes. For f16ToF32 at 1M, this is 1048576*6/1e9, about 0.0063 GB.
      const double gb = static_cast<double>(n * f.trafficPerElement) / 1e9;
      // Dividing GB by each time gives throughput. The ratios mc/ka and fc/ka are above 1 when ka
      // took less time.
      std::printf("%-16s %5s %10.2f %10.2f %10.2f %12.2f %12.2f\n", f.name, sizeName(n), gb / ka, gb / mc, gb / fc,
                  mc / ka, fc / ka);
    }
  }
  std::printf("(GB/s counts bytes read plus bytes written; memcpy moves the same total.)\n");
}

}  // namespace ka::bench
