// Paste compositor against a plain scalar re-implementation of its formulas.
#include "kernels/ka_paste.h"

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernels/ka_pool.h"
#include "ka_test_util.h"

namespace {

using ka_test::EnvVar;
using ka_test::StderrCapture;

// ---- reference -------------------------------------------------------------------

uint8_t refBlend(uint8_t dst, float alpha, float v) {
  // Same blend as the row kernel: a linear mix in float, with NaN and negatives written as 0,
  // values above 255 as 255, and the rest truncated.
  const float out = (1.0f - alpha) * float(dst) + alpha * v;
  if (std::isnan(out) || out < 0.0f) return 0;
  if (out > 255.0f) return 255;
  return uint8_t(int(out));
}

// Sharpens one S x S plane: reflect-padded separable Gaussian, then the unsharp mix.
std::vector<float> refSharpen(const std::vector<float>& p, int S, const std::vector<float>& g, float amount) {
  // r = k / 2, so a 13-tap kernel reaches 6 pixels each way. P = S + k - 1 padded rows feed the
  // vertical pass.
  const int k = int(g.size()), r = k / 2, P = S + k - 1;
  // Mirrors without repeating the edge: for S = 48, -2 maps to 2 and 49 maps to 45. The result
  // stays inside the crop only while r < S, the bound the Paste constructor reports (side above 6
  // for ksize 13).
  auto refl = [S](int i) {
    i = std::abs(i);
    return i < S ? i : 2 * S - 2 - i;
  };
  auto padded = [&](int y, int x) { return p[refl(y - r) * S + refl(x - r)]; };
  std::vector<float> h(size_t(P) * S);  // horizontal blur, padded rows x crop columns
  for (int y = 0; y < P; ++y)
    for (int x = 0; x < S; ++x) {
      float s = 0.0f;
      // Padded column x + j is source column x - r + j, so the taps span x - r to x + r.
      for (int j = 0; j < k; ++j) s += g[j] * padded(y, x + j);
      h[y * S + x] = s;
    }
  std::vector<float> out(size_t(S) * S);
  for (int y = 0; y < S; ++y)
    for (int x = 0; x < S; ++x) {
      float s = 0.0f;
      // Rows y..y + k - 1 of h are source rows y - r..y + r, which completes the 2D blur.
      for (int j = 0; j < k; ++j) s += g[j] * h[(y + j) * S + x];
      // Adds amount times the difference from the blur. With amount 0 the plane comes back
      // unchanged apart from the 0..255 clamp.
      const float v = p[y * S + x] * (1.0f + amount) - s * amount;
      out[y * S + x] = v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
    }
  return out;
}

// Scalar model of Paste::composite built from the Paste's own tables. The branches below treat
// mode 0 as Lanczos, 1 as bicubic and 2 as bilinear.
struct RefPaste {
  int S, mode;
  float amount;
  std::vector<uint8_t> mask;
  std::vector<float> gauss, lanczos, bilinear, bicubic;  // checked separately (Tables)

