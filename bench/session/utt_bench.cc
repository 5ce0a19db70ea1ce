// The utterance runtime at 1920x1080.
// Idle loop: frames a second the host can pull and the runtime's cost per idle frame,
// beside the floor measured in the same run (a target frame from a second context plus
// one W x H x 3 copy, which is all an idle frame needs); create-to-ready and destroy
// times with an instant scripted engine.
// Speech, on the audio-to-expression engine with the fixture models: unpaced (all audio
// at once, frames pulled as soon as they are there) beside the serial C-interface loop
// (render + paste a frame); and real time (20 ms pushes on the clock, pulls at 25 fps):
// first-frame latency beside the engine's cadence floor, availability jitter, underruns,
// interrupt latency, cores used and peak memory.
// Teeth mode: the same unpaced speech on a 1080p bundle with a crop-512 teeth bank,
// without the pass and with it on either route (K 64 and 16), with the attach time.
// Paced, on 2 threads: speech as a host gives it on both paste routes (and with the teeth
// pass off and on): empty ticks after the first speech frame and page faults a speech
// frame. "utt_bench --paced" runs only that.
// The worker pool's size is fixed once per process, so each thread count runs in a child
// process.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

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
#include "bundle/ka_files.h"
#include "session/ka_utt_engine.h"
#include "teeth/ka_bankdec_ff.h"
#include "teeth/ka_bundle_tessera.h"
#include "ka_bench_child.h"
#include "walk_engine.h"


