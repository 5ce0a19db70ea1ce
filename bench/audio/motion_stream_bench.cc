// Motion engine streaming: for eager 0, 3, 24 and automatic, audio seconds per wall second,
// first-triple latency and motion-model runs per audio second, on 1, 2 and 8 threads (the
// worker pool's size is fixed once per process, so each count runs in a child process of
// its own). Also the smoothing cost at 1k, 10k and 90k rows, copy-all against windowed,
// and the audio-to-expression engine on the same clip as the peer (loaded from libka.so at
// run time; KA_BENCH_A2X_DIR names its model directory).
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/ka_motion.h"
#include "ka/ka.h"
#include "ka_bench_child.h"


namespace {

using Clock = std::chrono::steady_clock;

std::string fixtures() { return std::string(KA_BENCH_FIXTURES) + "/motion"; }

std::vector<float> clip() {
  std::vector<float> one;
  FILE* f = std::fopen((fixtures() + "/signals/speech.f32").c_str(), "rb");
  if (!f) return one;
  std::fseek(f, 0, SEEK_END);
  one.resize(size_t(std::ftell(f)) / 4);
  std::fseek(f, 0, SEEK_SET);
  if (std::fread(one.data(), 4, one.size(), f) != one.size()) one.clear();
  std::fclose(f);
  std::vector<float> x;
  for (int r = 0; r < 3; ++r) x.insert(x.end(), one.begin(), one.end());  // about 15 s
  return x;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct StreamResult {
  double wall_ms = 0, first_audio_ms = -1, first_call_ms = 0, model_runs = 0;
  int frames = 0;
};

// Pushes the clip in 20 ms pieces as fast as the engine takes them, pulling what is ready
// after every piece; motion-model runs are read off the engine's chunk and pass state.
StreamResult streamMotion(const std::vector<float>& x, int threads, int eager) {
  StreamResult r;
  ka_motion* m = ka_motion_create((fixtures() + "/base").c_str(), threads, nullptr);
  if (!m) {
    std::fprintf(stderr, "motion_stream_bench: %s\n", ka_motion_last_error());
    std::exit(1);
  }
  ka_motion_set_eager(m, eager);
  std::vector<int> idx(64);
  std::vector<float> xs(64 * 63), xd(64 * 63);
  const auto t0 = Clock::now();
  const auto step = [&](bool finishing) {
    const int chunk0 = m->chunk_next;
    const double pass0 = m->eager_ms;
    const auto c0 = Clock::now();
    int n = 0, got;
    while ((got = ka_motion_pull(m, idx.data(), xs.data(), xd.data(), 64)) > 0) n += got;
    r.model_runs += m->chunk_next - chunk0;
    if (m->eager_ms != pass0) {
      const int A = m->eager_frames, s0 = 70 * m->chunk_next;
      if (A > s0) r.model_runs += (A - s0 + 69) / 70;
    }
    if (n > 0 && r.first_audio_ms < 0) {
      r.first_audio_ms = double(m->audio.size()) / 16.0;
      r.first_call_ms = ms(Clock::now() - c0);
    }
    r.frames += n;
    (void)finishing;
  };
  for (size_t at = 0; at < x.size(); at += 320) {
    ka_motion_push(m, x.data() + at, int(std::min<size_t>(320, x.size() - at)));
    step(false);
  }
  ka_motion_finish(m);
  step(true);
  r.wall_ms = ms(Clock::now() - t0);
  ka_motion_destroy(m);
  return r;
}

long minorFaults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Minor page faults per audio second of two utterances of the clip on one engine (eager
// off, 20 ms pushes, pulling what is ready): the first shows what the stores newly take,
// the second, of the same size, what they keep.
void faultReport(const std::vector<float>& x, int threads, double audio_s) {
  ka_motion* m = ka_motion_create((fixtures() + "/base").c_str(), threads, nullptr);
  if (!m) std::exit(1);
  std::vector<int> idx(64);
  std::vector<float> xs(64 * 63), xd(64 * 63);
  double perS[2] = {0, 0};
  for (double& out : perS) {
    ka_motion_reset(m, 0, 1, 1);
    const long f0 = minorFaults();
    for (size_t at = 0; at < x.size(); at += 320) {
      ka_motion_push(m, x.data() + at, int(std::min<size_t>(320, x.size() - at)));
      while (ka_motion_pull(m, idx.data(), xs.data(), xd.data(), 64) > 0) {
      }
    }
    ka_motion_finish(m);
    while (ka_motion_pull(m, idx.data(), xs.data(), xd.data(), 64) > 0) {
    }
    out = double(minorFaults() - f0) / audio_s;
  }
  std::printf("threads %d minor page faults per audio s: %.0f (first utterance), %.0f (second, same size)\n",
              threads, perS[0], perS[1]);
  ka_motion_destroy(m);
}

// The audio-to-expression engine through the same push/avail/pull loop.
bool streamA2x(const std::vector<float>& x, int threads, StreamResult& r) {
  const char* dir = std::getenv("KA_BENCH_A2X_DIR");
  void* lib = dlopen(KA_BENCH_LIBKA, RTLD_NOW | RTLD_LOCAL);
  if (!dir || !lib) return false;
  using Create = void* (*)(const char*, int);
  using Void = void (*)(void*);
  using Push = int (*)(void*, const float*, int);
  using Pull = int (*)(void*, int*, float*, float*, int);
  auto create = reinterpret_cast<Create>(dlsym(lib, "ka_a2x_create"));
  auto destroy = reinterpret_cast<Void>(dlsym(lib, "ka_a2x_destroy"));
  auto finish = reinterpret_cast<Void>(dlsym(lib, "ka_a2x_finish"));
  auto push = reinterpret_cast<Push>(dlsym(lib, "ka_a2x_push"));
  auto pull = reinterpret_cast<Pull>(dlsym(lib, "ka_a2x_pull"));
  if (!create || !destroy || !finish || !push || !pull) return false;
  void* e = create(dir, threads);
  if (!e) return false;
  std::vector<int> idx(64);
  std::vector<float> xs(64 * 63), xd(64 * 63);
  const auto t0 = Clock::now();
  const auto drain = [&] {
    const auto c0 = Clock::now();
    int n = 0, got;
    while ((got = pull(e, idx.data(), xs.data(), xd.data(), 64)) > 0) n += got;
    if (n > 0 && r.first_audio_ms < 0) r.first_call_ms = ms(Clock::now() - c0);
    return n;
  };
  size_t pushed = 0;
  for (size_t at = 0; at < x.size(); at += 320) {
    const int n = int(std::min<size_t>(320, x.size() - at));
    push(e, x.data() + at, n);
    pushed += size_t(n);
    const int got = drain();
    if (got > 0 && r.first_audio_ms < 0) r.first_audio_ms = double(pushed) / 16.0;
    r.frames += got;
  }
  finish(e);
  for (int got; (got = drain()) > 0;) r.frames += got;
  r.wall_ms = ms(Clock::now() - t0);
  destroy(e);
  return true;
}

// The smoothing over a chunk merge, as the engine does it (rows a - 1 .. b copied) and with
// every row copied first.
void smoothCopyAll(ka_motion* m, int a, int b) {
  const std::vector<float> copy(m->motion.begin(), m->motion.end());
  for (int r = std::max(a, 0); r < std::min(b, m->motion_rows); ++r) {
    const int lo = std::max(r - 1, 0), hi = std::min(r + 2, m->motion_rows);
    for (int j = 0; j < 202; ++j) {
      float s = 0;
      for (int q = lo; q < hi; ++q) s += copy[size_t(q) * 265 + size_t(j)];
      m->motion[size_t(r) * 265 + size_t(j)] = s / float(hi - lo);
    }
  }
}

ka_motion* smoothEngine(int rows) {
  static ka_motion* m = ka_motion_create((fixtures() + "/base").c_str(), 1, nullptr);
  if (!m) std::exit(1);
  m->motion.clear();
  m->motion.growUnset(size_t(rows) * 265);
  std::fill(m->motion.begin(), m->motion.end(), 0.5f);
  m->motion_rows = rows;
  return m;
}

void BM_SmoothWindowed(benchmark::State& state) {
  ka_motion* m = smoothEngine(int(state.range(0)));
  const int n = int(state.range(0));
  for (auto _ : state) m->smooth(n - 10, n + 1);
}

void BM_SmoothCopyAll(benchmark::State& state) {
  ka_motion* m = smoothEngine(int(state.range(0)));
  const int n = int(state.range(0));
  for (auto _ : state) smoothCopyAll(m, n - 10, n + 1);
}

BENCHMARK(BM_SmoothWindowed)->Arg(1000)->Arg(10000)->Arg(90000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmoothCopyAll)->Arg(1000)->Arg(10000)->Arg(90000)->Unit(benchmark::kMicrosecond);

void report(const char* name, int threads, double audio_s, const StreamResult& r) {
  std::printf("threads %d %-10s %6.1f audio s / wall s  first triple after %7.1f ms of audio (+%6.2f ms call)  "
              "%5.1f model runs / audio s  frames %d\n",
              threads, name, audio_s / (r.wall_ms / 1000.0), r.first_audio_ms, r.first_call_ms,
              r.model_runs / audio_s, r.frames);
}

int child() {
  const char* t = std::getenv("KA_CORE_THREADS");
  const int threads = t ? std::atoi(t) : 1;
  const auto x = clip();
  if (x.empty()) return 1;
  const double audio_s = double(x.size()) / 16000.0;
  struct Mode {
    const char* name;
    int eager;
  } modes[] = {{"eager 0", 0}, {"eager 3", 3}, {"eager 24", 24}, {"automatic", -1}};
  for (const Mode& md : modes) report(md.name, threads, audio_s, streamMotion(x, threads, md.eager));
  faultReport(x, threads, audio_s);
  StreamResult peer;
  if (streamA2x(x, threads, peer)) {
    std::printf("threads %d %-10s %6.1f audio s / wall s  first triple after %7.1f ms of audio (+%6.2f ms call)  "
                "frames %d\n",
                threads, "a2x peer", audio_s / (peer.wall_ms / 1000.0), peer.first_audio_ms, peer.first_call_ms,
                peer.frames);
  } else {
    std::printf("threads %d a2x peer not run (set KA_BENCH_A2X_DIR to its model directory; needs ka_a2x_* in %s)\n",
                threads, KA_BENCH_LIBKA);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child") return child();
  const std::string make = std::string("/usr/bin/python3 ") + KA_BENCH_FIXTURE_TOOL + " motion --out " + fixtures();
  if (std::system(("test -d " + fixtures() + "/base || " + make).c_str()) != 0) return 1;
  int rc = 0;
  for (int threads : {1, 2, 8}) rc |= ka_bench::runChild(argv[0], {"KA_CORE_THREADS=" + std::to_string(threads)});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return rc;
}
