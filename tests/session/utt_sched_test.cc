// The utterance scheduler: speech runs, ramps, interrupts, back-to-back utterances, the
// silence timeout, chunked rendering, hybrid eager mode and failures, with a scripted
// engine; frames are read back from their pixels.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <iterator>

#include <gmock/gmock.h>

#include "utt_harness.h"

namespace {

using namespace utt_test;
using ka_test::EnvVar;
using testing::HasSubstr;
using testing::StartsWith;

// Index of the first frame at or after `from` of the given kind; -1 when none.
int firstOf(const std::vector<Frame>& f, int kind, size_t from = 0) {
  for (size_t i = from; i < f.size(); ++i)
    if (f[i].info.kind == kind) return int(i);
  return -1;
}

bool rampDone(const std::vector<Frame>& f, int ramps = 1) {
  // `ramps` ramp runs seen, each followed by an idle frame.
  int seen = 0;
  for (size_t i = 1; i < f.size(); ++i)
    if (f[i - 1].info.kind == 2 && f[i].info.kind != 2) ++seen;
  return seen >= ramps;
}

ka::utt::Expr lastPulledExpr(ka_utt* u) {
  std::lock_guard<std::mutex> lk(u->mu);
  return u->lastPulled.expr;
}

// Idle, then speech 0..N-1 on consecutive source frames, six ramp frames whose offset
// decays by sixths to the target expression, then idle again after the last spoken frame.
TEST(UttSchedule, SpeechRampIdleSequence) {
  struct Case {
    const char* bundle;
    const char* motion;
    int nt, start, n;
  };
  const Case cases[] = {{"nt10", "plain10", 10, -1, 12}, {"nt100", "plain100", 100, 95, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle);
    Script s;
    s.nt = c.nt;
    s.startOverride = c.start;
    FakeFactory ff(s);
    Ctx ctx(c.bundle);
    Utt u(ctx.c, opts(c.motion));
    ASSERT_TRUE(waitReady(u));
    Frame f;
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(pullOne(u, f));
    push(u, c.n * 640 - 320);
    ka_utt_end_utterance(u);
    auto frames = pullUntil(u, [](const std::vector<Frame>& f) { return rampDone(f); });
    const int s0 = firstOf(frames, 1);
    ASSERT_GE(s0, 0) << kinds(frames);
    ASSERT_EQ(kinds(frames).substr(size_t(s0)), std::string(size_t(c.n), '1') + "222222" + "0") << kinds(frames);
    const int first = frames[size_t(s0)].info.index;
    if (c.start >= 0) {
      EXPECT_EQ(first, c.start);
    }
    for (int k = 0; k < c.n; ++k) {
      const Frame& x = frames[size_t(s0 + k)];
      SCOPED_TRACE(k);
      EXPECT_EQ(x.info.speech_no, k);
      EXPECT_EQ(x.info.index, (first + k) % c.nt);
      EXPECT_EQ(x.pixIndex, x.info.index);
      EXPECT_NEAR(x.cropR, cropRed(speechOffset(k)), 2.0);
    }
    const float lastOffset = speechOffset(c.n - 1);
    for (int m = 1; m <= 6; ++m) {
      const Frame& x = frames[size_t(s0 + c.n + m - 1)];
      SCOPED_TRACE(m);
      EXPECT_EQ(x.info.speech_no, -1);
      EXPECT_EQ(x.info.index, (first + c.n + m - 1) % c.nt);  // 99 wraps to 0
      EXPECT_EQ(x.pixIndex, x.info.index);
      EXPECT_NEAR(x.cropR, cropRed(lastOffset * float(6 - m) / 6.0f), 2.0);
    }
    const Frame& idle = frames.back();
    EXPECT_EQ(idle.info.index, (first + c.n + 6) % c.nt);
    ka_utt_stats st;
    ka_utt_get_stats(u, &st);
    EXPECT_EQ(st.utterances, 1u);
    EXPECT_GT(st.first_frame_ms, 0.0);
    EXPECT_GT(st.render_ms_avg, 0.0);
    EXPECT_EQ(st.speech_frames_pulled, uint64_t(c.n));
  }
}

TEST(UttSchedule, LastRampFrameIsTheTargetExpression) {
  FakeFactory ff;
  Ctx ctx("nt10");
  Utt u(ctx.c, opts("plain10"));
  ASSERT_TRUE(waitReady(u));
  push(u, 4 * 640);
  ka_utt_end_utterance(u);
  std::vector<Frame> frames;
  int ramps = 0;
  while (ramps < 6) {
    Frame f;
    ASSERT_TRUE(pullOne(u, f));
    if (f.info.kind != 2) continue;
    ++ramps;
    const ka::utt::Expr e = lastPulledExpr(u);
    const float w = float(6 - ramps) / 6.0f;
    for (int i = 0; i < 63; ++i) {
      const float want = w * (i == 0 ? speechOffset(3) : 0.0f) + targetValue(f.info.index, i);
      ASSERT_NEAR(e[size_t(i)], want, 1e-6f) << "ramp " << ramps << " value " << i;
    }
    if (ramps == 6) {
      for (int i = 0; i < 63; ++i) EXPECT_EQ(e[size_t(i)], targetValue(f.info.index, i));
    }
  }
}

TEST(UttSchedule, InterruptTable) {
  // After an idle frame: no ramp, the idle loop continues after the pulled frame.
  {
    Script s;
    s.nt = 100;
    FakeFactory ff(s);
    Ctx ctx("nt100");
    Utt u(ctx.c, opts("plain100"));
    ASSERT_TRUE(waitReady(u));
    Frame f;
    do ASSERT_TRUE(pullOne(u, f));
    while (f.info.index != 41);
    ka_utt_interrupt(u);
    auto after = pullUntil(u, [](const std::vector<Frame>& f) { return f.size() >= 3; });
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(kinds(after), "000");
    EXPECT_EQ(after[0].info.index, 42);
    EXPECT_GT(after[0].info.seq, f.info.seq);
  }
  // After the 25th speech frame: four ramp frames from that frame's expression, then idle.
  for (const char* motion : {"plain10", "none"}) {
    SCOPED_TRACE(motion);
    FakeFactory ff;
    Ctx ctx("nt10");
    Utt u(ctx.c, opts(motion));
    ASSERT_TRUE(waitReady(u));
    push(u, 40 * 640);
    ka_utt_end_utterance(u);
    Frame f;
    do ASSERT_TRUE(pullOne(u, f));
    while (!(f.info.kind == 1 && f.info.speech_no == 24));
    ka_utt_interrupt(u);
    auto after = pullUntil(u, [](const std::vector<Frame>& f) { return f.size() >= 6; });
    ASSERT_EQ(after.size(), 6u);
    if (std::string(motion) == "none") {
      EXPECT_EQ(kinds(after), "000000");  // no target expressions: straight to idle
      continue;
    }
    EXPECT_EQ(kinds(after), "222200");
    for (int m = 1; m <= 4; ++m) {
      const Frame& x = after[size_t(m - 1)];
      SCOPED_TRACE(m);
      EXPECT_EQ(x.info.index, (f.info.index + m) % 10);
      EXPECT_NEAR(x.cropR, cropRed(speechOffset(24) * float(4 - m) / 4.0f), 2.0);
    }
    EXPECT_EQ(after[4].info.index, (f.info.index + 5) % 10);
    ka_utt_stats st;
    ka_utt_get_stats(u, &st);
    EXPECT_EQ(st.state, 0);
  }
}

// Holds the state-machine thread in its next speech render choice once armed, so that host
// calls land between two of its passes.
class ChoiceGate {
 public:
  ChoiceGate() {
    ka::utt::setSpeechChoiceHook([this](const ka::utt::SpeechChoice&) {
      std::unique_lock<std::mutex> lk(m_);
      if (!armed_) return;
      armed_ = false;
      inside_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_; });
    });
  }
  ~ChoiceGate() { ka::utt::setSpeechChoiceHook({}); }
  void arm() {
    std::lock_guard<std::mutex> lk(m_);
    armed_ = true;
    open_ = false;
  }
  bool inside() {
    std::lock_guard<std::mutex> lk(m_);
    return inside_;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lk(m_);
      armed_ = false;
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool armed_ = false, inside_ = false, open_ = true;
};

