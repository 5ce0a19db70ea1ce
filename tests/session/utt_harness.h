#pragma once
// A scripted audio engine behind the runtime's engine interface, and helpers that open
// runtimes on the "utt" fixture bundles and read pulled frames back from their pixels.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ka/ka.h"
#include "ka_test_util.h"
#include "session/ka_utt.h"
#include "session/ka_utt_engine.h"

namespace utt_test {

constexpr int S = 16, W = 64, H = 48, CX = 8, CY = 4;
constexpr size_t kFrameBytes = size_t(W) * H * 3;
constexpr float kBaseLevel = 0.05f, kKpGain = 0.5f, kChunkMark = 0.2f;

inline std::string fix(const std::string& rel) { return ka_test::fixture("utt") + "/" + rel; }

// The target expression row the fixture writes (kafix/utt.py target_rows).
inline float targetValue(int row, int i) { return 0.01f * float(row) + 0.001f * float(i); }

// Row-0 driving offset the scripted engine gives speech frame k of an utterance.
inline float speechOffset(int k) { return 0.02f * float(k % 16); }

struct Script {
  int nt = 10;               // source frames the engine walks
  int createDelayMs = 0;
  bool fail = false;
  std::string failMessage = "ka_motion_create: scripted failure";
  int fixedTotal = -2;       // -2: ceil(samples / 640) after finish
  int stopAfter = -1;        // never more frames than this (an engine that stops short)
  int badIndexAt = -1;       // frame k gets index nt (out of range)
  int callDelayMs = 0;       // each avail call takes this long
  bool refusePush = false;
  int holdUntilFinish = 0;   // 1: no frame before finish
  int startOverride = -1;    // walk from this index whatever reset says
  int pullMax = 0;           // > 0: a pull hands out at most this many frames
  bool holdCreate = false;   // creation waits for FakeFactory::releaseCreate()
  // A scripted backlog: avail call i reports availSeq[i] frames (the last one repeats)
  // and a pull hands out none of them.
  std::vector<int> availSeq;
};

struct Log {
  std::mutex m;
  std::vector<std::string> calls;
  std::vector<float> pushed;
  std::vector<int> pushesPerUtt;  // samples pushed after each reset
  std::atomic<int> live{0}, created{0};
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lk(m);
    return calls;
  }
  void add(const std::string& s) {
    std::lock_guard<std::mutex> lk(m);
    calls.push_back(s);
  }
};

class FakeEngine : public ka::utt::Engine {
 public:
  FakeEngine(Script s, std::shared_ptr<Log> log) : s_(std::move(s)), log_(std::move(log)) { ++log_->live; }
  ~FakeEngine() override { --log_->live; }
  int nt() override { return s_.nt; }
  void setEager(int mode) override { log_->add("set_eager " + std::to_string(mode)); }
  void reset(int start, int dir, int wrap) override {
    log_->add("reset " + std::to_string(start) + " " + std::to_string(dir) + " " + std::to_string(wrap));
    start_ = s_.startOverride >= 0 ? s_.startOverride : start;
    samples_ = 0;
    pulled_ = 0;
    finished_ = false;
    std::lock_guard<std::mutex> lk(log_->m);
    log_->pushesPerUtt.push_back(0);
  }
  int push(const float* x, int n) override {
    log_->add("push " + std::to_string(n));
    if (s_.refusePush) {
      err_ = "ka_motion_push: bad args / already finished";
      return 0;
    }
    samples_ += n;
    std::lock_guard<std::mutex> lk(log_->m);
    log_->pushed.insert(log_->pushed.end(), x, x + n);
    if (!log_->pushesPerUtt.empty()) log_->pushesPerUtt.back() += n;
    return 1;
  }
  void finish() override {
    log_->add("finish");
    finished_ = true;
  }
  int ready() const {
    int r = finished_ ? (samples_ + 639) / 640 : (s_.holdUntilFinish ? 0 : samples_ / 640);
    if (s_.fixedTotal >= 0 && r > s_.fixedTotal) r = s_.fixedTotal;
    if (s_.stopAfter >= 0 && r > s_.stopAfter) r = s_.stopAfter;
    return r;
  }
  int avail() override {
    if (s_.callDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(s_.callDelayMs));
    int a = std::max(0, ready() - pulled_);
    if (!s_.availSeq.empty()) a = s_.availSeq[std::min(availCalls_++, s_.availSeq.size() - 1)];
    if (a == 0 && finished_) err_ = "ka_motion_avail: scripted stall";
    log_->add("avail " + std::to_string(a));
    return a;
  }
  int pull(int* idx, float* xs, float* xd, int max) override {
    log_->add("pull " + std::to_string(max));
    int n = 0;
    if (s_.pullMax > 0 && max > s_.pullMax) max = s_.pullMax;
    if (!s_.availSeq.empty()) max = 0;
    while (n < max && pulled_ < ready()) {
      const int k = pulled_;
      const int i = ((start_ + k) % s_.nt + s_.nt) % s_.nt;
      idx[n] = k == s_.badIndexAt ? s_.nt : i;
      for (int c = 0; c < 63; ++c) xs[n * 63 + c] = xd[n * 63 + c] = targetValue(i, c);
      xd[n * 63] += speechOffset(k);
      ++n;
      ++pulled_;
    }
    if (n == 0) err_ = "ka_motion_pull: scripted stall";
    return n;
  }
  int total() override {
    log_->add("total");
    if (!finished_) return -1;
    return s_.fixedTotal >= 0 ? s_.fixedTotal : (samples_ + 639) / 640;
  }
  std::string lastError() override { return err_; }

