// Streaming on the short-window pair (the symbolic trunk, whose length the first run
// learns): cadence, block positions, push-size invariance, trunk positions out of range,
// and engines on several threads.
#include <thread>

#include "a2x_test_util.h"
#include "audio/ka_a2x.h"
#include "audio/ka_w2v.h"

namespace {
using namespace a2xt;

TEST(A2xPair, CadenceAndStep) {
  struct Case {
    int samples;
    bool finish;
    std::vector<int> avails;
  };
  std::vector<float> x = speech(640 * 100);
  // On the pair, 14720 samples leave nothing and 14721 make 4 frames, 5120 samples (8 frames)
  // later than the legacy 9601. While streaming, a second avail adds nothing. After finish, each
  // avail adds 8 frames.
  for (const Case& c : {Case{14720, false, {0}}, Case{14721, false, {4, 4}}, Case{640 * 100, true, {8, 16, 24}}}) {
    SCOPED_TRACE(c.samples);
    Engine e = make(fx("basic"));
    ASSERT_TRUE(e) << ka_a2x_last_error();
    ASSERT_TRUE(e->short_win);
    // Right is 20 on this path, while servesShortWindow expects right_cfg to stay 12.
    EXPECT_EQ(e->right, 20);
    ka_a2x_push(e.get(), x.data(), c.samples);
    if (c.finish) ka_a2x_finish(e.get());
    std::vector<int> got;
    for (size_t i = 0; i < c.avails.size(); ++i) got.push_back(ka_a2x_avail(e.get()));
    EXPECT_EQ(got, c.avails) << ka_a2x_last_error();
  }
}

// Frame f of block B sits at trunk position x; channel 1 of the trunk is position / 256.
double trunkPos(int64_t f, int64_t B, int64_t rightCfg) {
  // E is the sample end of the window for block B: the block's frames, 8 more, and the configured
  // right context, at 640 samples each. The window starts 32000 samples before E.
  const int64_t E = (B + 8 + rightCfg) * 640;
  // Frames up to 199 use base 0, and later ones use the hundred below their own. For example, 250
  // maps to 100 and 399 maps to 200.
  const int64_t base = f > 199 ? (f / 100 - 1) * 100 : 0;
  // The base's start relative to the window start, in 80-sample steps, plus the frame's offset at
  // 1598/199 per frame. For block 0 this is 19200 / 80 = 240 plus f x 1598/199.
  return (640.0 * double(base) - double(E - 32000)) / 80.0 + double(f - base) * 1598.0 / 199.0;
}

TEST(A2xPair, BlockPositions) {
  Engine e = make(fx("basic"));
  ASSERT_TRUE(e);
  std::vector<float> x = speech(640 * 300);
  // Streaming: block 0 reads 19200 zeros then samples 0..12799.
  ka_a2x_push(e.get(), x.data(), 14721);
  Triples t;
  drain(e.get(), t);
  ASSERT_EQ(t.frames(), 4);
  // The symbolic trunk's length is unknown until its first run, which sets it to 400.
  EXPECT_EQ(ka::a2x::w2vwinLT().load(), 400);  // learned by the first run
  for (int f = 0; f < 4; ++f) EXPECT_NEAR(t.delta(f, 1), (240.0 + f * 1598.0 / 199.0) / 256.0, 1e-3) << f;
  ka_a2x_push(e.get(), x.data() + 14721, int(x.size()) - 14721);
  ka_a2x_finish(e.get());
  drain(e.get(), t);
  ASSERT_EQ(t.frames(), 300);
  for (int f = 0; f < 300; ++f) {
    const double pos = trunkPos(f, f / 8 * 8, 12);
    ASSERT_NEAR(t.delta(f, 1), pos / 256.0, 1e-3) << f;
  }
  // Frame 250 uses base 100, as the legacy window at 100 would.
  EXPECT_NEAR(trunkPos(250, 248, 12), (64000.0 - (268 * 640 - 32000)) / 80.0 + 150 * 1598.0 / 199.0, 1e-9);
}

// Whole pushes, 320-sample pushes, and random pushes of 1 to 5000 samples, with a drain after
// each, must give equal indices, driving and wn.
TEST(A2xPair, PushSplitsGiveIdenticalTriples) {
  std::vector<float> x = speech(640 * 180 + 123);
  std::vector<Triples> runs;
  std::mt19937 rng(11);
  for (int mode = 0; mode < 3; ++mode) {
    Engine e = make(fx("wn"));
    ASSERT_TRUE(e);
    Triples t;
    for (size_t at = 0; at < x.size();) {
      size_t n = mode == 0 ? x.size() : mode == 1 ? 320 : 1 + rng() % 5000;
      n = std::min(n, x.size() - at);
      ka_a2x_push(e.get(), x.data() + at, int(n));
      at += n;
      drain(e.get(), t, true);
    }
    ka_a2x_finish(e.get());
    drain(e.get(), t, true);
    runs.push_back(t);
  }
  // 181 frames: 180 full frames plus the 123-sample tail after finish.
  ASSERT_EQ(runs[0].frames(), 181);
  for (int m = 1; m < 3; ++m) {
    SCOPED_TRACE(m);
    EXPECT_EQ(runs[m].index, runs[0].index);
    EXPECT_EQ(runs[m].driving, runs[0].driving);
    EXPECT_EQ(runs[m].wn, runs[0].wn);
  }
}

TEST(A2xPairDeath, TrunkPositionOutOfRange) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* folder;
    int frames;  // delivered before the failing block
  };
  // A trunk of length 250 fails on the first block. One of 300 delivers 128 frames before a block
  // fails.
  for (const Case& c : {Case{"w2v_lt250", 0}, Case{"w2v_lt300", 128}}) {
    SCOPED_TRACE(c.folder);
    A2X_CHILD([&] {
      ::setenv("W2V_ONNX", w2v(c.folder).c_str(), 1);
      Engine e = make(fx("basic"));
      if (!e || !e->short_win) return why(ka_a2x_last_error());
      std::vector<float> x = speech(640 * 200);
      ka_a2x_push(e.get(), x.data(), int(x.size()));
      ka_a2x_finish(e.get());
      Triples t;
      // Avail and pull are repeated so decoding keeps trying after the failure; the frame count
      // and counters must not move.
      for (int i = 0; i < 40; ++i) {
        ka_a2x_avail(e.get());
        pullSome(e.get(), t, 100);
      }
      if (t.frames() != c.frames) return why("frames " + std::to_string(t.frames()));
      if (std::string(ka_a2x_last_error()) != "ka_a2x extend: w2v_win: trunk pos out of range")
        return why(ka_a2x_last_error());
      // Blocks 0..120 keep their rows.
      if (e->feat_frames != c.frames || e->win_next != c.frames) return why("counters");
      return 0;
    });
  }
}

