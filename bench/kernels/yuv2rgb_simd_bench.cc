// One 1920x1080 yuv420p frame to RGB24: the dispatched row kernel against libswscale
// (BT.601 limited range, one thread; its default and its bit-exact path), with the
// largest per-channel difference, and against a memcpy of the 3 x W x H output bytes.
extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_report.h"
#include "kernels/ka_yuv2rgb_simd.h"

namespace ka::bench {
namespace {

// A 1080p frame has 2073600 luma bytes and two 960x540 chroma planes of 518400 bytes each. It
// converts to 6220800 RGB bytes.
constexpr int kW = 1920, kH = 1080;

struct Frame {
  std::vector<uint8_t> y, u, v;
  Frame() : y(kW * kH), u(kW / 2 * kH / 2), v(kW / 2 * kH / 2) {
    // A fixed seed makes the frame, and therefore the difference note, the same on every run.
    uint32_t s = 12345;
    // Each value is the top byte of one linear congruential step.
    auto next = [&] { return static_cast<uint8_t>((s = s * 1103515245u + 12345u) >> 24); };
    // Smooth content with noise, in the legal range mostly, but with clipping values too.
    for (int r = 0; r < kH; ++r)
      for (int c = 0; c < kW; ++c) y[r * kW + c] = static_cast<uint8_t>((r + c) / 12 + (next() & 15));
    // U and V draw alternately from the same generator, so their values differ.
    for (size_t i = 0; i < u.size(); ++i) {
      u[i] = next();
      v[i] = next();
    }
  }
};

const Frame& frame() {
  // The frame is built on the first call and then shared by every benchmark in this file.
  static const Frame f;
  return f;
}

void convertKa(const Frame& f, uint8_t* rgb) {
  for (int r = 0; r < kH; ++r) {
    // In 4:2:0, each chroma row serves two luma rows. For example, rows 4 and 5 both start at
    // chroma row 2, at offset 2*960 = 1920.
    const size_t c = static_cast<size_t>(r >> 1) * (kW / 2);
    simd::yuv420RowToRgb24(f.y.data() + static_cast<size_t>(r) * kW, f.u.data() + c, f.v.data() + c, kW, 1,
                           rgb + static_cast<size_t>(r) * 3 * kW);
  }
}

SwsContext* makeSws(bool bitExact) {
  SwsContext* ctx = sws_alloc_context();
  av_opt_set_int(ctx, "srcw", kW, 0);
  av_opt_set_int(ctx, "srch", kH, 0);
  av_opt_set_int(ctx, "src_format", AV_PIX_FMT_YUV420P, 0);
  av_opt_set_int(ctx, "dstw", kW, 0);
  av_opt_set_int(ctx, "dsth", kH, 0);
  av_opt_set_int(ctx, "dst_format", AV_PIX_FMT_RGB24, 0);
  // The bit-exact variant adds SWS_BITEXACT and SWS_ACCURATE_RND to the plain bilinear flags.
  av_opt_set_int(ctx, "sws_flags", bitExact ? SWS_BILINEAR | SWS_BITEXACT | SWS_ACCURATE_RND : SWS_BILINEAR, 0);
  av_opt_set_int(ctx, "threads", 1, 0);
  // A failed init ends the process, because every later call needs a working context.
  if (sws_init_context(ctx, nullptr, nullptr) < 0) {
    std::fprintf(stderr, "sws_init_context failed\n");
    std::exit(1);
  }
  const int* coef = sws_getCoefficients(SWS_CS_ITU601);
  // These details are applied after init. They set BT.601 coefficients for both sides,
  // limited-range input and full-range RGB output. Brightness is 0, and contrast and saturation
  // are 1<<16, which is 1.0 in libswscale's 16.16 fixed point.
  sws_setColorspaceDetails(ctx, coef, 0 /* limited */, coef, 1 /* full-range RGB */, 0, 1 << 16, 1 << 16);
  return ctx;
}

void convertSws(SwsContext* ctx, const Frame& f, uint8_t* rgb) {
  const uint8_t* src[3] = {f.y.data(), f.u.data(), f.v.data()};
  const int srcStride[3] = {kW, kW / 2, kW / 2};
  uint8_t* dst[1] = {rgb};
  const int dstStride[1] = {3 * kW};
  // Converts the whole frame as one slice, rows 0 to kH, in a single call.
  sws_scale(ctx, src, srcStride, 0, kH, dst, dstStride);
}

void BM_yuv_ka(benchmark::State& s) {
  std::vector<uint8_t> rgb(3 * kW * kH);
  for (auto _ : s) {
    convertKa(frame(), rgb.data());
    benchmark::DoNotOptimize(rgb.data());
  }
  // The largest per-channel difference from libswscale on the same frame.
  std::vector<uint8_t> ref(rgb.size());
  // The reference uses the default path, not the bit-exact one. It is built after the timed loop,
  // so it adds nothing to the measured time.
  SwsContext* ctx = makeSws(false);
  convertSws(ctx, frame(), ref.data());
  sws_freeContext(ctx);
  int diff[3] = {0, 0, 0};
  // RGB24 is interleaved, so i % 3 selects R, G or B. The subtraction promotes to int, so negative
  // differences reach abs intact.
  for (size_t i = 0; i < rgb.size(); ++i) diff[i % 3] = std::max(diff[i % 3], std::abs(rgb[i] - ref[i]));
  char line[128];
  std::snprintf(line, sizeof line, "largest difference from libswscale: R %d, G %d, B %d", diff[0], diff[1], diff[2]);
  // The note is stored here and printed later by printYuvSummary.
  notes()["yuv"] = line;
}

void BM_yuv_swscale(benchmark::State& s, bool bitExact) {
  std::vector<uint8_t> rgb(3 * kW * kH);
  // The context is created and freed outside the timed loop, so only sws_scale is measured.
  SwsContext* ctx = makeSws(bitExact);
  for (auto _ : s) {
    convertSws(ctx, frame(), rgb.data());
    benchmark::DoNotOptimize(rgb.data());
  }
  sws_freeContext(ctx);
}

void BM_yuv_memcpy(benchmark::State& s) {
  std::vector<uint8_t> src(3 * kW * kH, 7), dst(src.size());
  for (auto _ : s) {
    std::memcpy(dst.data(), src.data(), dst.size());
    benchmark::DoNotOptimize(dst.data());
    // Forces the copied bytes to count as observed, so the copy is not dropped as dead stores.
    benchmark::ClobberMemory();
  }
}

// printYuvSummary looks up these exact names, so renaming a benchmark here breaks its summary
// line.
BENCHMARK(BM_yuv_ka)->Name("yuv420RowToRgb24/ka/1080p")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_yuv_swscale, default, false)
    ->Name("yuv420RowToRgb24/swscale/1080p")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_yuv_swscale, bitexact, true)
    ->Name("yuv420RowToRgb24/swscale-bitexact/1080p")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_yuv_memcpy)->Name("yuv420RowToRgb24/memcpy/1080p")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

