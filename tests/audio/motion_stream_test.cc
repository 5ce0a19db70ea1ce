// Motion engine streaming: ready counts, chunk crossfade and smoothing, eager passes,
// the source walk, frame emission against a float64 oracle, and failures part-way.
#include <cmath>

#include "motion_test_util.h"

using namespace motion_test;
using ka_test::TempDir;

namespace {

constexpr int kLip[6] = {6, 12, 14, 17, 19, 20};

bool isLip(int k) {
  for (int p : kLip)
    if (k / 3 == p) return true;
  return false;
}

TEST(MotionStream, ReadyCountWithoutEager) {
  struct Case {
    const char* name;
    int samples;
    bool finish;
    int avail;
  } cases[] = {
      {"one sample short of chunk 0", 52479, false, 0},
      {"chunk 0", 52480, false, 69},
      {"chunk 1", 97280, false, 139},
      {"finish over 48000", 48000, true, 75},
      {"finish over nothing", 0, true, 0},
  };
  Engine m = open("base");
  ASSERT_TRUE(m);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ka_motion_reset(m.get(), 0, 1, 1);
    const auto x = noise(size_t(c.samples));
    if (c.samples) {
      ASSERT_EQ(ka_motion_push(m.get(), x.data(), c.samples), 1);
    }
    if (c.finish) ka_motion_finish(m.get());
    EXPECT_EQ(ka_motion_avail(m.get()), c.avail);
    EXPECT_STREQ(ka_motion_last_error(), "");
  }
  // After finish over 48000 samples, two chunks ran and the final pass kept 75 rows.
  ka_motion_reset(m.get(), 0, 1, 1);
  const auto x = noise(48000);
  ka_motion_push(m.get(), x.data(), 48000);
  ka_motion_finish(m.get());
  EXPECT_EQ(ka_motion_avail(m.get()), 75);
  EXPECT_EQ(m->chunk_next, 2);
  EXPECT_EQ(m->motion_rows, 75);
  EXPECT_TRUE(m->final_ready);
  Frames f;
  EXPECT_EQ(pullInto(m.get(), f, 10), 10);
  EXPECT_EQ(ka_motion_avail(m.get()), 65);
}

// The same audio gives bit-identical frames however it is pushed and pulled.
TEST(MotionStream, InvariantToPushAndPullSplits) {
  const auto x = noise(120000, 11);
  Engine m = open("base");
  ASSERT_TRUE(m);
  ka_motion_reset(m.get(), 1, 1, 0);
  const Frames ref = runAll(m.get(), x);
  ASSERT_EQ(ref.index.size(), size_t(ka_motion_total(m.get())));

  struct Case {
    const char* name;
    int split;    // samples a push; 0: random splits
    int pullMax;  // 0: nothing pulled before finish
  } cases[] = {{"320-sample pushes, pull 1", 320, 1}, {"random splits, pull 32", 0, 32}, {"one push, pull after", 120000, 0}};
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ka_motion_reset(m.get(), 1, 1, 0);
    Frames f;
    for (size_t at = 0; at < x.size();) {
      const size_t n = std::min(x.size() - at, size_t(c.split ? c.split : 1 + int(rng() % 9000)));
      ASSERT_EQ(ka_motion_push(m.get(), x.data() + at, int(n)), 1);
      at += n;
      if (c.pullMax) pullInto(m.get(), f, c.pullMax);
    }
    ka_motion_finish(m.get());
    while (pullInto(m.get(), f, c.pullMax ? c.pullMax : 7) > 0) {
    }
    EXPECT_STREQ(ka_motion_last_error(), "");
    EXPECT_TRUE(f == ref);
  }
}

