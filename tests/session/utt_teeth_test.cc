// The teeth pass on the utterance runtime: attach refusals, the one-frame hold, the failure
// latch and re-attach, interrupts, both routes, the host queries, and attaches while
// speech flows. The runtime runs on the demo bundle of the "teeth-bundle" fixture with
// the members read through the teeth member loader, as a host would, and a scripted
// audio engine that walks the bundle's own keypoint rows.
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/ka_utt.h"
#include "teeth/ka_bankdec_ff.h"
#include "teeth/ka_bundle_tessera.h"
#include "utt_harness.h"

namespace {

using utt_test::threadCount;
using utt_test::tone;
using utt_test::waitFor;

constexpr int kW = 640, kH = 360;
constexpr size_t kFrameBytes = size_t(kW) * kH * 3;
// Lip rows of the compose mask; moving them 0.12 (about 15 crop pixels) puts the mouth
// beyond the stamp's pad of 8.
constexpr int kLipRows[] = {14, 15, 16, 17, 18, 19, 20};
constexpr float kMouthMove = 0.12f;
// Bounds on a hang, never guesses at the machine's speed: a wait for a state gives up
// after kHangMs, a wait on flowing frames after kIdleMs without a new one.
constexpr int kHangMs = 60000, kIdleMs = 30000;

std::string fix(const std::string& rel) { return ka_test::fixture("teeth-bundle") + "/" + rel; }

std::vector<float> targetRows(const std::string& motion) {
  const std::string b = ka_test::readBytes(fix("motion/" + motion + "/xs_target.bin"));
  std::vector<float> r(b.size() / 4);
  std::memcpy(r.data(), b.data(), r.size() * 4);
  return r;
}

// Walks the bundle's rows from source index 0 whatever reset asks, so two runtimes see
// the same frames; the speech frames of the first utterance listed in `moved` carry a
// mouth beyond the pad.
struct Walk {
  std::set<int> moved;
  bool holdUntilFinish = false;
};

class TeethEngine : public ka::utt::Engine {
 public:
  TeethEngine(const Walk& w, const std::vector<float>& rows) : w_(w), rows_(rows) {}
  int nt() override { return int(rows_.size() / 63); }
  void setEager(int) override {}
  void reset(int, int, int) override { samples_ = pulled_ = 0, finished_ = false, ++utt_; }
  int push(const float*, int n) override { return samples_ += n, 1; }
  void finish() override { finished_ = true; }
  int ready() const { return finished_ ? (samples_ + 639) / 640 : (w_.holdUntilFinish ? 0 : samples_ / 640); }
  int avail() override { return std::max(0, ready() - pulled_); }
  int pull(int* idx, float* xs, float* xd, int max) override {
    int n = 0;
    for (; n < max && pulled_ < ready(); ++n, ++pulled_) {
      const int i = pulled_ % nt();
      idx[n] = i;
      std::memcpy(xs + n * 63, rows_.data() + size_t(i) * 63, 63 * sizeof(float));
      std::memcpy(xd + n * 63, rows_.data() + size_t(i) * 63, 63 * sizeof(float));
      if (utt_ == 1 && w_.moved.count(pulled_))
        for (int r : kLipRows) xd[n * 63 + 3 * r + 1] += kMouthMove;
    }
    return n;
  }
  int total() override { return finished_ ? (samples_ + 639) / 640 : -1; }
  std::string lastError() override { return ""; }

