// WarpDirector: whole-number positions, a float64 Catmull-Rom reference inside the
// image, ONNX Runtime running the unfused warp block everywhere (borders included),
// and the refusals.
#include "render/ka_warp.h"

#include <cmath>
#include <cstring>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ort_util.h"

namespace {

using ka_test::Tensor;

// Worked values: cubic(0) = 1, cubic(1) = 0, cubic(0.5) = 0.5625 and cubic(1.5) = -0.0625; the two
// branches agree at 1 and reach 0 at 2.
double cubic(double s) {  // cubic convolution kernel, a = -0.5
  const double a = -0.5;
  s = std::fabs(s);
  if (s <= 1) return ((a + 2) * s - (a + 3)) * s * s + 1;
  if (s < 2) return ((a * s - 5 * a) * s + 8 * a) * s - 4 * a;
  return 0;
}

// Catmull-Rom on the 4x4 neighbourhood; the caller keeps it inside the image.
double catmullRom(const float* plane, int W, double fx, double fy) {
  // floor, not truncation, so a negative position still gets the pixel to its left; the 4x4 window
  // runs from x0 - 1 to x0 + 2.
  const int x0 = int(std::floor(fx)), y0 = int(std::floor(fy));
  // tx and ty lie in [0, 1); at tx = 0 the weights are cubic(1), cubic(0), cubic(-1), cubic(-2) =
  // 0, 1, 0, 0 and the result is the pixel itself.
  const double tx = fx - x0, ty = fy - y0;
  double v = 0;
  for (int j = -1; j <= 2; ++j)
    for (int i = -1; i <= 2; ++i)
      v += cubic(j - ty) * cubic(i - tx) * double(plane[size_t(y0 + j) * W + (x0 + i)]);
  return v;
}

// Grid value to pixel position with align_corners=0: -1 gives -0.5 and +1 gives n - 0.5; for n =
// 4, g = 0 gives 1.5.
float unnormalise(float g, int n) { return (((g + 1.0f) * float(n)) - 1.0f) * 0.5f; }
// Inverse of unnormalise in double: f = 1.5, n = 4 gives 0.
float normalise(double f, int n) { return float((2.0 * f + 1.0) / n - 1.0); }

// Assigns the options into the caller's object before building the session, so those options live
// in the caller next to the session.
Ort::Session dynamicSession(int threads, Ort::SessionOptions& so) {
  so = ka_test::options(threads, true);
  return ka_test::session(ka_test::fixture("render-ops") + "/warp_dynamic.onnx", so);
}

// Feeds P_rgb and flow and returns what ka_test::run yields when no output name is given.
Tensor runWarp(Ort::Session& s, Tensor& x, Tensor& g) { return ka_test::run(s, {{"P_rgb", &x}, {"flow", &g}}); }

TEST(WarpDirector, WholeNumberPositionsReproduceTheSource) {
  const int H = 16, W = 32;  // powers of two: the positions come out exactly whole
  Tensor x = ka_test::randomTensor({1, 3, H, W}, -1.0f, 1.0f, 1);
  Tensor g{{1, H, W, 2}, std::vector<float>(size_t(H) * W * 2)};
  std::mt19937 rng(2);
  std::vector<int> sx(size_t(H) * W), sy(size_t(H) * W);
  for (int p = 0; p < H * W; ++p) {
    sx[p] = int(rng() % W);
    sy[p] = int(rng() % H);
    // Centre of pixel s in the grid's coordinates: W = 32, s = 5 gives 11/32 - 1 = -0.65625, exact
    // in float, so unnormalise returns exactly 5.
    g.data[2 * p] = float(2 * sx[p] + 1) / float(W) - 1.0f;
    g.data[2 * p + 1] = float(2 * sy[p] + 1) / float(H) - 1.0f;
  }
  // An empty handle; dynamicSession fills it.
  Ort::SessionOptions so{nullptr};
  Ort::Session s = dynamicSession(2, so);
  const Tensor y = runWarp(s, x, g);
  for (int c = 0; c < 3; ++c)
    for (int p = 0; p < H * W; ++p)
      ASSERT_EQ(y.data[size_t(c) * H * W + p], x.data[(size_t(c) * H + sy[p]) * W + sx[p]]) << c << " " << p;
}

TEST(WarpDirector, InteriorMatchesFloat64CatmullRom) {
  struct Case {
    const char* name;
    int H, W;
  };
  const Case cases[] = {{"29x37", 29, 37}, {"5x6 (smallest interior)", 5, 6}, {"64x48", 64, 48}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // One item of shape 3xHxW, as warpDirector takes it.
    std::vector<float> x = ka_test::randomTensor({3, k.H, k.W}, 0.0f, 1.0f, 3).data;
    std::vector<float> g(size_t(k.H) * k.W * 2);
    std::mt19937 rng(4);
    // Positions whose 4x4 neighbourhood is inside: floor in [1, size - 3].
    std::uniform_real_distribution<double> ux(1.0, k.W - 2.0 - 1e-3), uy(1.0, k.H - 2.0 - 1e-3);
    // The upper bound size - 2 - 1e-3 keeps floor at most size - 3; for W = 6 positions lie in [1,
    // 3.999), floor is 1..3 and the window's last column 3 + 2 = 5 is the last one.
    for (size_t p = 0; p < g.size() / 2; ++p) {
      g[2 * p] = normalise(ux(rng), k.W);
      g[2 * p + 1] = normalise(uy(rng), k.H);
    }
    std::vector<float> y(x.size());
    ka::warpDirector(x.data(), g.data(), y.data(), k.W, k.H);
    for (int c = 0; c < 3; ++c)
      for (size_t p = 0; p < g.size() / 2; ++p) {
        // The reference unnormalises the stored float grid value, not the double drawn, so both
        // sides use the same rounded position.
        const double want = catmullRom(x.data() + size_t(c) * k.H * k.W, k.W, unnormalise(g[2 * p], k.W),
                                       unnormalise(g[2 * p + 1], k.H));
        ASSERT_NEAR(y[size_t(c) * k.H * k.W + p], want, 1e-5) << "c " << c << " p " << p;
      }
  }
}

TEST(WarpDirector, EqualsTheUnfusedWarpBlockEverywhere) {
  struct Case {
    const char* name;
    int H, W, threads;
    float lo, hi;
  };
  const Case cases[] = {
      {"29x37, grid past every edge", 29, 37, 1, -1.3f, 1.3f},
      {"29x37 four threads", 29, 37, 4, -1.05f, 1.05f},
      {"H = 1", 1, 37, 2, -1.2f, 1.2f},
      {"W = 1", 29, 1, 2, -1.2f, 1.2f},
      {"2x2", 2, 2, 1, -2.0f, 2.0f},
  };
  const std::string dir = ka_test::fixture("render-ops");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each size has its own pair of fixtures, named by HxW.
    const std::string tag = std::to_string(k.H) + "x" + std::to_string(k.W);
    auto soU = ka_test::options(k.threads, false);
    auto soF = ka_test::options(k.threads, true);
    Ort::Session unfused = ka_test::session(dir + "/warp_unfused_" + tag + ".onnx", soU);
    Ort::Session fused = ka_test::session(dir + "/warp_fused_" + tag + ".onnx", soF);
    Tensor x = ka_test::randomTensor({1, 3, k.H, k.W}, 0.0f, 1.0f, 5);
    Tensor g = ka_test::randomTensor({1, k.H, k.W, 2}, k.lo, k.hi, 6);
    // Exact edges too: -1, +1 and the pixel centres of the first and last columns.
    for (int i = 0; i < 8 && 2 * i + 1 < int(g.data.size()); ++i) {
      // The first eight points cycle through these values: i = 0 gets (-1, 1), i = 1 gets (1, 1/W
      // - 1), i = 2 gets (1/W - 1, 1 - 1/W), i = 3 gets (1 - 1/W, -1); the loop bound stops at
      // four points for the 2x2 grid's 8 floats.
      const float e[] = {-1.0f, 1.0f, 1.0f / k.W - 1.0f, 1.0f - 1.0f / k.W};
      g.data[2 * i] = e[i % 4];
      g.data[2 * i + 1] = e[(i + 1) % 4];
    }
    const Tensor want = runWarp(unfused, x, g);
    const Tensor got = runWarp(fused, x, g);
    ASSERT_EQ(got.shape, want.shape);
    EXPECT_LE(ka_test::maxAbsDiff(got.data, want.data), 1e-5f);
  }
}

