// Teeth pass per frame: coarse retrieval, exact rescoring (table and SIMD), blend head and
// the whole pass, with 1,024 donors and a 192 x 160 window; the blend head's GFLOP/s beside
// the same three convolutions on ONNX Runtime; page faults (ru_minflt) per frame beside the
// time. One child process per worker count (the pool size is fixed per process).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernels/ka_pool.h"
#include "kernels/ka_simd.h"
#include "teeth/ka_tessera.h"

namespace {

using namespace ka::tessera;

// The same fixture directory as the parser benchmarks, since it holds head10.pt and
// blend_head.onnx.
std::string fixtures() { return std::string(KA_BENCH_FIXTURES) + "/teeth-bench"; }

// Reads the whole file in 64 KiB chunks; a file that cannot be opened gives an empty vector.
std::vector<uint8_t> slurp(const std::string& path) {
  std::vector<uint8_t> s;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return s;
  uint8_t buf[1 << 16];
  for (size_t k; (k = std::fread(buf, 1, sizeof buf, f)) > 0;) s.insert(s.end(), buf, buf + k);
  std::fclose(f);
  return s;
}

// 1024 synthetic donors and a 256 x 256 frame, used both for the stamp and for the rgb and pi
// buffers.
constexpr int kDonors = 1024, kS = 256;

// Holds the synthetic bank, the head weights from head10.pt, and one RGB frame with its mouth
// mask. Every benchmark reads these; none writes them.
struct World {
  BankData bank;
  HeadWeights head;
  std::vector<uint8_t> rgb, pi;
  World() {
    // The twelve int32 values are copied bytewise over bank.stamp, so the stamp must begin with
    // twelve packed 32-bit fields in this order. storedH and storedW below are derived from them.
    const int32_t st[12] = {kS, kS, 32, 48, 192, 160, 8, 40, 120, 24, 168, 4};
    std::memcpy(&bank.stamp, st, sizeof st);
    std::mt19937 rng(5);
    // Each donor patch is storedH * storedW * 3 bytes, and the track holds 1024 patches back to
    // back, filled with random bytes from seed 5.
    const size_t patch = size_t(bank.stamp.storedH() * bank.stamp.storedW() * 3);
    bank.n_donors = kDonors;
    bank.track.resize(patch * kDonors);
    for (auto& b : bank.track) b = uint8_t(rng() & 0xFF);
    for (int d = 0; d < kDonors; ++d) {
      // Centroids lie within 4 of 128 on each axis (rng() % 9 - 4 spans -4 to 4), and apertures
      // run from 5.00 to 5.99.
      bank.cent.push_back(128.0 + double(rng() % 9) - 4.0);
      bank.cent.push_back(128.0 + double(rng() % 9) - 4.0);
      bank.aperture.push_back(5.0 + double(rng() % 100) / 100.0);
    }
    bank.c_canon[0] = bank.c_canon[1] = 128.0;
    head = loadHeadPt(slurp(fixtures() + "/head10.pt"));
    rgb.resize(size_t(kS) * kS * 3);
    pi.assign(size_t(kS) * kS, 0);
    for (int y = 0; y < kS; ++y)
      for (int x = 0; x < kS; ++x) {
        // e is the ellipse equation centred at (128, 128), with half-height 50 and half-width 80;
        // e <= 1 is inside. The pixel at y 128, x 208 gives e = 1 and counts as mouth.
        const double e = ((y - 128.0) / 50.0) * ((y - 128.0) / 50.0) + ((x - 128.0) / 80.0) * ((x - 128.0) / 80.0);
        // Teeth are the rows of the mouth within 20 of its centre line, drawn bright; the rest of
        // the frame is dark noise below 90.
        const bool mouth = e <= 1.0, teeth = mouth && std::abs(y - 128) < 20;
        const uint8_t g = uint8_t(teeth ? 160 + rng() % 60 : rng() % 90);
        uint8_t* p = &rgb[(size_t(y) * kS + size_t(x)) * 3];
        p[0] = g;
        // Inside teeth g is 160 to 219, so g + 3 stays at most 222 and g - 5 at least 155, and the
        // uint8_t casts never wrap.
        p[1] = uint8_t(teeth ? g + 3 : rng() % 90);
        p[2] = uint8_t(teeth ? g - 5 : rng() % 90);
        // The mask is 255 inside the whole ellipse and 0 outside, so it covers the dark mouth
        // interior as well as the teeth band.
        pi[size_t(y) * kS + size_t(x)] = mouth ? 255 : 0;
      }
  }
  // kshort is 512, the same donor count that BM_ExactTable and BM_ExactSimd score.
  ServeConfig config(int K) const {
    ServeConfig c;
    c.K = K;
    c.kshort = 512;
    return c;
  }
};

// Built on first call and shared by every benchmark in the process, so the random bank and the
// frame are made once per child, outside any timed loop.
World& world() {
  static World w;
  return w;
}

// A benchmark-side ONNX Runtime session over blend_head.onnx, used as the reference timing for the
// blend head.
struct Ort3 {
  Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "teeth_bench"};
  std::unique_ptr<Ort::Session> session;
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort3() {
    Ort::SessionOptions so;
    // Intra-op threads equal the pool size, so both sides run on the same number of workers in
    // each child.
    so.SetIntraOpNumThreads(ka::pool::threads());
    so.SetInterOpNumThreads(1);
    so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    const std::vector<uint8_t> model = slurp(fixtures() + "/blend_head.onnx");
    session = std::make_unique<Ort::Session>(env, model.data(), model.size(), so);
  }
  // CreateTensor wraps the caller's buffers without copying. The input is N x 7 x h x w and the
  // output N x 1 x h x w, bound to the graph names X and Y.
  void run(std::vector<float>& x, std::vector<float>& y, int N, int h, int w) {
    const int64_t xs[4] = {N, 7, h, w}, ys[4] = {N, 1, h, w};
    Ort::Value X = Ort::Value::CreateTensor<float>(mem, x.data(), x.size(), xs, 4);
    Ort::Value Y = Ort::Value::CreateTensor<float>(mem, y.data(), y.size(), ys, 4);
    const char* in[] = {"X"};
    const char* out[] = {"Y"};
    session->Run(Ort::RunOptions{nullptr}, in, &X, 1, out, &Y, 1);
  }
};