 private:
  Walk w_;
  const std::vector<float>& rows_;
  int samples_ = 0, pulled_ = 0, utt_ = 0;
  bool finished_ = false;
};

class Factory {
 public:
  explicit Factory(Walk w = {}, const std::string& motion = "plain") : walk(std::move(w)), rows(targetRows(motion)) {
    ka::utt::setEngineFactory([this](const ka::utt::EngineChoice&, std::string*) {
      return std::unique_ptr<ka::utt::Engine>(new TeethEngine(walk, rows));
    });
  }
  ~Factory() { ka::utt::setEngineFactory({}); }
  Walk walk;
  std::vector<float> rows;
};

// The attach arguments, read from the bundle with the member loader and the bank decoder.
struct Inputs {
  ka::TesseraAttachInputs m;
  std::vector<uint8_t> donors;
  explicit Inputs(const std::string& bundle) : m(ka::loadTesseraMembers(bundle)) {
    const std::string track = ka_test::readBytes(m.bank_track_path);
    std::vector<int> order(m.track_order.begin(), m.track_order.end());
    donors = ka::tessera::decodeBankTrack(reinterpret_cast<const uint8_t*>(track.data()), track.size(), m.n_donors,
                                         m.band_h, m.band_w, order);
  }
};

const Inputs& inputs() {
  static const Inputs in(fix("bundle"));
  return in;
}

// One attach with every argument overridable.
struct Args {
  const uint8_t* donors;
  int n;
  const double *cent, *canon, *aperture;
  const int32_t* stamp;
  const uint8_t* pt;
  int ptLen;
  const char *headJson, *manifestJson;
  explicit Args(const Inputs& in = inputs())
      : donors(in.donors.data()),
        n(in.m.n_donors),
        cent(in.m.cent.data()),
        canon(in.m.c_canon.data()),
        aperture(in.m.aperture.data()),
        stamp(in.m.stamp.data()),
        pt(in.m.head_pt.data()),
        ptLen(int(in.m.head_pt.size())),
        headJson(in.m.head_json.c_str()),
        manifestJson(in.m.manifest_json.c_str()) {}
  int operator()(ka_utt* u, char* err, int cap) const {
    return ka_utt_tessera_attach(u, donors, n, cent, canon, aperture, stamp, pt, ptLen, headJson, manifestJson, err,
                                 cap);
  }
  std::string refusal(ka_utt* u) const {
    char err[1024];
    std::memset(err, 'x', sizeof err);
    return (*this)(u, err, sizeof err) == 1 ? std::string(err) : std::string("<armed>");
  }
};

struct Ctx {
  ka_ctx* c = nullptr;
  explicit Ctx(const std::string& bundle = "bundle") {
    c = ka_create(fix(bundle).c_str(), "b1", 1, "");
    EXPECT_NE(c, nullptr) << ka_last_error();
  }
  ~Ctx() { ka_destroy(c); }
};

struct Utt {
  ka_utt* u = nullptr;
  Utt(ka_ctx* c, const std::string& motion, double silenceS = 0) {
    const std::string dir = fix("motion/" + motion);
    ka_utt_opts o;
    std::memset(&o, 0, sizeof o);
    o.motion_dir = dir.c_str();
    o.steady_model = "-";
    o.threads = 1;
    o.silence_timeout_s = silenceS;
    u = ka_utt_create(c, &o);
    EXPECT_NE(u, nullptr) << ka_utt_last_error();
    EXPECT_TRUE(waitFor([&] { return ka_utt_ready(u) != 0; }, kHangMs));
    EXPECT_EQ(ka_utt_ready(u), 1);
  }
  ~Utt() { ka_utt_destroy(u); }
  operator ka_utt*() const { return u; }
};

struct Frame {
  ka_utt_frame_info info{};
  std::vector<uint8_t> rgb;
};

// Pulls every frame as soon as it is there. Waits look at the frames' records only: a
// copy of every pixel at each look would cost more than the runtime under test.
class Drainer {
 public:
  using Pred = std::function<bool(const std::vector<Frame>&)>;
  using Measure = std::function<size_t(const std::vector<Frame>&)>;

  explicit Drainer(ka_utt* u) : u_(u), t_([this] { loop(); }) {}
  ~Drainer() {
    stop_ = true;
    t_.join();
  }
  // Every frame with its pixels.
  std::vector<Frame> frames() {
    std::lock_guard<std::mutex> lk(m_);
    return frames_;
  }
  // Every frame's record, pixels left out.
  std::vector<Frame> infos() {
    std::lock_guard<std::mutex> lk(m_);
    return infos_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lk(m_);
    return infos_.size();
  }
  // Until pred holds; ms bounds a hang.
  bool waitUntil(const Pred& pred, int ms = kHangMs) {
    return waitFor([&] { return pred(infos()); }, ms);
  }
  // Until pred holds, for as long as progress keeps growing (by default, the frame count):
  // false once it has not grown for idleMs, however long the whole wait has taken.
  bool waitProgress(const Pred& pred, int idleMs = kIdleMs, const Measure& progress = {}) {
    auto measure = [&](const std::vector<Frame>& f) { return progress ? progress(f) : f.size(); };
    std::vector<Frame> f = infos();
    size_t seen = measure(f);
    auto last = std::chrono::steady_clock::now();
    while (!pred(f)) {
      const auto now = std::chrono::steady_clock::now();
      if (const size_t m = measure(f); m != seen) {
        seen = m;
        last = now;
      } else if (now - last > std::chrono::milliseconds(idleMs)) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      f = infos();
    }
    return true;
  }