  void composite(const float* crop, float scale, const float* M, uint8_t* frame, int W, int H) const {
    // The determinant is taken in double, and an exactly singular matrix composites nothing.
    const double det = double(M[4]) * M[0] - double(M[1]) * M[3];
    if (det == 0.0) return;
    float lo[2] = {1e30f, 1e30f}, hi[2] = {-1e30f, -1e30f};
    // The crop square, widened to -4 before and S + 3 after, is mapped forward, and its bounding
    // box clamped to the frame limits the pixels visited. Visited pixels whose inverse falls
    // outside the crop are skipped later.
    for (float cx : {-4.0f, float(S) + 3.0f})
      for (float cy : {-4.0f, float(S) + 3.0f}) {
        const float X = (cx * M[0] + cy * M[1]) + M[2], Y = (cx * M[3] + cy * M[4]) + M[5];
        lo[0] = std::min(lo[0], X), hi[0] = std::max(hi[0], X);
        lo[1] = std::min(lo[1], Y), hi[1] = std::max(hi[1], Y);
      }
    // floor and ceil widen the box to whole pixels, and an empty intersection with the frame
    // returns early.
    const int x0 = std::max(0, int(std::floor(lo[0]))), x1 = std::min(W - 1, int(std::ceil(hi[0])));
    const int y0 = std::max(0, int(std::floor(lo[1]))), y1 = std::min(H - 1, int(std::ceil(hi[1])));
    if (x1 < x0 || y1 < y0) return;
    // Inverse map, frame to crop.
    const double iA = M[4] / det, iB = -double(M[1]) / det, iD = -double(M[3]) / det, iE = M[0] / det;
    const double iC = -(M[2] * iA + M[5] * iB), iF = -(M[2] * iD + M[5] * iE);

    std::vector<float> pl[3];
    for (int c = 0; c < 3; ++c) {
      std::vector<float> p(size_t(S) * S);
      // Channel c is the plane at c * S * S. It is scaled (255 in the tests) before sharpening.
      for (int i = 0; i < S * S; ++i) p[i] = scale * crop[c * S * S + i];
      pl[c] = refSharpen(p, S, gauss, amount);
    }
    auto pix = [&](int c, int x, int y) { return x < 0 || y < 0 || x >= S || y >= S ? 0.0f : pl[c][y * S + x]; };
    auto msk = [&](int x, int y) { return x < 0 || y < 0 || x >= S || y >= S ? 0.0f : float(mask[y * S + x]); };

    for (int Y = y0; Y <= y1; ++Y)
      for (int X = x0; X <= x1; ++X) {
        // Fixed point with 1024 units per crop pixel, summed from a per-row term and a per-column
        // term that are rounded separately, like the rowU + colU[x] split of the row kernel. The
        // +16 is half of a 32-unit phase step, so >> 5 picks the nearest phase: crop x = 2.49
        // gives 2550 + 16 = 2566, so u = 2 and phase 16.
        const int U = int(std::nearbyint((Y * iB + iC) * 1024)) + 16 + int(std::nearbyint(X * iA * 1024));
        const int V = int(std::nearbyint((Y * iE + iF) * 1024)) + 16 + int(std::nearbyint(X * iD * 1024));
        const int u = U >> 10, v = V >> 10, pu = (U >> 5) & 31, pv = (V >> 5) & 31;
        // Same skip test as the row kernel: more than one pixel left or above, or at S and beyond.
        if (U < -1024 || V < -1024 || u >= S || v >= S) continue;
        const float* bu = &bilinear[2 * pu];
        const float* bv = &bilinear[2 * pv];
        const float a = (bu[0] * msk(u, v) + bu[1] * msk(u + 1, v)) * bv[0] +
                        (bu[0] * msk(u, v + 1) + bu[1] * msk(u + 1, v + 1)) * bv[1];
        // A rounded opacity of 0 leaves the destination bytes as they are.
        const float alpha = std::nearbyint(a) / 255.0f;
        if (alpha <= 0.0f) continue;
        for (int c = 0; c < 3; ++c) {
          float val = 0.0f;
          if (mode == 2) {
            // Bilinear mode interpolates the sharpened colours with the same 2-tap weights as the
            // mask.
            val = (bu[0] * pix(c, u, v) + bu[1] * pix(c, u + 1, v)) * bv[0] +
                  (bu[0] * pix(c, u, v + 1) + bu[1] * pix(c, u + 1, v + 1)) * bv[1];
          } else {
            // Lanczos uses 8 taps starting 3 pixels back; bicubic uses 4 taps starting 1 pixel
            // back. Taps outside the crop are dropped without renormalising.
            const int n = mode == 0 ? 8 : 4, back = mode == 0 ? 3 : 1;
            const float* wx = mode == 0 ? &lanczos[8 * pu] : &bicubic[4 * pu];
            const float* wy = mode == 0 ? &lanczos[8 * pv] : &bicubic[4 * pv];
            for (int r = 0; r < n; ++r) {
              if (v - back + r < 0 || v - back + r >= S) continue;
              float row = 0.0f;
              for (int j = 0; j < n; ++j)
                if (u - back + j >= 0 && u - back + j < S) row += pix(c, u - back + j, v - back + r) * wx[j];
              val += row * wy[r];
            }
          }
          // The frame is interleaved RGB with W pixels per row, blended in place.
          uint8_t& dst = frame[(size_t(Y) * W + X) * 3 + c];
          dst = refBlend(dst, alpha, val);
        }
      }
  }
};

// ---- scenes -----------------------------------------------------------------------

constexpr int kS = 48, kW = 160, kH = 120, kCanary = 64;

// Planar layout: three S x S channels one after another, in the order composite indexes them.
std::vector<float> randomCrop(uint32_t seed, int S = kS) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.1f, 1.1f);  // some values clamp
  std::vector<float> c(size_t(3) * S * S);
  for (auto& v : c) v = d(rng);
  return c;
}