// Counts minor faults for the whole process; the difference taken around a loop, divided by
// iterations, gives faults per call.
long minorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Three-layer FLOPs per candidate per half-resolution pixel (multiply and add).
double headFlops(int N) { return 2.0 * (7 * 16 * 9 + 16 * 16 * 9 + 16 * 9) * N * (160 / 2) * (192 / 2); }

void BM_Coarse(benchmark::State& st) {
  TeethPass pass(world().bank, world().head, world().config(64));
  // Q is the pooled query size; donor d's index entries start at d * 3 * Q, three planes of Q
  // values each.
  const size_t Q = size_t(pass.Hq) * size_t(pass.Wq);
  std::vector<float> coarse(kDonors);
  for (auto _ : st) {
    TeethPass::RetrieveWork w;
    pass.retrievePrepare(world().rgb.data(), world().pi.data(), 0, 0, &w);
    // A grain of 1 lets the pool hand out donors one at a time.
    ka::pool::parallelRange(kDonors, 1, [&](size_t b, size_t e) {
      for (size_t d = b; d < e; ++d)
        coarse[d] = ka::simd::retrieveTermPooled(pass.index.data() + d * 3 * Q, w.pooledQuery.data(),
                                                 w.pooledWeights.data(), Q);
    });
    benchmark::DoNotOptimize(coarse.data());
  }
}

void BM_ExactTable(benchmark::State& st) {
  TeethPass pass(world().bank, world().head, world().config(64));
  TeethPass::RetrieveWork w;
  pass.retrievePrepare(world().rgb.data(), world().pi.data(), 0, 0, &w);
  // Scores the first 512 donors, the same count as kshort.
  std::vector<float> exact(512);
  for (auto _ : st) {
    ka::pool::parallelRange(512, 1, [&](size_t b, size_t e) {
      for (size_t d = b; d < e; ++d)
        exact[d] = pass.exactTermFromBand(int(d), world().rgb.data(), w.rowOrigin, w.colOrigin, kS, w.map.data(),
                                          w.rowLo, w.rowHi);
    });
    benchmark::DoNotOptimize(exact.data());
  }
}