 private:
  Script s_;
  std::shared_ptr<Log> log_;
  int start_ = 0, samples_ = 0, pulled_ = 0;
  size_t availCalls_ = 0;
  bool finished_ = false;
  std::string err_;
};

// Installs the scripted engine for the runtimes created while it lives.
class FakeFactory {
 public:
  explicit FakeFactory(Script s = {}) : log(std::make_shared<Log>()), script(std::move(s)) {
    auto lg = log;
    auto sc = &script;
    auto gate = gate_;
    ka::utt::setEngineFactory([lg, sc, gate](const ka::utt::EngineChoice& choice, std::string* err) {
      lg->add(std::string("create ") + (choice.a2x ? "a2x" : "motion") + " " + choice.dir);
      if (sc->createDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(sc->createDelayMs));
      if (sc->holdCreate) gate->wait();
      if (sc->fail) {
        *err = sc->failMessage;
        return std::unique_ptr<ka::utt::Engine>();
      }
      ++lg->created;
      return std::unique_ptr<ka::utt::Engine>(new FakeEngine(*sc, lg));
    });
  }
  ~FakeFactory() {
    releaseCreate();
    ka::utt::setEngineFactory({});
  }
  // Lets a creation held by Script::holdCreate go on. A runtime's destroy waits for its
  // creation, so a test that holds it releases it before the runtime goes.
  void releaseCreate() { gate_->release(); }
  std::shared_ptr<Log> log;
  Script script;

 private:
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void wait() {
      std::unique_lock<std::mutex> lk(m);
      cv.wait(lk, [&] { return open; });
    }
    void release() {
      {
        std::lock_guard<std::mutex> lk(m);
        open = true;
      }
      cv.notify_all();
    }
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

struct Ctx {
  ka_ctx* c = nullptr;
  explicit Ctx(const std::string& bundle, const char* model = "plain") {
    c = ka_create(fix(bundle).c_str(), model, 1, "");
    EXPECT_NE(c, nullptr) << ka_last_error();
  }
  ~Ctx() { ka_destroy(c); }
};

inline ka_utt_opts opts(const std::string& motion, const char* steady = "-") {
  static thread_local std::string dir;
  dir = fix("motion/" + motion);
  ka_utt_opts o;
  std::memset(&o, 0, sizeof o);
  o.motion_dir = dir.c_str();
  o.steady_model = steady;
  o.threads = 1;
  return o;
}

struct Utt {
  ka_utt* u = nullptr;
  Utt(ka_ctx* c, const ka_utt_opts& o) {
    u = ka_utt_create(c, &o);
    EXPECT_NE(u, nullptr) << ka_utt_last_error();
  }
  ~Utt() { ka_utt_destroy(u); }
  operator ka_utt*() const { return u; }
};

// A bound on a hang, not a guess at the machine's speed: a correct run returns as soon as
// cond holds, so the bound is generous enough for a sanitizer build on a loaded machine.
constexpr int kHangMs = 60000;

template <class F>
bool waitFor(F&& cond, int ms = kHangMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

inline bool waitReady(ka_utt* u) {
  return waitFor([&] { return ka_utt_ready(u) != 0; }) && ka_utt_ready(u) == 1;
}

struct Frame {
  ka_utt_frame_info info{};
  int pixIndex = -1;  // target frame index read from a pixel outside the crop
  int cropR = 0;      // red at the crop's centre
  std::vector<uint8_t> rgb;
};

inline int decodeIndex(const uint8_t* px) {
  const int a = int(std::lround((px[0] - 30) / 20.0)), b = int(std::lround((px[1] - 30) / 20.0));
  return a + 10 * b;
}

// Red at the crop centre for a row-0 driving offset dx (plus the chunk mark when chunked).
inline double cropRed(double dx, bool chunk = false) {
  return 255.0 * (2 * kBaseLevel + (chunk ? kChunkMark : 0.0f) + kKpGain * dx);
}

inline bool pullOne(ka_utt* u, Frame& f, int ms = kHangMs) {
  f.rgb.assign(kFrameBytes, 0);
  const bool ok = waitFor([&] { return ka_utt_pull_frame(u, f.rgb.data(), f.rgb.size(), &f.info) == 1; }, ms);
  if (!ok) return false;
  f.pixIndex = decodeIndex(&f.rgb[(size_t(40) * W + 50) * 3]);
  f.cropR = f.rgb[(size_t(CY + S / 2) * W + (CX + S / 2)) * 3];
  return true;
}

// Pulls frames until `stop` says so; returns them. Gives up after `ms` (a bound on a hang)
// or once it holds far more frames than any caller waits for, since a run gone wrong may
// go on making idle frames as fast as they are pulled.
inline std::vector<Frame> pullUntil(ka_utt* u, const std::function<bool(const std::vector<Frame>&)>& stop,
                                    int ms = kHangMs) {
  constexpr size_t kMaxFrames = 4096;
  std::vector<Frame> out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stop(out) && out.size() < kMaxFrames && std::chrono::steady_clock::now() < end) {
    Frame f;
    if (!pullOne(u, f, 200)) continue;
    out.push_back(std::move(f));
  }
  return out;
}

inline std::vector<int16_t> tone(int n) {
  std::vector<int16_t> pcm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) pcm[size_t(i)] = int16_t(1000 * std::sin(i * 0.05));
  return pcm;
}

