// Compose mask per frame (boxed beside whole canvas), lip contour delivery, the corpus
// selection (boxed and parallel beside whole-canvas and serial) and the crop quantisation.
// One child process per worker count.
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kernels/ka_pool.h"
#include "teeth/ka_lip_contour.h"
#include "teeth/ka_tessera_pi.h"
#include "teeth/ka_tessera_stream.h"

namespace {

using namespace ka::tessera;

// The manifest's lip_idx lists keypoints 14 to 20, the same seven that face() fills, so the mask
// is drawn from keypoints that are set.
const char* kManifest =
    R"({"unified":{"pi":{"mode":"prop","prop_gate_scale":1,"lip_idx":[14,15,16,17,18,19,20],)"
    R"("lip_geom_params":[0.05,0.08,0.015]}}})";

// The template's canvas is S, so it matches the UnifiedPi built for the same S. Its lip_idx 16 to
// 20 is a subset of the points face() sets.
std::string templateText(int S) {
  return R"({"format":"lip-template-v1","canvas":)" + std::to_string(S) +
         R"(,"feather_px":3,"u_canon":[[-1,0],[-0.6,-0.7],[0,-1],[0.6,-0.7],[1,0],[0.6,0.8],[0,1],[-0.6,0.8]],)"
         R"("lip_idx":[16,17,18,19,20]})";
}

// A face's keypoints in normalised coordinates with the mouth open by `open`.
std::vector<float> face(float open, float jitter) {
  // 63 floats are 21 keypoints of three values each. Only x and y of keypoints 14 to 20 are
  // written; everything else stays zero.
  std::vector<float> kp(63, 0.0f);
  const float lips[7][2] = {{-0.12f, 0.39f}, {0.12f, 0.39f}, {-0.05f, 0.34f}, {0.0f, 0.33f},
                            {0.05f, 0.34f},  {-0.04f, 0.45f}, {0.04f, 0.45f}};
  for (int k = 0; k < 7; ++k) {
    kp[3 * (14 + k)] = lips[k][0] + jitter;
    // The last two points move down by open, points 2 to 4 move up by open, and the first two stay
    // put. Jitter shifts both coordinates. With open 0.03, point 3 goes to y 0.30 and point 5 to y
    // 0.48.
    kp[3 * (14 + k) + 1] = lips[k][1] + (k >= 5 ? open : (k >= 2 ? -open : 0.0f)) + jitter;
  }
  return kp;
}

// Builds nt faces of 63 floats each, back to back. The fixed seed gives every run and every child
// process the same rows, with opening in [0, 0.05) and jitter in [-0.01, 0.01).
std::vector<float> rows(int nt) {
  std::vector<float> out;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> U(0.0f, 0.05f), J(-0.01f, 0.01f);
  for (int i = 0; i < nt; ++i) {
    const auto kp = face(U(rng), J(rng));
    out.insert(out.end(), kp.begin(), kp.end());
  }
  return out;
}

void BM_PiBoxed(benchmark::State& st) {
  const int S = int(st.range(0));
  const UnifiedPi u = UnifiedPi::fromManifestJson(kManifest, S);
  const auto kp = face(0.03f, 0.0f);
  std::vector<uint8_t> mask(size_t(S) * S);
  // The canonical point is the horizontal centre, 65% down the canvas; for S 256 that is (128,
  // 166.4).
  const double canon[2] = {S / 2.0, S * 0.65};
  int dy, dx;
  // The returned value is kept alive so the call is not removed. The mask and the dy, dx outputs
  // are reused every iteration.
  for (auto _ : st) benchmark::DoNotOptimize(u.piU8AndShift(kp.data(), canon, mask.data(), &dy, &dx));
}

void BM_PiWhole(benchmark::State& st) {
  const int S = int(st.range(0));
  const UnifiedPi u = UnifiedPi::fromManifestJson(kManifest, S);
  const auto kp = face(0.03f, 0.0f);
  std::vector<uint8_t> mask(size_t(S) * S);
  double cx, cy;
  for (auto _ : st) {
    // The whole-canvas path takes two calls per iteration, a render and then a centroid pass over
    // the S x S mask, and the timing covers both.
    u.piU8(kp.data(), mask.data());
    benchmark::DoNotOptimize(u.piU8Centroid(mask.data(), &cx, &cy));
  }
}

void BM_Contour(benchmark::State& st) {
  const int S = int(st.range(0));
  const UnifiedPi u = UnifiedPi::fromManifestJson(kManifest, S);
  const LipContour c = LipContour::fromTemplateJson(templateText(S), S);
  const auto kp = face(0.03f, 0.0f);
  std::vector<uint8_t> mask(size_t(S) * S);
  const double canon[2] = {S / 2.0, S * 0.65};
  int dy, dx;
  // Uses the same manifest, keypoints and canon point as BM_PiBoxed, so the two times compare
  // directly at each S.
  for (auto _ : st) benchmark::DoNotOptimize(c.deliveredU8AndShift(kp.data(), u, canon, mask.data(), &dy, &dx));
}

void BM_CorpusBoxed(benchmark::State& st) {
  const int nt = int(st.range(0));
  const UnifiedPi u = UnifiedPi::fromManifestJson(kManifest, 256);
  const auto xs = rows(nt);
  double cx, cy;
  for (auto _ : st) {
    // Each corpus geometry gets a fresh copy of u, so padX, padY and down set for one geometry
    // never carry over to the next.
    for (const CorpusGeom& g : kCorpusGeom) {
      UnifiedPi v = u;
      v.padX = g.pad_x;
      v.padY = g.pad_y;
      v.down = g.down;
      v.canonicalCentroid(xs.data(), nt, &cx, &cy);
    }
  }
}

// The selection as first written: whole-canvas masks, one row after the other.
void BM_CorpusWhole(benchmark::State& st) {
  const int nt = int(st.range(0));
  const UnifiedPi u = UnifiedPi::fromManifestJson(kManifest, 256);
  const auto xs = rows(nt);
  // One 256 x 256 mask serves every row, because this benchmark fixes S at 256.
  std::vector<uint8_t> mask(256 * 256);
  for (auto _ : st) {
    for (const CorpusGeom& g : kCorpusGeom) {
      UnifiedPi v = u;
      v.padX = g.pad_x;
      v.padY = g.pad_y;
      v.down = g.down;
      double sx = 0, sy = 0, cx, cy;
      for (int r = 0; r < nt; ++r) {
        v.piU8(xs.data() + size_t(r) * 63, mask.data());
        // Rows whose centroid call returns false are left out of the sums.
        if (v.piU8Centroid(mask.data(), &cx, &cy)) {
          sx += cx;
          sy += cy;
        }
      }
      benchmark::DoNotOptimize(sx + sy);
    }
  }
}

void BM_Quantise512(benchmark::State& st) {
  const size_t px = 512 * 512;
  // The crop is planar: channel p occupies floats p*px to (p+1)*px - 1. The output rgb is
  // interleaved, so channel p of pixel i goes to 3*i + p.
  std::vector<float> crop(3 * px);
  std::mt19937 rng(2);
  // The range -0.1 to 1.1 puts some values outside [0, 1], so quantise also sees out-of-range
  // input.
  std::uniform_real_distribution<float> U(-0.1f, 1.1f);
  for (float& v : crop) v = U(rng);
  std::vector<uint8_t> rgb(3 * px);
  for (auto _ : st) {
    for (size_t p = 0; p < 3; ++p)
      ka::pool::parallelRange(px, 4096, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) rgb[3 * i + p] = StreamBorrow::quantise(crop[p * px + i]);
      });
    benchmark::DoNotOptimize(rgb.data());
  }
}