 private:
  void loop() {
    std::vector<uint8_t> buf(kFrameBytes);
    while (!stop_) {
      Frame f;
      if (ka_utt_pull_frame(u_, buf.data(), buf.size(), &f.info) != 1) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      Frame info;
      info.info = f.info;
      if (f.info.kind != 0) f.rgb = buf;  // idle frames are the bundle's own
      std::lock_guard<std::mutex> lk(m_);
      frames_.push_back(std::move(f));
      infos_.push_back(std::move(info));
    }
  }
  ka_utt* u_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<Frame> frames_, infos_;
  std::thread t_;
};

void push(ka_utt* u, int frames) {
  const auto pcm = tone(frames * 640 + 1);
  ASSERT_EQ(ka_utt_push_audio(u, pcm.data(), frames * 640), 1) << ka_utt_last_error();
}

std::vector<Frame> spoken(const std::vector<Frame>& f) {
  std::vector<Frame> out;
  for (const Frame& x : f)
    if (x.info.kind != 0) out.push_back(x);
  return out;
}

std::vector<int> speechNos(const std::vector<Frame>& f) {
  std::vector<int> out;
  for (const Frame& x : f)
    if (x.info.kind == 1) out.push_back(x.info.speech_no);
  return out;
}

// Frames other than idle ones: what flows while an utterance is spoken.
size_t shown(const std::vector<Frame>& f) {
  size_t n = 0;
  for (const Frame& x : f) n += x.info.kind != 0;
  return n;
}

std::string kinds(const std::vector<Frame>& f) {
  std::string s;
  for (const Frame& x : f) s += char('0' + x.info.kind);
  return s;
}

// An utterance of n speech frames: pushed, ended, and everything up to the first idle
// frame after its ramp pulled.
std::vector<Frame> speak(ka_utt* u, Drainer& d, int n) {
  const size_t before = d.count();
  push(u, n);
  ka_utt_end_utterance(u);
  EXPECT_TRUE(d.waitProgress(
      [&](const std::vector<Frame>& f) {
        int speech = 0;
        for (size_t i = before; i < f.size(); ++i) {
          speech += f[i].info.kind == 1;
          if (speech == n && f[i].info.kind == 0) return true;
        }
        return false;
      },
      kIdleMs, shown))
      << kinds(d.infos());
  const auto all = d.frames();
  return std::vector<Frame>(all.begin() + long(before), all.end());
}

int stats(ka_utt* u, uint64_t* delivered = nullptr, uint64_t* failures = nullptr, std::string* msg = nullptr) {
  char buf[256];
  uint64_t d = 99, f = 99;
  const int r = ka_utt_tessera_stats(u, &d, &f, buf, sizeof buf);
  if (delivered) *delivered = d;
  if (failures) *failures = f;
  if (msg) *msg = buf;
  return r;
}

const std::string kP = "ka_utt_tessera_attach: ";

// ------------------------------------------------------------------ attach

TEST(UttTeethAttach, RefusalsLeaveTheArmedPassAsItWas) {
  Factory ff;
  Ctx ctx;
  Utt u(ctx.c, "plain");
  Drainer d(u);
  ASSERT_EQ(Args()(u, nullptr, 0), 0);
  speak(u, d, 3);
  uint64_t delivered = 0, failures = 0;
  ASSERT_EQ(stats(u, &delivered, &failures), 1);
  ASSERT_EQ(delivered, 3u + 6u);  // the speech frames and the end ramp
  const Inputs& in = inputs();

  std::array<int32_t, 12> badStamp = in.m.stamp, canvas = in.m.stamp;
  badStamp[6] = 0;  // pad
  canvas[0] = canvas[1] = 240;
  const std::string noConfig = R"({"retrieval":{"kshort":24,"aperture_tol":0.25,"cut":16,"K":8}})";
  const std::string kZero = R"({"retrieval":{"kshort":24,"aperture_tol":0.25,"cut":16,"K":0},)"
                            R"("temporal":{"hysteresis":2,"lookahead":2}})";
  const std::string noUnified = R"({"format":"ka-bundle-v0"})";
  const uint8_t junk[16] = {1, 2, 3};
  struct Case {
    const char* name;
    std::function<void(Args&)> edit;
    std::string want;
    bool prefixOnly;
  } cases[] = {
      {"null donors", [](Args& a) { a.donors = nullptr; },
       kP + "a required member is null \xE2\x80\x94 this ABI has no partial-attach state", false},
      {"null manifest", [](Args& a) { a.manifestJson = nullptr; },
       kP + "a required member is null \xE2\x80\x94 this ABI has no partial-attach state", false},
      {"null head_pt, bad length", [](Args& a) { a.pt = nullptr, a.ptLen = -1; },
       kP + "a required member is null \xE2\x80\x94 this ABI has no partial-attach state", false},
      {"no donors", [](Args& a) { a.n = 0; }, kP + "n_donors <= 0", false},
      {"stamp", [&](Args& a) { a.stamp = badStamp.data(); },
       kP + "teeth: GeometryStamp incoherent: pad/shift_margin must be positive;", false},
      {"canvas", [&](Args& a) { a.stamp = canvas.data(); },
       kP + "bank canvas 240x240 != this bundle's render crop 256", false},
      {"configuration", [&](Args& a) { a.headJson = noConfig.c_str(); },
       kP + "teeth: tessera_head.v1 config lacks the retrieval/temporal blocks of the v1 schema \xE2\x80\x94 "
            "refusing to serve defaults (W3-01)",
       false},
      {"negative head_pt_len", [](Args& a) { a.ptLen = -1; },
       kP + "cannot create std::vector larger than max_size()", false},
      {"checkpoint", [&](Args& a) { a.pt = junk, a.ptLen = sizeof junk; }, kP + "teeth: ", true},
      {"compose block", [&](Args& a) { a.manifestJson = noUnified.c_str(); }, kP + "teeth-pi: manifest has no `unified` block",
       true},
      {"pass settings", [&](Args& a) { a.headJson = kZero.c_str(); }, kP + "teeth: serve configuration K is 0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Args a;
    c.edit(a);
    const std::string got = a.refusal(u);
    if (c.prefixOnly)
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
    else
      EXPECT_EQ(got, c.want);
    EXPECT_EQ(a(u, nullptr, 0), 1);  // err may be NULL
    EXPECT_EQ(stats(u, &delivered, &failures), 1);
    EXPECT_EQ(delivered, 9u);
    EXPECT_EQ(failures, 0u);
    char g[8];
    EXPECT_EQ(ka_utt_tessera_geometry(u, g, sizeof g), 1);
    EXPECT_STREQ(g, "v1");
  }
  EXPECT_EQ(Args().refusal(nullptr), kP + "null session");

  // The message is cut at err_len - 1 bytes and the rest of the buffer zeroed.
  char small[12];
  std::memset(small, 'x', sizeof small);
  Args a;
  a.n = 0;
  ASSERT_EQ(a(u, small, 8), 1);
  EXPECT_STREQ(small, "ka_utt_");
  EXPECT_EQ(small[8], 'x');

  // The pass still works after all of that.
  const auto f = speak(u, d, 2);
  EXPECT_EQ(speechNos(f), (std::vector<int>{0, 1}));
  EXPECT_EQ(stats(u, &delivered), 1);
  EXPECT_EQ(delivered, 9u + 8u);
}

TEST(UttTeethAttach, RuntimeAndBundleRefusals) {
  {
    // Canvas 256 on a crop-512 bundle.
    Factory f512({}, "plain512");
    Ctx ctx("crop512");
    Utt u(ctx.c, "plain512");
    EXPECT_EQ(Args().refusal(u), kP + "bank canvas 256x256 != this bundle's render crop 512");
    EXPECT_EQ(stats(u), 0);
  }
  {
    // No target expressions: refused even though every other input is valid.
    Factory ff;
    Ctx ctx;
    Utt u(ctx.c, "none");
    EXPECT_EQ(Args().refusal(u),
              kP + "xs_target.bin is absent or the wrong length, so this bundle's corpus pi frame cannot be "
                   "identified \xE2\x80\x94 refusing to arm the borrow against the manifest's compose-field "
                   "geometry");
    EXPECT_EQ(stats(u), 0);
  }
  {
    Factory ff;
    Ctx ctx("badtemplate");
    Utt u(ctx.c, "plain");
    const std::string got = Args().refusal(u);
    EXPECT_EQ(got.rfind(kP + "lip_template.v1.json: ", 0), 0u) << got;
    EXPECT_EQ(stats(u), 0);
  }
  {
    Factory ff;
    Ctx ctx("bigtemplate");
    Utt u(ctx.c, "plain");
    const std::string got = Args().refusal(u);
    EXPECT_EQ(got.rfind(kP + "teeth: ", 0), 0u) << got;
    EXPECT_NE(got.find("is 16777217 bytes, over the 16777216-byte limit"), std::string::npos) << got;
    EXPECT_EQ(stats(u), 0);
  }
}

TEST(UttTeethAttach, LipTemplateOrEllipse) {
  Factory ff;
  struct Case {
    const char* bundle;
    const char* line;
  } cases[] = {
      {"bundle", "[borrow] delivery mask: LIP CONTOUR (8 verts, feather 3.0 px)"},
      {"notemplate", "[borrow] !!! delivery mask: ELLIPSE"},
      {"dirtemplate", "[borrow] !!! delivery mask: ELLIPSE"},   // a directory is no template
      {"fifotemplate", "[borrow] !!! delivery mask: ELLIPSE"},  // nor is a FIFO, and it does not block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle);
    Ctx ctx(c.bundle);
    Utt u(ctx.c, "plain");
    testing::internal::CaptureStderr();
    const int r = Args()(u, nullptr, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r, 0);
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    Drainer d(u);
    EXPECT_EQ(speechNos(speak(u, d, 2)), (std::vector<int>{0, 1}));
  }
}

// A teeth thread that cannot start leaves the runtime as it was: no pass, frames flow.
TEST(UttTeethAttach, TeethThreadStartFailure) {
  Factory ff;
  Ctx ctx;
  Utt u(ctx.c, "a2x");
  ka::utt::setThreadStartHook([](const char* name) {
    if (std::string(name) == "teeth") throw std::runtime_error("no thread for you");
  });
  const std::string got = Args().refusal(u);
  ka::utt::setThreadStartHook({});
  EXPECT_EQ(got, kP + "no thread for you");
  EXPECT_EQ(stats(u), 0);
  Drainer d(u);
  EXPECT_EQ(speechNos(speak(u, d, 2)), (std::vector<int>{0, 1}));
  EXPECT_EQ(Args()(u, nullptr, 0), 0);
  EXPECT_EQ(speechNos(speak(u, d, 2)), (std::vector<int>{0, 1}));
  EXPECT_EQ(stats(u), 1);
}

// ------------------------------------------------------------------ hold and routes

struct Route {
  const char* name;
  const char* motion;
};
const Route kRoutes[] = {{"synchronous", "plain"}, {"pipelined", "a2x"}};

// The first crop enters the hold and is accepted; it reaches the ring only with the
// second crop; the last ramp crop is let out before the first idle frame.
TEST(UttTeethRoute, OneFrameHold) {
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.name);
    Factory ff;
    Ctx ctx;
    Utt u(ctx.c, r.motion, -1.0);  // no silence timeout: the utterance waits for its end
    ASSERT_EQ(Args()(u, nullptr, 0), 0);
    Drainer d(u);
    push(u, 1);
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard<std::mutex> lk(u.u->mu);
      return u.u->stageAN == 1;
    }, kHangMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(speechNos(d.infos()).empty());
    uint64_t delivered = 9;
    EXPECT_EQ(stats(u, &delivered), 1);
    EXPECT_EQ(delivered, 0u);
    push(u, 1);
    ASSERT_TRUE(d.waitUntil([](const std::vector<Frame>& f) { return speechNos(f).size() == 1; }));
    ka_utt_end_utterance(u);
    ASSERT_TRUE(d.waitUntil([](const std::vector<Frame>& f) {
      return speechNos(f).size() == 2 && f.back().info.kind == 0;
    }));
    const std::string k = kinds(d.infos());
    EXPECT_NE(k.find("11222222" "0"), std::string::npos) << k;
    EXPECT_EQ(k.find('1'), k.find("11222222"));
    EXPECT_EQ(stats(u, &delivered), 1);
    EXPECT_EQ(delivered, 8u);
  }
}