// The dumps of one utterance over chunks 0 and 1: the crossfade weights, the kp carry, the
// clamp of the final rows.
TEST(MotionStream, CrossfadeCarryAndClamp) {
  TempDir dump;
  ka_test::EnvVar env("KA_MOTION_DUMP", dump.path().c_str());
  Engine m = open("base");
  ASSERT_TRUE(m);
  const auto x = noise(97280);
  ASSERT_EQ(ka_motion_push(m.get(), x.data(), int(x.size())), 1);
  ka_motion_finish(m.get());
  ASSERT_STREQ(ka_motion_last_error(), "");
  const auto res = load<float>(dump / "res_post.bin");
  const auto fin = load<float>(dump / "final.bin");
  const auto kp0 = load<float>(dump / "lmdm0_kp.bin");
  const auto aud0 = load<float>(dump / "lmdm0_aud.bin");
  const auto pred0 = load<float>(dump / "lmdm0_pred.bin");
  ASSERT_EQ(res.size(), 152u * 265);
  ASSERT_EQ(fin.size(), res.size());
  EXPECT_EQ(aud0.size(), 88240u);
  ASSERT_EQ(pred0.size(), 21200u);
  const auto ch = load<float>(dir("base/ch_xs_info.bin"));
  // Chunk 0 is conditioned on the reference row (info layout -> motion row layout).
  EXPECT_EQ(kp0[0], ch[258] - 1.0f);
  EXPECT_EQ(kp0[1], ch[126]);
  EXPECT_EQ(kp0[67], ch[262]);
  EXPECT_EQ(kp0[133], ch[192]);
  EXPECT_EQ(kp0[202], ch[0]);
  // Value 202 carries the model's ramp i/128 of each chunk row; frames 70..79 blend
  // chunk 0's rows 70..79 into chunk 1's rows 0..9.
  const float base202 = ch[0];
  for (int i = 0; i < 10; ++i) {
    const double old = base202 + (70 + i) / 128.0, now = base202 + i / 128.0;
    const double a = (old - res[size_t(70 + i) * 265 + 202]) / (old - now);
    EXPECT_NEAR(a, i / 10.0, 1e-5) << "row " << 70 + i;
  }
  EXPECT_EQ(res[70 * 265 + 202], pred0[70 * 265 + 202]);  // weight 0 keeps the old row
  // Chunk 1 is conditioned on the pose of frame 69: its rows outside both crossfades and
  // their smoothing carry it exactly.
  for (int r = 81; r < 140; ++r)
    for (int j = 0; j < 202; ++j) ASSERT_EQ(res[size_t(r) * 265 + size_t(j)], res[69 * 265 + size_t(j)]) << r << "," << j;
  // The final rows are clamped to the bounds: the tight expression value sits at its bound.
  for (int r = 0; r < 152; ++r) {
    EXPECT_NEAR(res[size_t(r) * 265 + 230], ch[28], 1e-6);
    EXPECT_EQ(fin[size_t(r) * 265 + 230], 0.001f);
  }
}

TEST(MotionEager, IntervalFunction) {
  struct Case {
    int eager, pulled;
    double ms;
    int interval;
  } cases[] = {{-1, 10, 50.0, 2}, {-1, 10, 40.0, 1}, {-1, 10, 40.02, 1}, {-1, 10, 400.0, 8}, {-1, 10, 0.0, 1},
               {-1, 0, 400.0, 1}, {4, 10, 400.0, 4}, {4, 0, 0.0, 1},     {-1, 10, 1e300, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.eager << " " << c.pulled << " " << c.ms);
    EXPECT_EQ(ka::motion::eagerInterval(c.eager, c.pulled, c.ms), c.interval);
  }
}

TEST(MotionEager, ProvisionalPassAndSwitchOff) {
  Engine m = open("base");
  ASSERT_TRUE(m);
  ka_motion_set_eager(m.get(), 1);
  const auto x = noise(20000);
  ASSERT_EQ(ka_motion_push(m.get(), x.data(), 20000), 1);
  EXPECT_EQ(ka_motion_avail(m.get()), 31);
  EXPECT_EQ(m->win_next, 25);
  EXPECT_EQ(m->prov_rows, 10);
  EXPECT_EQ(m->cond_rows, 35);
  EXPECT_EQ(m->high_water, 31);
  EXPECT_EQ(m->motion_rows, 80);
  EXPECT_TRUE(m->rows_altered);
  EXPECT_EQ(m->chunk_next, 0);
  // Without eager the provisional rows are not counted: their audio has not arrived.
  ka_motion_set_eager(m.get(), 0);
  EXPECT_EQ(ka_motion_avail(m.get()), 0);
  EXPECT_EQ(m->prov_rows, 0);
  EXPECT_EQ(m->motion_rows, 0);
}

