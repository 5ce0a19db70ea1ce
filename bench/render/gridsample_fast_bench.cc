// GridSampleFast against ONNX Runtime's GridSample on the same X and grid, and the
// director's 512 warp three ways (unfused with each sampler, fused WarpDirector), at
// equal intra-op thread counts.
#include <cstdint>
#include <memory>

#include "bench_util.h"
#include "render/gridsample_fast.h"

namespace {

// The fixture folder is set in main before any benchmark is registered.
std::string g_dir;

// smooth: a warp-like grid (the director's case); random: every pixel samples anywhere,
// the cache's worst case.
void addGridSample(int C, int S, int threads, bool smooth) {
  // The group name encodes the channel count, side, thread count and grid kind, so each
  // combination gets its own ratio rows.
  const std::string group = "GridSample [1," + std::to_string(C) + "," + std::to_string(S) + "," +
                            std::to_string(S) + "] t" + std::to_string(threads) + (smooth ? " smooth" : " random");
  // ORT's variant is registered first, so RatioReporter takes it as the group's peer.
  for (bool fast : {false, true}) {
    // The shared_ptr lets the benchmark lambda keep the options and the session alive after this
    // function returns.
    auto so = std::make_shared<Ort::SessionOptions>(ka_bench::options(threads));
    // Only the fast variant's options get the custom operator.
    if (fast) ka::registerGridSampleFast(*so);
    auto r = std::make_shared<ka_bench::Runner>(
        g_dir + (fast ? "/gs_fast.onnx" : "/gs_std.onnx"), *so, std::vector<std::string>{"X", "grid"},
        std::vector<std::vector<int64_t>>{{1, C, S, S}, {1, S, S, 2}},
        std::vector<std::vector<float>>{ka_bench::random(size_t(C) * S * S, -1, 1, 1),
                                        smooth ? ka_bench::warpGrid(S, S) : ka_bench::random(size_t(S) * S * 2, -1.05f, 1.05f, 2)});
    benchmark::RegisterBenchmark((group + "|" + (fast ? "GridSampleFast" : "ORT GridSample")).c_str(),
                                 [r, so](benchmark::State& st) {
                                   for (auto _ : st) r->run();
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

void addWarp(int threads) {
  const std::string group = "warp 512 mini-director t" + std::to_string(threads);
  // The first model is the peer. RatioReporter's isOurs rejects "unfused, ORT GridSample" and
  // accepts the other two labels.
  const char* models[][2] = {{"/warp_unfused_512x512.onnx", "unfused, ORT GridSample"},
                             {"/warp_unfused_gsf_512x512.onnx", "unfused, GridSampleFast"},
                             {"/warp_fused_512x512.onnx", "fused WarpDirector"}};
  for (auto& m : models) {
    auto so = std::make_shared<Ort::SessionOptions>(ka_bench::options(threads));
    // The operator is registered for all three models, the ORT one included.
    ka::registerGridSampleFast(*so);
    auto r = std::make_shared<ka_bench::Runner>(
        g_dir + m[0], *so, std::vector<std::string>{"P_rgb", "flow"},
        std::vector<std::vector<int64_t>>{{1, 3, 512, 512}, {1, 512, 512, 2}},
        std::vector<std::vector<float>>{ka_bench::random(3 * 512 * 512, 0, 1, 3),
                                        ka_bench::warpGrid(512, 512)});
    benchmark::RegisterBenchmark((group + "|" + m[1]).c_str(), [r, so](benchmark::State& st) {
      for (auto _ : st) r->run();
    })->Unit(benchmark::kMillisecond)->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_dir = ka_bench::fixtures("render-ops");
  // Each thread count gets both grid kinds and both shapes, which makes twelve GridSample groups.
  for (int t : {1, 2, 8}) {
    for (bool smooth : {true, false}) {
      addGridSample(12, 512, t, smooth);
      addGridSample(64, 64, t, smooth);
    }
  }
  for (int t : {1, 8}) addWarp(t);
  // Runs every registered benchmark and prints the reporter's ratio tables.
  return ka_bench::runAll(argc, argv);
}