TEST(A2xThreads, TwoCreatesAndAPreload) {
  ka_test::StderrCapture cap;
  ka_a2x* made[2] = {nullptr, nullptr};
  int preload = -1;
  std::thread a([&] { made[0] = ka_a2x_create(fx("basic").c_str(), 2); });
  std::thread b([&] { made[1] = ka_a2x_create(fx("wn").c_str(), 1); });
  // Two creates and a preload race each other. All three must succeed, share one encoder, and
  // print the pair and cadence lines once.
  std::thread c([&] { preload = ka_a2x_preload_w2v(nullptr); });
  a.join();
  b.join();
  c.join();
  Engine e0(made[0]), e1(made[1]);
  const std::string err = cap.take();
  ASSERT_TRUE(e0 && e1);
  EXPECT_EQ(preload, 1);
  // Both engines point to the same shared encoder object.
  EXPECT_EQ(e0->w2v, e1->w2v);
  EXPECT_TRUE(e0->short_win && e1->short_win);
  EXPECT_EQ(countOf(err, "short-window w2v frontend loaded (LT=from-first-run)"), 1) << err;
  EXPECT_EQ(countOf(err, "live cadence"), 1);
}

TEST(A2xThreads, TwoEnginesStreaming) {
  Engine e0 = make(fx("basic"), 1), e1 = make(fx("basic"), 2);
  ASSERT_TRUE(e0 && e1);
  // The trunk length stays 0 until one of the two streams runs it; after both, it is 400.
  EXPECT_EQ(ka::a2x::w2vwinLT().load(), 0);
  std::vector<float> x = speech(640 * 120);
  Triples t0, t1;
  // Push sizes of 640 and 960 must give equal driving output.
  std::thread a([&] { t0 = stream(e0.get(), x, 640); });
  std::thread b([&] { t1 = stream(e1.get(), x, 960); });
  a.join();
  b.join();
  EXPECT_EQ(ka::a2x::w2vwinLT().load(), 400);
  ASSERT_EQ(t0.frames(), 120);
  EXPECT_EQ(t0.driving, t1.driving);
}

}  // namespace