// Both routes deliver the same frames for the same input, and the pass changed them.
TEST(UttTeethRoute, RoutesAgreeAndThePassShows) {
  std::map<std::string, std::vector<Frame>> runs;
  for (const char* motion : {"plain", "a2x", "none"}) {
    SCOPED_TRACE(motion);
    Factory ff;
    Ctx ctx;
    Utt u(ctx.c, std::string(motion) == "none" ? "plain" : motion);
    if (std::string(motion) != "none") {
      ASSERT_EQ(Args()(u, nullptr, 0), 0);
    }
    Drainer d(u);
    runs[motion] = spoken(speak(u, d, 5));
  }
  const auto& sync = runs["plain"];
  const auto& pipe = runs["a2x"];
  const auto& bare = runs["none"];
  ASSERT_EQ(sync.size(), 11u);
  ASSERT_EQ(pipe.size(), sync.size());
  ASSERT_EQ(bare.size(), sync.size());
  for (size_t i = 0; i < sync.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pipe[i].info.kind, sync[i].info.kind);
    EXPECT_EQ(pipe[i].info.index, sync[i].info.index);
    EXPECT_EQ(pipe[i].info.speech_no, sync[i].info.speech_no);
    EXPECT_TRUE(pipe[i].rgb == sync[i].rgb);
    EXPECT_EQ(bare[i].info.index, sync[i].info.index);
    EXPECT_FALSE(bare[i].rgb == sync[i].rgb);  // the teeth window was written
  }
}