// Eager modes hand out every frame exactly once, counts summing to the total.
TEST(MotionEager, EveryFrameOnce) {
  const auto x = noise(110000, 3);
  for (int mode : {-1, 3, 1}) {
    SCOPED_TRACE(mode);
    Engine m = open("base");
    ASSERT_TRUE(m);
    ka_motion_set_eager(m.get(), mode);
    Frames f;
    int sum = 0;
    for (size_t at = 0; at < x.size(); at += 1280) {
      const int n = int(std::min<size_t>(1280, x.size() - at));
      ASSERT_EQ(ka_motion_push(m.get(), x.data() + at, n), 1);
      const int a = ka_motion_avail(m.get());
      EXPECT_LE(m->pulled + a, m->framesBegun());
      sum += pullInto(m.get(), f, 32);
    }
    ka_motion_finish(m.get());
    int n;
    while ((n = pullInto(m.get(), f, 32)) > 0) sum += n;
    EXPECT_STREQ(ka_motion_last_error(), "");
    EXPECT_EQ(sum, ka_motion_total(m.get()));
    EXPECT_EQ(m->pulled, ka_motion_total(m.get()));
    const int walk[6] = {0, 1, 2, 3, 2, 1};  // from source 0, forwards, turning at the ends
    for (size_t i = 0; i < f.index.size(); ++i) ASSERT_EQ(f.index[i], walk[i % 6]) << i;
  }
}

TEST(MotionEager, FixedModeWaitsForNewFrames) {
  Engine m = open("base");
  ASSERT_TRUE(m);
  ka_motion_set_eager(m.get(), 4);
  const auto x = noise(40000);
  ASSERT_EQ(ka_motion_push(m.get(), x.data(), 20000), 1);
  Frames f;
  ASSERT_GT(pullInto(m.get(), f, 5), 0);
  int last = m->eager_frames;
  for (int at = 20000; at + 640 <= 40000; at += 640) {
    ka_motion_push(m.get(), x.data() + at, 640);
    ka_motion_avail(m.get());
    const int begun = m->framesBegun();
    if (m->eager_frames != last) {
      EXPECT_EQ(m->eager_frames, begun);
      EXPECT_GE(begun - last, 4);
      last = m->eager_frames;
    } else {
      EXPECT_LT(begun - last, 4);
    }
  }
}

// A reset utterance gives what a fresh engine gives.
TEST(MotionStream, ResetEqualsFresh) {
  const auto a = noise(60000, 1), b = noise(70000, 2);
  for (int mode : {0, 4}) {
    SCOPED_TRACE(mode);
    Engine used = open("base"), fresh = open("base");
    ASSERT_TRUE(used && fresh);
    ka_motion_set_eager(used.get(), mode);
    ka_motion_set_eager(fresh.get(), mode);
    Frames f0;
    ka_motion_push(used.get(), a.data(), int(a.size()));
    pullInto(used.get(), f0, 16);
    ka_motion_reset(used.get(), 2, -1, 1);
    ka_motion_reset(fresh.get(), 2, -1, 1);
    const auto stream = [&](ka_motion* e) {
      Frames f;
      for (size_t at = 0; at < b.size(); at += 3200) {
        ka_motion_push(e, b.data() + at, int(std::min<size_t>(3200, b.size() - at)));
        pullInto(e, f, 8);
      }
      ka_motion_finish(e);
      while (pullInto(e, f, 8) > 0) {
      }
      return f;
    };
    const Frames fu = stream(used.get()), ff = stream(fresh.get());
    EXPECT_EQ(ff.index.size(), size_t(ka_motion_total(fresh.get())));
    EXPECT_TRUE(fu == ff);
  }
}

