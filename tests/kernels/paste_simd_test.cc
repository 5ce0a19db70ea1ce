// Lanczos-8 paste row kernel: every compiled target against a scalar reference.
#include "kernels/ka_paste_simd.h"

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hwy/targets.h>

// Parameter list shared by the per-target declarations, the function-pointer type and the
// reference, so their signatures cannot drift apart. Positions are fixed point with 1024 units per
// crop pixel: pixel x adds rowU to colU[x - x0] (and likewise for V). Pixels x0..x1 inclusive are
// written as three bytes each at frameRow[3 * x].
#define KA_ROW_ARGS                                                                                \
  const float *rgbx, int side, const uint8_t *mask, const float *lanczos, const float *bilinear, \
      const int *colU, const int *colV, int rowU, int rowV, int x0, int x1, uint8_t *frameRow
namespace ka::simd {
namespace N_SSSE3 { void PasteLanczos8Row(KA_ROW_ARGS); }
namespace N_SSE4 { void PasteLanczos8Row(KA_ROW_ARGS); }
namespace N_AVX2 { void PasteLanczos8Row(KA_ROW_ARGS); }
namespace N_AVX3 { void PasteLanczos8Row(KA_ROW_ARGS); }
namespace N_AVX3_DL { void PasteLanczos8Row(KA_ROW_ARGS); }
}  // namespace ka::simd

namespace {

using RowFn = void (*)(KA_ROW_ARGS);
// One callable under test: a Highway target bit and its row function. Bit 0 marks the dispatched
// entry point, which runs on any CPU.
struct Member {
  const char* name;
  int64_t target;
  RowFn fn;
};
// Each per-target build is named directly so a failure points at one instruction set. The
// dispatched wrapper is checked as well, with whichever target it picks.
const Member kMembers[] = {
    {"SSSE3", HWY_SSSE3, ka::simd::N_SSSE3::PasteLanczos8Row},
    {"SSE4", HWY_SSE4, ka::simd::N_SSE4::PasteLanczos8Row},
    {"AVX2", HWY_AVX2, ka::simd::N_AVX2::PasteLanczos8Row},
    {"AVX3", HWY_AVX3, ka::simd::N_AVX3::PasteLanczos8Row},
    {"AVX3_DL", HWY_AVX3_DL, ka::simd::N_AVX3_DL::PasteLanczos8Row},
    {"dispatched", 0, ka::simd::pasteLanczos8Row},
};
// A per-target function is called only when the CPU reports its bit, since running an unsupported
// instruction set would not execute. Such members are skipped rather than failed.
bool runs(const Member& m) { return m.target == 0 || (hwy::SupportedTargets() & m.target) != 0; }

// The row formula written out plainly, one channel at a time.
void referenceRow(KA_ROW_ARGS) {
  for (int x = x0; x <= x1; ++x) {
    const int U = rowU + colU[x - x0], V = rowV + colV[x - x0];
    // u and v are whole crop pixels; the shift is arithmetic, so U = -512 gives u = -1. pu and pv
    // take bits 5 to 9 as one of 32 phases, so U = 1536 gives u = 1 and pu = 16.
    const int u = U >> 10, v = V >> 10, pu = (U >> 5) & 31, pv = (V >> 5) & 31;
    // U < -1024 is the same as u < -1. A pixel one column left of the crop still gets half a mask
    // sample from column 0, while two columns left gets none. u or v at side or beyond lies wholly
    // past the crop.
    if (U < -1024 || V < -1024 || u >= side || v >= side) continue;
    auto m = [&](int cx, int cy) {
      // Mask samples outside the crop read as 0, so the bilinear opacity fades to zero across the
      // crop border.
      return cx < 0 || cy < 0 || cx >= side || cy >= side ? 0.0f : float(mask[cy * side + cx]);
    };
    const float* bu = bilinear + 2 * pu;
    const float* bv = bilinear + 2 * pv;
    const float a = (bu[0] * m(u, v) + bu[1] * m(u + 1, v)) * bv[0] + (bu[0] * m(u, v + 1) + bu[1] * m(u + 1, v + 1)) * bv[1];
    // The opacity is rounded to a whole 0..255 step before scaling. nearbyint ties to even under
    // the default rounding mode, so 127.5 becomes 128 and 0.5 becomes 0 (see OpacityRoundsToEven).
    const float alpha = std::nearbyint(a) / 255.0f;
    // A rounded opacity of 0 leaves the frame byte untouched instead of blending it.
    if (alpha <= 0.0f) continue;
    for (int c = 0; c < 3; ++c) {
      float acc = 0.0f;
      // Separable 8 x 8 window from 3 pixels before (u, v) to 4 after. Taps that fall outside the
      // crop are dropped without renormalising, so border pixels lose weight (the border-taps case
      // in EdgeCases).
      for (int r = 0; r < 8; ++r) {
        const int yy = v - 3 + r;
        if (yy < 0 || yy >= side) continue;
        float row = 0.0f;
        for (int j = 0; j < 8; ++j) {
          const int xx = u - 3 + j;
          if (xx >= 0 && xx < side) row += rgbx[(yy * side + xx) * 4 + c] * lanczos[8 * pu + j];
        }
        acc += row * lanczos[8 * pv + r];
      }
      const float out = (1.0f - alpha) * float(frameRow[3 * x + c]) + alpha * acc;
      // NaN and negative results write 0, results above 255 write 255, and the rest truncate
      // toward zero.
      frameRow[3 * x + c] = std::isnan(out) || out < 0 ? 0 : out > 255 ? 255 : uint8_t(int(out));
    }
  }
}

// 32 phases x 2 taps: phase i weighs (1 - i/32, i/32), and both values are exact in float.
std::vector<float> bilinearTable() {
  std::vector<float> t(64);
  for (int i = 0; i < 32; ++i) {
    t[2 * i] = float(1.0 - i / 32.0);
    t[2 * i + 1] = float(i / 32.0);
  }
  return t;
}

// Normalised sinc(x) sinc(x / 4) taps; phase 0 is the identity.
std::vector<float> lanczosTable() {
  // 32 phases x 8 taps. Tap j sits at distance p/32 + 3 - j from the sample point. At phase 0
  // every tap except tap 3 is at a nonzero integer, where sinc vanishes.
  std::vector<float> t(256, 0.0f);
  auto sinc = [](double x) { return x == 0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x); };
  for (int p = 0; p < 32; ++p) {
    double w[8], sum = 0;
    for (int j = 0; j < 8; ++j) sum += w[j] = sinc(p / 32.0 + 3 - j) * sinc((p / 32.0 + 3 - j) / 4);
    for (int j = 0; j < 8; ++j) t[8 * p + j] = float(w[j] / sum);
  }
  return t;
}