// ------------------------------------------------------------------ latch

TEST(UttTeethLatch, ShiftOutOfRangeStopsEverythingUntilReattach) {
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.name);
    Walk w;
    w.moved = {2};
    Factory ff(w);
    Ctx ctx;
    Utt u(ctx.c, r.motion);
    ASSERT_EQ(Args()(u, nullptr, 0), 0);
    Drainer d(u);
    push(u, 6);
    ka_utt_end_utterance(u);
    ASSERT_TRUE(waitFor([&] { return stats(u) == -1; }, kHangMs));
    uint64_t delivered = 0, failures = 0;
    std::string msg;
    EXPECT_EQ(stats(u, &delivered, &failures, &msg), -1);
    EXPECT_EQ(failures, 1u);
    EXPECT_EQ(msg, "shift-out-of-range");
    EXPECT_EQ(delivered, 2u);
    char small[6];
    ka_utt_tessera_stats(u, nullptr, nullptr, small, sizeof small);
    EXPECT_STREQ(small, "shift");
    // Nothing of any kind, idle frames included, and an interrupt changes nothing.
    ASSERT_TRUE(d.waitUntil([](const std::vector<Frame>& f) { return speechNos(f).size() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t n = d.count();
    EXPECT_EQ(speechNos(d.infos()), (std::vector<int>{0, 1}));
    ka_utt_interrupt(u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(d.count(), n);
    EXPECT_EQ(stats(u), -1);

    // After a re-attach the counters start again and a new utterance comes out whole.
    ASSERT_EQ(Args()(u, nullptr, 0), 0);
    EXPECT_EQ(stats(u, &delivered, &failures, &msg), 1);
    EXPECT_EQ(delivered, 0u);
    EXPECT_EQ(failures, 0u);
    EXPECT_EQ(msg, "");
    ASSERT_TRUE(d.waitUntil([&](const std::vector<Frame>& f) { return f.size() > n + 2; }));
    const auto f = speak(u, d, 3);
    EXPECT_EQ(speechNos(f), (std::vector<int>{0, 1, 2}));
  }
}

// Without an interrupt, delivery resumes with the speech frame the latch refused.
TEST(UttTeethLatch, ResumesWithTheRefusedFrame) {
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.name);
    Walk w;
    w.moved = {2};
    Factory ff(w);
    Ctx ctx;
    Utt u(ctx.c, r.motion);
    ASSERT_EQ(Args()(u, nullptr, 0), 0);
    Drainer d(u);
    push(u, 8);
    ka_utt_end_utterance(u);
    ASSERT_TRUE(waitFor([&] { return stats(u) == -1; }, kHangMs));
    // The two frames served before the skip may still be on their way to the host.
    ASSERT_TRUE(d.waitUntil([](const std::vector<Frame>& f) { return speechNos(f).size() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t n = d.count();
    ASSERT_EQ(speechNos(d.infos()), (std::vector<int>{0, 1}));
    ASSERT_EQ(Args()(u, nullptr, 0), 0);
    ASSERT_TRUE(d.waitUntil([&](const std::vector<Frame>& f) { return f.size() > n && f.back().info.kind == 0; }));
    const auto all = d.infos();
    const std::vector<Frame> after(all.begin() + long(n), all.end());
    const auto nos = speechNos(after);
    ASSERT_FALSE(nos.empty()) << kinds(after);
    EXPECT_EQ(after.front().info.kind, 1) << kinds(after);
    // Synchronous: the frame refused is the one pushed when the skip came back (3). The
    // teeth thread had already taken the frames queued behind the skipped one.
    if (std::string(r.motion) == "plain") {
      EXPECT_EQ(nos.front(), 3);
    }
    EXPECT_GT(nos.front(), 2);
    for (size_t i = 1; i < nos.size(); ++i) EXPECT_EQ(nos[i], nos[i - 1] + 1);
    EXPECT_EQ(nos.back(), 7);
  }
}

// While an attach's install is pending, results of the wrapper still in use belong to a
// pass the host no longer sees: a skip neither latches nor counts, and served frames are
// delivered without counting. (The epoch is moved by hand, as an attach moves it before
// the using thread takes the new wrapper.)
TEST(UttTeethLatch, StaleResultsNeitherLatchNorCount) {
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.name);
    Walk w;
    w.moved = {2};
    Factory ff(w);
    Ctx ctx;
    Utt u(ctx.c, r.motion);
    ASSERT_EQ(Args()(u, nullptr, 0), 0);
    Drainer d(u);
    ASSERT_TRUE(d.waitUntil([](const std::vector<Frame>& f) { return f.size() > 2; }));  // install taken
    {
      std::lock_guard<std::mutex> lk(u.u->mu);
      ++u.u->teethEpoch;
    }
    push(u, 6);
    ka_utt_end_utterance(u);
    // Five speech frames, the end ramp, then idle again.
    ASSERT_TRUE(d.waitUntil([](const std::vector<Frame>& f) {
      const std::string k = kinds(f);
      return k.find("222222" "0") != std::string::npos;
    })) << kinds(d.infos());
    EXPECT_EQ(speechNos(d.infos()), (std::vector<int>{0, 1, 3, 4, 5}));
    uint64_t delivered = 9, failures = 9;
    std::string msg;
    EXPECT_EQ(stats(u, &delivered, &failures, &msg), 1);
    EXPECT_EQ(delivered, 0u);
    EXPECT_EQ(failures, 0u);
    EXPECT_EQ(msg, "");
  }
}

// An interrupt drops the held crop: it is never delivered.
TEST(UttTeethLatch, InterruptDropsTheHold) {
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.name);
    Factory ff;
    Ctx ctx;
    Utt u(ctx.c, r.motion, -1.0);
    ASSERT_EQ(Args()(u, nullptr, 0), 0);
    Drainer d(u);
    push(u, 1);
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard<std::mutex> lk(u.u->mu);
      return u.u->stageAN == 1;
    }, kHangMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t n = d.count();
    ka_utt_interrupt(u);
    ASSERT_TRUE(d.waitUntil([&](const std::vector<Frame>& f) { return f.size() > n + 5; }));
    EXPECT_TRUE(speechNos(d.infos()).empty()) << kinds(d.infos());
    EXPECT_EQ(stats(u), 1);
    // The next utterance is whole: the stale hold left nothing behind.
    EXPECT_EQ(speechNos(speak(u, d, 3)), (std::vector<int>{0, 1, 2}));
  }
}