TEST(MotionEmit, Walk) {
  struct Case {
    const char* name;
    const char* variant;
    int start, dir, wrap;
    std::vector<int> want;
  } cases[] = {
      {"nt 4 back and forth", "base", 2, 1, 0, {2, 3, 2, 1, 0, 1, 2, 3, 2}},
      {"nt 4 wrapping backwards", "base", 3, -1, 1, {3, 2, 1, 0, 3, 2}},
      {"nt 4 wrapping forwards", "base", 2, 1, 1, {2, 3, 0, 1, 2}},
      {"nt 1", "nt_1", 0, 1, 0, {0, 0, 0, 0}},
      {"nt 1 wrapping", "nt_1", 0, -1, 1, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine m = open(c.variant);
    ASSERT_TRUE(m);
    ka_motion_reset(m.get(), c.start, c.dir, c.wrap);
    const auto x = noise(c.want.size() * 640);
    ka_motion_push(m.get(), x.data(), int(x.size()));
    ka_motion_finish(m.get());
    Frames f;
    // One frame with a NULL index buffer first: the walk still steps.
    float s[63], d[63];
    ASSERT_EQ(ka_motion_pull(m.get(), nullptr, s, d, 1), 1);
    while (pullInto(m.get(), f, 2) > 0) {
    }
    EXPECT_EQ(f.index, std::vector<int>(c.want.begin() + 1, c.want.end()));
    if (std::string(c.variant) == "nt_1" && !c.wrap) {
      EXPECT_EQ(m->dir, -1);
    }
  }
}

TEST(MotionEmit, Bin66AndPoseToR) {
  struct BinCase {
    const char* name;
    int peak;  // -1: all equal
    double want, tol;
  } bins[] = {{"equal", -1, 0.0, 1e-4}, {"bin 0", 0, -97.5, 1e-3}, {"bin 65", 65, 97.5, 1e-3}, {"bin 40", 40, 22.5, 1e-3}};
  for (const BinCase& c : bins) {
    SCOPED_TRACE(c.name);
    float s[66];
    for (int i = 0; i < 66; ++i) s[i] = c.peak < 0 ? 3.0f : (i == c.peak ? 1000.0f : 0.0f);
    EXPECT_NEAR(ka::motion::bin66(s), c.want, c.tol);
  }
  // Large scores: the maximum is subtracted before exp, so nothing overflows.
  float big[66];
  for (int i = 0; i < 66; ++i) big[i] = 500.0f + float(i == 10);
  EXPECT_TRUE(std::isfinite(ka::motion::bin66(big)));

  struct RCase {
    float pitch, yaw, roll;
  } rots[] = {{0, 0, 0}, {0, 90, 0}, {30, -20, 10}, {-45, 60, 170}, {5, 0, -90}};
  for (const RCase& c : rots) {
    SCOPED_TRACE(testing::Message() << c.pitch << " " << c.yaw << " " << c.roll);
    float R[9];
    ka::motion::poseToR(c.pitch, c.yaw, c.roll, R);
    // Reference: the transpose of Rz(roll) Ry(yaw) Rx(pitch), in double.
    const double p = c.pitch * M_PI / 180, y = c.yaw * M_PI / 180, r = c.roll * M_PI / 180;
    const double Rx[3][3] = {{1, 0, 0}, {0, std::cos(p), -std::sin(p)}, {0, std::sin(p), std::cos(p)}};
    const double Ry[3][3] = {{std::cos(y), 0, std::sin(y)}, {0, 1, 0}, {-std::sin(y), 0, std::cos(y)}};
    const double Rz[3][3] = {{std::cos(r), -std::sin(r), 0}, {std::sin(r), std::cos(r), 0}, {0, 0, 1}};
    double zy[3][3] = {}, zyx[3][3] = {};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) zy[i][j] += Rz[i][k] * Ry[k][j];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) zyx[i][j] += zy[i][k] * Rx[k][j];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(R[i * 3 + j], zyx[j][i], 1e-6) << i << "," << j;
  }
}