// Feathered disc: opaque in the middle, a ramp to 0 at the edge.
std::vector<uint8_t> featherMask(int S = kS) {
  std::vector<uint8_t> m(size_t(S) * S);
  for (int y = 0; y < S; ++y)
    for (int x = 0; x < S; ++x) {
      // Distance from the centre is measured in units of half the side. r <= 0.75 is opaque, r >=
      // 1 is transparent, and the mask falls linearly in between; r = 0.875 gives 0.5 x 255,
      // stored as 127.
      const double r = std::hypot(x - (S - 1) / 2.0, y - (S - 1) / 2.0) / (S / 2.0);
      m[y * S + x] = uint8_t(std::clamp((1.0 - r) * 4.0, 0.0, 1.0) * 255.0);
    }
  return m;
}

// A frame with canary bytes on both sides.
struct Frame {
  std::vector<uint8_t> buf;
  // Random pixel bytes make a missed or stray write visible, and the fixed patterns at both ends
  // mark the guard bands.
  Frame(uint32_t seed) : buf(size_t(kW) * kH * 3 + 2 * kCanary) {
    std::mt19937 rng(seed);
    for (auto& b : buf) b = uint8_t(rng());
    std::memset(buf.data(), 0xA5, kCanary);
    std::memset(buf.data() + buf.size() - kCanary, 0x5A, kCanary);
  }
  // Pixel data starts after the leading canary.
  uint8_t* px() { return buf.data() + kCanary; }
  bool canariesIntact() const {
    for (int i = 0; i < kCanary; ++i)
      if (buf[i] != 0xA5 || buf[buf.size() - 1 - i] != 0x5A) return false;
    return true;
  }
};

// us holds amount, sigma and ksize, in the order the construction error messages show.
std::unique_ptr<ka::Paste> makePaste(int mode, std::vector<uint8_t> mask, int S = kS,
                                     ka::Unsharp us = {1.3f, 2.0f, 13}) {
  // The mode goes in through KA_PASTE_FAST, and KA_PASTE_KSIZE is given no value, so the kernel
  // size from us applies. The Paste is constructed while both variables are in scope.
  const std::string m = std::to_string(mode);
  EnvVar fast("KA_PASTE_FAST", m.c_str());
  EnvVar ks("KA_PASTE_KSIZE", nullptr);
  return std::make_unique<ka::Paste>(std::move(mask), S, us);
}

RefPaste refOf(const ka::Paste& p, const std::vector<uint8_t>& mask, float amount) {
  // The reference reuses the Paste's own side, mode and tables, so a table error would not show
  // here; the Tables test checks them against closed formulas.
  return RefPaste{p.cropSide(), p.mode(), amount, mask, p.gaussWeights(), p.lanczosWeights(), p.bilinearWeights(),
                  p.bicubicWeights()};
}