void BM_ExactSimd(benchmark::State& st) {
  TeethPass pass(world().bank, world().head, world().config(64));
  TeethPass::RetrieveWork w;
  pass.retrievePrepare(world().rgb.data(), world().pi.data(), 0, 0, &w);
  const size_t HW = size_t(pass.H) * size_t(pass.W);
  std::vector<uint16_t> query(3 * HW);
  // The query is built once, before the loop. Each window row is read from the frame at rowOrigin,
  // colOrigin and written at offset r * W in a buffer of 3 * HW half floats.
  for (int r = 0; r < pass.H; ++r)
    ka::simd::rgb8ToPlanarF16(world().rgb.data() + (size_t(w.rowOrigin + r) * kS + size_t(w.colOrigin)) * 3,
                              query.data() + size_t(r) * size_t(pass.W), HW, size_t(pass.W));
  std::vector<float> exact(512);
  for (auto _ : st) {
    ka::pool::parallelRange(512, 1, [&](size_t b, size_t e) {
      // Each worker chunk gets its own window buffer, so threads share no scratch. Its allocation
      // falls inside the timed loop.
      std::vector<uint16_t> win(3 * HW);
      for (size_t d = b; d < e; ++d) {
        pass.canonicalWindowF16Rows(int(d), win.data(), w.rowLo, w.rowHi);
        // Only the band from row rowLo to row rowHi is compared, as elements rowLo * W to rowHi *
        // W.
        exact[d] = ka::simd::retrieveTermExactRange(win.data(), query.data(), w.map.data(), HW,
                                                    size_t(w.rowLo) * size_t(pass.W), size_t(w.rowHi) * size_t(pass.W));
      }
    });
    benchmark::DoNotOptimize(exact.data());
  }
}

void BM_Head(benchmark::State& st) {
  const int N = int(st.range(0));
  TeethPass pass(world().bank, world().head, world().config(N));
  std::vector<int32_t> list(static_cast<size_t>(N));
  // Candidates are donors 0, 7, 14 and so on; for N 64 the last is 441, which stays below 1024.
  for (int k = 0; k < N; ++k) list[size_t(k)] = k * 7;
  const size_t HW = size_t(pass.H) * size_t(pass.W);
  const std::vector<uint8_t> win = pass.gatherWindowsU8(list, 0, 0);
  std::vector<float> cand(win.size()), target(3 * HW, 0.5f), blended, wts;
  for (size_t k = 0; k < size_t(N); ++k)
    for (size_t i = 0; i < HW; ++i)
      for (size_t c = 0; c < 3; ++c) cand[k * 3 * HW + c * HW + i] = win[(k * HW + i) * 3 + c] / 255.0f;
  // One untimed call sizes blended and wts first, so the fault count covers only steady-state
  // calls.
  pass.headForward(cand, N, target, pass.bandMask, &blended, &wts);
  const long f0 = minorFaults();
  for (auto _ : st) {
    pass.headForward(cand, N, target, pass.bandMask, &blended, &wts);
    benchmark::DoNotOptimize(blended.data());
  }
  st.counters["faults"] = double(minorFaults() - f0) / double(st.iterations());
  // kIsIterationInvariantRate multiplies by iterations and divides by time, so the counter reads
  // FLOP per second.
  st.counters["GFLOP/s"] = benchmark::Counter(headFlops(N), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_HeadOrt(benchmark::State& st) {
  const int N = int(st.range(0));
  // Static, so the session is built once and both N arguments reuse it.
  static Ort3 ort;
  // 80 x 96 is the half-resolution window (160/2 by 192/2), the size that headFlops assumes; the 7
  // input channels are filled with 0.25.
  std::vector<float> x(size_t(N) * 7 * 80 * 96, 0.25f), y(size_t(N) * 80 * 96);
  for (auto _ : st) ort.run(x, y, N, 80, 96);
  st.counters["GFLOP/s"] = benchmark::Counter(headFlops(N), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Frame(benchmark::State& st) {
  const int K = int(st.range(0));
  TeethPass pass(world().bank, world().head, world().config(K));
  FrameResult r;
  int f = 0;
  // Warm-up: the first push only holds; the next ones emit and size every buffer.
  for (int i = 0; i < 3; ++i) pass.push(f++, world().rgb.data(), world().pi.data(), nullptr, &r);
  const long f0 = minorFaults();
  // f keeps rising, so every timed push gets a new frame number.
  for (auto _ : st) pass.push(f++, world().rgb.data(), world().pi.data(), nullptr, &r);
  st.counters["faults"] = double(minorFaults() - f0) / double(st.iterations());
}

BENCHMARK(BM_Coarse)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExactTable)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExactSimd)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Head)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeadOrt)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Frame)->Arg(4)->Arg(8)->Arg(16)->Arg(24)->Arg(32)->Arg(48)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        std::string name = r.benchmark_name();
        const std::string tail = "/real_time";
        if (name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
          name.resize(name.size() - tail.size());
        // Dividing by the unit multiplier gives seconds, and times 1e3 gives milliseconds.
        ms[name] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e3;
        auto it = r.counters.find("faults");
        // Only runs that set a faults counter appear in faults; any other lookup reads 0.
        if (it != r.counters.end()) faults[name] = it->second.value;
      }
  }
  std::map<std::string, double> ms, faults;
};

