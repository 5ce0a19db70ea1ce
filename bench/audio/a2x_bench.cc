// Audio-to-expression engine: creation, the call set's per-call cost, and a 60 s clip
// streamed in 20 ms pieces on the legacy and the short-window path, each beside plain
// ONNX Runtime doing the same work and beside ka_a2x_deltas on the same clip.
//
// The first engine of a process fixes the shared encoders and their thread count, so the
// program runs itself once per (thread count, path): a2x_bench [benchmark flags]; a child
// is a2x_bench --a2x-child=<threads>,<legacy|pair|preload>.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/ka_a2x.h"
#include "audio/ka_w2v.h"
#include "ka/ka_a2x.h"

namespace {

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Every fixture lives under KA_BENCH_FIXTURES/a2x.
std::string fx(const std::string& n) { return std::string(KA_BENCH_FIXTURES) + "/a2x/" + n; }
// Set by child from its --a2x-child argument; each process measures one thread count and one path.
int g_threads = 1;
std::string g_path = "legacy";

// The fixed seed 7 gives every child the same samples: uniform noise up to 0.5, scaled by a
// squared sine envelope whose period is 2π * 1800 ≈ 11310 samples, about 0.71 s at 16 kHz.
std::vector<float> speech(size_t n) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double env = 0.5 + 0.5 * std::sin(double(i) / 1800.0);
    x[i] = float(env * env) * 0.5f * u(rng);
  }
  return x;
}

