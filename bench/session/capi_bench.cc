// Per-frame cost through the C interface at 1920x1080 with the demo director, at crop 256
// and 512, with the page faults of each frame counted beside its time (a fault costs about
// 20 us on these machines, so memory taken afresh every frame shows up here):
// - the host's frame: ka_render_kp_crop + ka_paste_crop into the host's own buffer;
// - the render alone;
// - the engine's own part, measured on its own: ka_paste_crop of a kept crop, which waits
//   for the idle-loop frame's decode when that is slower than the paste;
// - the RGBA frame (render + paste + widening).
// The worker pool's size is fixed once per process, so each thread count and crop runs in
// a child process of its own (KA_CORE_THREADS=n, n intra-op threads; the crop's bundle in
// KA_BENCH_BUNDLE). "<self> --child [benchmark flags]" is one such run; the script
// frame_faults.sh beside this file runs the host's frame with and without glibc keeping
// its memory, interleaved.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ka/ka.h"
#include "ka_bench_child.h"
#include "ka_bench_fixtures.h"

namespace {

std::string bundleDir(int crop) {
  return std::string(KA_BENCH_FIXTURES) + "/frame-cost-bench/hd" + std::to_string(crop);
}

struct Context {
  ka_ctx* ctx = nullptr;
  std::vector<float> kp = std::vector<float>(63, 0.0f);
  std::vector<uint8_t> out;
  Context() {
    const char* t = std::getenv("KA_CORE_THREADS");
    const char* b = std::getenv("KA_BENCH_BUNDLE");
    ctx = ka_create(b ? b : bundleDir(512).c_str(), "b1", t ? std::atoi(t) : 2, "");
    if (!ctx) {
      std::fprintf(stderr, "capi_bench: %s\n", ka_last_error());
      std::exit(1);
    }
    out.resize(size_t(ka_width(ctx)) * size_t(ka_height(ctx)) * 3);
  }
  ~Context() { ka_destroy(ctx); }
  int nt() const { return ka_nt(ctx); }
  const float* render(int si) {
    const float* crop = ka_render_kp_crop(ctx, si, kp.data(), kp.data());
    if (!crop) throw std::runtime_error(std::string("capi_bench: ") + ka_last_error());
    return crop;
  }
  void paste(int si, const float* crop) {
    if (!ka_paste_crop(ctx, si, crop, out.data(), out.size()))
      throw std::runtime_error(std::string("capi_bench: ") + ka_last_error());
  }
};

Context& context() {
  static Context c;
  return c;
}

// Minor page faults of the whole process (the cursor's decode thread and the pool's
// workers included).
long minorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Plays a few loops of the idle video through every path first, so the counts below are
// the steady state's (every buffer kept by its owner has been made).
void warmUp(Context& c) {
  static bool done = false;
  if (done) return;
  done = true;
  for (int i = 0; i < 3 * c.nt() + 16; ++i) {
    const int si = i % c.nt();
    c.paste(si, c.render(si));
  }
}

struct FaultCount {
  benchmark::State& state;
  long start = minorFaults();
  explicit FaultCount(benchmark::State& s) : state(s) {}
  ~FaultCount() {
    state.counters["faults"] = benchmark::Counter(double(minorFaults() - start), benchmark::Counter::kAvgIterations);
  }
};

void BM_HostFrame(benchmark::State& state) {
  Context& c = context();
  warmUp(c);
  int i = 0;
  FaultCount faults(state);
  for (auto _ : state) {
    const int si = i % c.nt();
    c.paste(si, c.render(si));
    benchmark::DoNotOptimize(c.out.data());
    ++i;
  }
}

void BM_RenderOnly(benchmark::State& state) {
  Context& c = context();
  warmUp(c);
  int i = 0;
  FaultCount faults(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.render(i % c.nt()));
    ++i;
  }
}

// The engine's own part of a frame, alone: the host pastes a crop it keeps into the next
// idle-loop frame, so the cursor's decode of that frame is inside the time.
void BM_PasteOnly(benchmark::State& state) {
  Context& c = context();
  warmUp(c);
  const float* rendered = c.render(0);
  const std::vector<float> crop(rendered, rendered + size_t(3) * size_t(ka_crop(c.ctx)) * size_t(ka_crop(c.ctx)));
  int i = 0;
  FaultCount faults(state);
  for (auto _ : state) {
    c.paste(i % c.nt(), crop.data());
    benchmark::DoNotOptimize(c.out.data());
    ++i;
  }
}

void BM_FullFrameRgba(benchmark::State& state) {
  Context& c = context();
  warmUp(c);
  std::vector<uint8_t> rgba(size_t(ka_width(c.ctx)) * size_t(ka_height(c.ctx)) * 4);
  int i = 0;
  FaultCount faults(state);
  for (auto _ : state) {
    const int si = i % c.nt();
    ka_render_kp_rgba(c.ctx, si, c.kp.data(), c.kp.data(), rgba.data(), rgba.size());
    benchmark::DoNotOptimize(rgba.data());
    benchmark::DoNotOptimize(ka_target_frame(c.ctx, (si + 1) % c.nt()));
    ++i;
  }
}

BENCHMARK(BM_HostFrame)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_RenderOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_PasteOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_FullFrameRgba)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// Collects the time and the fault count of each case of a child run.
class Summary : public benchmark::ConsoleReporter {
 public:
  struct Figure {
    double ms = -1, faults = -1;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      Figure& f = figures[r.run_name.function_name];
      f.ms = r.GetAdjustedRealTime();
      const auto it = r.counters.find("faults");
      if (it != r.counters.end()) f.faults = it->second.value;
    }
  }
  std::map<std::string, Figure> figures;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child") {
    std::vector<char*> args = {argv[0]};
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    Summary s;
    benchmark::RunSpecifiedBenchmarks(&s);
    const char* t = std::getenv("KA_CORE_THREADS");
    const char* tun = std::getenv("GLIBC_TUNABLES");
    Context& c = context();
    std::printf("crop %d, threads %s%s:\n", ka_crop(c.ctx), t ? t : "?", tun && *tun ? ", glibc keeping its memory" : "");
    const std::pair<const char*, const char*> rows[] = {
        {"BM_HostFrame", "host's frame (ka_render_kp_crop + ka_paste_crop)"},
        {"BM_RenderOnly", "render alone"},
        {"BM_PasteOnly", "engine's own (ka_paste_crop of a kept crop, idle frame decode inside)"},
        {"BM_FullFrameRgba", "RGBA frame (ka_render_kp_rgba + ka_target_frame)"}};
    for (const auto& [fn, what] : rows) {
      const auto it = s.figures.find(fn);
      if (it == s.figures.end()) continue;
      std::printf("  %-72s %8.2f ms %8.1f faults/frame\n", what, it->second.ms, it->second.faults);
      // One line a script can read.
      std::printf("@frame %s crop=%d threads=%s tunables=%d ms=%.3f faults=%.1f\n", fn, ka_crop(c.ctx), t ? t : "?",
                  tun && *tun ? 1 : 0, it->second.ms, it->second.faults);
    }
    return 0;
  }
  try {
    ka_bench::fixture("frame-cost-bench");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::vector<char*> pass;
  for (int i = 1; i < argc; ++i) pass.push_back(argv[i]);
  int rc = 0;
  for (int crop : {256, 512})
    for (int threads : {1, 2, 4, 8})
      rc |= ka_bench::runChild(argv[0],
                               {"KA_CORE_THREADS=" + std::to_string(threads), "KA_BENCH_BUNDLE=" + bundleDir(crop)},
                               pass);
  return rc;
}
