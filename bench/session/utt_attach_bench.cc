// One teeth attach while speech flows: the time the speech frames right after it take to
// come out, beside the same utterance without the attach, on both routes, at the demo
// size (640x360, crop 256, 24 donors) and at 1080p (crop 512, 512 donors, K 16).
// Speech is unpaced (all audio at once, frames pulled as soon as they are there); the
// attach is made from a host thread of its own when speech frame kAt is pulled, and the
// window runs to speech frame kAt + kAfter. Page faults (getrusage ru_minflt, the whole
// process) are counted over the same window.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bundle/ka_files.h"
#include "ka/ka.h"
#include "ka_bench_fixtures.h"
#include "kernels/ka_pool.h"
#include "session/ka_utt_engine.h"
#include "teeth/ka_bankdec_ff.h"
#include "teeth/ka_bundle_tessera.h"
#include "walk_engine.h"

namespace {

constexpr int kAt = 6, kAfter = 8, kTail = 3;
constexpr int kFrames = kAt + kAfter + kTail;

double nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long minorFaults() {
  rusage r;
  getrusage(RUSAGE_SELF, &r);
  return r.ru_minflt;
}

std::vector<float> readRows(const std::string& path) {
  std::vector<uint8_t> b;
  ka::files::readWhole(path, b);
  std::vector<float> r(b.size() / 4);
  std::memcpy(r.data(), b.data(), r.size() * 4);
  return r;
}

using ka_bench::WalkEngine;

struct Size {
  const char* name;
  std::string bundle, sync, pipe, head;  // head: a configuration file, or empty for the member's
};

const Size& size(int i) {
  static const Size sizes[2] = {
      [] {
        const std::string f = ka_bench::fixture("teeth-bundle");
        return Size{"demo 640x360", f + "/bundle", f + "/motion/plain", f + "/motion/a2x", ""};
      }(),
      [] {
        const std::string f = ka_bench::fixture("teeth-bundle-bench");
        return Size{"1080p", f + "/hd", f + "/motion/sync", f + "/motion/pipe", f + "/head_K16.json"};
      }(),
  };
  return sizes[i];
}

struct Attach {
  ka::TesseraAttachInputs m;
  std::vector<uint8_t> donors;
  std::string head;
  explicit Attach(const Size& s) : m(ka::loadTesseraMembers(s.bundle)) {
    std::vector<uint8_t> track;
    ka::files::readWhole(m.bank_track_path, track);
    donors = ka::tessera::decodeBankTrack(track.data(), track.size(), m.n_donors, m.band_h, m.band_w,
                                          std::vector<int>(m.track_order.begin(), m.track_order.end()));
    head = m.head_json;
    if (!s.head.empty()) ka::files::readText(s.head, head);
  }
  int operator()(ka_utt* u) const {
    char err[512] = "";
    const int r = ka_utt_tessera_attach(u, donors.data(), m.n_donors, m.cent.data(), m.c_canon.data(),
                                        m.aperture.data(), m.stamp.data(), m.head_pt.data(), int(m.head_pt.size()),
                                        head.c_str(), m.manifest_json.c_str(), err, sizeof err);
    if (r) std::fprintf(stderr, "utt_attach_bench: %s\n", err);
    return r;
  }
};

// A host thread that attaches when asked, so that the puller never waits for an attach.
// One thread for the whole run: its worker pool is made by the first attach.
class Attacher {
 public:
  explicit Attacher(const Attach& a) : a_(a), t_([this] { loop(); }) {}
  ~Attacher() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  void request(ka_utt* u) {
    {
      std::lock_guard<std::mutex> lk(m_);
      u_ = u, done_ = false;
    }
    cv_.notify_all();
  }
  // The attach's result, once it returned, and how long the call took.
  int wait(double* ms) {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return done_; });
    *ms = ms_;
    return r_;
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || u_; });
      if (stop_) return;
      ka_utt* u = u_;
      u_ = nullptr;
      lk.unlock();
      const double t0 = nowMs();
      const int r = a_(u);
      const double ms = nowMs() - t0;
      lk.lock();
      r_ = r, ms_ = ms, done_ = true;
      cv_.notify_all();
    }
  }
  const Attach& a_;
  std::mutex m_;
  std::condition_variable cv_;
  ka_utt* u_ = nullptr;
  bool stop_ = false, done_ = true;
  int r_ = 0;
  double ms_ = 0;
  std::thread t_;
};