// Rotation by deg and uniform scale about the crop centre, placed at (cx, cy).
std::array<float, 6> similarity(double deg, double s, double cx, double cy, int S = kS) {
  // The matrix [a b; -b a] rotates by deg and scales by s, and the translation sends the crop
  // centre (S - 1) / 2 to (cx, cy). For deg 0, s 1, cx 80 and S = 48, the x offset is 80 - 23.5 =
  // 56.5.
  const double t = deg * M_PI / 180.0, a = s * std::cos(t), b = -s * std::sin(t);
  const double h = (S - 1) / 2.0;
  return {float(a), float(b), float(cx - (a * h + b * h)), float(-b), float(a), float(cy - (-b * h + a * h))};
}

const int kModes[] = {0, 1, 2};

// ---- tests ------------------------------------------------------------------------

TEST(Paste, IdentityCopiesTheCropTruncated) {
  for (int mode : kModes) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    // Amount 0 turns sharpening into a no-op and the full mask gives opacity 1. The identity puts
    // every pixel at phase 0 (16 >> 5 is 0), where all three modes copy the texel, so each byte is
    // the clamped, truncated 255 x crop value.
    auto paste = makePaste(mode, std::vector<uint8_t>(kS * kS, 255), kS, {0.0f, 2.0f, 13});
    const std::vector<float> crop = randomCrop(11);
    Frame f(5);
    const Frame before = f;
    const float M[6] = {1, 0, 0, 0, 1, 0};
    paste->composite(crop.data(), 255.0f, M, f.px(), kW, kH);
    EXPECT_TRUE(f.canariesIntact());
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        for (int c = 0; c < 3; ++c) {
          const size_t i = kCanary + (size_t(y) * kW + x) * 3 + c;
          int want = before.buf[i];
          // Only the top-left S x S block lies on the crop. Pixels at u or v of S and beyond are
          // skipped and keep their bytes.
          if (x < kS && y < kS) {
            const float v = 255.0f * crop[c * kS * kS + y * kS + x];
            want = v < 0 ? 0 : v > 255 ? 255 : int(v);
          }
          ASSERT_EQ(int(f.buf[i]), want) << "x " << x << " y " << y << " c " << c;
        }
  }
}

// The decisive check: byte for byte against the reference, also around the frame.
TEST(Paste, MatchesTheReferenceForEveryTransform) {
  struct Case {
    const char* name;
    std::array<float, 6> M;
    bool changes;  // some frame byte must change
  };
  // The transforms cover partial overlap on every side and a corner, rotation, shear and
  // reflection. The last eight must leave the frame untouched: disjoint boxes, singular matrices,
  // an inverse too large for the fixed-point positions, a translation past the frame, and
  // non-finite entries.
  const Case cases[] = {
      {"rotated 5, scaled 0.8, centred", similarity(5, 0.8, 80, 60), true},
      {"rotated -30, scaled 1.7", similarity(-30, 1.7, 70, 55), true},
      {"shrunk to 0.3", similarity(12, 0.3, 90, 40), true},
      {"sheared", {1.1f, 0.35f, 20.5f, -0.2f, 0.9f, 30.25f}, true},
      {"mirrored", {-1.0f, 0.0f, 100.0f, 0.0f, 1.0f, 10.0f}, true},
      {"off the left edge", similarity(3, 1.0, 5, 60), true},
      {"off the right edge", similarity(-7, 1.2, kW - 6, 60), true},
      {"off the top edge", similarity(20, 0.9, 80, 3), true},
      {"off the bottom edge", similarity(-2, 1.1, 80, kH - 2), true},
      {"over a corner", similarity(45, 1.5, kW - 1, kH - 1), true},
      {"fully outside", similarity(10, 1.0, -200, 60), false},
      {"fully below", similarity(0, 1.0, 80, kH + 100), false},
      {"zero determinant", {0, 0, 10, 0, 1, 10}, false},
      {"rank one", {1, 2, 0, 2, 4, 0}, false},
      {"inverse overflows fixed point", {1e-7f, 0, 80, 0, 1e-7f, 60}, false},
      {"huge translation", {1, 0, 3e9f, 0, 1, 0}, false},
      {"NaN entry", {1, 0, NAN, 0, 1, 0}, false},
      {"infinite entry", {1, 0, 0, 0, INFINITY, 0}, false},
  };
  const std::vector<uint8_t> mask = featherMask();
  const std::vector<float> crop = randomCrop(3);
  for (int mode : kModes) {
    auto paste = makePaste(mode, mask);
    const RefPaste ref = refOf(*paste, mask, 1.3f);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", mode " + std::to_string(mode));
      // Both frames use the same seed, so they start identical, and a case with no change compares
      // got against the untouched copy.
      Frame got(9), want(9);
      const Frame before = got;
      paste->composite(crop.data(), 255.0f, c.M.data(), got.px(), kW, kH);
      // The reference runs only for cases expected to change; for the rest, the untouched frame is
      // the expectation.
      if (c.changes) ref.composite(crop.data(), 255.0f, c.M.data(), want.px(), kW, kH);
      EXPECT_TRUE(got.canariesIntact());
      // Requires that changing cases really change bytes, so a no-op could not pass the equality
      // check that follows.
      EXPECT_EQ(got.buf != before.buf, c.changes);
      EXPECT_TRUE(got.buf == want.buf) << "differs from the reference";
    }
  }
}

