// The offline clip renderer on the 1080p demo bundle (crop 512): offline frames per second,
// real-time factor, time to first callback and peak memory per clip length, against the
// serial loop a host would write through the C interface (all deltas, then render and
// paste one frame after another on one thread), plus the delta model's share of a run
// with ONNX Runtime's default spinning and with spinning off. The worker pool's size is
// fixed once per process, so each thread count runs in a child process of its own.
// Beside it, the same clip through the utterance runtime, unpaced (all speech pushed at
// once, then frames pulled as soon as they are ready), on the same bundle and threads.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/ka_fca.h"
#include "ka/ka.h"
#include "ka_bench_child.h"


namespace {

using Clock = std::chrono::steady_clock;

std::string dir() { return std::string(KA_BENCH_FIXTURES) + "/stream-utt-bench"; }
std::string bundle() { return dir() + "/hd"; }
std::string encoder() { return dir() + "/enc_rms.onnx"; }
std::string motion() { return dir() + "/model"; }

int threads() {
  const char* t = std::getenv("KA_CORE_THREADS");
  return t ? std::atoi(t) : 2;
}

// The spoken clip repeated to `seconds`.
std::vector<float> clip(int seconds) {
  std::ifstream f(dir() + "/speech.f32", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
  std::vector<float> s(bytes.size() / 4);
  std::memcpy(s.data(), bytes.data(), s.size() * 4);
  std::vector<float> out(size_t(seconds) * 16000);
  for (size_t i = 0; i < out.size(); ++i) out[i] = s[i % s.size()];
  return out;
}

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

long statusKiB(const char* key) {
  std::ifstream st("/proc/self/status");
  for (std::string line; std::getline(st, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}

// Resets the peak resident size to the current one, so VmHWM then gives one run's peak.
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

[[noreturn]] void die(const char* what, const char* text) {
  std::fprintf(stderr, "stream_bench: %s: %s\n", what, text);
  std::exit(1);
}

struct First {
  Clock::time_point start, first;
  bool seen = false;
  static void cb(void* u, int, const uint8_t* rgb, int, int) {
    auto* f = static_cast<First*>(u);
    if (!f->seen) {
      f->first = Clock::now();
      f->seen = true;
    }
    benchmark::DoNotOptimize(rgb[0]);
  }
};

std::map<std::string, double> figures;

void BM_StreamRun(benchmark::State& state) {
  const int seconds = int(state.range(0));
  const std::vector<float> pcm = clip(seconds);
  ka_stream* s = ka_stream_create(bundle().c_str(), encoder().c_str(), threads(), 0, 1.0f);
  if (!s) die("ka_stream_create", ka_stream_last_error());
  // A first short run, so the director's and the allocators' one-time growth is not
  // counted against the clip.
  const std::vector<float> warm = clip(1);
  if (ka_stream_run(s, warm.data(), int(warm.size()), nullptr, nullptr) < 0) die("ka_stream_run", ka_stream_last_error());
  for (auto _ : state) {
    First f;
    resetPeak();
    f.start = Clock::now();
    const int n = ka_stream_run(s, pcm.data(), int(pcm.size()), &First::cb, &f);
    const auto end = Clock::now();
    if (n < 0) die("ka_stream_run", ka_stream_last_error());
    const double wall = ms(f.start, end);
    const double peakMiB = double(statusKiB("VmHWM:")) / 1024.0;
    state.counters["fps"] = n / (wall / 1000);
    state.counters["rtf"] = seconds / (wall / 1000);
    state.counters["first_ms"] = ms(f.start, f.first);
    state.counters["peak_MiB"] = peakMiB;
    figures["stream" + std::to_string(seconds)] = wall;
    figures["first" + std::to_string(seconds)] = ms(f.start, f.first);
    figures["peak" + std::to_string(seconds)] = peakMiB;
  }
  ka_stream_destroy(s);
}

// What a host writes without the renderer: all deltas, then render and paste frame by frame.
void BM_SerialLoop(benchmark::State& state) {
  const int seconds = int(state.range(0));
  const std::vector<float> pcm = clip(seconds);
  ka_ctx* ctx = ka_create(bundle().c_str(), "render", threads(), "");
  if (!ctx) die("ka_create", ka_last_error());
  ka_fca* fca = ka_fca_create(encoder().c_str(), (bundle() + "/fca_stream.onnx").c_str(), threads());
  if (!fca) die("ka_fca_create", ka_fca_last_error());
  std::ifstream xf(bundle() + "/xs_target.bin", std::ios::binary);
  std::vector<float> xs(size_t(ka_nt(ctx)) * 63);
  xf.read(reinterpret_cast<char*>(xs.data()), std::streamsize(xs.size() * 4));
  std::vector<uint8_t> frame(size_t(ka_width(ctx)) * size_t(ka_height(ctx)) * 3);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const int N = int((pcm.size() + 639) / 640);
    std::vector<float> d(size_t(N) * 63);
    if (ka_fca_deltas(fca, pcm.data(), int(pcm.size()), d.data(), N) != N) die("ka_fca_deltas", ka_fca_last_error());
    for (int i = 0; i < N; ++i) {
      const int si = i % ka_nt(ctx);
      float drv[63];
      for (int j = 0; j < 63; ++j) drv[j] = d[size_t(i) * 63 + size_t(j)] + xs[size_t(si) * 63 + size_t(j)];
      const float* crop = ka_render_kp_crop(ctx, si, &xs[size_t(si) * 63], drv);
      if (!crop || !ka_paste_crop(ctx, si, crop, frame.data(), frame.size())) die("serial frame", ka_last_error());
      benchmark::DoNotOptimize(frame[0]);
    }
    const double wall = ms(t0, Clock::now());
    state.counters["fps"] = N / (wall / 1000);
    figures["serial" + std::to_string(seconds)] = wall;
  }
  ka_fca_destroy(fca);
  ka_destroy(ctx);
}

// The delta model alone: range(1) 0 is ONNX Runtime's default spinning, 1 spinning off.
void BM_Deltas(benchmark::State& state) {
  const int seconds = int(state.range(0));
  const bool off = state.range(1) != 0;
  const std::vector<float> pcm = clip(seconds);
  ka::fca::Model m(encoder(), bundle() + "/fca_stream.onnx", threads(), off ? ka::fca::Spin::Off : ka::fca::Spin::Default);
  std::vector<float> d(size_t(ka::fca::framesOf(int64_t(pcm.size()))) * 63);
  double best = 1e30;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    m.deltas(pcm.data(), int64_t(pcm.size()), d.data());
    best = std::min(best, ms(t0, Clock::now()));
  }
  figures[std::string(off ? "nospin" : "spin") + std::to_string(seconds)] = best;
}

// One utterance through the runtime, unpaced: every sample pushed at once and the end
// marked, then frames pulled as soon as they are ready until the face is idle again.
// Returns the milliseconds from the push to the last speech or ramp frame and counts them.
struct Utterance {
  double wall = 0;
  int speech = 0, ramp = 0;
};

Utterance speak(ka_utt* u, const std::vector<int16_t>& pcm, std::vector<uint8_t>& frame) {
  ka_utt_frame_info info{};
  while (ka_utt_frames_available(u) > 0) ka_utt_pull_frame(u, frame.data(), frame.size(), &info);  // idle backlog
  Utterance r;
  const auto t0 = Clock::now();
  if (!ka_utt_push_audio(u, pcm.data(), int(pcm.size()))) die("ka_utt_push_audio", ka_utt_last_error());
  ka_utt_end_utterance(u);
  auto last = t0, seen = t0;
  for (;;) {
    if (ka_utt_pull_frame(u, frame.data(), frame.size(), &info) != 1) {
      if (ms(seen, Clock::now()) > 20000) die("utterance", "no frame for 20 s");
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    seen = Clock::now();
    benchmark::DoNotOptimize(frame[0]);
    if (info.kind == 1) ++r.speech, last = seen;
    else if (info.kind == 2) ++r.ramp, last = seen;
    else if (r.speech > 0) break;  // idle after the speech: the utterance is over
  }
  char msg[256];
  uint64_t failures = 0;
  if (ka_utt_render_status(u, msg, sizeof msg, &failures) < 0 || failures) die("ka_utt render", msg);
  r.wall = ms(t0, last);
  return r;
}

std::vector<int16_t> pcm16(const std::vector<float>& f) {
  std::vector<int16_t> s(f.size());
  for (size_t i = 0; i < f.size(); ++i) s[i] = int16_t(std::lround(std::clamp(f[i] * 32768.0f, -32768.0f, 32767.0f)));
  return s;
}

void BM_UttRun(benchmark::State& state) {
  const int seconds = int(state.range(0));
  const std::vector<int16_t> pcm = pcm16(clip(seconds));
  ::setenv("W2V_ONNX", (dir() + "/w2v/w2v.onnx").c_str(), 1);
  ka_ctx* ctx = ka_create(bundle().c_str(), "render", threads(), "");
  if (!ctx) die("ka_create", ka_last_error());
  const std::string model = motion();
  ka_utt_opts o{};
  o.motion_dir = model.c_str();
  o.threads = threads();
  o.steady_model = "-";  // the bundle has the one-frame director only, as the offline renderer uses
  ka_utt* u = ka_utt_create(ctx, &o);
  if (!u) die("ka_utt_create", ka_utt_last_error());
  int ready;
  while ((ready = ka_utt_ready(u)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (ready < 0) die("ka_utt_ready", ka_utt_last_error());
  std::vector<uint8_t> frame(size_t(ka_width(ctx)) * size_t(ka_height(ctx)) * 3);
  speak(u, pcm16(clip(1)), frame);  // as the offline run: one-time growth is not counted
  for (auto _ : state) {
    const Utterance r = speak(u, pcm, frame);
    state.counters["fps"] = (r.speech + r.ramp) / (r.wall / 1000);
    state.counters["speech_frames"] = r.speech;
    state.counters["ramp_frames"] = r.ramp;
    figures["utt" + std::to_string(seconds)] = r.wall;
    figures["uttframes" + std::to_string(seconds)] = r.speech + r.ramp;
    figures["uttspeech" + std::to_string(seconds)] = r.speech;
  }
  ka_utt_destroy(u);
  ka_destroy(ctx);
}

BENCHMARK(BM_StreamRun)->Arg(10)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UttRun)->Arg(10)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SerialLoop)->Arg(10)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Deltas)->Args({10, 0})->Args({10, 1})->Args({60, 0})->Args({60, 1})->Iterations(3)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child") {
    // Flags after --child (a --benchmark_filter, say) pass on to Google Benchmark.
    argv[1] = argv[0];
    int rest = argc - 1;
    benchmark::Initialize(&rest, argv + 1);
    benchmark::RunSpecifiedBenchmarks();
    for (int s : {10, 60}) {
      const std::string k = std::to_string(s);
      if (figures.count("utt" + k) && figures.count("stream" + k)) {
        const double offline = s * 25 / (figures["stream" + k] / 1000);
        const double utt = figures["uttframes" + k] / (figures["utt" + k] / 1000);
        std::printf("threads %d, %d s clip: offline renderer %.1f fps, utterance runtime unpaced %.1f fps "
                    "(%.0f speech + %.0f ramp frames in %.0f ms from the push), offline %.2f x the runtime\n",
                    threads(), s, offline, utt, figures["uttspeech" + k], figures["uttframes" + k] - figures["uttspeech" + k],
                    figures["utt" + k], offline / utt);
      }
      if (!figures.count("serial" + k)) {  // a memory-only child: one clip in a fresh process
        if (figures.count("peak" + k))
          std::printf("threads %d, %d s clip alone in a fresh process: peak %.0f MiB resident\n", threads(), s,
                      figures["peak" + k]);
        continue;
      }
      const double run = figures["stream" + k], serial = figures["serial" + k];
      std::printf("threads %d, %d s clip: %.1f offline fps, real-time factor %.2f, first callback %.0f ms, "
                  "%.2f x the serial loop, deltas %.2f%% of the run (spinning off: %.2f%%), process peak %.0f MiB\n",
                  threads(), s, s * 25 / (run / 1000), s / (run / 1000), figures["first" + k], serial / run,
                  100 * figures["spin" + k] / run, 100 * figures["nospin" + k] / run, figures["peak" + k]);
    }
    return 0;
  }
  const std::string make = std::string("/usr/bin/python3 ") + KA_BENCH_FIXTURE_TOOL + " stream-utt-bench --out " + dir();
  if (std::system(("test -d " + motion() + " || " + make).c_str()) != 0) return 1;
  int rc = 0;
  const std::vector<char*> passOn(argv + 1, argv + argc);
  for (int t : {1, 2, 4}) rc |= ka_bench::runChild(argv[0], {"KA_CORE_THREADS=" + std::to_string(t)}, passOn);
  // Peak memory per clip length, each clip alone in its own process so that nothing an
  // earlier run left in the allocator hides the growth.
  for (const char* f : {"--benchmark_filter=BM_StreamRun/10/", "--benchmark_filter=BM_StreamRun/60/"}) {
    std::vector<char*> only = passOn;
    only.push_back(const_cast<char*>(f));
    rc |= ka_bench::runChild(argv[0], {"KA_CORE_THREADS=2"}, only);
  }
  return rc;
}
