// GridSampleFast: the sampler against a double-precision bilinear/border reference on
// both paths, and the operator in a session against ONNX Runtime's own GridSample.
#include "render/gridsample_fast.h"

#include <cmath>
#include <cstring>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ort_util.h"

namespace {

using ka_test::Tensor;

// Bilinear sampling with border padding done the textbook way: clamp the location into
// the image, then interpolate, in double. Only the unnormalisation is done in float, as
// the operator defines it.
float reference(const std::vector<float>& X, int C, int H, int W, int c, float gx, float gy) {
  // Unnormalisation with align_corners off maps -1 to -0.5 and 1 to W - 0.5. For W = 8 and the
  // identity value for x = 3, which is 7/8 - 1 = -0.125, this gives 0.875 * 0.5 * 8 - 0.5 = 3.0,
  // the pixel itself.
  const float fxf = ((gx + 1.0f) * 0.5f) * float(W) - 0.5f;
  const float fyf = ((gy + 1.0f) * 0.5f) * float(H) - 0.5f;
  // Returning early keeps a NaN away from the clamp and from the int conversion of floor below;
  // the operator is expected to give NaN for that pixel too.
  if (std::isnan(fxf) || std::isnan(fyf)) return NAN;
  // Border padding is the clamp itself: any location outside, such as -3 or 1e12, reads the
  // nearest edge pixel. Clamping in double also keeps values like 1e20 out of the int conversion.
  const double fx = std::clamp(double(fxf), 0.0, double(W - 1));
  const double fy = std::clamp(double(fyf), 0.0, double(H - 1));
  const int x0 = int(std::floor(fx)), y0 = int(std::floor(fy));
  // At the clamped right edge fx = W - 1, so x0 = x1 = W - 1 and ax = 0. For W = 1 both columns
  // are 0.
  const int x1 = std::min(x0 + 1, W - 1), y1 = std::min(y0 + 1, H - 1);
  const double ax = fx - x0, ay = fy - y0;
  // X is laid out channel, row, column, so channel c starts at c * H * W.
  auto at = [&](int y, int x) { return double(X[(size_t(c) * H + y) * W + x]); };
  // The four weights sum to 1, so a constant image samples to that constant.
  return float((1 - ay) * ((1 - ax) * at(y0, x0) + ax * at(y0, x1)) + ay * ((1 - ax) * at(y1, x0) + ax * at(y1, x1)));
}

// Each kind drives a different coordinate regime through both the reference and the sampler.
enum class GridKind { Identity, Random, Edges, Far };

// The grid holds H * W interleaved (x, y) pairs, as the last axis of a [H, W, 2] grid.
std::vector<float> makeGrid(GridKind k, int H, int W, uint32_t seed) {
  std::vector<float> g(size_t(H) * W * 2);
  std::mt19937 rng(seed);
  // The range passes [-1, 1] by 0.2, so part of the random points fall outside and exercise the
  // border clamp.
  std::uniform_real_distribution<float> u(-1.2f, 1.2f);
  // Exact edges, points just inside, and points beyond on both sides.
  const float edges[] = {-1.0f, 1.0f, -1.0f, 1.0f, -0.999f, 0.999f, -1.5f, 2.0f};
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      float* p = &g[(size_t(y) * W + x) * 2];
      switch (k) {
        case GridKind::Identity:
          // Pixel centres: sampled back through the unnormalisation, each point lands on pixel (x,
          // y).
          p[0] = float(2 * x + 1) / float(W) - 1.0f;
          p[1] = float(2 * y + 1) / float(H) - 1.0f;
          break;
        case GridKind::Random:
          p[0] = u(rng);
          p[1] = u(rng);
          break;
        case GridKind::Edges:
          // The two index formulas step through the table in different orders, so x and y take
          // mismatched edge values.
          p[0] = edges[(x + 3 * y) % 8];
          p[1] = edges[(2 * x + y + 1) % 8];
          break;
        case GridKind::Far:  // far outside, including values beyond the integer range
          // 1e12 and 1e20 exceed the int range, so any conversion to int has to come after the
          // clamp.
          p[0] = (x % 3 == 0) ? -1e12f : (x % 3 == 1 ? 7.0f : 1e12f);
          p[1] = (y % 2 == 0) ? -9.0f : 1e20f;
          break;
      }
    }
  return g;
}

struct Case {
  const char* name;
  int C, H, W;
  GridKind grid;
  // The request may reach below 0 or past H. Only rows inside both the request and [0, H) are
  // expected to be written.
  int y0, y1;      // band request
  // Only the identity cases use power-of-two sizes, where the float unnormalisation is exact and
  // lands on whole pixels, so the output must equal X bit for bit.
  bool bitExact;   // identity: X itself
};