struct Scene {
  int side = 0;
  std::vector<float> rgbx;
  std::vector<uint8_t> mask;
  // Each scene carries its own tables. randomScene may overwrite the Lanczos taps with arbitrary
  // values, so the kernel is checked as a general weighted sum and not only with normalised taps.
  std::vector<float> lanczos = lanczosTable(), bilinear = bilinearTable();
  std::vector<int> colU, colV;
  std::vector<uint8_t> frame;  // one row
};

Scene randomScene(uint32_t seed, int side, int width, bool randomWeights) {
  std::mt19937 rng(seed);
  Scene s;
  s.side = side;
  // Colours spill past 0..255 so the blend clamps are reached, and the random weights include
  // negatives.
  std::uniform_real_distribution<float> val(-30.0f, 290.0f), wt(-0.3f, 0.9f);
  s.rgbx.resize(size_t(side) * side * 4);
  // The fourth value of each RGBX texel is never read by the formula; it is set to 0.
  for (size_t i = 0; i < s.rgbx.size(); ++i) s.rgbx[i] = i % 4 == 3 ? 0.0f : val(rng);
  s.mask.resize(size_t(side) * side);
  // Each test draws a fresh number. About a third of the mask texels are 0, two ninths are 255 and
  // the rest are random, so skipped, opaque and partial pixels all occur.
  for (auto& m : s.mask) m = uint8_t(rng() % 3 == 0 ? 0 : rng() % 3 == 0 ? 255 : rng() % 256);
  if (randomWeights)
    for (auto& w : s.lanczos) w = wt(rng);
  // Positions from two pixels before the crop to two past it, every phase.
  std::uniform_int_distribution<int> pos(-2 * 1024 - 100, (side + 2) * 1024);
  s.colU.resize(width);
  s.colV.resize(width);
  for (int i = 0; i < width; ++i) {
    s.colU[i] = pos(rng);
    s.colV[i] = pos(rng);
  }
  // x runs from 1 to width, so the last pixel ends at byte 3 * width + 2, which stays inside this
  // buffer.
  s.frame.resize(size_t(width) * 3 + 6);
  for (auto& b : s.frame) b = uint8_t(rng());
  return s;
}

