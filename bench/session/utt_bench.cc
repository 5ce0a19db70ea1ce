// The utterance runtime's idle loop at 1920x1080: frames a second the host can pull and
// the runtime's cost per idle frame, beside the floor measured in the same run (a target
// frame from a second context plus one W x H x 3 copy, which is all an idle frame needs);
// and create-to-ready and destroy times with an instant scripted engine. The worker
// pool's size is fixed once per process, so each thread count runs in a child process.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ka/ka.h"
#include "ka_bench_fixtures.h"
#include "session/ka_utt_engine.h"

extern char** environ;

namespace {

std::string bundleDir() { return std::string(KA_BENCH_FIXTURES) + "/capi-bench/hd"; }

int threadsAsked() {
  const char* t = std::getenv("KA_CORE_THREADS");
  return t ? std::atoi(t) : 2;
}

// An engine that is ready at once and never speaks: the idle loop and the runtime's own
// start and stop are what is measured.
class QuietEngine : public ka::utt::Engine {
 public:
  int nt() override { return 1; }
  void setEager(int) override {}
  void reset(int, int, int) override {}
  int push(const float*, int) override { return 1; }
  void finish() override {}
  int avail() override { return 0; }
  int pull(int*, float*, float*, int) override { return 0; }
  int total() override { return 0; }
  std::string lastError() override { return ""; }
};

void installQuietEngine() {
  ka::utt::setEngineFactory([](const ka::utt::EngineSpec&, std::string*) {
    return std::unique_ptr<ka::utt::Engine>(new QuietEngine);
  });
}

struct Context {
  ka_ctx* ctx = nullptr;
  Context() {
    ctx = ka_create(bundleDir().c_str(), "b1", threadsAsked(), "");
    if (!ctx) {
      std::fprintf(stderr, "utt_bench: %s\n", ka_last_error());
      std::exit(1);
    }
  }
  ~Context() { ka_destroy(ctx); }
};

Context& runtimeContext() {
  static Context c;
  return c;
}
Context& floorContext() {
  static Context c;
  return c;
}

ka_utt_opts options() {
  static const std::string dir = bundleDir();
  ka_utt_opts o;
  std::memset(&o, 0, sizeof o);
  o.motion_dir = dir.c_str();
  o.steady_model = "-";
  o.threads = threadsAsked();
  return o;
}

size_t frameBytes(ka_ctx* c) { return size_t(ka_width(c)) * size_t(ka_height(c)) * 3; }

void BM_IdleFloor(benchmark::State& state) {
  ka_ctx* c = floorContext().ctx;
  std::vector<uint8_t> out(frameBytes(c));
  int i = 0;
  for (auto _ : state) {
    const uint8_t* f = ka_target_frame(c, i % ka_nt(c));
    std::memcpy(out.data(), f, out.size());
    benchmark::DoNotOptimize(out.data());
    ++i;
  }
}

void BM_UttIdle(benchmark::State& state) {
  installQuietEngine();
  ka_ctx* c = runtimeContext().ctx;
  const ka_utt_opts o = options();
  ka_utt* u = ka_utt_create(c, &o);
  if (!u) {
    state.SkipWithError(ka_utt_last_error());
    return;
  }
  std::vector<uint8_t> out(frameBytes(c));
  ka_utt_frame_info info;
  for (auto _ : state) {
    while (ka_utt_pull_frame(u, out.data(), out.size(), &info) != 1) std::this_thread::yield();
    benchmark::DoNotOptimize(out.data());
  }
  ka_utt_destroy(u);
}

void BM_CreateToReady(benchmark::State& state) {
  installQuietEngine();
  ka_ctx* c = runtimeContext().ctx;
  const ka_utt_opts o = options();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    ka_utt* u = ka_utt_create(c, &o);
    while (u && ka_utt_ready(u) == 0) std::this_thread::yield();
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    state.PauseTiming();
    ka_utt_destroy(u);
    state.ResumeTiming();
  }
}

void BM_Destroy(benchmark::State& state) {
  installQuietEngine();
  ka_ctx* c = runtimeContext().ctx;
  const ka_utt_opts o = options();
  for (auto _ : state) {
    ka_utt* u = ka_utt_create(c, &o);
    while (u && ka_utt_ready(u) == 0) std::this_thread::yield();
    const auto t0 = std::chrono::steady_clock::now();
    ka_utt_destroy(u);
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

BENCHMARK(BM_IdleFloor)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_UttIdle)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CreateToReady)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(0.5);
BENCHMARK(BM_Destroy)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(0.5);

class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const double ms = r.GetAdjustedRealTime();
      const std::string n = r.benchmark_name();
      if (n.find("IdleFloor") != std::string::npos) floor = ms;
      if (n.find("UttIdle") != std::string::npos) idle = ms;
      if (n.find("CreateToReady") != std::string::npos) ready = ms;
      if (n.find("Destroy") != std::string::npos) destroy = ms;
    }
  }
  double floor = 0, idle = 0, ready = 0, destroy = 0;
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
    std::printf("threads %d: idle frames %.1f/s (%.3f ms a 1080p frame), floor %.3f ms (target frame + copy), "
                "ratio %.2f; create-to-ready %.3f ms, destroy %.3f ms\n",
                threadsAsked(), s.idle > 0 ? 1000.0 / s.idle : 0.0, s.idle, s.floor,
                s.floor > 0 ? s.idle / s.floor : 0.0, s.ready, s.destroy);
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
