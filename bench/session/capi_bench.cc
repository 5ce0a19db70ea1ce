// Per-frame cost through the C interface at 1920x1080 with the demo director: a full
// frame (render + paste + target frame) against the render alone; the difference is the
// engine's own cost per frame. The worker pool's size is fixed once per process, so each
// thread count runs in a child process of its own (KA_CORE_THREADS=n, n intra-op threads).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ka/ka.h"
#include "ka_bench_fixtures.h"

extern char** environ;

namespace {

std::string bundleDir() { return std::string(KA_BENCH_FIXTURES) + "/capi-bench/hd"; }

struct Context {
  ka_ctx* ctx = nullptr;
  std::vector<float> kp = std::vector<float>(63, 0.0f);
  Context() {
    const char* t = std::getenv("KA_CORE_THREADS");
    ctx = ka_create(bundleDir().c_str(), "b1", t ? std::atoi(t) : 2, "");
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

BENCHMARK(BM_RenderOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FullFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Collects the two timings of a child run and prints the engine's own share.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const double ms = r.GetAdjustedRealTime();
      if (r.benchmark_name().find("RenderOnly") != std::string::npos) render = ms;
      if (r.benchmark_name().find("FullFrame") != std::string::npos) full = ms;
    }
  }
  double render = 0, full = 0;
};

int runChild(int threads, char* self) {
  std::string env = "KA_CORE_THREADS=" + std::to_string(threads);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("KA_CORE_THREADS=", 0) != 0) envp.push_back(*e);
  envp.push_back(env.data());
  envp.push_back(nullptr);
  char child[] = "--child";
  char* argv[] = {self, child, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) != 0) return 1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child") {
    int one = 1;
    benchmark::Initialize(&one, argv);
    Summary s;
    benchmark::RunSpecifiedBenchmarks(&s);
    const char* t = std::getenv("KA_CORE_THREADS");
    std::printf("threads %s: full frame %.2f ms, render alone %.2f ms, engine's own cost %.2f ms a 1080p frame "
                "(goal: under 5 ms on 2 threads)\n",
                t ? t : "?", s.full, s.render, s.full - s.render);
    return 0;
  }
  try {
    ka_bench::fixture("capi-bench");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  int rc = 0;
  for (int threads : {2, 8}) rc |= runChild(threads, argv[0]);
  return rc;
}