// ------------------------------------------------------------------ queries and threads

TEST(UttTeethQueries, Buffers) {
  Factory ff;
  Ctx ctx;
  Utt u(ctx.c, "plain");
  char g[8];
  std::memset(g, 'x', sizeof g);
  EXPECT_EQ(ka_utt_tessera_geometry(u, g, sizeof g), 0);
  EXPECT_EQ(std::string(g, sizeof g), std::string(8, '\0'));
  EXPECT_EQ(ka_utt_tessera_geometry(nullptr, g, sizeof g), 0);
  std::memset(g, 'x', sizeof g);
  EXPECT_EQ(ka_utt_tessera_geometry(u, g, 0), 0);
  EXPECT_EQ(g[0], 'x');
  EXPECT_EQ(ka_utt_tessera_geometry(u, nullptr, 8), 0);
  EXPECT_EQ(ka_utt_tessera_stats(nullptr, nullptr, nullptr, nullptr, 0), 0);
  double mean = -1, mx = -1;
  uint64_t frames = 99;
  EXPECT_EQ(ka_utt_tessera_synth_w(u, &mean, &mx, &frames), 0);
  EXPECT_EQ(ka_utt_tessera_synth_w(nullptr, &mean, &mx, &frames), 0);

  ASSERT_EQ(Args()(u, nullptr, 0), 0);
  EXPECT_EQ(ka_utt_tessera_geometry(u, g, sizeof g), 1);
  EXPECT_STREQ(g, "v1");
  EXPECT_EQ(ka_utt_tessera_geometry(u, g, 2), 1);
  EXPECT_STREQ(g, "v");
  EXPECT_EQ(ka_utt_tessera_synth_w(u, &mean, &mx, &frames), 0);  // no frame yet
  EXPECT_EQ(frames, 99u);
  Drainer d(u);
  speak(u, d, 3);
  ASSERT_EQ(ka_utt_tessera_synth_w(u, &mean, &mx, &frames), 1);
  // Every served frame has mouth pixels; this head has no synthesis branch.
  EXPECT_EQ(frames, 9u);
  EXPECT_EQ(mean, 0.0);
  EXPECT_EQ(mx, 0.0);
  ASSERT_EQ(Args()(u, nullptr, 0), 0);
  EXPECT_EQ(ka_utt_tessera_synth_w(u, &mean, &mx, &frames), 0);  // a new pass has no frame yet
}