BENCHMARK(BM_PiBoxed)->Arg(256)->Arg(512)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PiWhole)->Arg(256)->Arg(512)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Contour)->Arg(256)->Arg(512)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CorpusBoxed)->Arg(50)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CorpusWhole)->Arg(50)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quantise512)->UseRealTime()->Unit(benchmark::kMicrosecond);

class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        std::string name = r.benchmark_name();
        const std::string tail = "/real_time";
        // Under UseRealTime the library appends "/real_time" to the name. Stripping it leaves keys
        // such as "BM_PiBoxed/256", which child() looks up.
        if (name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
          name.resize(name.size() - tail.size());
        // Dividing by the unit multiplier gives seconds, and times 1e6 gives microseconds.
        us[name] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e6;
      }
  }
  std::map<std::string, double> us;
};

int child(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Summary s;
  benchmark::RunSpecifiedBenchmarks(&s);
  // The worker count this process actually uses, set through KA_CORE_THREADS by the parent.
  const int t = ka::pool::threads();
  // Returns 0 when the denominator is missing or zero. operator[] inserts 0 for any absent name,
  // so a run that failed prints as 0.
  auto ratio = [&](const std::string& a, const std::string& b) { return s.us[b] > 0 ? s.us[a] / s.us[b] : 0.0; };
  for (const char* S : {"256", "512"})
    std::printf("threads %d: S %s: pi boxed %.1f us, whole canvas %.1f us (whole/boxed %.1f), lip contour %.1f us\n", t,
                S, s.us[std::string("BM_PiBoxed/") + S], s.us[std::string("BM_PiWhole/") + S],
                ratio(std::string("BM_PiWhole/") + S, std::string("BM_PiBoxed/") + S),
                s.us[std::string("BM_Contour/") + S]);
  for (const char* nt : {"50", "1000"})
    std::printf("threads %d: corpus NT %s: boxed %.1f ms, whole-canvas serial %.1f ms (ratio %.1f)\n", t, nt,
                s.us[std::string("BM_CorpusBoxed/") + nt] / 1e3, s.us[std::string("BM_CorpusWhole/") + nt] / 1e3,
                ratio(std::string("BM_CorpusWhole/") + nt, std::string("BM_CorpusBoxed/") + nt));
  std::printf("threads %d: quantise a 512 crop %.1f us\n", t, s.us["BM_Quantise512"]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // In child mode, argv[1] is overwritten with the program name and the array is shifted by one.
  // benchmark::Initialize then sees the original flags without "--child".
  if (argc > 1 && std::string(argv[1]) == "--child") {
    argv[1] = argv[0];
    return child(argc - 1, argv + 1);
  }
  int rc = 0;
  // Each worker count runs in its own child, which reads KA_CORE_THREADS from its environment, so
  // every child runs the full benchmark set.
  for (const char* threads : {"1", "8"}) {
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("KA_CORE_THREADS", threads, 1);
      std::vector<char*> args = {argv[0], const_cast<char*>("--child")};
      for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
      args.push_back(nullptr);
      // /proc/self/exe runs this same binary again (on Linux). If execv returns, _Exit(127) ends
      // the child without flushing the stdio buffers copied from the parent.
      execv("/proc/self/exe", args.data());
      std::_Exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Exit codes are ORed together. A child that did not exit normally, for example one killed by
    // a signal, counts as 1.
    rc |= WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  return rc;
}