TEST(PasteLanczos8Row, EveryTargetMatchesTheReference) {
  struct Case {
    const char* name;
    uint32_t seed;
    int side, width, rowU, rowV;
    bool randomWeights;
  };
  const Case cases[] = {
      {"small crop, lanczos taps", 1, 9, 400, 0, 0, false},
      {"small crop, arbitrary taps", 2, 9, 400, 0, 0, true},
      {"larger crop, row offset", 3, 40, 2000, 1500, -700, true},
      {"larger crop, lanczos taps", 4, 40, 2000, -300, 2200, false},
  };
  // Whole rows are compared byte for byte with no tolerance.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s = randomScene(c.seed, c.side, c.width, c.randomWeights);
    std::vector<uint8_t> want = s.frame;
    referenceRow(s.rgbx.data(), s.side, s.mask.data(), s.lanczos.data(), s.bilinear.data(), s.colU.data(),
                 s.colV.data(), c.rowU, c.rowV, 1, c.width, want.data());
    // Guards against a scene whose mask or positions skip every pixel, which would make the
    // comparison vacuous.
    ASSERT_NE(want, s.frame) << "scene changes nothing";
    for (const Member& m : kMembers) {
      if (!runs(m)) continue;
      SCOPED_TRACE(m.name);
      std::vector<uint8_t> got = s.frame;
      m.fn(s.rgbx.data(), s.side, s.mask.data(), s.lanczos.data(), s.bilinear.data(), s.colU.data(),
           s.colV.data(), c.rowU, c.rowV, 1, c.width, got.data());
      EXPECT_EQ(got, want);
    }
  }
}

// One pixel at a chosen fixed-point position on a constant or ramp crop.
struct Probe {
  int side = 12;
  std::vector<float> rgbx;
  std::vector<uint8_t> mask;
  // 12 x 12 crop with every colour channel equal to value and a uniform mask. Because all samples
  // match, the output depends only on the taps, the opacity and the clamps.
  Probe(float value, uint8_t maskValue) : rgbx(size_t(12) * 12 * 4), mask(size_t(12) * 12, maskValue) {
    for (size_t i = 0; i < rgbx.size(); ++i) rgbx[i] = i % 4 == 3 ? 0.0f : value;
  }
  // Returns the written pixel (dst starts as 100, 100, 100).
  std::array<int, 3> run(const Member& m, int U, int V) {
    const auto lz = lanczosTable();
    const auto bl = bilinearTable();
    uint8_t row[3] = {100, 100, 100};
    const int zero = 0;
    // One-pixel range (x0 = x1 = 0) with both column offsets 0, so U and V equal the row
    // arguments.
    m.fn(rgbx.data(), side, mask.data(), lz.data(), bl.data(), &zero, &zero, U, V, 0, 0, row);
    return {row[0], row[1], row[2]};
  }
};

TEST(PasteLanczos8Row, EdgeCases) {
  const auto lz = lanczosTable();
  struct Case {
    const char* name;
    float value;
    uint8_t mask;
    int U, V;
    int want;  // every channel
  };
  // Border-band pixel at u = 1, phase 16, v = 6, phase 0: the crop-constant 200 scaled by
  // the taps that remain.
  float kept = 0;
  // At u = 1 the window starts at column -2, so taps 0 and 1 of phase 16 fall outside and only
  // taps 2..7 remain. At v = 6, phase 0, all rows are inside and only tap 3 contributes. The mask
  // at columns 1 and 2 is 255, so the opacity is 1.
  for (int j = 2; j < 8; ++j) kept += lz[8 * 16 + j];
  // With a full mask at phase 0 the opacity is exactly 1, so the byte is the clamped, truncated
  // interpolated value; for example 254.9 becomes 254. Cases expecting 100 are pixels the kernel
  // must skip.
  const Case cases[] = {
      {"phase 0 copies, truncated", 254.9f, 255, 5 * 1024, 6 * 1024, 254},
      {"overshoot below 0 writes 0", -3.0f, 255, 5 * 1024, 6 * 1024, 0},
      {"overshoot above 255 writes 255", 260.0f, 255, 5 * 1024, 6 * 1024, 255},
      {"U = -1025 is skipped", 0.0f, 255, -1025, 6 * 1024, 100},
      {"V = -1025 is skipped", 0.0f, 255, 5 * 1024, -1025, 100},
      {"u = side is skipped", 0.0f, 255, 12 * 1024, 6 * 1024, 100},
      {"mask 0 is skipped", 0.0f, 0, 5 * 1024, 6 * 1024, 100},
      {"border taps dropped", 200.0f, 255, 1 * 1024 + 512, 6 * 1024, int(200.0f * kept)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Member& m : kMembers) {
      if (!runs(m)) continue;
      SCOPED_TRACE(m.name);
      Probe p(c.value, c.mask);
      const auto px = p.run(m, c.U, c.V);
      EXPECT_EQ(px[0], c.want);
      EXPECT_EQ(px[1], c.want);
      EXPECT_EQ(px[2], c.want);
    }
  }
}