TEST(WarpDirector, BatchItemsAndBandsInASession) {
  // N = 2, H = 40 (bands of 16, 16 and 8): each item equals the direct call on it.
  const int N = 2, H = 40, W = 23;
  // Item n's source starts n * 3 * H * W floats in, its grid n * H * W * 2 floats in.
  Tensor x = ka_test::randomTensor({N, 3, H, W}, 0.0f, 1.0f, 7);
  Tensor g = ka_test::randomTensor({N, H, W, 2}, -1.1f, 1.1f, 8);
  Ort::SessionOptions so{nullptr};
  Ort::Session s = dynamicSession(4, so);
  const Tensor y = runWarp(s, x, g);
  for (int n = 0; n < N; ++n) {
    std::vector<float> want(size_t(3) * H * W);
    ka::warpDirector(x.data.data() + n * want.size(), g.data.data() + size_t(n) * H * W * 2, want.data(), W, H);
    // std::equal demands that the session's result for each item be identical to the direct call,
    // not merely close.
    EXPECT_TRUE(std::equal(want.begin(), want.end(), y.data.begin() + n * want.size())) << "item " << n;
  }
}

TEST(WarpDirector, BandRowsAreClampedAndNothingElseIsWritten) {
  struct Case {
    const char* name;
    int y0, y1;
  };
  // Rows outside [0, H) are clamped away; an empty range or one with y1 below y0 writes nothing.
  const Case cases[] = {{"below and above", -3, 50}, {"inner", 5, 9}, {"empty", 6, 6}, {"reversed", 9, 2}};
  const int H = 12, W = 9;
  const Tensor x = ka_test::randomTensor({3, H, W}, 0.0f, 1.0f, 9);
  const Tensor g = ka_test::randomTensor({H, W, 2}, -1.2f, 1.2f, 10);
  // The whole-image result gives the expected values for the rows a band does write.
  std::vector<float> full(x.data.size());
  ka::warpDirector(x.data.data(), g.data.data(), full.data(), W, H);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Prefilled with -7 so untouched entries are recognisable.
    std::vector<float> y(x.data.size(), -7.0f);
    ka::warpDirectorBand(x.data.data(), g.data.data(), y.data(), W, H, k.y0, k.y1);
    for (int c = 0; c < 3; ++c)
      for (int r = 0; r < H; ++r)
        for (int col = 0; col < W; ++col) {
          const size_t i = (size_t(c) * H + r) * W + col;
          // A row is written only if it lies in [max(y0, 0), min(y1, H)), in all three channels.
          const bool inside = r >= std::max(k.y0, 0) && r < std::min(k.y1, H);
          ASSERT_EQ(y[i], inside ? full[i] : -7.0f) << c << " " << r << " " << col;
        }
  }
}