TEST(Paste, ShorterKernelFromTheEnvironmentMatchesTheReference) {
  const std::vector<uint8_t> mask = featherMask();
  const std::vector<float> crop = randomCrop(21);
  const auto M = similarity(-8, 0.85, 78, 62);
  for (int mode : kModes) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    const std::string m = std::to_string(mode);
    EnvVar fast("KA_PASTE_FAST", m.c_str());
    // KA_PASTE_KSIZE=7 replaces the 13 given in the Unsharp settings. The reference picks up the
    // 7-tap Gaussian through gaussWeights, together with amount 0.9.
    EnvVar ks("KA_PASTE_KSIZE", "7");
    ka::Paste paste(mask, kS, {0.9f, 3.0f, 13});
    ASSERT_EQ(paste.kernelSize(), 7);
    const RefPaste ref = refOf(paste, mask, 0.9f);
    Frame got(2), want(2);
    paste.composite(crop.data(), 255.0f, M.data(), got.px(), kW, kH);
    ref.composite(crop.data(), 255.0f, M.data(), want.px(), kW, kH);
    EXPECT_TRUE(got.buf == want.buf);
  }
}

// Large enough that every loop (pad, blur, interleave, rows) splits across the pool.
TEST(Paste, LargeCropOnThePoolMatchesTheReference) {
  constexpr int S = 200, W = 420, H = 300;
  const std::vector<uint8_t> mask = featherMask(S);
  const std::vector<float> crop = randomCrop(31, S);
  const auto M = similarity(7, 1.2, W / 2.0, H / 2.0, S);
  for (int mode : kModes) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    auto paste = makePaste(mode, mask, S);
    const RefPaste ref = refOf(*paste, mask, 1.3f);
    // No canaries here: both frames start at 90, and more than 100000 of the 378000 bytes must
    // change, so the paste covers a large area.
    std::vector<uint8_t> got(size_t(W) * H * 3, 90), want = got;
    paste->composite(crop.data(), 255.0f, M.data(), got.data(), W, H);
    ref.composite(crop.data(), 255.0f, M.data(), want.data(), W, H);
    EXPECT_TRUE(got == want);
    EXPECT_GT(std::count_if(got.begin(), got.end(), [](uint8_t b) { return b != 90; }), 100000);
  }
}