// Source keypoints before the bridge, and the non-lip driving keypoints with a pitch
// offset, against float64 reimplementations of the pose and rotation.
TEST(MotionEmit, KeypointsMatchOracle) {
  const auto xsOracle = load<double>(dir("oracle/xs_src.f64"));
  const auto xdOracle = load<double>(dir("oracle/xd_src_dp10.f64"));
  struct Case {
    const char* variant;
    bool driving;
  } cases[] = {{"base", false}, {"delta_pitch_10", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    TempDir dump;
    ka_test::EnvVar env("KA_MOTION_DUMP", dump.path().c_str());
    Engine m = open(c.variant);
    ASSERT_TRUE(m);
    const Frames f = runAll(m.get(), noise(8 * 640));
    const auto xsla = load<float>(dump / "xsla.bin");
    const auto xdla = load<float>(dump / "xdla.bin");
    const auto xsd = load<float>(dump / "xs.bin");
    ASSERT_EQ(xsla.size(), f.index.size() * 63);
    ASSERT_EQ(xdla.size(), xsla.size());
    ASSERT_EQ(xsd, f.xs);
    for (size_t j = 0; j < f.index.size(); ++j) {
      const double* ox = xsOracle.data() + size_t(f.index[j]) * 63;
      const double* od = xdOracle.data() + size_t(f.index[j]) * 63;
      for (int k = 0; k < 63; ++k) {
        EXPECT_NEAR(xsla[j * 63 + size_t(k)], ox[k], 2e-5) << j << "," << k;
        if (c.driving && !isLip(k)) {
          EXPECT_NEAR(xdla[j * 63 + size_t(k)], od[k], 2e-5) << j << "," << k;
        }
      }
    }
  }
}

// Only the lip points move, by s_bridge x s x scale_ratio x (row - first row).
TEST(MotionEmit, LipOnlyChangeAndBridge) {
  const auto x = signal("speech");
  const auto src = load<float>(dir("base/src_xs_info.bin"));
  const auto target = load<float>(dir("base/xs_target.bin"));
  struct Case {
    const char* variant;
    float bridge;
  } cases[] = {{"lmdm_allgain", 1.0f}, {"s_bridge_half", 0.5f}, {"s_bridge_0", 0.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    Engine m = open(c.variant);
    ASSERT_TRUE(m);
    const Frames f = runAll(m.get(), x);
    ASSERT_TRUE(m->final_ready);
    const float* ref = m->final.data() + 202;
    double moved = 0;
    for (size_t j = 0; j < f.index.size(); ++j) {
      const int s = f.index[j];
      const float* row = m->final.data() + j * 265;
      for (int k = 0; k < 63; ++k) {
        const float xs = f.xs[j * 63 + size_t(k)], xd = f.xd[j * 63 + size_t(k)];
        ASSERT_EQ(xs, target[size_t(s) * 63 + size_t(k)]);
        if (!isLip(k) || c.bridge == 0.0f) {
          ASSERT_EQ(xd, xs) << j << "," << k;
          continue;
        }
        const double want = double(c.bridge) * src[size_t(s) * 328 + 258] * m->scale_ratio * (row[202 + k] - ref[k]);
        EXPECT_NEAR(xd - xs, want, 2e-5) << j << "," << k;
        moved = std::max(moved, std::fabs(want));
      }
    }
    if (c.bridge != 0.0f) {
      EXPECT_GT(moved, 0.01);
    }
  }
}

// Speech opens the demo face's mouth: the lower lip y follows loudness.
TEST(MotionEmit, LoudnessMovesLips) {
  std::vector<float> x(16000, 0.0f);  // a second of silence first
  const auto sp = signal("speech");
  x.insert(x.end(), sp.begin(), sp.end());
  Engine m = open("base");
  ASSERT_TRUE(m);
  const Frames f = runAll(m.get(), x);
  ASSERT_EQ(f.index.size(), size_t(ka_motion_total(m.get())));
  double quiet = 0, loud = 0;
  for (size_t j = 0; j < f.index.size(); ++j) {
    const double gap = (f.xd[j * 63 + 61] - f.xs[j * 63 + 61]) - (f.xd[j * 63 + 52] - f.xs[j * 63 + 52]);
    if (j < 20) quiet = std::max(quiet, std::fabs(gap));
    else loud = std::max(loud, gap);
    // Lip points without gain stay still, up to the crossfade's rounding.
    for (int k : {18, 19, 20, 36, 37, 38, 42, 43, 44})
      ASSERT_NEAR(f.xd[j * 63 + size_t(k)], f.xs[j * 63 + size_t(k)], 1e-6);
  }
  EXPECT_EQ(quiet, 0.0);
  EXPECT_GT(loud, 0.05);
}

TEST(MotionFailure, StitchFailsAtFrame3) {
  Engine m = open("stitch_fail3");
  ASSERT_TRUE(m);
  const auto x = noise(10 * 640);
  ka_motion_push(m.get(), x.data(), int(x.size()));
  ka_motion_finish(m.get());
  Frames f;
  EXPECT_EQ(pullInto(m.get(), f, 10), 3);
  const std::string err = ka_motion_last_error();
  EXPECT_EQ(err.rfind("ka_motion_pull: ", 0), 0u) << err;
  EXPECT_NE(err.find("/stitch/gate"), std::string::npos) << err;
  EXPECT_EQ(f.index, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(m->pulled, 3);
  EXPECT_EQ(m->cursor, 3);
  // The gate fails again: nothing moves, the same message comes back.
  EXPECT_EQ(pullInto(m.get(), f, 10), 0);
  EXPECT_EQ(ka_motion_last_error(), err);
  EXPECT_EQ(m->pulled, 3);
  EXPECT_EQ(m->cursor, 3);
  EXPECT_EQ(m->dir, 1);
  // A new utterance that stays off frame 3 runs cleanly.
  ka_motion_reset(m.get(), 0, 1, 0);
  const Frames g = runAll(m.get(), noise(3 * 640));
  EXPECT_EQ(g.index, (std::vector<int>{0, 1, 2}));
  Engine plain = open("base");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(runAll(plain.get(), noise(3 * 640)) == g);
}

// A provisional pass that fails part-way leaves provisional rows behind; the next real
// chunk takes them back, so real rows never see them.
TEST(MotionFailure, FailedProvisionalPassIsTakenBack) {
  const auto x = noise(52480, 9);
  Engine m = open("lmdm_fail1"), plain = open("lmdm_fail1");
  ASSERT_TRUE(m && plain);
  ka_motion_set_eager(m.get(), 1);
  ka_motion_push(m.get(), x.data(), 44800);
  EXPECT_EQ(ka_motion_avail(m.get()), 69);  // one provisional chunk, limit A = 70
  EXPECT_STREQ(ka_motion_last_error(), "");
  ka_motion_push(m.get(), x.data() + 44800, 48000 - 44800);
  EXPECT_EQ(ka_motion_avail(m.get()), 0);  // the provisional chunk 1 fails
  EXPECT_NE(std::string(ka_motion_last_error()).find("/chunk/gate"), std::string::npos);
  EXPECT_TRUE(m->rows_altered);
  EXPECT_EQ(m->motion_rows, 80);
  ka_motion_set_eager(m.get(), 0);
  ka_motion_push(m.get(), x.data() + 48000, 52480 - 48000);
  EXPECT_EQ(ka_motion_avail(m.get()), 69);
  EXPECT_STREQ(ka_motion_last_error(), "");
  ka_motion_push(plain.get(), x.data(), 52480);
  EXPECT_EQ(ka_motion_avail(plain.get()), 69);
  ASSERT_EQ(m->motion_rows, plain->motion_rows);
  EXPECT_EQ(m->motion, plain->motion);
  EXPECT_EQ(m->kp_cond, plain->kp_cond);
}

TEST(MotionFailure, ChunkFailureMovesNoCounter) {
  Engine m = open("lmdm_fail1");
  ASSERT_TRUE(m);
  const auto x = noise(97280);
  ka_motion_push(m.get(), x.data(), int(x.size()));
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(ka_motion_avail(m.get()), 0);
    const std::string err = ka_motion_last_error();
    EXPECT_EQ(err.rfind("ka_motion_avail: ", 0), 0u) << err;
    EXPECT_NE(err.find("/chunk/gate"), std::string::npos) << err;
    EXPECT_EQ(m->chunk_next, 1);
    EXPECT_EQ(m->motion_rows, 80);
    EXPECT_EQ(m->cond_rows, 150);
    EXPECT_EQ(m->win_next, 150);
  }
  // With dumps, finish runs the work at once and reports the same failure as its own.
  TempDir dump;
  ka_test::EnvVar env("KA_MOTION_DUMP", dump.path().c_str());
  Engine d = open("lmdm_fail1");
  ASSERT_TRUE(d);
  ka_motion_push(d.get(), x.data(), int(x.size()));
  ka_motion_finish(d.get());
  const std::string err = ka_motion_last_error();
  EXPECT_EQ(err.rfind("ka_motion_finish: ", 0), 0u) << err;
  EXPECT_NE(err.find("/chunk/gate"), std::string::npos) << err;
  EXPECT_EQ(ka_motion_total(d.get()), 152);
  EXPECT_EQ(d->chunk_next, 1);
}

}  // namespace