// One utterance's window: speech frame kAt pulled to speech frame kAt + kAfter pulled.
struct Window {
  double ms = 0, gapMs = 0, attachMs = 0;
  long faults = 0;
};

struct Figures {
  std::vector<Window> with, without, beside;
};
Figures figures[2][2];  // [size][route]

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

template <class F>
double medianOf(const std::vector<Window>& w, F f) {
  std::vector<double> v;
  for (const Window& x : w) v.push_back(f(x));
  return median(v);
}

std::vector<int16_t> speechPcm(int samples) {
  std::vector<int16_t> pcm(size_t(samples), 0);
  for (int i = 0; i < samples; ++i) pcm[size_t(i)] = int16_t(6000 * std::sin(i * 0.031));
  return pcm;
}

// One utterance, all audio at once; with `attach`, the attacher is asked when speech
// frame kAt is pulled, to `target` (u, or an idle runtime beside it). Returns when u is
// idle again.
bool utterance(ka_utt* u, std::vector<uint8_t>& out, Attacher* attacher, ka_utt* target, Window* w) {
  static const auto pcm = speechPcm(kFrames * 640);
  ka_utt_push_audio(u, pcm.data(), int(pcm.size()));
  ka_utt_end_utterance(u);
  ka_utt_frame_info info;
  int speech = 0;
  double t0 = 0, last = 0;
  long f0 = 0;
  while (speech < kAt + kAfter) {
    if (ka_utt_pull_frame(u, out.data(), out.size(), &info) != 1) {
      std::this_thread::yield();
      continue;
    }
    if (info.kind != 1) continue;
    const double t = nowMs();
    if (++speech == kAt) {
      t0 = t, f0 = minorFaults();
      if (attacher) attacher->request(target);
    } else if (speech > kAt) {
      w->gapMs = std::max(w->gapMs, t - last);
    }
    last = t;
  }
  w->ms = last - t0;
  w->faults = minorFaults() - f0;
  const bool ok = !attacher || attacher->wait(&w->attachMs) == 0;
  ka_utt_stats st;
  do {
    while (ka_utt_pull_frame(u, out.data(), out.size(), &info) == 1) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ka_utt_get_stats(u, &st);
  } while (st.state != 0);
  return ok;
}