namespace {

std::string bundleDir() { return std::string(KA_BENCH_FIXTURES) + "/capi-bench/hd"; }
std::string uttFixture() { return std::string(KA_BENCH_FIXTURES) + "/utt"; }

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
  ka::utt::setEngineFactory([](const ka::utt::EngineChoice&, std::string*) {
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

// ------------------------------------------------------------------ speech

ka_utt_opts speechOptions() {
  static const std::string dir = uttFixture() + "/motion/a2x_bench";
  ka_utt_opts o = options();
  o.motion_dir = dir.c_str();
  return o;
}

ka_utt* openSpeech(ka_ctx* c) {
  ka::utt::setEngineFactory({});
  const ka_utt_opts o = speechOptions();
  ka_utt* u = ka_utt_create(c, &o);
  if (!u) return nullptr;
  while (ka_utt_ready(u) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (ka_utt_ready(u) != 1) {
    std::fprintf(stderr, "utt_bench: %s\n", ka_utt_last_error());
    ka_utt_destroy(u);
    return nullptr;
  }
  return u;
}

std::vector<int16_t> speechPcm(int samples) {
  std::vector<int16_t> pcm(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) pcm[size_t(i)] = int16_t(6000 * std::sin(i * 0.031) * (0.6 + 0.4 * std::sin(i * 0.0007)));
  return pcm;
}

double cpuSeconds() {
  rusage r;
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + 1e-6 * double(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

double nowSec() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

constexpr int kSpeechFrames = 100;

// Unpaced: every sample at once; manual time per delivered speech frame.
void BM_SpeechUnpaced(benchmark::State& state) {
  ka_ctx* c = runtimeContext().ctx;
  ka_utt* u = openSpeech(c);
  if (!u) {
    state.SkipWithError("engine did not load");
    return;
  }
  std::vector<uint8_t> out(frameBytes(c));
  const auto pcm = speechPcm(kSpeechFrames * 640);
  ka_utt_frame_info info;
  for (auto _ : state) {
    const double t0 = nowSec();
    ka_utt_push_audio(u, pcm.data(), int(pcm.size()));
    ka_utt_end_utterance(u);
    int speech = 0;
    while (speech < kSpeechFrames) {
      if (ka_utt_pull_frame(u, out.data(), out.size(), &info) != 1) {
        std::this_thread::yield();
        continue;
      }
      speech += info.kind == 1;
    }
    state.SetIterationTime((nowSec() - t0) / kSpeechFrames);
    // Let the ramp play out before the next utterance.
    ka_utt_stats st;
    do {
      while (ka_utt_pull_frame(u, out.data(), out.size(), &info) == 1) {
      }
      ka_utt_get_stats(u, &st);
    } while (st.state != 0);
  }
  ka_utt_destroy(u);
}

// The serial C-interface loop a host could write instead: render, then paste, per frame.
void BM_SerialRenderPaste(benchmark::State& state) {
  ka_ctx* c = floorContext().ctx;
  std::vector<float> kp(63, 0.0f);
  int i = 0;
  for (auto _ : state) {
    const int si = i % ka_nt(c);
    ka_render_kp_crop(c, si, kp.data(), kp.data());
    benchmark::DoNotOptimize(ka_paste_last(c, si));
    ++i;
  }
}

// Pushes the clip as a host would, 20 ms of audio per 20 ms of clock from its start, and
// ends the utterance once the clip is in.
void pace(ka_utt* u, const std::vector<int16_t>& pcm, double elapsed, size_t& pushed, bool& ended) {
  const size_t due = std::min(pcm.size(), size_t(elapsed / 0.02 + 1) * 320);
  if (due > pushed) {
    ka_utt_push_audio(u, pcm.data() + pushed, int(due - pushed));
    pushed = due;
  }
  if (pushed == pcm.size() && !ended) {
    ka_utt_end_utterance(u);
    ended = true;
  }
}

struct RealTime {
  double hostFirstMs = 0, firstFrameMs = 0, p50 = 0, p99 = 0, interruptMs = 0, cores = 0;
  int underruns = 0;
  long peakKb = 0;
};

// 20 ms pushes on the clock while pulling at 25 fps; then an interrupt.
RealTime realTime(ka_ctx* c) {
  RealTime r;
  ka_utt* u = openSpeech(c);
  if (!u) return r;
  std::vector<uint8_t> out(frameBytes(c));
  const auto pcm = speechPcm(kSpeechFrames * 640);
  ka_utt_frame_info info;
  const double cpu0 = cpuSeconds(), t0 = nowSec();
  size_t pushed = 0;
  double nextPull = t0, firstSpeech = -1, lastAvail = -1;
  std::vector<double> gaps;
  bool ended = false;
  int speech = 0;
  while (speech < kSpeechFrames) {
    const double t = nowSec();
    pace(u, pcm, t - t0, pushed, ended);
    if (t >= nextPull) {
      nextPull += 0.04;
      if (ka_utt_pull_frame(u, out.data(), out.size(), &info) == 1) {
        if (info.kind == 1) {
          if (firstSpeech < 0) firstSpeech = t;
          ++speech;
          if (lastAvail >= 0) gaps.push_back((t - lastAvail) * 1000.0);
          lastAvail = t;
        }
      } else if (firstSpeech >= 0) {
        ++r.underruns;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  r.hostFirstMs = (firstSpeech - t0) * 1000.0;
  ka_utt_stats st;
  ka_utt_get_stats(u, &st);
  r.firstFrameMs = st.first_frame_ms;
  std::sort(gaps.begin(), gaps.end());
  if (!gaps.empty()) {
    r.p50 = gaps[gaps.size() / 2];
    r.p99 = gaps[std::min(gaps.size() - 1, size_t(double(gaps.size()) * 0.99))];
  }
  // Interrupt in the middle of a second utterance: time to the first frame of the new
  // generation.
  ka_utt_push_audio(u, pcm.data(), int(pcm.size()));
  ka_utt_end_utterance(u);
  do {
    while (ka_utt_pull_frame(u, out.data(), out.size(), &info) == 1 && info.kind != 1) {
    }
  } while (info.kind != 1);
  uint64_t lastSeq = info.seq;
  while (ka_utt_frames_available(u) < 8) std::this_thread::yield();
  for (int k = 0; k < 8; ++k) ka_utt_pull_frame(u, out.data(), out.size(), &info);
  lastSeq = info.seq;
  const double ti = nowSec();
  ka_utt_interrupt(u);
  for (;;) {
    if (ka_utt_pull_frame(u, out.data(), out.size(), &info) == 1 && info.seq > lastSeq + 1) break;
    std::this_thread::yield();
  }
  r.interruptMs = (nowSec() - ti) * 1000.0;
  r.cores = (cpuSeconds() - cpu0) / (nowSec() - t0);
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  r.peakKb = ru.ru_maxrss;
  ka_utt_destroy(u);
  return r;
}

// ------------------------------------------------------------------ teeth

// The teeth mode: unpaced speech on the 1080p bundle with a crop-512 teeth bank (512
// donors, window 192 x 160), without the pass, with it on the synchronous route and on
// the pipelined route, for K 64 and 16; delivered frames a second, the stage report's
// stageB (pipelined route only: the synchronous route has no teeth stage counters) and
// the attach time.
std::string teethFixture() { return std::string(KA_BENCH_FIXTURES) + "/teeth-bundle-bench"; }

std::vector<float> readRows(const std::string& path) {
  std::vector<float> r;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    r.resize(size_t(std::ftell(f)) / 4);
    std::fseek(f, 0, SEEK_SET);
    if (std::fread(r.data(), 4, r.size(), f) != r.size()) r.clear();
    std::fclose(f);
  }
  return r;
}

using ka_bench::WalkEngine;

struct TeethInputs {
  ka::TesseraAttachInputs m;
  std::vector<uint8_t> donors;
  std::string head[2];  // K 64, K 16
  bool ok = false;
  TeethInputs() {
    try {
      m = ka::loadTesseraMembers(teethFixture() + "/hd");
      std::vector<uint8_t> track;
      ka::files::readWhole(m.bank_track_path, track);
      donors = ka::tessera::decodeBankTrack(track.data(), track.size(), m.n_donors, m.band_h, m.band_w,
                                            std::vector<int>(m.track_order.begin(), m.track_order.end()));
      ok = ka::files::readText(teethFixture() + "/head_K64.json", head[0]) &&
           ka::files::readText(teethFixture() + "/head_K16.json", head[1]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "utt_bench: teeth inputs: %s\n", e.what());
    }
  }
  int attach(ka_utt* u, int k) const {
    char err[512] = "";
    const int r = ka_utt_tessera_attach(u, donors.data(), m.n_donors, m.cent.data(), m.c_canon.data(),
                                        m.aperture.data(), m.stamp.data(), m.head_pt.data(), int(m.head_pt.size()),
                                        head[k].c_str(), m.manifest_json.c_str(), err, sizeof err);
    if (r) std::fprintf(stderr, "utt_bench: %s\n", err);
    return r;
  }
};

const TeethInputs& teethInputs() {
  static const TeethInputs in;
  return in;
}

Context& teethContext() {
  static struct TC : Context {
    TC() {
      ka_destroy(ctx);
      ctx = ka_create((teethFixture() + "/hd").c_str(), "b1", threadsAsked(), "");
      if (!ctx) {
        std::fprintf(stderr, "utt_bench: %s\n", ka_last_error());
        std::exit(1);
      }
    }
  } c;
  return c;
}

struct TeethRun {
  double attachMs = 0, stageBMs = -1;
};
TeethRun teethRuns[2][3];  // [route][none, K64, K16]

// The stage report of a runtime's destruction, read from standard error.
double destroyWithStageReport(ka_utt* u) {
  std::fflush(stderr);
  char path[] = "/tmp/utt_bench_stageXXXXXX";
  const int fd = mkstemp(path);
  const int saved = dup(2);
  dup2(fd, 2);
  setenv("KA_UTT_STAGE_REPORT", "1", 1);
  ka_utt_destroy(u);
  unsetenv("KA_UTT_STAGE_REPORT");
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  ka::files::readText(path, text);
  close(fd);
  unlink(path);
  const size_t at = text.find("stageB_ms=");
  return at == std::string::npos ? -1.0 : std::atof(text.c_str() + at + 10);
}

// Fewer frames than the plain speech runs: the pass costs hundreds of milliseconds a frame
// at 512 donors.
constexpr int kTeethFrames = 30;

void BM_TeethSpeech(benchmark::State& state) {
  const int route = int(state.range(0)), pass = int(state.range(1));
  static const std::vector<float> rows = readRows(teethFixture() + "/motion/sync/xs_target.bin");
  ka::utt::setEngineFactory([](const ka::utt::EngineChoice&, std::string*) {
    return std::unique_ptr<ka::utt::Engine>(new WalkEngine(&rows));
  });
  const TeethInputs& in = teethInputs();
  if (!in.ok) {
    state.SkipWithError("teeth inputs");
    return;
  }
  ka_ctx* c = teethContext().ctx;
  const std::string dir = teethFixture() + (route ? "/motion/pipe" : "/motion/sync");
  ka_utt_opts o = options();
  o.motion_dir = dir.c_str();
  ka_utt* u = ka_utt_create(c, &o);
  while (u && ka_utt_ready(u) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!u || ka_utt_ready(u) != 1) {
    state.SkipWithError("runtime");
    ka_utt_destroy(u);
    return;
  }
  TeethRun& tr = teethRuns[route][pass];
  if (pass) {
    const double t0 = nowSec();
    if (in.attach(u, pass - 1)) {
      state.SkipWithError("attach");
      ka_utt_destroy(u);
      return;
    }
    tr.attachMs = (nowSec() - t0) * 1000.0;
  }
  std::vector<uint8_t> out(frameBytes(c));
  const auto pcm = speechPcm(kTeethFrames * 640);
  ka_utt_frame_info info;
  for (auto _ : state) {
    const double t0 = nowSec();
    ka_utt_push_audio(u, pcm.data(), int(pcm.size()));
    ka_utt_end_utterance(u);
    int speech = 0;
    while (speech < kTeethFrames) {
      if (ka_utt_pull_frame(u, out.data(), out.size(), &info) != 1) {
        std::this_thread::yield();
        continue;
      }
      speech += info.kind == 1;
    }
    state.SetIterationTime((nowSec() - t0) / kTeethFrames);
    ka_utt_stats st;
    do {
      while (ka_utt_pull_frame(u, out.data(), out.size(), &info) == 1) {
      }
      ka_utt_get_stats(u, &st);
    } while (st.state != 0);
  }
  tr.stageBMs = destroyWithStageReport(u);
}

// ------------------------------------------------------------------ paced, memory

// Speech paced as a host gives it (20 ms pushes on the clock, one pull every 40 ms) on a
// 1080p bundle: the ticks that find the ring empty after the first speech frame, and the
// page faults (getrusage ru_minflt, the whole process) per speech frame between the
// first and the last speech frame pulled.
struct Paced {
  int speech = 0, ticks = 0, empty = 0;
  double faultsPerFrame = -1;
};

long minorFaults() {
  rusage r;
  getrusage(RUSAGE_SELF, &r);
  return r.ru_minflt;
}

Paced pacedRun(ka_utt* u, ka_ctx* c, int frames) {
  Paced r;
  std::vector<uint8_t> out(frameBytes(c));
  const auto pcm = speechPcm(frames * 640);
  ka_utt_frame_info info;
  // The output buffer is touched before counting.
  std::memset(out.data(), 0, out.size());
  const double t0 = nowSec();
  size_t pushed = 0;
  double nextPull = t0;
  bool ended = false;
  long faults0 = 0, faults1 = 0;
  while (r.speech < frames) {
    const double t = nowSec();
    pace(u, pcm, t - t0, pushed, ended);
    if (t >= nextPull) {
      nextPull += 0.04;
      const bool got = ka_utt_pull_frame(u, out.data(), out.size(), &info) == 1;
      if (r.speech > 0) {
        ++r.ticks;
        r.empty += !got;
      }
      if (got && info.kind == 1) {
        if (++r.speech == 1) faults0 = minorFaults();
        faults1 = minorFaults();
      }
    }
    if (t - t0 > 120.0) break;  // a stuck runtime ends the study
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  if (r.speech > 1) r.faultsPerFrame = double(faults1 - faults0) / double(r.speech - 1);
  // Let the ramp play out.
  ka_utt_stats st;
  do {
    while (ka_utt_pull_frame(u, out.data(), out.size(), &info) == 1) {
    }
    ka_utt_get_stats(u, &st);
  } while (st.state != 0);
  return r;
}

// The audio-to-expression engine with the fixture models on the 1080p bundle (crop 256),
// and the teeth bundle (1080p, crop 512) walked by its own keypoint rows, teeth pass off
// and on (K 16); each on both paste routes. A first utterance warms the runtime up; the
// second is counted.
void pacedStudy() {
  static const char* kRoute[2] = {"in place", "paste thread"};
  for (int pipe = 0; pipe < 2; ++pipe) {
    setenv("KA_UTT_PIPELINE_PASTE", pipe ? "1" : "0", 1);
    ka_ctx* c = runtimeContext().ctx;
    if (ka_utt* u = openSpeech(c)) {
      pacedRun(u, c, 25);
      const Paced p = pacedRun(u, c, kSpeechFrames);
      ka_utt_destroy(u);
      std::printf("threads %d: paced a2x, %s: %d speech frames, %d of %d ticks empty after the first; "
                  "%.1f page faults a speech frame\n",
                  threadsAsked(), kRoute[pipe], p.speech, p.empty, p.ticks, p.faultsPerFrame);
    }
  }
  static const std::vector<float> rows = readRows(teethFixture() + "/motion/sync/xs_target.bin");
  ka::utt::setEngineFactory([](const ka::utt::EngineChoice&, std::string*) {
    return std::unique_ptr<ka::utt::Engine>(new WalkEngine(&rows));
  });
  const TeethInputs& in = teethInputs();
  ka_ctx* c = teethContext().ctx;
  for (int pipe = 0; pipe < 2; ++pipe) {
    for (int teeth = 0; teeth < 2; ++teeth) {
      if (teeth && !in.ok) continue;
      const std::string dir = teethFixture() + (pipe ? "/motion/pipe" : "/motion/sync");
      setenv("KA_UTT_PIPELINE_PASTE", pipe ? "1" : "0", 1);
      ka_utt_opts o = options();
      o.motion_dir = dir.c_str();
      ka_utt* u = ka_utt_create(c, &o);
      while (u && ka_utt_ready(u) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!u || ka_utt_ready(u) != 1 || (teeth && in.attach(u, 1))) {
        ka_utt_destroy(u);
        continue;
      }
      const int frames = teeth ? kTeethFrames : kSpeechFrames;
      pacedRun(u, c, teeth ? 10 : 25);
      const Paced p = pacedRun(u, c, frames);
      ka_utt_destroy(u);
      std::printf("threads %d: paced walk (crop 512), %s, teeth %s: %d speech frames, %d of %d ticks empty after "
                  "the first; %.1f page faults a speech frame\n",
                  threadsAsked(), kRoute[pipe], teeth ? "K 16" : "off", p.speech, p.empty, p.ticks,
                  p.faultsPerFrame);
    }
  }
  unsetenv("KA_UTT_PIPELINE_PASTE");
  ka::utt::setEngineFactory({});
}

BENCHMARK(BM_IdleFloor)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_UttIdle)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CreateToReady)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(0.5);
BENCHMARK(BM_Destroy)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(0.5);
BENCHMARK(BM_SerialRenderPaste)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SpeechUnpaced)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
// Route 0 synchronous, 1 pipelined; pass 0 none, 1 K 64, 2 K 16.
BENCHMARK(BM_TeethSpeech)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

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
      if (n.find("SerialRenderPaste") != std::string::npos) serial = ms;
      if (n.find("SpeechUnpaced") != std::string::npos) speech = ms;
      if (n.find("TeethSpeech/") != std::string::npos) {
        int route = 0, pass = 0;
        if (std::sscanf(n.c_str(), "BM_TeethSpeech/%d/%d", &route, &pass) == 2 && route >= 0 && route < 2 &&
            pass >= 0 && pass < 3)
          teeth[route][pass] = ms;
      }
    }
  }
  double floor = 0, idle = 0, ready = 0, destroy = 0, serial = 0, speech = 0;
  double teeth[2][3] = {};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child") {
    if (argc > 2 && std::string(argv[2]) == "--paced") {
      pacedStudy();
      return 0;
    }
    int one = 1;
    benchmark::Initialize(&one, argv);
    Summary s;
    benchmark::RunSpecifiedBenchmarks(&s);
    std::printf("threads %d: idle frames %.1f/s (%.3f ms a 1080p frame), floor %.3f ms (target frame + copy), "
                "ratio %.2f; create-to-ready %.3f ms, destroy %.3f ms\n",
                threadsAsked(), s.idle > 0 ? 1000.0 / s.idle : 0.0, s.idle, s.floor,
                s.floor > 0 ? s.idle / s.floor : 0.0, s.ready, s.destroy);
    std::printf("threads %d: speech unpaced %.1f frames/s (%.3f ms a frame), serial render + paste %.1f frames/s "
                "(%.3f ms), ratio %.2f\n",
                threadsAsked(), s.speech > 0 ? 1000.0 / s.speech : 0.0, s.speech,
                s.serial > 0 ? 1000.0 / s.serial : 0.0, s.serial, s.serial > 0 ? s.speech / s.serial : 0.0);
    static const char* kRoute[2] = {"synchronous", "pipelined"};
    static const char* kPass[3] = {"no pass", "K 64", "K 16"};
    for (int r = 0; r < 2; ++r)
      for (int p = 0; p < 3; ++p) {
        const double ms = s.teeth[r][p], bare = s.teeth[r][0];
        std::printf("threads %d: teeth %s, %s: %.1f frames/s (%.3f ms a frame), ratio to no pass %.2f", threadsAsked(),
                    kRoute[r], kPass[p], ms > 0 ? 1000.0 / ms : 0.0, ms, bare > 0 ? ms / bare : 0.0);
        if (p) std::printf(", attach %.1f ms", teethRuns[r][p].attachMs);
        if (r == 1 && p && teethRuns[r][p].stageBMs >= 0) std::printf(", stageB %.3f ms", teethRuns[r][p].stageBMs);
        std::printf("\n");
      }
    const RealTime rt = realTime(runtimeContext().ctx);
    std::printf("threads %d: real time: first speech frame %.1f ms host-side, first_frame_ms %.1f, cadence floor "
                "%.1f ms (9601 samples); frame gaps p50 %.1f ms p99 %.1f ms; underruns %d; interrupt to new frame "
                "%.1f ms; cores %.2f; peak RSS %.1f MB\n",
                threadsAsked(), rt.hostFirstMs, rt.firstFrameMs, 9601.0 / 16.0, rt.p50, rt.p99, rt.underruns,
                rt.interruptMs, rt.cores, double(rt.peakKb) / 1024.0);
    if (threadsAsked() == 2) pacedStudy();
    return 0;
  }
  try {
    ka_bench::fixture("capi-bench");
    ka_bench::fixture("utt");
    ka_bench::fixture("teeth-bundle-bench");
    setenv("W2V_ONNX", (uttFixture() + "/w2v/w2v.onnx").c_str(), 1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  // "--paced": only the paced study, on 2 threads.
  if (argc > 1 && std::string(argv[1]) == "--paced") {
    char paced[] = "--paced";
    return ka_bench::runChild(argv[0], {"KA_CORE_THREADS=2"}, {paced});
  }
  int rc = 0;
  for (int threads : {2, 8}) rc |= ka_bench::runChild(argv[0], {"KA_CORE_THREADS=" + std::to_string(threads)});
  return rc;
}