// Indexed in kModels order, which matches the names passed to the run hook; relaxed ordering is
// enough because the counts are read only after the utterance.
std::atomic<long> g_runs[5];
const char* kModels[5] = {"w2v", "trunk", "head", "enc", "dec"};
void countRuns(const char* m) {
  for (int i = 0; i < 5; ++i)
    if (std::strcmp(m, kModels[i]) == 0) g_runs[i].fetch_add(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- call-set micro costs
void BM_CreateWarm(benchmark::State& st) {
  // By this point the child's first create has loaded the shared encoders, so each iteration
  // measures a warm create plus a destroy.
  for (auto _ : st) {
    ka_a2x* e = ka_a2x_create(fx("basic").c_str(), g_threads);
    if (!e) st.SkipWithError(ka_a2x_last_error());
    ka_a2x_destroy(e);
  }
}

// Peer: the same two engine models loaded with plain ONNX Runtime and the same options.
void BM_PlainOrtLoad(benchmark::State& st) {
  // The environment is built outside the loop, so only the creation of the two sessions is timed.
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench");
  for (auto _ : st) {
    Ort::SessionOptions so;
    so.SetIntraOpNumThreads(g_threads);
    so.SetInterOpNumThreads(1);
    so.AddConfigEntry("session.intra_op.allow_spinning", "0");
    Ort::Session enc(env, fx("basic/a2x_enc_stream.onnx").c_str(), so);
    Ort::Session dec(env, fx("basic/a2x_dec.onnx").c_str(), so);
    benchmark::DoNotOptimize(enc);
  }
}

// 320 samples are 20 ms at 16 kHz, so 3000 pushes are 60 s of audio, after which a reset bounds
// the utterance.
void BM_Push20ms(benchmark::State& st) {
  ka_a2x* e = ka_a2x_create(fx("basic").c_str(), g_threads);
  std::vector<float> x = speech(320);
  long n = 0;
  for (auto _ : st) {
    ka_a2x_push(e, x.data(), 320);
    if (++n % 3000 == 0) ka_a2x_reset(e, -1, 1, 1);  // a minute of audio per utterance
  }
  ka_a2x_destroy(e);
}

void BM_AvailNothingNew(benchmark::State& st) {
  ka_a2x* e = ka_a2x_create(fx("basic").c_str(), g_threads);
  // 64000 samples, 4 s at 16 kHz.
  std::vector<float> x = speech(640 * 100);
  ka_a2x_push(e, x.data(), int(x.size()));
  // Calls avail until two consecutive calls return the same count, so the timed calls below find
  // nothing new to do.
  for (int last = -1, a = 0; (a = ka_a2x_avail(e)) != last;) last = a;
  for (auto _ : st) benchmark::DoNotOptimize(ka_a2x_avail(e));
  ka_a2x_destroy(e);
}

void BM_Pull32(benchmark::State& st) {
  ka_a2x* e = ka_a2x_create(fx("basic").c_str(), g_threads);
  // 640 * 32 * 64 = 1310720 samples, about 82 s at 16 kHz.
  std::vector<float> x = speech(640 * 32 * 64);
  std::vector<int> idx(32);
  std::vector<float> b(32 * 63), d(32 * 63);
  auto refill = [&] {
    ka_a2x_reset(e, -1, 1, 1);
    ka_a2x_push(e, x.data(), int(x.size()));
    ka_a2x_finish(e);
    for (int last = -1, a = 0; (a = ka_a2x_avail(e)) != last;) last = a;
  };
  refill();
  // Counts the pulls left before a refill; each refill runs with timing paused.
  int left = 64;
  for (auto _ : st) {
    if (left == 0) {
      st.PauseTiming();
      refill();
      left = 64;
      st.ResumeTiming();
    }
    benchmark::DoNotOptimize(ka_a2x_pull(e, idx.data(), b.data(), d.data(), 32));
    --left;
  }
  // Counts the 32 rows asked for per pull, not the number ka_a2x_pull returned.
  st.SetItemsProcessed(st.iterations() * 32);
  ka_a2x_destroy(e);
}

// ---------------------------------------------------------------- streaming report
long minorFaults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// rtf is audio seconds per wall second; p50 and p99 are percentiles of avail latency;
// featMiBPerMin scales the peak feature capacity to one audio minute.
struct StreamFigures {
  double rtf = 0, p50 = 0, p99 = 0, firstMs = 0, featMiBPerMin = 0;
  double faults = 0;  // minor page faults of the utterance, pushes to the last pull
  long runs[5] = {0, 0, 0, 0, 0};
  int frames = 0;
};

// One utterance of the clip on e, from a reset; the first on a fresh engine, the second
// on the same engine shows what the kept stores save.
StreamFigures streamClip(ka_a2x* e, const std::vector<float>& clip) {
  StreamFigures f;
  // Both utterances start from a reset, so the second differs only in what the engine kept.
  ka_a2x_reset(e, -1, 1, 1);
  for (auto& r : g_runs) r = 0;
  // The hook counts runs during this utterance only and is removed after the drain.
  ka::a2x::setRunHook(countRuns);
  std::vector<double> availMs;
  std::vector<int> idx(64);
  std::vector<float> b(64 * 63), d(64 * 63);
  size_t featPeak = 0;
  const long flt0 = minorFaults();
  const auto t0 = Clock::now();
  // 960000 samples divide into exactly 3000 pushes of 320.
  for (size_t at = 0; at < clip.size(); at += 320) {
    ka_a2x_push(e, clip.data() + at, int(std::min<size_t>(320, clip.size() - at)));
    const auto ta = Clock::now();
    const int a = ka_a2x_avail(e);
    availMs.push_back(msSince(ta));
    // This is only the compute time of the first avail that reported frames; streamReport prints
    // the audio wait beside it.
    if (a > 0 && f.frames == 0) f.firstMs = availMs.back();
    if (a > 0) f.frames += ka_a2x_pull(e, idx.data(), b.data(), d.data(), std::min(a, 64));
    // Tracks the peak capacity of the engine's feat buffer, in floats.
    featPeak = std::max(featPeak, e->feat.capacity());
  }
  ka_a2x_finish(e);
  // After finish, pulls continue until avail reports no more frames.
  for (int a; (a = ka_a2x_avail(e)) > 0;) f.frames += ka_a2x_pull(e, idx.data(), b.data(), d.data(), std::min(a, 64));
  const double wall = msSince(t0) / 1000.0;
  f.faults = double(minorFaults() - flt0);
  ka::a2x::setRunHook(nullptr);
  std::sort(availMs.begin(), availMs.end());
  // Example: 60 s of audio in 2 wall seconds gives 30.
  f.rtf = double(clip.size()) / 16000.0 / wall;
  // With 3000 pushes, these read sorted entries 1500 and 2970.
  f.p50 = availMs[availMs.size() / 2];
  f.p99 = availMs[availMs.size() * 99 / 100];
  // Peak floats times 4 bytes, in MiB, divided by the clip length in minutes (1 here).
  f.featMiBPerMin = double(featPeak) * 4.0 / 1048576.0 / (double(clip.size()) / 16000.0 / 60.0);
  for (int i = 0; i < 5; ++i) f.runs[i] = g_runs[i].load();
  return f;
}

// Plain ONNX Runtime peer: the same models run as many times, over the same window and
// block inputs, the mean chunk length, and one decoder step per frame.
double plainOrtSeconds(const StreamFigures& f, int frames) {
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench");
  Ort::SessionOptions so;
  so.SetIntraOpNumThreads(g_threads);
  so.SetInterOpNumThreads(1);
  so.AddConfigEntry("session.intra_op.allow_spinning", "0");
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const std::string folder = g_path == "pair" ? fx("w2v_pair1") : fx("w2v_legacy");
  Ort::Session w2v(env, (folder + "/w2v.onnx").c_str(), so);
  std::unique_ptr<Ort::Session> trunk, head;
  if (g_path == "pair") {
    trunk = std::make_unique<Ort::Session>(env, (folder + "/audio_encoder_fp16_window_trunk.onnx").c_str(), so);
    head = std::make_unique<Ort::Session>(env, (folder + "/audio_encoder_fp16_window_head.onnx").c_str(), so);
  }
  Ort::Session enc(env, fx("basic/a2x_enc_stream.onnx").c_str(), so);
  Ort::Session dec(env, fx("basic/a2x_dec.onnx").c_str(), so);
  std::vector<float> win(128000, 0.01f), x(8 * 640, 0.01f);
  // Mean frames per encoder run, at least 1; for example, 1500 frames over 30 runs gives L = 50,
  // and with no encoder runs L is 64.
  const int64_t L = f.runs[3] > 0 ? std::max<int64_t>(1, frames / f.runs[3]) : 64;
  // feat holds L * 9216 = L * 12 * 768 floats, and the mask holds L * L.
  std::vector<float> feat(size_t(L) * 9216), pos(size_t(L) * 8), mask(size_t(L * L)), ctx(8), prev(63), h(8);
  const auto t0 = Clock::now();
  auto run = [&](Ort::Session& s, std::vector<const char*> in, std::vector<Ort::Value>& vals, const char* out) {
    s.Run(Ort::RunOptions{nullptr}, in.data(), vals.data(), vals.size(), &out, 1);
  };
  for (long i = 0; i < f.runs[0]; ++i) {
    const int64_t s[2] = {1, 128000};
    std::vector<Ort::Value> v;
    v.push_back(Ort::Value::CreateTensor<float>(mem, win.data(), win.size(), s, 2));
    run(w2v, {"input_values"}, v, "audio_emb");
  }
  for (long i = 0; trunk && i < f.runs[1]; ++i) {
    // The head's input is one [8, 640] block.
    const int64_t s[2] = {1, 32000}, hs[2] = {8, 640};
    std::vector<Ort::Value> v;
    v.push_back(Ort::Value::CreateTensor<float>(mem, win.data(), 32000, s, 2));
    run(*trunk, {"input_values"}, v, "trunk_steps_q");
    std::vector<Ort::Value> hv;
    hv.push_back(Ort::Value::CreateTensor<float>(mem, x.data(), x.size(), hs, 2));
    run(*head, {"x"}, hv, "emb");
  }
  for (long i = 0; i < f.runs[3]; ++i) {
    const int64_t fs[4] = {1, L, 12, 768}, ps[3] = {1, L, 8}, ms[4] = {1, 1, L, L};
    std::vector<Ort::Value> v;
    v.push_back(Ort::Value::CreateTensor<float>(mem, feat.data(), feat.size(), fs, 4));
    v.push_back(Ort::Value::CreateTensor<float>(mem, pos.data(), pos.size(), ps, 3));
    v.push_back(Ort::Value::CreateTensor<float>(mem, mask.data(), mask.size(), ms, 4));
    run(enc, {"feat", "pos_window", "attn"}, v, "ctx_rows_q");
  }
  for (long i = 0; i < f.runs[4]; ++i) {
    const int64_t cs[2] = {1, 8}, ps[2] = {1, 63}, hs[3] = {1, 1, 8};
    std::vector<Ort::Value> v;
    v.push_back(Ort::Value::CreateTensor<float>(mem, ctx.data(), 8, cs, 2));
    v.push_back(Ort::Value::CreateTensor<float>(mem, prev.data(), 63, ps, 2));
    v.push_back(Ort::Value::CreateTensor<float>(mem, h.data(), 8, hs, 3));
    const char* outs[2] = {"m", "h_out"};
    const char* ins[3] = {"ctx_t", "prev", "h"};
    dec.Run(Ort::RunOptions{nullptr}, ins, v.data(), 3, outs, 2);
  }
  return msSince(t0) / 1000.0;
}

void streamReport() {
  const std::vector<float> clip = speech(16000 * 60);
  const double audioS = double(clip.size()) / 16000.0;
  ka_a2x* engine = ka_a2x_create(fx("basic").c_str(), g_threads);
  if (!engine) {
    std::printf("create failed: %s\n", ka_a2x_last_error());
    std::exit(1);
  }
  const StreamFigures f = streamClip(engine, clip);
  const StreamFigures again = streamClip(engine, clip);
  ka_a2x_destroy(engine);
  // Divides a sample count by 16 samples per ms; for example, 9601 gives about 600 ms.
  const double floorMs = (g_path == "pair" ? 14721 : 9601) / 16.0;
  const long peerFlt0 = minorFaults();
  // The peer runs after the engine is destroyed, with page faults counted around it alone.
  const double peer = plainOrtSeconds(f, f.frames);
  const double peerFaults = double(minorFaults() - peerFlt0);
  ka_a2x* e = ka_a2x_create(fx("basic").c_str(), g_threads);
  // Room for frames + 1 rows of 63 values.
  std::vector<float> out(size_t(f.frames + 1) * 63);
  const auto t0 = Clock::now();
  // A fresh engine converts the whole clip in one call, for the offline comparison.
  const int n = ka_a2x_deltas(e, clip.data(), int(clip.size()), out.data(), f.frames + 1);
  const double offS = msSince(t0) / 1000.0;
  ka_a2x_destroy(e);
  std::printf("stream[%s threads=%d] 60 s clip in 20 ms pushes: %d frames\n", g_path.c_str(), g_threads, f.frames);
  std::printf("  audio s per wall s: engine %.1f | plain ORT, same runs %.1f | ka_a2x_deltas %.1f (%d frames)"
              " | engine/plain %.2f\n",
              f.rtf, audioS / peer, audioS / offS, n, f.rtf / (audioS / peer));
  std::printf("  avail: p50 %.3f ms, p99 %.3f ms; first triple %.0f ms audio floor + %.3f ms compute\n", f.p50, f.p99,
              floorMs, f.firstMs);
  std::printf("  runs per audio s: w2v %.2f trunk %.2f head %.2f enc %.2f dec %.2f; features %.1f MiB per audio min\n",
              f.runs[0] / audioS, f.runs[1] / audioS, f.runs[2] / audioS, f.runs[3] / audioS, f.runs[4] / audioS,
              f.featMiBPerMin);
  std::printf("  minor page faults per audio s: engine %.0f (first utterance), %.0f (second, same size);"
              " plain ORT %.0f | second utterance %.1f audio s per wall s\n",
              f.faults / audioS, again.faults / audioS, peerFaults / audioS, again.rtf);
}

int child(const std::string& arg, int argc, char** argv) {
  // atoi stops at the comma, so "8,pair" gives 8 threads and the path "pair".
  g_threads = std::atoi(arg.c_str());
  g_path = arg.substr(arg.find(',') + 1);
  ::setenv("W2V_ONNX", (g_path == "pair" ? fx("w2v_pair1") : fx("w2v_legacy")).append("/w2v.onnx").c_str(), 1);
  ::setenv("KA_CORE_THREADS", "8", 1);
  auto t0 = Clock::now();
  // The preload child times ka_a2x_preload_w2v apart from the create that follows, then exits
  // without running benchmarks.
  if (g_path == "preload") {
    if (ka_a2x_preload_w2v(nullptr) != 1) return 1;
    std::printf("create[preload threads=%d]: preload %.2f ms, ", g_threads, msSince(t0));
    t0 = Clock::now();
  } else {
    std::printf("create[%s threads=%d]: ", g_path.c_str(), g_threads);
  }
  // The first create of the process loads the shared encoders; the benchmarks' creates reuse them.
  ka_a2x* first = ka_a2x_create(fx("basic").c_str(), g_threads);
  if (!first) return 1;
  std::printf("first create (cold) %.2f ms\n", msSince(t0));
  std::fflush(stdout);
  ka_a2x_destroy(first);
  if (g_path == "preload") return 0;
  benchmark::RegisterBenchmark("a2x/create_warm", BM_CreateWarm)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("a2x/plain_ort_load_enc_dec", BM_PlainOrtLoad)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("a2x/push_20ms", BM_Push20ms);
  benchmark::RegisterBenchmark("a2x/avail_nothing_new", BM_AvailNothingNew);
  benchmark::RegisterBenchmark("a2x/pull_32_ready", BM_Pull32);
  // The argv passed in here lacks the --a2x-child flag, so the benchmark flag parser never sees
  // it.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  streamReport();
  return 0;
}

}  // namespace

// A child runs its benchmarks; otherwise main builds the fixtures if needed, then runs 9 children
// (3 paths × 3 thread counts) one after another and returns how many failed.
int main(int argc, char** argv) {
  // Silence the engine's own lines (cadence, encoder notes); figures go to stdout.
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--a2x-child=", 12) == 0) {
      std::vector<char*> rest;
      for (int j = 0; j < argc; ++j)
        if (j != i) rest.push_back(argv[j]);
      int n = int(rest.size());
      return child(argv[i] + 12, n, rest.data());
    }
  const std::string make = std::string("/usr/bin/python3 ") + KA_BENCH_FIXTURE_TOOL + " a2x --out " +
                           KA_BENCH_FIXTURES + "/a2x";
  // test -d short-circuits, so the fixture tool runs only when the basic folder is missing.
  if (std::system(("test -d " + fx("basic") + " || " + make).c_str()) != 0) return 1;
  int bad = 0;
  for (const char* path : {"legacy", "pair", "preload"})
    for (int t : {1, 2, 8}) {
      // Flushing before fork puts the parent's output so far ahead of the child's output.
      std::fflush(stdout);
      const pid_t pid = fork();
      if (pid == 0) {
        std::vector<std::string> args = {argv[0], "--a2x-child=" + std::to_string(t) + "," + path};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        std::vector<char*> cargs;
        for (auto& a : args) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        // Engine diagnostics would drown the figures.
        if (!std::getenv("A2X_BENCH_VERBOSE")) std::freopen("/dev/null", "w", stderr);
        ::execv("/proc/self/exe", cargs.data());
        // Reached only when execv fails; _Exit skips atexit handlers and the stdio flush, and the
        // 127 counts as a failure.
        std::_Exit(127);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      // A signal or a nonzero exit status both count as a failed child.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++bad;
    }
  return bad;
}