TEST(Paste, RepeatedCallsGiveTheSameBytes) {
  // Scratch of an earlier, wider call must not leak into a later one.
  const std::vector<uint8_t> mask = featherMask();
  auto paste = makePaste(0, mask);
  // The scale-2 paste spans a wider box than the 0.7 one, so anything it left behind would surface
  // in the repeated small call.
  const auto big = similarity(0, 2.0, 80, 60), small = similarity(30, 0.7, 60, 50);
  const std::vector<float> a = randomCrop(1), b = randomCrop(2);
  Frame first(4), again(4), scratch(4);
  paste->composite(b.data(), 255.0f, small.data(), first.px(), kW, kH);
  paste->composite(a.data(), 255.0f, big.data(), scratch.px(), kW, kH);
  paste->composite(b.data(), 255.0f, small.data(), again.px(), kW, kH);
  EXPECT_TRUE(first.buf == again.buf);
}

TEST(Paste, ZeroMaskChangesNothing) {
  for (int mode : kModes) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    // An all-zero mask rounds every opacity to 0, so every pixel is skipped in every mode.
    auto paste = makePaste(mode, std::vector<uint8_t>(kS * kS, 0));
    const std::vector<float> crop = randomCrop(8);
    const auto M = similarity(5, 0.8, 80, 60);
    Frame f(6);
    const Frame before = f;
    paste->composite(crop.data(), 255.0f, M.data(), f.px(), kW, kH);
    EXPECT_TRUE(f.buf == before.buf);
  }
}

TEST(Paste, SideAbove1024Throws) {
  constexpr int S = 1100;
  // Construction accepts side 1100. composite enforces the limit and must throw before writing any
  // frame byte, which the count of 17s below confirms.
  ka::Paste paste(std::vector<uint8_t>(size_t(S) * S, 255), S, {1.3f, 2.0f, 13});
  const std::vector<float> crop(size_t(3) * S * S, 0.5f);
  std::vector<uint8_t> frame(size_t(1200) * 1200 * 3, 17);
  const float M[6] = {1, 0, 0, 0, 1, 0};
  try {
    paste.composite(crop.data(), 255.0f, M, frame.data(), 1200, 1200);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "paste: side > 1024");
  }
  EXPECT_EQ(std::count(frame.begin(), frame.end(), 17), std::ptrdiff_t(frame.size()));
}