// Widths of 13, 29 and 37 leave a remainder past whole vector blocks. The last four cases clamp
// the band to 0..20, keep rows 16..32, ask for nothing (7..7), and start past H = 10.
const Case kCases[] = {
    {"identity 16x32", 3, 16, 32, GridKind::Identity, 0, 16, true},
    {"identity 8x8 one channel", 1, 8, 8, GridKind::Identity, 0, 8, true},
    {"random 13 wide (vector + tail)", 4, 11, 13, GridKind::Random, 0, 11, false},
    {"random 37x29", 5, 29, 37, GridKind::Random, 0, 29, false},
    {"grid at the edges", 2, 9, 24, GridKind::Edges, 0, 9, false},
    {"grid far outside", 2, 6, 19, GridKind::Far, 0, 6, false},
    {"W = 1", 3, 7, 1, GridKind::Random, 0, 7, false},
    {"H = 1", 3, 1, 21, GridKind::Random, 0, 1, false},
    {"band clamped below and above", 2, 20, 17, GridKind::Random, -5, 40, false},
    {"inner band only", 2, 40, 16, GridKind::Random, 16, 32, false},
    {"empty band", 2, 10, 16, GridKind::Random, 7, 7, false},
    {"band entirely above", 2, 10, 16, GridKind::Random, 12, 30, false},
};

// A parameter of true forces the scalar path. False runs the gather path, and is skipped where the
// processor lacks it.
class GridSampleFastPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam() && !ka::gridsampleHasGatherPath()) GTEST_SKIP() << "no AVX2 + FMA on this processor";
    ka::gridsampleForceScalar(GetParam());
  }
  // The force flag outlives the test, so it is reset here for whatever runs next.
  void TearDown() override { ka::gridsampleForceScalar(false); }
};

TEST_P(GridSampleFastPaths, MatchesBilinearBorderReference) {
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    // The seed mixes in C and W, so each case samples different data.
    const Tensor x = ka_test::randomTensor({k.C, k.H, k.W}, -2.0f, 3.0f, 7u + k.C * 131u + k.W);
    const std::vector<float> g = makeGrid(k.grid, k.H, k.W, 99u + k.H);
    // The output is prefilled with the sentinel, so any write outside the band shows up as a
    // changed value.
    const float sentinel = -12345.0f;
    std::vector<float> y(x.data.size(), sentinel);
    ka::gridsample_fast_band(x.data.data(), g.data(), y.data(), k.C, k.H, k.W, k.y0, k.y1);
    // This is the band the sampler should honour. For example, -5..40 on H = 20 becomes 0..20, and
    // 12..30 on H = 10 becomes 12..10, which is empty.
    const int r0 = std::max(k.y0, 0), r1 = std::min(k.y1, k.H);
    for (int c = 0; c < k.C; ++c)
      for (int yy = 0; yy < k.H; ++yy)
        for (int xx = 0; xx < k.W; ++xx) {
          const size_t i = (size_t(c) * k.H + yy) * k.W + xx;
          if (yy < r0 || yy >= r1) {
            ASSERT_EQ(y[i], sentinel) << "row " << yy << " is outside the band but was written";
            continue;
          }
          const float* p = &g[(size_t(yy) * k.W + xx) * 2];
          if (k.bitExact) {
            ASSERT_EQ(y[i], x.data[i]) << "c " << c << " y " << yy << " x " << xx;
          } else {
            const float want = reference(x.data, k.C, k.H, k.W, c, p[0], p[1]);
            // The tolerance is relative: a wanted value of 3 allows 8e-6, and a value near 0
            // allows 2e-6.
            ASSERT_NEAR(y[i], want, 2e-6f * (1.0f + std::fabs(want))) << "c " << c << " y " << yy << " x " << xx;
          }
        }
  }
}

TEST_P(GridSampleFastPaths, NanCoordinateGivesNanPixelOnly) {
  const int C = 2, H = 4, W = 11;
  const Tensor x = ka_test::randomTensor({C, H, W}, 0.0f, 1.0f, 5);
  std::vector<float> g = makeGrid(GridKind::Random, H, W, 6);
  // Sets x of pixel (row 1, column 3) to NaN. The next line sets y of pixel (row 2, column 9) to
  // NaN; each pair sits at (row * W + column) * 2.
  g[(1 * W + 3) * 2] = NAN;
  g[(2 * W + 9) * 2 + 1] = NAN;
  std::vector<float> y(x.data.size());
  ka::gridsample_fast(x.data.data(), g.data(), y.data(), C, H, W);
  for (int c = 0; c < C; ++c)
    for (int yy = 0; yy < H; ++yy)
      for (int xx = 0; xx < W; ++xx) {
        const bool nanPixel = (yy == 1 && xx == 3) || (yy == 2 && xx == 9);
        // Each channel must be NaN exactly at those two pixels, so a NaN may not spread to
        // neighbours or to the other channel.
        EXPECT_EQ(std::isnan(y[(size_t(c) * H + yy) * W + xx]), nanPixel) << c << " " << yy << " " << xx;
      }
}