int child(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Summary s;
  benchmark::RunSpecifiedBenchmarks(&s);
  const int t = ka::pool::threads();
  std::printf("threads %d: coarse %.2f ms, exact table %.2f ms, exact SIMD %.2f ms (table/SIMD %.2f)\n", t,
              s.ms["BM_Coarse"], s.ms["BM_ExactTable"], s.ms["BM_ExactSimd"],
              s.ms["BM_ExactSimd"] > 0 ? s.ms["BM_ExactTable"] / s.ms["BM_ExactSimd"] : 0.0);
  for (int N : {16, 64}) {
    const double ours = s.ms["BM_Head/" + std::to_string(N)], ort = s.ms["BM_HeadOrt/" + std::to_string(N)];
    std::printf("threads %d: blend head K %d: %.2f ms (%.1f GFLOP/s, %.0f page faults a call), ONNX Runtime "
                "convolutions %.2f ms (%.1f GFLOP/s), ours/ORT time %.2f (goal: within 1.5)\n",
                t, N, ours, headFlops(N) / ours / 1e6, s.faults["BM_Head/" + std::to_string(N)], ort,
                headFlops(N) / ort / 1e6, ort > 0 ? ours / ort : 0.0);
  }
  int best = 0;
  for (int K : {4, 8, 16, 24, 32, 48, 64}) {
    const double ms = s.ms["BM_Frame/" + std::to_string(K)];
    std::printf("threads %d: whole pass K %d: %.2f ms a frame, %.1f page faults a frame after warm-up (goal: < 50)\n",
                t, K, ms, s.faults["BM_Frame/" + std::to_string(K)]);
    // K runs in ascending order, so best ends as the largest K whose time is at most 40 ms, and 0
    // if none qualifies.
    if (ms > 0 && ms <= 40.0) best = K;
  }
  std::printf("threads %d: largest K within the 40 ms frame budget: %d\n", t, best);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // In child mode the flags are shifted the same way as in the mask benchmark, dropping "--child".
  if (argc > 1 && std::string(argv[1]) == "--child") {
    argv[1] = argv[0];
    return child(argc - 1, argv + 1);
  }
  const std::string make = std::string("/usr/bin/python3 ") + KA_BENCH_FIXTURE_TOOL + " teeth-bench --out " + fixtures();
  // blend_head.onnx is the file checked for; the builder runs only when it is missing, and a
  // failed build returns 1.
  if (std::system(("test -f " + fixtures() + "/blend_head.onnx || " + make).c_str()) != 0) return 1;
  int rc = 0;
  // One child per worker count, in the order 1, 2 and 8, each re-executing this binary with
  // KA_CORE_THREADS set.
  for (const char* threads : {"1", "2", "8"}) {
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("KA_CORE_THREADS", threads, 1);
      std::vector<char*> args = {argv[0], const_cast<char*>("--child")};
      for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
      args.push_back(nullptr);
      execv("/proc/self/exe", args.data());
      std::_Exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Exit codes are ORed; a child that did not exit normally counts as 1.
    rc |= WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  return rc;
}