TEST(Paste, ConstructionRefusals) {
  struct Case {
    const char* name;
    size_t maskBytes;
    int side;
    ka::Unsharp us;
    const char* ksizeEnv;
    const char* message;
  };
  const size_t sq = kS * kS;
  // Mask size is reported before ksize parity. Side -2 with 4 bytes passes the mask check because
  // (-2) x (-2) = 4. The side bound is ksize / 2: 13 needs a side above 6 and 3 needs one above 1.
  // -3 is odd and gets the at-least-1 message, while 0 counts as even.
  const Case cases[] = {
      {"mask one byte short", sq - 1, kS, {1.3f, 2.0f, 13}, nullptr, "paste: mask size"},
      {"mask size wins over an even ksize", sq + 1, kS, {1.3f, 2.0f, 12}, nullptr, "paste: mask size"},
      {"negative side", 4, -2, {1.3f, 2.0f, 3}, nullptr, "paste: side -2 too small for ksize 3 (needs side above 1)"},
      {"even ksize", sq, kS, {1.3f, 2.0f, 12}, nullptr, "paste: ksize must be odd"},
      {"ksize 0", sq, kS, {1.3f, 2.0f, 0}, nullptr, "paste: ksize must be odd"},
      {"negative ksize", sq, kS, {1.3f, 2.0f, -3}, nullptr, "paste: ksize must be at least 1, found -3"},
      {"zero sigma", sq, kS, {1.3f, 0.0f, 13}, nullptr, "paste: sigma must be finite and positive, found 0"},
      {"negative sigma", sq, kS, {1.3f, -1.0f, 13}, nullptr, "paste: sigma must be finite and positive, found -1"},
      {"NaN sigma", sq, kS, {1.3f, NAN, 13}, nullptr, "paste: sigma must be finite and positive, found nan"},
      {"infinite amount", sq, kS, {INFINITY, 2.0f, 13}, nullptr, "paste: amount must be finite, found inf"},
      {"NaN amount", sq, kS, {NAN, 2.0f, 13}, nullptr, "paste: amount must be finite, found nan"},
      {"crop too small", 36, 6, {1.3f, 2.0f, 13}, nullptr, "paste: side 6 too small for ksize 13 (needs side above 6)"},
      {"empty crop", 0, 0, {1.3f, 2.0f, 1}, nullptr, "paste: side 0 too small for ksize 1 (needs side above 0)"},
      {"shorter kernel fits", 36, 6, {1.3f, 2.0f, 13}, "9", nullptr},
      {"smallest crop", 49, 7, {1.3f, 2.0f, 13}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar ks("KA_PASTE_KSIZE", c.ksizeEnv);
    std::string msg;
    try {
      ka::Paste p(std::vector<uint8_t>(c.maskBytes, 255), c.side, c.us);
    } catch (const std::runtime_error& e) {
      msg = e.what();
    }
    // msg stays empty when construction succeeds. The odd KSIZE of 9 from the environment is
    // applied before the side check, so side 6 then fits.
    EXPECT_EQ(msg, c.message ? c.message : "");
  }
}

TEST(Paste, EnvironmentTables) {
  struct Case {
    const char* fast;
    const char* ksize;
    int wantMode, wantKsize;
  };
  // KA_PASTE_FAST takes 0..2 and reads a numeric prefix, so 2junk gives 2; 3, -1, empty and
  // non-numeric values fall back to mode 0. KA_PASTE_KSIZE 3, 9 and 13 are taken, while 15, 8, 1,
  // empty and -5 keep the Unsharp size of 13.
  const Case cases[] = {
      {nullptr, nullptr, 0, 13}, {"1", nullptr, 1, 13}, {"2", nullptr, 2, 13}, {"3", nullptr, 0, 13},
      {"-1", nullptr, 0, 13},    {"", nullptr, 0, 13},  {"x", nullptr, 0, 13}, {"2junk", nullptr, 2, 13},
      {nullptr, "9", 0, 9},      {nullptr, "3", 0, 3},  {nullptr, "13", 0, 13}, {nullptr, "15", 0, 13},
      {nullptr, "8", 0, 13},     {nullptr, "1", 0, 13}, {nullptr, "", 0, 13},  {nullptr, "-5", 0, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("fast=") + (c.fast ? c.fast : "unset") + " ksize=" + (c.ksize ? c.ksize : "unset"));
    EnvVar fast("KA_PASTE_FAST", c.fast);
    EnvVar ks("KA_PASTE_KSIZE", c.ksize);
    ka::Paste p(std::vector<uint8_t>(kS * kS, 255), kS, {1.3f, 2.0f, 13});
    EXPECT_EQ(p.mode(), c.wantMode);
    EXPECT_EQ(p.kernelSize(), c.wantKsize);
    // The padded side is S + k - 1, the P of refSharpen.
    EXPECT_EQ(p.paddedSide(), kS + c.wantKsize - 1);
    EXPECT_EQ(int(p.gaussWeights().size()), c.wantKsize);
  }
}

TEST(Paste, Tables) {
  EnvVar ks("KA_PASTE_KSIZE", nullptr);
  ka::Paste p(std::vector<uint8_t>(kS * kS, 255), kS, {1.3f, 2.0f, 13});
  const auto& g = p.gaussWeights();
  ASSERT_EQ(g.size(), 13u);
  double sum = 0, norm = 0;
  // Sigma 2 gives the exponent -(i - 6)^2 / 8. The weights must sum to 1, be symmetric and peak at
  // the centre tap 6.
  for (int i = 0; i < 13; ++i) norm += std::exp(-(i - 6.0) * (i - 6.0) / 8.0);
  for (int i = 0; i < 13; ++i) {
    sum += g[i];
    EXPECT_NEAR(g[i], std::exp(-(i - 6.0) * (i - 6.0) / 8.0) / norm, 1e-7) << i;
    EXPECT_EQ(g[i], g[12 - i]) << i;
    if (i != 6) {
      EXPECT_LT(g[i], g[6]) << i;
    }
  }
  EXPECT_NEAR(sum, 1.0, 1e-6);

  auto sinc = [](double x) { return x == 0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x); };
  const auto& lz = p.lanczosWeights();
  const auto& bl = p.bilinearWeights();
  const auto& bc = p.bicubicWeights();
  ASSERT_EQ(lz.size(), 256u);
  ASSERT_EQ(bl.size(), 64u);
  ASSERT_EQ(bc.size(), 128u);
  auto keys = [](double x) {  // Keys' cubic, a = -0.75
    const double a = -0.75;
    x = std::fabs(x);
    return x <= 1 ? (a + 2) * x * x * x - (a + 3) * x * x + 1
                  : x < 2 ? a * x * x * x - 5 * a * x * x + 8 * a * x - 4 * a : 0.0;
  };
  // Bicubic tap j of phase t sits at distance t + 1 - j (taps from u - 1) and Lanczos tap j at t +
  // 3 - j (from u - 3). 32 phases of 8, 2 and 4 taps give the 256, 64 and 128 entries.
  for (int ph = 0; ph < 32; ++ph) {
    SCOPED_TRACE(ph);
    const double t = ph / 32.0;
    double w[8], ws = 0;
    for (int j = 0; j < 8; ++j) ws += w[j] = sinc(t + 3 - j) * sinc((t + 3 - j) / 4);
    for (int j = 0; j < 8; ++j) EXPECT_NEAR(lz[8 * ph + j], w[j] / ws, 2e-7) << "tap " << j;
    // Bilinear weights are compared exactly, since both are dyadic fractions.
    EXPECT_EQ(bl[2 * ph], float(1 - t));
    EXPECT_EQ(bl[2 * ph + 1], float(t));
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(bc[4 * ph + j], keys(t + 1 - j), 1e-6) << "tap " << j;
  }
  // Phase 0 of Lanczos is exactly 1 at tap 3 and 0 elsewhere, which the identity test relies on.
  for (int j = 0; j < 8; ++j) EXPECT_EQ(lz[j], j == 3 ? 1.0f : 0.0f);
}