INSTANTIATE_TEST_SUITE_P(Both, GridSampleFastPaths, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Scalar" : "Gather"; });

// The paths are compared with each other rather than with the reference, so their rounding gap is
// bounded directly.
TEST(GridSampleFastPaths, VectorAndScalarAgreeToRounding) {
  if (!ka::gridsampleHasGatherPath()) GTEST_SKIP() << "no AVX2 + FMA on this processor";
  const int C = 3, H = 9, W = 29;
  const Tensor x = ka_test::randomTensor({C, H, W}, -1.0f, 1.0f, 11);
  const std::vector<float> g = makeGrid(GridKind::Random, H, W, 12);
  std::vector<float> a(x.data.size()), b(x.data.size());
  ka::gridsampleForceScalar(true);
  ka::gridsample_fast(x.data.data(), g.data(), a.data(), C, H, W);
  ka::gridsampleForceScalar(false);
  ka::gridsample_fast(x.data.data(), g.data(), b.data(), C, H, W);
  // An absolute bound works here because X lies in [-1, 1].
  for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 4e-7f) << i;
  // The tail columns (24 to 28) take the scalar steps in both runs.
  for (int c = 0; c < C; ++c)
    for (int yy = 0; yy < H; ++yy)
      for (int xx = 24; xx < W; ++xx) {
        const size_t i = (size_t(c) * H + yy) * W + xx;
        // The same scalar code runs on these columns both times, so the results must match
        // exactly.
        ASSERT_EQ(a[i], b[i]) << i;
      }
}

// ---- in a session, against ONNX Runtime's GridSample ----

struct SessionCase {
  const char* name;
  std::vector<int64_t> x;
  int threads;
  // The grid values are drawn from [lo, hi]. Ranges above 1 put some points past the border.
  float lo, hi;
};

TEST(GridSampleFastSession, MatchesOnnxRuntimeGridSample) {
  const SessionCase cases[] = {
      {"N=2 odd sizes", {2, 5, 13, 21}, 1, -1.3f, 1.3f},
      {"N=2 four threads, 40 rows", {2, 3, 40, 24}, 4, -1.1f, 1.1f},
      {"one channel, H=1", {1, 1, 1, 9}, 2, -2.0f, 2.0f},
      {"W=1", {1, 4, 17, 1}, 2, -1.5f, 1.5f},
      {"12 channels 64x64", {1, 12, 64, 64}, 8, -1.05f, 1.05f},
  };
  const std::string dir = ka_test::fixture("render-ops");
  for (const SessionCase& k : cases) {
    SCOPED_TRACE(k.name);
    // Both sessions share a thread count, and the second argument of options differs between them.
    auto soStd = ka_test::options(k.threads, false);
    auto soFast = ka_test::options(k.threads, true);
    Ort::Session stdS = ka_test::session(dir + "/gs_std.onnx", soStd);
    Ort::Session fastS = ka_test::session(dir + "/gs_fast.onnx", soFast);
    Tensor x = ka_test::randomTensor(k.x, -1.0f, 1.0f, 21);
    // The grid is [N, H, W, 2], using X's batch, height and width.
    Tensor g = ka_test::randomTensor({k.x[0], k.x[2], k.x[3], 2}, k.lo, k.hi, 22);
    const Tensor want = ka_test::run(stdS, {{"X", &x}, {"grid", &g}});
    const Tensor got = ka_test::run(fastS, {{"X", &x}, {"grid", &g}});
    ASSERT_EQ(got.shape, want.shape);
    EXPECT_LE(ka_test::maxAbsDiff(got.data, want.data), 2e-6f);
  }
}

// The batch items are contiguous in NCHW, so the first half of each buffer is item 0.
TEST(GridSampleFastSession, SecondBatchItemDependsOnlyOnItsOwnInputs) {
  auto so = ka_test::options(2, true);
  Ort::Session s = ka_test::session(ka_test::fixture("render-ops") + "/gs_fast.onnx", so);
  Tensor x = ka_test::randomTensor({2, 3, 16, 16}, -1.0f, 1.0f, 31);
  Tensor g = ka_test::randomTensor({2, 16, 16, 2}, -1.0f, 1.0f, 32);
  const Tensor a = ka_test::run(s, {{"X", &x}, {"grid", &g}});
  // Change only item 0: item 1's output must not move.
  for (size_t i = 0; i < x.data.size() / 2; ++i) x.data[i] += 1.0f;
  // Negating item 0's grid mirrors its sampling, which also changes item 0's output.
  for (size_t i = 0; i < g.data.size() / 2; ++i) g.data[i] = -g.data[i];
  const Tensor b = ka_test::run(s, {{"X", &x}, {"grid", &g}});
  const size_t half = a.data.size() / 2;
  EXPECT_TRUE(std::equal(a.data.begin() + half, a.data.end(), b.data.begin() + half));
  // Item 0 must differ, or the unchanged second half would prove nothing.
  EXPECT_FALSE(std::equal(a.data.begin(), a.data.begin() + half, b.data.begin()));
}