inline void push(ka_utt* u, int n) {
  const auto pcm = tone(n + 1);  // never an empty vector: a push of 0 samples still needs a buffer
  ASSERT_EQ(ka_utt_push_audio(u, pcm.data(), n), 1) << ka_utt_last_error();
}

inline int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Pulls every frame as soon as it is there, on a thread of its own.
class Drainer {
 public:
  explicit Drainer(ka_utt* u, int pauseMs = 0) : u_(u), pause_(pauseMs), t_([this] { loop(); }) {}
  ~Drainer() { stop(); }
  void stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  std::vector<Frame> frames() {
    std::lock_guard<std::mutex> lk(m_);
    return frames_;
  }
  // Waits until pred holds over the frames pulled so far.
  bool waitUntil(const std::function<bool(const std::vector<Frame>&)>& pred, int ms = kHangMs) {
    return waitFor([&] { return pred(frames()); }, ms);
  }
  // Waits until the ring is empty and every frame pulled from it is recorded here (with
  // this drainer the only puller): what the runtime has made so far is all in frames().
  bool waitDrained(int ms = kHangMs) {
    return waitFor([&] {
      ka_utt_stats st;
      ka_utt_get_stats(u_, &st);
      return ka_utt_frames_available(u_) == 0 && st.frames_pulled == frames().size();
    }, ms);
  }

 private:
  void loop() {
    while (!stop_) {
      Frame f;
      f.rgb.assign(kFrameBytes, 0);
      if (ka_utt_pull_frame(u_, f.rgb.data(), f.rgb.size(), &f.info) != 1) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      f.pixIndex = decodeIndex(&f.rgb[(size_t(40) * W + 50) * 3]);
      f.cropR = f.rgb[(size_t(CY + S / 2) * W + (CX + S / 2)) * 3];
      f.rgb.clear();
      {
        std::lock_guard<std::mutex> lk(m_);
        frames_.push_back(std::move(f));
      }
      if (pause_) std::this_thread::sleep_for(std::chrono::milliseconds(pause_));
    }
  }
  ka_utt* u_;
  int pause_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<Frame> frames_;
  std::thread t_;
};

inline int countKind(const std::vector<Frame>& f, int kind) {
  int n = 0;
  for (const Frame& x : f) n += x.info.kind == kind;
  return n;
}

inline std::string kinds(const std::vector<Frame>& f) {
  std::string s;
  for (const Frame& x : f) s += char('0' + x.info.kind);
  return s;
}

inline std::string status(ka_utt* u, int* result = nullptr, uint64_t* failures = nullptr) {
  char msg[512];
  uint64_t f = 0;
  const int r = ka_utt_render_status(u, msg, sizeof msg, &f);
  if (result) *result = r;
  if (failures) *failures = f;
  return msg;
}

// Render failures counted over a window of at least minMs that goes on until the count has
// moved (or a bound on a hang), so a loaded machine stretches the window instead of
// leaving it empty. ms covers the count's interval; rates are checked against it.
struct FailureWindow {
  uint64_t before = 0, after = 0;
  double ms = 0;
};

inline FailureWindow failureWindow(ka_utt* u, int minMs) {
  FailureWindow w;
  const auto t0 = std::chrono::steady_clock::now();
  status(u, nullptr, &w.before);
  std::this_thread::sleep_for(std::chrono::milliseconds(minMs));
  waitFor([&] {
    status(u, nullptr, &w.after);
    return w.after > w.before;
  });
  w.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return w;
}

}  // namespace utt_test