TEST(PasteLanczos8Row, OpacityRoundsToEven) {
  // Column 0 of the mask opaque, the rest transparent.
  struct Case {
    const char* name;
    uint8_t col0;
    int U;
    int wantAlpha255;  // expected alpha x 255 (0: skipped)
  };
  // V = 6 * 1024 is phase 0, so only the horizontal mask pair counts. U = -512 is u = -1 at phase
  // 16: 0.5 x 0 + 0.5 x 255 = 127.5. U = 512 is u = 0 at phase 16, where column 1 is transparent,
  // giving 0.5 x col0.
  const Case cases[] = {
      {"u = -1, half phase: 127.5 rounds to 128", 255, -512, 128},
      {"a = 0.5 rounds to 0", 1, 512, 0},          // 0.5 x 1 at column 0
      {"a = 1.5 rounds to 2", 3, 512, 2},          // 0.5 x 3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Member& m : kMembers) {
      if (!runs(m)) continue;
      SCOPED_TRACE(m.name);
      Probe p(0.0f, 0);
      for (int y = 0; y < 12; ++y) p.mask[y * 12] = c.col0;
      const auto px = p.run(m, c.U, 6 * 1024);
      // dst 100 blended toward a crop of 0: (1 - alpha) * 100, truncated.
      const float alpha = c.wantAlpha255 / 255.0f;
      // With a crop colour of 0, alpha 128/255 gives 127/255 x 100, about 49.8, written as 49.
      const int want = c.wantAlpha255 == 0 ? 100 : int((1.0f - alpha) * 100.0f + alpha * 0.0f);
      EXPECT_EQ(px[0], want);
    }
  }
}

TEST(PasteLanczos8Row, EmptyRangeTouchesNothing) {
  for (const Member& m : kMembers) {
    if (!runs(m)) continue;
    SCOPED_TRACE(m.name);
    // Null tables: an empty range must not read them.
    uint8_t row[6] = {1, 2, 3, 4, 5, 6};
    // x0 = 1 with x1 = 0 is an empty range. With a null crop and null tables, any read would
    // dereference null, and the row bytes must stay as they were.
    m.fn(nullptr, 8, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 1, 0, row);
    EXPECT_EQ(std::vector<uint8_t>(row, row + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  }
}

TEST(PasteLanczos8Row, WritesOnlyItsRange) {
  Scene s = randomScene(7, 16, 50, false);
  std::fill(s.mask.begin(), s.mask.end(), 255);
  for (int i = 0; i < 50; ++i) {
    // Columns step 100/1024 of a pixel, so u runs from 5 to about 9.8 across many phases, all
    // inside the 16-pixel crop, with v fixed on row 5.
    s.colU[i] = 5 * 1024 + i * 100;
    s.colV[i] = 5 * 1024;
  }
  std::vector<uint8_t> frame(3 * 60, 77);
  // The range 5..54 covers 50 pixels, and colU[x - 5] feeds each one. Only the dispatched wrapper
  // is exercised here.
  ka::simd::pasteLanczos8Row(s.rgbx.data(), 16, s.mask.data(), s.lanczos.data(), s.bilinear.data(),
                             s.colU.data() + 0, s.colV.data() + 0, 0, 0, 5, 54, frame.data());
  int changed = 0;
  for (int x = 0; x < 60; ++x) {
    SCOPED_TRACE(x);
    const bool inside = x >= 5 && x <= 54;
    if (inside) {
      // Changed pixels are counted rather than all required, since an interpolated value may come
      // out as 77 again.
      changed += frame[3 * x] != 77 || frame[3 * x + 1] != 77 || frame[3 * x + 2] != 77;
    } else {
      EXPECT_EQ(frame[3 * x], 77);
      EXPECT_EQ(frame[3 * x + 1], 77);
      EXPECT_EQ(frame[3 * x + 2], 77);
    }
  }
  EXPECT_GT(changed, 40);
}

}  // namespace