struct BadShape {
  const char* name;
  std::vector<int64_t> x, grid;
  // This substring has to appear in the exception text.
  const char* text;
};

TEST(GridSampleFastSession, RefusesMismatchedShapesNamingBoth) {
  const BadShape cases[] = {
      {"grid wider than X", {1, 2, 4, 4}, {1, 4, 5, 2}, "X is [1,2,4,4] and the grid is [1,4,5,2]"},
      {"grid taller", {1, 2, 4, 4}, {1, 9, 4, 2}, "the grid is [1,9,4,2]"},
      {"grid with three coordinates", {1, 2, 4, 4}, {1, 4, 4, 3}, "the grid is [1,4,4,3]"},
      {"grid batch smaller", {2, 2, 4, 4}, {1, 4, 4, 2}, "expected the grid [N,H,W,2] = [2,4,4,2]"},
      {"X of rank 3", {2, 4, 4}, {1, 4, 4, 2}, "X is [2,4,4]"},
      {"grid of rank 3", {1, 2, 4, 4}, {4, 4, 2}, "the grid is [4,4,2]"},
  };
  auto so = ka_test::options(1, true);
  Ort::Session s = ka_test::session(ka_test::fixture("render-ops") + "/gs_fast.onnx", so);
  for (const BadShape& k : cases) {
    SCOPED_TRACE(k.name);
    Tensor x = ka_test::randomTensor(k.x, 0.0f, 1.0f, 1);
    Tensor g = ka_test::randomTensor(k.grid, -1.0f, 1.0f, 2);
    try {
      ka_test::run(s, {{"X", &x}, {"grid", &g}});
      ADD_FAILURE() << "the run succeeded";
    } catch (const Ort::Exception& e) {
      // The message names the operator with its domain, and then the offending shapes.
      EXPECT_THAT(e.what(), ::testing::HasSubstr("com.pelloran::GridSampleFast"));
      EXPECT_THAT(e.what(), ::testing::HasSubstr(k.text));
    }
  }
}

// Registering either function on its own must let both the GridSampleFast and the warp model load
// and run.
TEST(GridSampleFastDomain, EitherRegistrationBringsBothOperators) {
  struct Reg {
    const char* name;
    void (*fn)(Ort::SessionOptions&);
  };
  const Reg regs[] = {{"registerGridSampleFast", ka::registerGridSampleFast},
                      {"registerWarpDirector", ka::registerWarpDirector}};
  const std::string dir = ka_test::fixture("render-ops");
  for (const Reg& r : regs) {
    SCOPED_TRACE(r.name);
    for (const char* model : {"/gs_fast.onnx", "/warp_dynamic.onnx"}) {
      SCOPED_TRACE(model);
      Ort::SessionOptions so;
      r.fn(so);
      Ort::Session s = ka_test::session(dir + model, so);
      Tensor x = ka_test::randomTensor({1, 3, 8, 8}, 0.0f, 1.0f, 3);
      Tensor g = ka_test::randomTensor({1, 8, 8, 2}, -1.0f, 1.0f, 4);
      const char* names[2];
      Ort::AllocatorWithDefaultOptions alloc;
      // The input names are read from the session because the two models need not share them. They
      // are copied into a string before the allocated pointer is freed at the end of the
      // statement.
      std::string n0 = s.GetInputNameAllocated(0, alloc).get(), n1 = s.GetInputNameAllocated(1, alloc).get();
      names[0] = n0.c_str();
      names[1] = n1.c_str();
      EXPECT_EQ(ka_test::run(s, {{names[0], &x}, {names[1], &g}}).shape, x.shape);
    }
  }
}

// Six threads register at once on separate options. Each set of options must still load a working
// session afterwards.
TEST(GridSampleFastDomain, ConcurrentFirstRegistrationsAgree) {
  std::vector<std::thread> ts;
  std::vector<Ort::SessionOptions> sos(6);
  for (auto& so : sos) ts.emplace_back([&so] { ka::registerGridSampleFast(so); });
  for (auto& t : ts) t.join();
  for (auto& so : sos) {
    Ort::Session s = ka_test::session(ka_test::fixture("render-ops") + "/warp_dynamic.onnx", so);
    EXPECT_EQ(s.GetInputCount(), 2u);
  }
}

}  // namespace