// The line is printed once per process, so the check runs in a fresh child process.
void printsOnce() {
  const std::vector<uint8_t> mask = featherMask();
  auto paste = makePaste(0, mask);
  const std::vector<float> crop = randomCrop(4);
  Frame f(1);
  StderrCapture cap;
  // A singular matrix makes composite return before the line is printed, so this call must not use
  // up the single print.
  const float singular[6] = {0, 0, 1, 0, 0, 1};
  paste->composite(crop.data(), 255.0f, singular, f.px(), kW, kH);  // returns before the line
  const auto M = similarity(5, 0.8, 80, 60);
  paste->composite(crop.data(), 255.0f, M.data(), f.px(), kW, kH);
  // A second Paste in another mode must not print again, because the line is printed once per
  // process, not once per object.
  auto other = makePaste(1, mask);
  other->composite(crop.data(), 255.0f, M.data(), f.px(), kW, kH);
  const std::string got = cap.take();
  // The expected line reports the crop side, the kernel size and the pool's thread count.
  const std::string want = "[ka-paste] executor=cpu (side=48, ksize=13, threads=" +
                           std::to_string(ka::pool::threads()) + ") \xe2\x80\x94 1080p composite\n";
  std::fprintf(stderr, "%s", got == want ? "same\n" : ("got: " + got).c_str());
  // The exit code carries the verdict to the parent, and the stderr text must contain "same" for
  // EXPECT_EXIT to match.
  std::exit(got == want ? 0 : 1);
}

TEST(PasteDeathTest, PrintsTheExecutorLineOnce) {
  // The threadsafe style re-runs the test binary so the child executes only this test; no earlier
  // composite in the process can have printed the line already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(printsOnce(), testing::ExitedWithCode(0), "same");
}

}  // namespace
