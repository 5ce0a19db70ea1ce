// ms per rendered crop of the demo director: the plain graph (source cone computed in
// every run) against the hoisted cone (prefetched per source frame), with sequential and
// random source frames, at 1, 2 and 8 intra-op threads, spinning off and on; and the warp
// block fused into one WarpDirector node (KA_WARP_NODE=1) for comparison.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bundle/ka_bundle.h"
#include "ka_bench_fixtures.h"
#include "render/ka_renderer.h"

namespace {

std::string fixtures() { return ka_bench::fixture("demo-bench"); }

// Mean ms per render over `iters` renders after a warm-up.
double msPerCrop(ka::Renderer& d, const ka::Drive& drive, int NT, bool random, int iters) {
  std::mt19937 rng(11);
  std::vector<int> walk(size_t(iters) + 8);
  for (size_t i = 0; i < walk.size(); ++i) walk[i] = random ? int(rng() % unsigned(NT)) : int(i % size_t(NT));
  auto one = [&](int si) {
    const float* y = d.render(&si, drive.xs.data() + 63 * size_t(si), drive.xd.data() + 63 * size_t(si), 1);
    benchmark::DoNotOptimize(y);
  };
  for (int i = 0; i < 8; ++i) one(walk[size_t(i)]);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < iters; ++i) one(walk[size_t(i) + 8]);
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(t1 - t0).count() / iters;
}

}  // namespace

int main() {
  const std::string root = fixtures();
  std::printf("demo director, ms per rendered crop (each ratio = plain / that column)\n");
  std::printf("%5s %7s %5s %10s %14s %8s %14s %8s %11s %8s\n", "S", "threads", "spin", "plain", "hoisted seq", "ratio",
              "hoisted rand", "ratio", "warp node", "ratio");
  for (int S : {256, 512}) {
    const ka::Manifest m = ka::loadManifest(root + "/s" + std::to_string(S));
    ka::Identity id(m);
    const ka::Drive drive = ka::loadDrive(m);
    const int iters = S == 256 ? 60 : 30;
    for (int threads : {1, 2, 8}) {
      for (bool spin : {false, true}) {
        if (spin) ::setenv("KA_ORT_SPIN", "1", 1);
        else ::unsetenv("KA_ORT_SPIN");
        // The load step's report lines are not part of the figures.
        std::fflush(stderr);
        const int saved = ::dup(2);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
        ::close(devnull);
        auto plain = std::make_unique<ka::Renderer>(m, id, "b1plain", threads, "");
        auto hoisted = std::make_unique<ka::Renderer>(m, id, "b1", threads, "");
        const double p = msPerCrop(*plain, drive, m.NT, false, iters);
        const double hs = msPerCrop(*hoisted, drive, m.NT, false, iters);
        const double hr = msPerCrop(*hoisted, drive, m.NT, true, iters);
        plain.reset();
        hoisted.reset();
        ::setenv("KA_WARP_NODE", "1", 1);
        auto fused = std::make_unique<ka::Renderer>(m, id, "b1", threads, "");
        ::unsetenv("KA_WARP_NODE");
        const double wn = msPerCrop(*fused, drive, m.NT, true, iters);
        fused.reset();
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        std::printf("%5d %7d %5s %10.3f %14.3f %7.2fx %14.3f %7.2fx %11.3f %7.2fx\n", S, threads, spin ? "on" : "off",
                    p, hs, p / hs, hr, p / hr, wn, p / wn);
        std::fflush(stdout);
      }
    }
  }
  ::unsetenv("KA_ORT_SPIN");
  return 0;
}
