// Lanczos-8 paste row kernel, once per Highway target. Every sum runs in one fixed order
// and multiplies and adds stay separate (Add(Mul(a, b), c), never MulAdd), so all
// targets give the same bytes.
#include "kernels/ka_paste_simd.h"

#include <cmath>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/ka_paste_simd.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace ka::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Blends one channel: 0 below 0 (or NaN), 255 above 255, else truncated.
static inline uint8_t BlendChannel(uint8_t dst, float alpha, float value) {
  const float out = (1.0f - alpha) * float(dst) + alpha * value;
  if (!(out >= 0.0f)) return 0;
  if (out > 255.0f) return 255;
  return uint8_t(out);
}

void PasteLanczos8Row(const float* rgbx, int side, const uint8_t* mask, const float* lanczos,
                      const float* bilinear, const int* colU, const int* colV, int rowU, int rowV,
                      int x0, int x1, uint8_t* frameRow) {
  const hn::FixedTag<float, 4> d;  // one RGBx pixel
  for (int x = x0; x <= x1; ++x) {
    const int32_t U = rowU + colU[x - x0];
    const int32_t V = rowV + colV[x - x0];
    if (U < -1024 || V < -1024) continue;
    const int u = U >> 10, v = V >> 10;
    if (u >= side || v >= side) continue;
    const int pu = (U >> 5) & 31, pv = (V >> 5) & 31;

    // Opacity: bilinear mask sample, positions outside the crop count as 0.
    const float wu0 = bilinear[2 * pu], wu1 = bilinear[2 * pu + 1];
    const float wv0 = bilinear[2 * pv], wv1 = bilinear[2 * pv + 1];
    int m00, m01, m10, m11;
    if (u >= 0 && v >= 0 && u + 1 < side && v + 1 < side) {
      const uint8_t* m = mask + size_t(v) * side + u;
      m00 = m[0];
      m01 = m[1];
      m10 = m[side];
      m11 = m[side + 1];
    } else {
      auto at = [&](int cx, int cy) -> int {
        return (cx >= 0 && cx < side && cy >= 0 && cy < side) ? mask[size_t(cy) * side + cx] : 0;
      };
      m00 = at(u, v);
      m01 = at(u + 1, v);
      m10 = at(u, v + 1);
      m11 = at(u + 1, v + 1);
    }
    if ((m00 | m01 | m10 | m11) == 0) continue;  // a is exactly 0
    const float a = (wu0 * float(m00) + wu1 * float(m01)) * wv0 + (wu0 * float(m10) + wu1 * float(m11)) * wv1;
    const float rounded = std::nearbyint(a);
    if (!(rounded > 0.0f)) continue;  // the same test as alpha > 0, without waiting for the division
    const float alpha = rounded / 255.0f;

    const float* lx = lanczos + 8 * pu;
    const float* ly = lanczos + 8 * pv;
    alignas(16) float acc[4];
    if (u - 3 >= 0 && u + 4 < side && v - 3 >= 0 && v + 4 < side) {
      const auto l0 = hn::Set(d, lx[0]), l1 = hn::Set(d, lx[1]), l2 = hn::Set(d, lx[2]),
                 l3 = hn::Set(d, lx[3]), l4 = hn::Set(d, lx[4]), l5 = hn::Set(d, lx[5]),
                 l6 = hn::Set(d, lx[6]), l7 = hn::Set(d, lx[7]);
      const float* p = rgbx + (size_t(v - 3) * side + size_t(u - 3)) * 4;
      auto sum = hn::Zero(d);
      for (int r = 0; r < 8; ++r, p += size_t(side) * 4) {
        auto row = hn::Mul(l0, hn::LoadU(d, p));
        row = hn::Add(row, hn::Mul(l1, hn::LoadU(d, p + 4)));
        row = hn::Add(row, hn::Mul(l2, hn::LoadU(d, p + 8)));
        row = hn::Add(row, hn::Mul(l3, hn::LoadU(d, p + 12)));
        row = hn::Add(row, hn::Mul(l4, hn::LoadU(d, p + 16)));
        row = hn::Add(row, hn::Mul(l5, hn::LoadU(d, p + 20)));
        row = hn::Add(row, hn::Mul(l6, hn::LoadU(d, p + 24)));
        row = hn::Add(row, hn::Mul(l7, hn::LoadU(d, p + 28)));
        sum = hn::Add(sum, hn::Mul(row, hn::Set(d, ly[r])));
      }
      hn::Store(sum, d, acc);
    } else {
      // Border band: taps outside the crop are dropped, the rest keep their weights.
      for (int c = 0; c < 3; ++c) {
        float s = 0.0f;
        for (int r = 0; r < 8; ++r) {
          const int yy = v - 3 + r;
          if (yy < 0 || yy >= side) continue;
          const float* prow = rgbx + size_t(yy) * side * 4;
          float row = 0.0f;
          for (int j = 0; j < 8; ++j) {
            const int xx = u - 3 + j;
            if (xx >= 0 && xx < side) row = row + prow[size_t(xx) * 4 + c] * lx[j];
          }
          s = s + row * ly[r];
        }
        acc[c] = s;
      }
    }
    uint8_t* px = frameRow + 3 * size_t(x);
    px[0] = BlendChannel(px[0], alpha, acc[0]);
    px[1] = BlendChannel(px[1], alpha, acc[1]);
    px[2] = BlendChannel(px[2], alpha, acc[2]);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace ka::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace ka::simd {

HWY_EXPORT(PasteLanczos8Row);

void pasteLanczos8Row(const float* rgbx, int side, const uint8_t* mask, const float* lanczos,
                      const float* bilinear, const int* colU, const int* colV, int rowU, int rowV,
                      int x0, int x1, uint8_t* frameRow) {
  HWY_DYNAMIC_DISPATCH(PasteLanczos8Row)(rgbx, side, mask, lanczos, bilinear, colU, colV, rowU, rowV,
                                         x0, x1, frameRow);
}

}  // namespace ka::simd
#endif