void printYuvSummary(const RatioReporter& r) {
  const double ka = r.seconds("yuv420RowToRgb24/ka/1080p");
  const double sw = r.seconds("yuv420RowToRgb24/swscale/1080p");
  const double exact = r.seconds("yuv420RowToRgb24/swscale-bitexact/1080p");
  const double copy = r.seconds("yuv420RowToRgb24/memcpy/1080p");
  // Without both the kernel time and the default libswscale time, there is nothing to compare.
  if (ka <= 0 || sw <= 0) return;
  // A value of sw / ka above 1 means the kernel took less time than libswscale.
  std::printf("\nyuv420RowToRgb24 1920x1080: ka %.3f ms/frame, libswscale %.3f ms/frame, ka is %.2fx faster\n",
              ka * 1e3, sw * 1e3, sw / ka);
  if (exact > 0) {
    std::printf("yuv420RowToRgb24 1920x1080: libswscale bit-exact %.3f ms/frame, ka is %.2fx faster\n", exact * 1e3,
                exact / ka);
  }
  // The memcpy line is optional. It is printed only when that benchmark ran.
  if (copy > 0) {
    std::printf("yuv420RowToRgb24 1920x1080: memcpy of the %d output bytes %.3f ms, ka/memcpy time %.2f\n",
                3 * kW * kH, copy * 1e3, ka / copy);
  }
  std::printf("%s\n", notes()["yuv"].c_str());
}

}  // namespace ka::bench