// Args: size (0 demo, 1 1080p), route (0 synchronous, 1 pipelined). Each iteration is
// three utterances, so that all see the same load: without an attach, with one, and with
// one made to an idle runtime beside (the same work off this runtime: what is left of the
// difference is the hand-over itself). The manual time is the window with the attach.
void BM_AttachDuringSpeech(benchmark::State& state) {
  const int si = int(state.range(0)), route = int(state.range(1));
  const Size& s = size(si);
  static std::vector<float> rows[2];
  if (rows[si].empty()) rows[si] = readRows((route ? s.pipe : s.sync) + "/xs_target.bin");
  ka::utt::setEngineFactory([si](const ka::utt::EngineChoice&, std::string*) {
    return std::unique_ptr<ka::utt::Engine>(new WalkEngine(&rows[si]));
  });
  static const Attach* inputs[2] = {};
  if (!inputs[si]) inputs[si] = new Attach(s);
  Attacher attacher(*inputs[si]);

  ka_ctx* c = ka_create(s.bundle.c_str(), "b1", 2, "");
  if (!c) return state.SkipWithError(ka_last_error());
  const std::string dir = route ? s.pipe : s.sync;
  ka_utt_opts o;
  std::memset(&o, 0, sizeof o);
  o.motion_dir = dir.c_str();
  o.steady_model = "-";
  o.threads = 2;
  ka_utt* u = ka_utt_create(c, &o);
  ka_ctx* c2 = ka_create(s.bundle.c_str(), "b1", 2, "");
  ka_utt* u2 = c2 ? ka_utt_create(c2, &o) : nullptr;
  double ms = 0;
  for (ka_utt* x : {u, u2}) {
    while (x && ka_utt_ready(x) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Armed before speech: every utterance runs the pass throughout.
    if (x && ka_utt_ready(x) == 1) attacher.request(x);
    if (x && ka_utt_ready(x) == 1 && attacher.wait(&ms)) return state.SkipWithError("attach");
  }
  if (!u || !u2 || ka_utt_ready(u) != 1 || ka_utt_ready(u2) != 1) {
    ka_utt_destroy(u);
    ka_utt_destroy(u2);
    ka_destroy(c);
    ka_destroy(c2);
    return state.SkipWithError("runtime");
  }

  std::vector<uint8_t> out(size_t(ka_width(c)) * size_t(ka_height(c)) * 3);
  std::memset(out.data(), 0, out.size());
  Figures& fig = figures[si][route];
  Window warm;
  utterance(u, out, &attacher, u, &warm);  // the runtime's and the attacher's first use
  for (auto _ : state) {
    Window without, with, beside;
    utterance(u, out, nullptr, nullptr, &without);
    if (!utterance(u, out, &attacher, u, &with) || !utterance(u, out, &attacher, u2, &beside))
      state.SkipWithError("attach");
    state.SetIterationTime(with.ms / 1000.0);
    fig.without.push_back(without);
    fig.with.push_back(with);
    fig.beside.push_back(beside);
  }
  state.counters["base_ms"] = medianOf(fig.without, [](const Window& w) { return w.ms; });
  state.counters["added_ms"] = medianOf(fig.with, [](const Window& w) { return w.ms; }) - state.counters["base_ms"];
  state.counters["beside_ms"] = medianOf(fig.beside, [](const Window& w) { return w.ms; });
  ka_utt_destroy(u);
  ka_utt_destroy(u2);
  ka_destroy(c);
  ka_destroy(c2);
  ka::utt::setEngineFactory({});
}

BENCHMARK(BM_AttachDuringSpeech)
    ->ArgNames({"size", "route"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(9);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  static const char* kRoute[2] = {"synchronous", "pipelined"};
  std::printf("pool threads %d; medians over pairs of utterances, the %d speech frames after speech frame %d:\n",
              ka::pool::threads(), kAfter, kAt);
  for (int si = 0; si < 2; ++si)
    for (int r = 0; r < 2; ++r) {
      const Figures& f = figures[si][r];
      if (f.with.empty()) continue;
      auto ms = [](const Window& w) { return w.ms; };
      auto gap = [](const Window& w) { return w.gapMs; };
      auto faults = [](const Window& w) { return double(w.faults); };
      const double a = medianOf(f.with, ms), b = medianOf(f.without, ms), c = medianOf(f.beside, ms);
      std::printf("%s, %s: %.1f ms with an attach, %.1f without (%.1f ms a frame), %.1f with the attach made "
                  "beside: the attach adds %.1f ms, of which the hand-over %.1f; largest gap %.1f ms (%.1f without, "
                  "%.1f beside); %.0f faults (%.0f without, %.0f beside); attach call %.1f ms\n",
                  size(si).name, kRoute[r], a, b, b / kAfter, c, a - b, a - c, medianOf(f.with, gap),
                  medianOf(f.without, gap), medianOf(f.beside, gap), medianOf(f.with, faults),
                  medianOf(f.without, faults), medianOf(f.beside, faults),
                  medianOf(f.with, [](const Window& w) { return w.attachMs; }));
    }
  return 0;
}
