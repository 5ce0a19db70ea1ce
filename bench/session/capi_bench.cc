// Per-frame cost through the C interface at 1920x1080 with the demo director, at crop 256
// and 512: a full frame (render + paste + target frame, and the RGBA form) against the
// render alone; the difference is the engine's own cost per frame. The worker pool's size
// is fixed once per process, so each thread count and crop runs in a child process of its
// own (KA_CORE_THREADS=n, n intra-op threads; the crop's bundle in KA_BENCH_BUNDLE).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ka/ka.h"
#include "ka_bench_fixtures.h"
#include "ka_bench_child.h"


namespace {

std::string bundleDir(int crop) {
  return std::string(KA_BENCH_FIXTURES) + "/frame-cost-bench/hd" + std::to_string(crop);
}

struct Context {
  ka_ctx* ctx = nullptr;
  std::vector<float> kp = std::vector<float>(63, 0.0f);
  Context() {
    const char* t = std::getenv("KA_CORE_THREADS");
    const char* b = std::getenv("KA_BENCH_BUNDLE");
    ctx = ka_create(b ? b : bundleDir(512).c_str(), "b1", t ? std::atoi(t) : 2, "");
    if (!ctx) {
      std::fprintf(stderr, "capi_bench: %s\n", ka_last_error());
      std::exit(1);
    }
  }
  ~Context() { ka_destroy(ctx); }
};

Context& context() {
  static Context c;
  return c;
}

void BM_RenderOnly(benchmark::State& state) {
  Context& c = context();
  int i = 0;
  for (auto _ : state) {
    const float* crop = ka_render_kp_crop(c.ctx, i % ka_nt(c.ctx), c.kp.data(), c.kp.data());
    benchmark::DoNotOptimize(crop);
    ++i;
  }
}

void BM_FullFrame(benchmark::State& state) {
  Context& c = context();
  int i = 0;
  for (auto _ : state) {
    const int si = i % ka_nt(c.ctx);
    ka_render_kp_crop(c.ctx, si, c.kp.data(), c.kp.data());
    const uint8_t* frame = ka_paste_last(c.ctx, si);
    benchmark::DoNotOptimize(frame);
    benchmark::DoNotOptimize(ka_target_frame(c.ctx, (si + 1) % ka_nt(c.ctx)));
    ++i;
  }
}

// The engine's own part alone: paste the last crop and hand out the next target frame.
void BM_PasteOnly(benchmark::State& state) {
  Context& c = context();
  ka_render_kp_crop(c.ctx, 0, c.kp.data(), c.kp.data());
  int i = 0;
  for (auto _ : state) {
    const int si = i % ka_nt(c.ctx);
    benchmark::DoNotOptimize(ka_paste_last(c.ctx, si));
    benchmark::DoNotOptimize(ka_target_frame(c.ctx, (si + 1) % ka_nt(c.ctx)));
    ++i;
  }
}

void BM_FullFrameRgba(benchmark::State& state) {
  Context& c = context();
  std::vector<uint8_t> rgba(size_t(ka_width(c.ctx)) * size_t(ka_height(c.ctx)) * 4);
  int i = 0;
  for (auto _ : state) {
    const int si = i % ka_nt(c.ctx);
    ka_render_kp_rgba(c.ctx, si, c.kp.data(), c.kp.data(), rgba.data(), rgba.size());
    benchmark::DoNotOptimize(rgba.data());
    benchmark::DoNotOptimize(ka_target_frame(c.ctx, (si + 1) % ka_nt(c.ctx)));
    ++i;
  }
}

BENCHMARK(BM_RenderOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FullFrame)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PasteOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FullFrameRgba)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Collects the two timings of a child run and prints the engine's own share.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const double ms = r.GetAdjustedRealTime();
      const std::string& fn = r.run_name.function_name;
      if (fn == "BM_RenderOnly") render = ms;
      if (fn == "BM_FullFrame") full = ms;
      if (fn == "BM_PasteOnly") paste = ms;
      if (fn == "BM_FullFrameRgba") rgba = ms;
    }
  }
  double render = 0, full = 0, paste = 0, rgba = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child") {
    int one = 1;
    benchmark::Initialize(&one, argv);
    Summary s;
    benchmark::RunSpecifiedBenchmarks(&s);
    const char* t = std::getenv("KA_CORE_THREADS");
    Context& c = context();
    std::printf("crop %d, threads %s: full frame %.2f ms, render alone %.2f ms, engine's own cost %.2f ms a 1080p "
                "frame (full - render), %.2f ms measured alone (paste + next target frame; goal at crop 512: under 3 "
                "ms on 2 threads); RGBA frame %.2f ms, engine's own %.2f ms\n",
                ka_crop(c.ctx), t ? t : "?", s.full, s.render, s.full - s.render, s.paste, s.rgba, s.rgba - s.render);
    return 0;
  }
  try {
    ka_bench::fixture("frame-cost-bench");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  int rc = 0;
  for (int crop : {256, 512})
    for (int threads : {1, 2, 4, 8})
      rc |= ka_bench::runChild(argv[0], {"KA_CORE_THREADS=" + std::to_string(threads),
                                         "KA_BENCH_BUNDLE=" + bundleDir(crop)});
  return rc;
}