// A barge-in: utterance A streams without an end mark, the host pulls a few of its speech
// frames, interrupts, and at once pushes utterance B with its end mark, all before the
// scheduler's next pass, which takes B together with the interrupt. B opens after the
// interrupt ramp and is spoken in full, on both paste routes.
TEST(UttSchedule, SpeechPushedRightAfterAnInterruptOpensTheNextUtterance) {
  for (const char* pipe : {"0", "1"}) {
    SCOPED_TRACE(std::string("pipelined=") + pipe);
    EnvVar p("KA_UTT_PIPELINE_PASTE", pipe);
    FakeFactory ff;
    Ctx ctx("nt10");
    ChoiceGate gate;
    Utt u(ctx.c, opts("plain10"));
    struct Opener {
      ChoiceGate& g;
      ~Opener() { g.release(); }
    } opener{gate};  // never leaves the scheduler held, whatever fails below
    ASSERT_TRUE(waitReady(u));
    push(u, 40 * 640);
    Frame f;
    int spoken = 0;
    while (spoken < 3) {
      ASSERT_TRUE(pullOne(u, f));
      spoken += f.info.kind == 1;
    }
    // The scheduler reaches its next render choice once the ring has room.
    gate.arm();
    ASSERT_TRUE(waitFor([&] {
      std::vector<uint8_t> rgb(kFrameBytes);
      ka_utt_pull_frame(u, rgb.data(), rgb.size(), nullptr);
      return gate.inside();
    }));
    ka_utt_interrupt(u);
    push(u, 5 * 640);
    ka_utt_end_utterance(u);
    gate.release();
    auto after = pullUntil(u, [](const std::vector<Frame>& f) { return rampDone(f, 2) || f.size() >= 40; });
    const std::string k = kinds(after);
    // The interrupt ramp from the last pulled frame, maybe idle frames, B, its end ramp.
    ASSERT_THAT(k, testing::MatchesRegex("22220*111112222220")) << k;
    const int s0 = firstOf(after, 1);
    for (int j = 0; j < 5; ++j) {
      SCOPED_TRACE(j);
      const Frame& x = after[size_t(s0 + j)];
      EXPECT_EQ(x.info.speech_no, j);
      EXPECT_EQ(x.info.index, (after[size_t(s0 - 1)].info.index + 1 + j) % 10);
      EXPECT_NEAR(x.cropR, cropRed(speechOffset(j)), 2.0);
    }
    ka_utt_stats st;
    ka_utt_get_stats(u, &st);
    EXPECT_EQ(st.utterances, 2u);
    std::lock_guard<std::mutex> lk(ff.log->m);
    ASSERT_EQ(ff.log->pushesPerUtt.size(), 2u);
    EXPECT_EQ(ff.log->pushesPerUtt[1], 5 * 640);
  }
}