TEST(WarpDirector, NanInTheGridGivesANanPixelAndReadsStayInside) {
  const int H = 6, W = 7;
  const Tensor x = ka_test::randomTensor({3, H, W}, 0.0f, 1.0f, 11);
  std::vector<float> g = ka_test::randomTensor({H, W, 2}, -1.0f, 1.0f, 12).data;
  // Point 10 gets a NaN x and point 20 a NaN y; either component alone must give NaN in all three
  // channels of that pixel and nowhere else.
  g[2 * 10] = NAN;
  g[2 * 20 + 1] = NAN;
  g[2 * 30] = 1e30f;  // far outside: the clamped reads stay inside
  g[2 * 31] = -1e30f;
  std::vector<float> y(x.data.size());
  ka::warpDirector(x.data.data(), g.data(), y.data(), W, H);
  for (int c = 0; c < 3; ++c)
    for (int p = 0; p < H * W; ++p)
      EXPECT_EQ(std::isnan(y[size_t(c) * H * W + p]), p == 10 || p == 20) << c << " " << p;
}

TEST(WarpDirector, EightWideLoopIdenticalToScalarLoop) {
  struct Case {
    const char* name;
    int H, W;
    float lo, hi;
  };
  const Case cases[] = {{"13 wide: one group and a tail", 9, 13, -1.3f, 1.3f},
                        {"far outside", 5, 16, -40.0f, 40.0f},
                        {"W = 8, H = 1", 1, 8, -1.2f, 1.2f},
                        {"2x24", 2, 24, -1.1f, 1.1f},
                        {"64x40", 64, 40, -1.05f, 1.05f}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Tensor x = ka_test::randomTensor({3, k.H, k.W}, -1.0f, 1.0f, 60);
    std::vector<float> g = ka_test::randomTensor({k.H, k.W, 2}, k.lo, k.hi, 61).data;
    // For the first eight points one component is set: x for even i, y for odd i, to -1 when bit 1
    // of i is clear and +1 when set (i = 0, 1 give -1, i = 2, 3 give +1).
    for (int i = 0; i < 8 && i < k.H * k.W; ++i) g[2 * i + (i & 1)] = (i & 2) ? 1.0f : -1.0f;  // exact edges
    // Point 5's x becomes NaN; grids with five points or fewer skip it.
    if (k.H * k.W > 5) g[2 * 5] = NAN;
    std::vector<float> a(x.data.size()), b(x.data.size());
    // The scalar switch is a setting that persists between calls, so it is reset to false before
    // the next call and the next case.
    ka::warpDirectorForceScalar(true);
    ka::warpDirector(x.data.data(), g.data(), a.data(), k.W, k.H);
    ka::warpDirectorForceScalar(false);
    ka::warpDirector(x.data.data(), g.data(), b.data(), k.W, k.H);
    for (size_t i = 0; i < a.size(); ++i) {
      // NaN never compares equal, so NaN positions are checked only for being NaN in both.
      if (std::isnan(a[i])) {
        ASSERT_TRUE(std::isnan(b[i])) << i;
        continue;
      }
      // memcmp on the 4 bytes of each float also tells +0 from -0, which == would not.
      ASSERT_EQ(std::memcmp(&a[i], &b[i], 4), 0) << i << ": " << a[i] << " vs " << b[i];
    }
  }
}