TEST(UttTeethQueries, OneTeethThreadPerRuntime) {
  Factory ff;
  Ctx ctx;
  Utt u(ctx.c, "a2x");
  // An attach refused after the corpus selection has given this thread its pool workers.
  const std::string kZero = R"({"retrieval":{"kshort":24,"aperture_tol":0.25,"cut":16,"K":0},)"
                            R"("temporal":{"hysteresis":2,"lookahead":2}})";
  Args refused;
  refused.headJson = kZero.c_str();
  ASSERT_EQ(refused(u, nullptr, 0), 1);
  // Threads that end or start of their own accord are settled first: the engine loader
  // (and its workers) has exited, and the idle loop stands still, a frame waiting in its
  // ring and nothing queued ahead of it.
  u.u->warmThread.join();
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lk(u.u->mu);
    return u.u->ringTail > u.u->ringHead && u.u->pasteQueue.empty() && u.u->teethQueue.empty();
  }, kHangMs));
  const int before = threadCount();
  ASSERT_EQ(Args()(u, nullptr, 0), 0);
  EXPECT_EQ(threadCount(), before + 1);
  ASSERT_EQ(Args()(u, nullptr, 0), 0);
  EXPECT_EQ(threadCount(), before + 1);
  Drainer d(u);
  EXPECT_EQ(speechNos(speak(u, d, 2)), (std::vector<int>{0, 1}));
}