// An utterance whose engine has no frame for it ends without a ramp; while an utterance
// waits for its first frame no idle frame is made.
TEST(UttSchedule, NoFramesAndWaitingForTheFirstFrame) {
  {
    Script s;
    s.fixedTotal = 0;
    FakeFactory ff(s);
    Ctx ctx("nt10");
    Utt u(ctx.c, opts("plain10"));
    ASSERT_TRUE(waitReady(u));
    push(u, 6400);
    ka_utt_end_utterance(u);
    Drainer d(u);
    ASSERT_TRUE(d.waitUntil([](const std::vector<Frame>& f) { return f.size() >= 20; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    d.stop();
    const auto frames = d.frames();
    EXPECT_EQ(countKind(frames, 1) + countKind(frames, 2), 0) << kinds(frames);
    ka_utt_stats st;
    ka_utt_get_stats(u, &st);
    EXPECT_EQ(st.state, 0);
    EXPECT_EQ(st.utterances, 0u);
  }
  {
    Script s;
    s.holdUntilFinish = 1;
    FakeFactory ff(s);
    Ctx ctx("nt10");
    ka_utt_opts o = opts("plain10");
    o.silence_timeout_s = -1;
    Utt u(ctx.c, o);
    ASSERT_TRUE(waitReady(u));
    push(u, 3 * 640);
    ASSERT_TRUE(waitFor([&] {
      ka_utt_stats st;
      ka_utt_get_stats(u, &st);
      return st.state == 1;
    }));
    Drainer d(u);
    ASSERT_TRUE(d.waitDrained());  // the idle frames made before the utterance opened
    const size_t before = d.frames().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(d.frames().size(), before);  // nothing new while the utterance waits
    ka_utt_end_utterance(u);
    ASSERT_TRUE(d.waitUntil([](const std::vector<Frame>& f) { return rampDone(f); }));
    const auto frames = d.frames();
    EXPECT_EQ(kinds(frames).substr(before, 3), "111");
  }
}

// B pushed and ended while A still renders: two runs, each from speech number 0, two
// ramps, and none of B's audio inside A; B's first-frame time counts from B's push.
TEST(UttSchedule, BackToBackUtterancesStayApart) {
  FakeFactory ff;
  Ctx ctx("nt10");
  Utt u(ctx.c, opts("plain10"));
  ASSERT_TRUE(waitReady(u));
  push(u, 10 * 640);
  ka_utt_end_utterance(u);
  Frame f;
  do ASSERT_TRUE(pullOne(u, f));
  while (f.info.kind != 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double tB = ka::utt::nowMs();
  push(u, 7 * 640);
  ka_utt_end_utterance(u);
  std::vector<Frame> frames{f};
  double firstB = -1, sinceB = -1;
  while (!rampDone(frames, 2)) {
    Frame x;
    ASSERT_TRUE(pullOne(u, x)) << kinds(frames);
    frames.push_back(x);
    if (firstB < 0 && countKind(frames, 2) > 0 && x.info.kind == 1 && x.info.speech_no == 0) {
      sinceB = ka::utt::nowMs() - tB;
      ka_utt_stats st;
      ka_utt_get_stats(u, &st);
      firstB = st.first_frame_ms;
    }
  }
  std::string k = kinds(frames);
  const size_t a = k.find('1');
  ASSERT_EQ(k.substr(a, 10 + 6), std::string(10, '1') + "222222") << k;
  const size_t b = k.find('1', a + 16);
  ASSERT_NE(b, std::string::npos) << k;
  EXPECT_EQ(k.substr(a + 16, b - a - 16).find_first_not_of('0'), std::string::npos) << k;
  EXPECT_EQ(k.substr(b, 7 + 6), std::string(7, '1') + "222222") << k;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(frames[a + size_t(i)].info.speech_no, i);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(frames[b + size_t(i)].info.speech_no, i);
  {
    std::lock_guard<std::mutex> lk(ff.log->m);
    EXPECT_THAT(ff.log->pushesPerUtt, testing::ElementsAre(6400, 7 * 640));
  }
  ka_utt_stats st;
  ka_utt_get_stats(u, &st);
  EXPECT_EQ(st.utterances, 2u);
  ASSERT_GT(firstB, 0.0);
  EXPECT_LE(firstB, sinceB + 1.0);
}

TEST(UttSchedule, AudioDuringARampWaitsForItsEnd) {
  FakeFactory ff;
  Ctx ctx("nt10");
  Utt u(ctx.c, opts("plain10"));
  ASSERT_TRUE(waitReady(u));
  push(u, 3 * 640);
  ka_utt_end_utterance(u);
  std::vector<Frame> frames;
  Frame f;
  do {
    ASSERT_TRUE(pullOne(u, f));
    frames.push_back(f);
  } while (f.info.kind != 2);
  push(u, 3 * 640);
  ka_utt_end_utterance(u);
  auto rest = pullUntil(u, [&](const std::vector<Frame>& f) {
    std::vector<Frame> all = frames;
    all.insert(all.end(), f.begin(), f.end());
    return rampDone(all, 2);
  });
  frames.insert(frames.end(), rest.begin(), rest.end());
  const std::string k = kinds(frames);
  const size_t r = k.find('2');
  EXPECT_EQ(k.substr(r, 6), "222222") << k;
  const size_t b = k.find('1', r);
  ASSERT_NE(b, std::string::npos) << k;
  EXPECT_LE(b - r - 6, 1u) << k;  // at most one idle frame between
  EXPECT_EQ(k.substr(b, 3 + 6), "111222222") << k;
}

TEST(UttSchedule, SilenceTimeout) {
  struct Case {
    const char* name;
    double timeout;
    bool zeroPushes;
  };
  const Case cases[] = {{"pushes every 400 ms", 0.0, false},
                        {"zero-sample pushes restart the timer", 0.0, true},
                        {"timeout off", -1.0, false}};
  constexpr double kTimeoutMs = 600;  // the default the cases' 0 stands for
  // When the runtime was last given audio, by its own clock.
  auto lastPush = [](ka_utt* u) {
    std::lock_guard<std::mutex> lk(u->mu);
    return u->lastPushMs;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A run proves something only when its pushes landed inside the timeout; one whose
    // pushes a loaded machine held back past it is made again.
    bool proved = false;
    for (int attempt = 0; attempt < 20 && !proved; ++attempt) {
      FakeFactory ff;
      Ctx ctx("nt10");
      ka_utt_opts o = opts("plain10");
      o.silence_timeout_s = c.timeout;
      Utt u(ctx.c, o);
      ASSERT_TRUE(waitReady(u));
      Drainer d(u);
      push(u, 640);
      double last = lastPush(u), widest = 0;
      // Pushes well inside the 600 ms timeout.
      for (int k = 0; k < 5; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        if (c.timeout < 0) continue;
        if (c.zeroPushes)
          push(u, 0);
        else
          push(u, 640);
        const double t = lastPush(u);
        widest = std::max(widest, t - last);
        last = t;
      }
      if (widest >= kTimeoutMs) continue;
      proved = true;
      EXPECT_EQ(countKind(d.frames(), 2), 0) << kinds(d.frames());
      // With the timeout on the end ramp must come (a bound on a hang); with it off none
      // comes for a while after the timeout would have passed.
      const bool ended = d.waitUntil([](const std::vector<Frame>& f) { return countKind(f, 2) > 0; },
                                     c.timeout >= 0 ? kHangMs : 1500);
      EXPECT_EQ(ended, c.timeout >= 0);
    }
    EXPECT_TRUE(proved) << "no run pushed inside the timeout";
  }
}

// A chunk of the steady director's batch once the first frame is out and enough frames
// are buffered; fewer buffered with nothing more on its way render one at a time.
TEST(UttSchedule, ChunkDecisions) {
  FakeFactory ff;
  Ctx ctx("nt10");
  Utt u(ctx.c, opts("plain10", "b24_mark"));
  ASSERT_TRUE(waitReady(u));
  push(u, 640);
  Frame f;
  do ASSERT_TRUE(pullOne(u, f));
  while (f.info.kind != 1);
  EXPECT_NEAR(f.cropR, cropRed(speechOffset(0)), 2.0);  // the first frame never waits for a chunk
  push(u, 30 * 640);
  ka_utt_end_utterance(u);
  auto frames = pullUntil(u, [](const std::vector<Frame>& f) { return countKind(f, 1) >= 30; });
  ASSERT_EQ(countKind(frames, 1), 30);
  int chunked = 0;
  for (const Frame& x : frames) {
    if (x.info.kind != 1) continue;
    const int k = x.info.speech_no;
    SCOPED_TRACE(k);
    const bool inChunk = k >= 1 && k <= 24;
    EXPECT_NEAR(x.cropR, cropRed(speechOffset(k), inChunk), 2.0);
    chunked += inChunk;
  }
  EXPECT_EQ(chunked, 24);
}

// 30 frames ready but handed out ten at a time: in hybrid mode a request is in flight
// when the scheduler decides, and it waits for the chunk to fill; without hybrid mode the
// answer is in, nothing more is on its way, and the next frame renders alone.
TEST(UttSchedule, ChunkWaitsOnlyForFramesOnTheirWay) {
  for (bool hybrid : {true, false}) {
    SCOPED_TRACE(hybrid ? "hybrid" : "fixed eager");
    Script s;
    s.pullMax = 10;
    FakeFactory ff(s);
    Ctx ctx("nt10");
    ka_utt_opts o = opts("plain10", "b24_mark");
    o.eager = hybrid ? -2 : 0;
    Utt u(ctx.c, o);
    ASSERT_TRUE(waitReady(u));
    push(u, 640);
    Frame f;
    do ASSERT_TRUE(pullOne(u, f));
    while (f.info.kind != 1);
    push(u, 30 * 640);
    ka_utt_end_utterance(u);
    auto frames = pullUntil(u, [](const std::vector<Frame>& f) { return countKind(f, 1) >= 30; });
    ASSERT_EQ(countKind(frames, 1), 30);
    const Frame& second = frames[size_t(firstOf(frames, 1))];
    ASSERT_EQ(second.info.speech_no, 1);
    EXPECT_NEAR(second.cropR, cropRed(speechOffset(1), hybrid), 2.0);
    if (hybrid) {
      for (const Frame& x : frames)
        if (x.info.kind == 1 && x.info.speech_no <= 24) EXPECT_NEAR(x.cropR, cropRed(speechOffset(x.info.speech_no), true), 2.0);
    }
  }
}

// Hybrid mode: a large backlog switches the engine to eager 24, a small one back to 3.
TEST(UttSchedule, HybridSwitchesWithTheBacklog) {
  FakeFactory ff;
  Ctx ctx("nt10");
  ka_utt_opts o = opts("plain10");
  o.eager = -2;
  o.silence_timeout_s = -1;
  Utt u(ctx.c, o);
  ASSERT_TRUE(waitReady(u));
  push(u, 40 * 640);
  auto has = [&](const std::string& call, size_t from) {
    const auto c = ff.log->snapshot();
    for (size_t i = from; i < c.size(); ++i)
      if (c[i] == call) return i;
    return size_t(-1);
  };
  ASSERT_TRUE(waitFor([&] {
    push(u, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return has("set_eager 24", 0) != size_t(-1);
  }));
  const size_t at24 = has("set_eager 24", 0);
  EXPECT_LT(has("set_eager 3", 0), at24);  // the warm-up's
  Drainer d(u);
  // Audio keeps coming, a quarter frame's worth for each step the drain makes, so the
  // backlog falls however fast the machine renders.
  size_t drained = 0;
  ASSERT_TRUE(waitFor([&] {
    const size_t n = d.frames().size();
    if (n > drained) {
      drained = n;
      push(u, 160);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return has("set_eager 3", at24) != size_t(-1);
  }));
  EXPECT_EQ(has("set_eager -1", 0), size_t(-1));
}

// The same thresholds with the backlog made of frames: handed out to the scheduler and
// waiting in the ring (the host pulls nothing until the way down, so each of its pulls
// takes exactly one frame off the backlog).
TEST(UttSchedule, HybridBacklogCountsBufferedAndRingFrames) {
  FakeFactory ff;
  Ctx ctx("nt10");
  ka_utt_opts o = opts("plain10");
  o.eager = -2;
  o.silence_timeout_s = -1;
  Utt u(ctx.c, o);
  ASSERT_TRUE(waitReady(u));
  auto fill = [&] {
    std::lock_guard<std::mutex> lk(u.u->mu);
    return int(u.u->ringTail - u.u->ringHead);
  };
  auto count = [&](const std::string& call) {
    const auto c = ff.log->snapshot();
    return size_t(std::count(c.begin(), c.end(), call));
  };
  auto eagers = [&] {
    std::vector<std::string> e;
    for (const std::string& x : ff.log->snapshot())
      if (x.rfind("set_eager ", 0) == 0) e.push_back(x);
    return e;
  };
  ASSERT_TRUE(waitFor([&] { return fill() == 1; }));  // one idle frame
  // 22 frames + the idle one: 23, phase 0; one more frame arrives with a request made at 23.
  push(u, 22 * 640);
  ASSERT_TRUE(waitFor([&] { return count("push 14080") == 1; }));
  push(u, 640);
  ASSERT_TRUE(waitFor([&] { return count("avail 1") == 1; }));
  EXPECT_THAT(eagers(), testing::ElementsAre("set_eager 3"));  // the warm-up's only
  // At 24 the next request switches the engine to 24.
  push(u, 1);
  ASSERT_TRUE(waitFor([&] { return count("push 1") == 1; }));
  EXPECT_THAT(eagers(), testing::ElementsAre("set_eager 3", "set_eager 24"));
  ASSERT_TRUE(waitFor([&] { return fill() == 8; }));
  // Down to 12: the scheduler asks the engine again and again (7 or fewer buffered) and
  // stays at 24; of the answers after the last pull, the third and later ones answer
  // requests made after the scheduler saw the backlog of 12.
  Frame f;
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(pullOne(u, f));
  const size_t answers = count("total");
  ASSERT_TRUE(waitFor([&] { return count("total") >= answers + 4; }));
  EXPECT_THAT(eagers(), testing::ElementsAre("set_eager 3", "set_eager 24"));
  // At 11 it goes back to 3.
  ASSERT_TRUE(pullOne(u, f));
  ASSERT_TRUE(waitFor([&] { return eagers().size() == 3; })) << testing::PrintToString(eagers());
  EXPECT_THAT(eagers(), testing::ElementsAre("set_eager 3", "set_eager 24", "set_eager 3"));
  // The request goes out before that pass renders into the freed slot: 11 = 3 buffered
  // + 8 in the ring once it has.
  EXPECT_TRUE(waitFor([&] { return fill() == 8; }));
}

// Records the scheduler's speech render choices while it lives; outlives the runtime.
class ChoiceLog {
 public:
  ChoiceLog() {
    ka::utt::setSpeechChoiceHook([this](const ka::utt::SpeechChoice& c) {
      std::lock_guard<std::mutex> lk(m_);
      seen_.push_back(c);
    });
  }
  ~ChoiceLog() { ka::utt::setSpeechChoiceHook({}); }
  std::vector<ka::utt::SpeechChoice> seen() {
    std::lock_guard<std::mutex> lk(m_);
    return seen_;
  }

 private:
  std::mutex m_;
  std::vector<ka::utt::SpeechChoice> seen_;
};

// The render step chosen with a steady director of batch 24 once the first frame is out,
// from the exact state the engine's answer leaves: a chunk when a batch is buffered, a
// wait while the rest of the chunk is on its way, one frame when it is not.
TEST(UttSchedule, ChunkDecisionTable) {
  struct Case {
    const char* name;
    bool hybrid;          // only in hybrid mode is a request still in flight at the choice
    int pullMax;          // the engine hands out at most this many frames per answer
    int frames;           // speech frames pushed after the first one
    ka::utt::SpeechChoice want;  // buffered, remaining, batch, k, outstanding
    int chunked;          // speech numbers 1..chunked come from one chunk
  };
  const Case cases[] = {
      {"30 buffered: a chunk of 24", false, 0, 30, {30, 0, 24, 24, false}, 24},
      {"10 buffered, a request outstanding, 20 remaining: wait", true, 10, 30, {10, 20, 24, 0, true}, 24},
      {"10 buffered, none outstanding, 10 remaining: one frame", false, 10, 20, {10, 10, 24, 1, false}, 0},
      {"10 buffered, a request outstanding, 14 remaining: wait for an exact chunk", true, 10, 24,
       {10, 14, 24, 0, true}, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.pullMax = c.pullMax;
    FakeFactory ff(s);
    ChoiceLog choices;
    Ctx ctx("nt10");
    ka_utt_opts o = opts("plain10", "b24_mark");
    o.eager = c.hybrid ? -2 : 0;
    o.silence_timeout_s = -1;  // no end: a finish would change what the engine holds
    Utt u(ctx.c, o);
    ASSERT_TRUE(waitReady(u));
    push(u, 640);
    Frame first;
    do ASSERT_TRUE(pullOne(u, first));
    while (first.info.kind != 1);
    push(u, c.frames * 640);
    Drainer d(u);
    ASSERT_TRUE(d.waitUntil([&](const std::vector<Frame>& f) { return countKind(f, 1) >= c.frames; }))
        << kinds(d.frames());
    const auto seen = choices.seen();
    ASSERT_GE(seen.size(), 2u);
    // The first frame renders alone, before any chunk.
    EXPECT_EQ(seen[0].batch, 0);
    EXPECT_EQ(seen[0].k, 1);
    const ka::utt::SpeechChoice& got = seen[1];
    EXPECT_EQ(got.buffered, c.want.buffered);
    EXPECT_EQ(got.remaining, c.want.remaining);
    EXPECT_EQ(got.batch, c.want.batch);
    EXPECT_EQ(got.outstanding, c.want.outstanding);
    EXPECT_EQ(got.k, c.want.k);
    {
      const auto calls = ff.log->snapshot();
      const std::string answer = "avail " + std::to_string(c.frames);
      EXPECT_NE(std::find(calls.begin(), calls.end(), answer), calls.end());
    }
    d.stop();
    for (const Frame& x : d.frames()) {
      if (x.info.kind != 1) continue;
      const int k = x.info.speech_no;
      SCOPED_TRACE(k);
      EXPECT_NEAR(x.cropR, cropRed(speechOffset(k), k >= 1 && k <= c.chunked), 2.0);
    }
  }
}

// Hybrid eager mode against an engine that reports a scripted backlog and hands out
// nothing, with the one idle frame made before the utterance left in the ring: the
// backlog is the reported count + 1, and each answer decides the eager mode the next
// request sends.
TEST(UttSchedule, HybridSwitchTable) {
  struct Step {
    int backlog;
    int eagerSent;  // set_eager sent with the next request; 0: none
  };
  const Step steps[] = {{23, 0}, {24, 24}, {23, 0}, {12, 0}, {11, 3}, {12, 0}, {23, 0}, {24, 24}, {24, 0}};
  Script s;
  for (const Step& st : steps) s.availSeq.push_back(st.backlog - 1);
  FakeFactory ff(s);
  Ctx ctx("nt10");
  ka_utt_opts o = opts("plain10");
  o.eager = -2;
  o.silence_timeout_s = -1;
  Utt u(ctx.c, o);
  ASSERT_TRUE(waitReady(u));
  auto fill = [&] {
    std::lock_guard<std::mutex> lk(u.u->mu);
    return int(u.u->ringTail - u.u->ringHead);
  };
  ASSERT_TRUE(waitFor([&] { return fill() == 1; }));
  push(u, 640);
  // The engine calls of each request, from its reset or set_eager to its total.
  std::vector<std::vector<std::string>> requests;
  auto split = [&] {
    requests.clear();
    const auto calls = ff.log->snapshot();
    size_t i = 0;
    while (i < calls.size() && calls[i].rfind("reset ", 0) != 0) ++i;
    std::vector<std::string> cur;
    for (; i < calls.size(); ++i) {
      cur.push_back(calls[i]);
      if (calls[i] == "total") {
        requests.push_back(cur);
        cur.clear();
      }
    }
    return requests.size() > std::size(steps);
  };
  ASSERT_TRUE(waitFor(split));
  EXPECT_EQ(fill(), 1);
  auto eagerOf = [](const std::vector<std::string>& r) {
    std::vector<std::string> e;
    for (const std::string& x : r)
      if (x.rfind("set_eager ", 0) == 0) e.push_back(x);
    return e;
  };
  EXPECT_THAT(eagerOf(requests[0]), testing::IsEmpty());
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("after an answer leaving a backlog of " + std::to_string(steps[i].backlog) + " (answer " +
                 std::to_string(i) + ")");
    EXPECT_THAT(requests[i], testing::Contains("avail " + std::to_string(steps[i].backlog - 1)));
    const auto e = eagerOf(requests[i + 1]);
    if (steps[i].eagerSent == 0)
      EXPECT_THAT(e, testing::IsEmpty());
    else
      EXPECT_THAT(e, testing::ElementsAre("set_eager " + std::to_string(steps[i].eagerSent)));
  }
}

TEST(UttFailures, Table) {
  struct Case {
    const char* name;
    const char* model;
    const char* steady;
    Script script;
    int speechFrames;      // audio of this many frames
    const char* message;   // prefix of the render status
    int result;            // render_status result
    std::string kindsAfter;  // kinds from the first speech frame on
  };
  Script from0;
  from0.startOverride = 0;
  Script from3;
  from3.startOverride = 3;
  Script shortStop;
  shortStop.fixedTotal = 10;
  shortStop.stopAfter = 5;
  shortStop.startOverride = 0;
  Script badIndex;
  badIndex.badIndexAt = 3;
  Script refuses;
  refuses.refusePush = true;
  const Case cases[] = {
      {"chunk failure renders singly", "plain", "b24_fp32", from0, 30, "ep=cpu b24 chunk: ", 0,
       std::string(30, '1') + "222222"},
      // This director's failure is lasting: every ramp frame fails and is skipped.
      {"ramp failures skip their frames", "conefail", "-", from0, 5, "ep=cpu ramp: ", -1, "11111"},
      {"engine stops short", "plain", "-", shortStop, 10,
       "ep=cpu engine: the engine stopped after 5 of 10 frames: ka_motion_avail: scripted stall", -1,
       "11111222222"},
      {"index out of range", "plain", "-", badIndex, 6,
       "ep=cpu engine: the engine returned source index 10, expected 0..9", -1, ""},
      {"push refused", "plain", "-", refuses, 6,
       "ep=cpu engine: the engine refused audio: ka_motion_push: bad args / already finished", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFactory ff(c.script);
    Ctx ctx("fail10", c.model);
    Utt u(ctx.c, opts("plain10", c.steady));
    ASSERT_TRUE(waitReady(u));
    if (c.kindsAfter.find('1') != std::string::npos && std::string(c.steady) != "-") {
      // The chunk path starts after the first frame.
      push(u, 640);
      Frame f;
      do ASSERT_TRUE(pullOne(u, f));
      while (f.info.kind != 1);
      push(u, (c.speechFrames - 1) * 640);
      ka_utt_end_utterance(u);
      auto frames = pullUntil(u, [](const std::vector<Frame>& f) { return rampDone(f); });
      frames.insert(frames.begin(), f);
      const std::string k = kinds(frames);
      EXPECT_EQ(k.substr(0, c.kindsAfter.size()), c.kindsAfter) << k;
      for (int i = 0; i < c.speechFrames; ++i) EXPECT_EQ(frames[size_t(i)].info.index, i % 10);
    } else {
      push(u, c.speechFrames * 640);
      ka_utt_end_utterance(u);
      auto frames = pullUntil(u, [&](const std::vector<Frame>& f) {
        if (c.kindsAfter.empty()) return f.size() >= 15;
        if (c.kindsAfter.find('2') == std::string::npos) {
          const std::string k = kinds(f);
          const size_t s = k.find('1');
          return s != std::string::npos && k.size() >= s + c.kindsAfter.size() + 1;
        }
        return rampDone(f);
      });
      std::string k = kinds(frames);
      const size_t s0 = k.find_first_not_of('0');
      if (c.kindsAfter.empty()) {
        EXPECT_EQ(s0, std::string::npos) << k;
      } else {
        ASSERT_NE(s0, std::string::npos) << k;
        EXPECT_EQ(k.substr(s0, c.kindsAfter.size() + 1), c.kindsAfter + "0") << k;
        // The idle loop resumes after the last spoken frame and the ramp's frames.
        const int spoken = int(c.kindsAfter.find_last_of('1')) + 1;
        EXPECT_EQ(frames[s0 + c.kindsAfter.size()].info.index, (frames[s0].info.index + spoken + 6) % 10);
      }
    }
    int r = 0;
    EXPECT_THAT(status(u, &r), StartsWith(c.message));
    EXPECT_EQ(r, c.result);
  }
}

// A lasting single-frame render failure: fatal, the frame stays and is retried after a
// pause each time; an interrupt lets the runtime go on.
TEST(UttFailures, RenderFailureKeepsTheFrameAndPaces) {
  Script s;
  s.startOverride = 3;
  FakeFactory ff(s);
  Ctx ctx("fail10", "conefail");
  Utt u(ctx.c, opts("plain10"));
  ASSERT_TRUE(waitReady(u));
  push(u, 6 * 640);
  ka_utt_end_utterance(u);
  Drainer d(u);
  int r = 0;
  uint64_t failures = 0;
  ASSERT_TRUE(waitFor([&] {
    status(u, &r, &failures);
    return failures >= 3;
  }));
  EXPECT_THAT(status(u, &r), StartsWith("ep=cpu render: "));
  EXPECT_EQ(r, -1);
  const FailureWindow w = failureWindow(u, 100);
  EXPECT_GT(w.after, w.before);                                // retried ...
  EXPECT_LE(double(w.after - w.before), 60.0 * w.ms / 100.0);  // ... after a 2 ms pause each time
  ASSERT_TRUE(d.waitDrained());
  auto frames = d.frames();
  EXPECT_EQ(countKind(frames, 1), 2) << kinds(frames);  // indices 3 and 4; 5 never renders
  ka_utt_interrupt(u);
  // The interrupt ramp starts at index 5 (which fails and is skipped), then idle resumes.
  ASSERT_TRUE(d.waitUntil([](const std::vector<Frame>& f) { return countKind(f, 0) > 0 && f.back().info.kind == 0; }));
}

// While the teeth stage's failure latch is set no speech frame is rendered.
TEST(UttFailures, TeethLatchStopsRendering) {
  FakeFactory ff;
  Ctx ctx("nt10");
  Utt u(ctx.c, opts("plain10"));
  ASSERT_TRUE(waitReady(u));
  {
    std::lock_guard<std::mutex> lk(u.u->mu);
    u.u->teethFailed = true;
  }
  Drainer d(u);
  push(u, 5 * 640);
  ka_utt_end_utterance(u);
  ASSERT_TRUE(waitFor([&] {
    ka_utt_stats st;
    ka_utt_get_stats(u, &st);
    return st.state == 2;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(countKind(d.frames(), 1), 0);
  {
    std::lock_guard<std::mutex> lk(u.u->mu);
    EXPECT_EQ(u.u->stageAN, 0u);
    u.u->teethFailed = false;
  }
  ASSERT_TRUE(d.waitUntil([](const std::vector<Frame>& f) { return countKind(f, 1) == 5; }));
}

}  // namespace