TEST(WarpDirector, RefusesAChannelCountOtherThanThree) {
  Ort::SessionOptions so{nullptr};
  Ort::Session s = dynamicSession(1, so);
  // Both more and fewer channels than three are refused.
  for (int C : {4, 1}) {
    SCOPED_TRACE(C);
    Tensor x = ka_test::randomTensor({1, C, 8, 8}, 0.0f, 1.0f, 13);
    Tensor g = ka_test::randomTensor({1, 8, 8, 2}, -1.0f, 1.0f, 14);
    try {
      runWarp(s, x, g);
      ADD_FAILURE() << "the run succeeded";
    } catch (const Ort::Exception& e) {
      // The refusal names the node, the expected three channels and the C the graph supplied.
      EXPECT_THAT(e.what(), ::testing::HasSubstr(
                                "com.pelloran::WarpDirector: this node warps the director's 3-channel source and "
                                "the graph handed it C=" + std::to_string(C) +
                                ". REFUSING rather than writing a frame nobody asked for."));
    }
  }
}

TEST(WarpDirector, RefusesMismatchedShapesNamingBoth) {
  struct Case {
    const char* name;
    std::vector<int64_t> x, grid;
    const char* text;
  };
  // Each text shows a shape in bracket form; the first case checks that both shapes are named in
  // one message.
  const Case cases[] = {
      {"grid narrower", {1, 3, 8, 8}, {1, 8, 7, 2}, "X is [1,3,8,8] and the grid is [1,8,7,2]"},
      {"grid of another batch", {2, 3, 8, 8}, {1, 8, 8, 2}, "the grid is [1,8,8,2]"},
      {"grid pairs of one", {1, 3, 8, 8}, {1, 8, 8, 1}, "the grid is [1,8,8,1]"},
      {"source of rank 3", {3, 8, 8}, {1, 8, 8, 2}, "X is [3,8,8]"},
      {"grid of rank 5", {1, 3, 8, 8}, {1, 8, 8, 2, 1}, "the grid is [1,8,8,2,1]"},
  };
  Ort::SessionOptions so{nullptr};
  Ort::Session s = dynamicSession(1, so);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Tensor x = ka_test::randomTensor(k.x, 0.0f, 1.0f, 15);
    Tensor g = ka_test::randomTensor(k.grid, -1.0f, 1.0f, 16);
    try {
      runWarp(s, x, g);
      ADD_FAILURE() << "the run succeeded";
    } catch (const Ort::Exception& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("com.pelloran::WarpDirector"));
      EXPECT_THAT(e.what(), ::testing::HasSubstr(k.text));
    }
  }
}

TEST(WarpDirector, ConcurrentRunsOfOneSessionDoNotInterfere) {
  Ort::SessionOptions so{nullptr};
  Ort::Session s = dynamicSession(2, so);
  // Each job keeps its inputs, the direct-call result and the session's last result.
  struct Job {
    Tensor x, g, want, got;
  };
  std::vector<Job> jobs;
  const int sizes[][2] = {{24, 17}, {9, 40}, {33, 12}, {16, 16}};
  for (int i = 0; i < 4; ++i) {
    const int H = sizes[i][0], W = sizes[i][1];
    Job j{ka_test::randomTensor({1, 3, H, W}, 0.0f, 1.0f, 20 + i),
          ka_test::randomTensor({1, H, W, 2}, -1.1f, 1.1f, 30 + i), {}, {}};
    // want's shape is left empty; only its data is compared below.
    j.want.data.resize(size_t(3) * H * W);
    ka::warpDirector(j.x.data.data(), j.g.data.data(), j.want.data.data(), W, H);
    // All jobs are pushed before any thread starts, so the references the threads capture stay
    // valid.
    jobs.push_back(std::move(j));
  }
  std::vector<std::thread> ts;
  for (Job& j : jobs)
    ts.emplace_back([&s, &j] {
      // Five runs per thread on one shared session; got keeps the last, which must still equal the
      // direct call exactly.
      for (int r = 0; r < 5; ++r) j.got = runWarp(s, j.x, j.g);
    });
  for (auto& t : ts) t.join();
  for (const Job& j : jobs) EXPECT_EQ(j.got.data, j.want.data);
}

}  // namespace