// Attaches from the host's thread while speech flows: every attach arms, every speech
// frame comes out once and in order (the held frame is delivered at each hand-over).
// The attaches come in pairs (the second often replaces an install not yet taken), one
// pair a speech frame, so that the hand-overs fall among the speech frames at any speed.
TEST(UttTeethStress, AttachesDuringSpeech) {
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.name);
    Factory ff;
    Ctx ctx;
    Utt u(ctx.c, r.motion);
    ASSERT_EQ(Args()(u, nullptr, 0), 0);
    Drainer d(u);
    constexpr int kFrames = 120, kAttaches = 50;
    push(u, kFrames);
    ka_utt_end_utterance(u);
    auto speech = [](const std::vector<Frame>& f) { return speechNos(f).size(); };
    int armed = 0;
    for (int i = 0; i < kAttaches; ++i) {
      armed += Args()(u, nullptr, 0) == 0;
      if (i % 2 == 0) continue;
      const size_t seen = speech(d.infos());
      ASSERT_TRUE(d.waitProgress([&](const std::vector<Frame>& f) { return speech(f) > seen; }, kIdleMs, speech))
          << "no speech frame for " << kIdleMs << " ms after " << seen << ": " << kinds(d.infos());
    }
    EXPECT_EQ(armed, kAttaches);
    ASSERT_TRUE(d.waitProgress(
        [&](const std::vector<Frame>& f) { return speech(f) >= size_t(kFrames) && f.back().info.kind == 0; },
        kIdleMs, shown))
        << "no new frame for " << kIdleMs << " ms: " << kinds(d.infos());
    const auto nos = speechNos(d.infos());
    ASSERT_EQ(nos.size(), size_t(kFrames));
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(nos[size_t(i)], i);
    EXPECT_EQ(stats(u), 1);
  }
}

}  // namespace
