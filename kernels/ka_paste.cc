#include "kernels/ka_paste.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

#include <immintrin.h>

#include "kernels/ka_env.h"
#include "kernels/ka_log.h"
#include "kernels/ka_paste_simd.h"
#include "kernels/ka_pool.h"

namespace ka {

namespace {

constexpr size_t kGrain = 64;
constexpr int kMaxSide = 1024;  // the vertical pass keeps one crop row on the stack
// Crop coordinates are 10-bit fixed point in int32; each of the row and column parts
// stays below 2^30 so that their sum cannot overflow.
constexpr double kFixedLimit = 1073741824.0;

// out[i] = sum over j < k, in order from 0, of g[j] * src[i + j * stride], for i < n.
// Lane-wise with the accumulators in registers; the same bits as the scalar loop.
inline void tapSum(const float* __restrict src, size_t stride, const float* g, int k, float* __restrict out,
                   size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    const float* p = src + i;
    for (int j = 0; j < k; ++j, p += stride) {
      const __m256 w = _mm256_broadcast_ss(g + j);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(w, _mm256_loadu_ps(p)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(w, _mm256_loadu_ps(p + 8)));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(w, _mm256_loadu_ps(p + 16)));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(w, _mm256_loadu_ps(p + 24)));
    }
    _mm256_storeu_ps(out + i, a0);
    _mm256_storeu_ps(out + i + 8, a1);
    _mm256_storeu_ps(out + i + 16, a2);
    _mm256_storeu_ps(out + i + 24, a3);
  }
  for (; i + 8 <= n; i += 8) {
    __m256 a0 = _mm256_setzero_ps();
    const float* p = src + i;
    for (int j = 0; j < k; ++j, p += stride)
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_broadcast_ss(g + j), _mm256_loadu_ps(p)));
    _mm256_storeu_ps(out + i, a0);
  }
  for (; i < n; ++i) {
    float a = 0.0f;
    for (int j = 0; j < k; ++j) a = a + g[j] * src[i + j * stride];
    out[i] = a;
  }
}

std::string num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

// Blends one channel: 0 below 0 (or NaN), 255 above 255, else truncated.
inline uint8_t blend(uint8_t dst, float alpha, float value) {
  const float out = (1.0f - alpha) * float(dst) + alpha * value;
  if (!(out >= 0.0f)) return 0;
  if (out > 255.0f) return 255;
  return uint8_t(out);
}

// Fixed-point position, skip rule and mask opacity of one frame pixel; false when the
// pixel stays as it is.
struct Sample {
  int u, v, pu, pv;
  float alpha;
};
inline bool locate(int U, int V, int side, const uint8_t* mask, const float* bilinear, Sample& s) {
  if (U < -1024 || V < -1024) return false;
  s.u = U >> 10;
  s.v = V >> 10;
  if (s.u >= side || s.v >= side) return false;
  s.pu = (U >> 5) & 31;
  s.pv = (V >> 5) & 31;
  auto m = [&](int cx, int cy) -> int {
    return (cx >= 0 && cx < side && cy >= 0 && cy < side) ? mask[size_t(cy) * side + cx] : 0;
  };
  int m00, m01, m10, m11;
  if (s.u >= 0 && s.v >= 0 && s.u + 1 < side && s.v + 1 < side) {
    const uint8_t* q = mask + size_t(s.v) * side + s.u;
    m00 = q[0];
    m01 = q[1];
    m10 = q[side];
    m11 = q[side + 1];
  } else {
    m00 = m(s.u, s.v);
    m01 = m(s.u + 1, s.v);
    m10 = m(s.u, s.v + 1);
    m11 = m(s.u + 1, s.v + 1);
  }
  if ((m00 | m01 | m10 | m11) == 0) return false;  // a is exactly 0
  const float wu0 = bilinear[2 * s.pu], wu1 = bilinear[2 * s.pu + 1];
  const float wv0 = bilinear[2 * s.pv], wv1 = bilinear[2 * s.pv + 1];
  const float a = (wu0 * float(m00) + wu1 * float(m01)) * wv0 + (wu0 * float(m10) + wu1 * float(m11)) * wv1;
  const float rounded = std::nearbyint(a);
  if (!(rounded > 0.0f)) return false;
  s.alpha = rounded / 255.0f;
  return true;
}

// The fast modes work on the interleaved crop too: one (R, G, B, 0) pixel is one 4-float
// vector, and every lane does exactly the scalar per-channel arithmetic.
inline __m128 rgbxAt(const float* rgbx, int S, int x, int y) {
  return (x >= 0 && x < S && y >= 0 && y < S) ? _mm_loadu_ps(rgbx + (size_t(y) * S + x) * 4) : _mm_setzero_ps();
}

// Bilinear sample; samples outside the crop count as 0.
inline __m128 bilinearSample(const float* rgbx, int S, const Sample& s, const float* bilinear) {
  const __m128 wu0 = _mm_set1_ps(bilinear[2 * s.pu]), wu1 = _mm_set1_ps(bilinear[2 * s.pu + 1]);
  const __m128 wv0 = _mm_set1_ps(bilinear[2 * s.pv]), wv1 = _mm_set1_ps(bilinear[2 * s.pv + 1]);
  __m128 p00, p01, p10, p11;
  if (s.u >= 0 && s.v >= 0 && s.u + 1 < S && s.v + 1 < S) {
    const float* q = rgbx + (size_t(s.v) * S + s.u) * 4;
    p00 = _mm_loadu_ps(q);
    p01 = _mm_loadu_ps(q + 4);
    p10 = _mm_loadu_ps(q + 4 * size_t(S));
    p11 = _mm_loadu_ps(q + 4 * size_t(S) + 4);
  } else {
    p00 = rgbxAt(rgbx, S, s.u, s.v);
    p01 = rgbxAt(rgbx, S, s.u + 1, s.v);
    p10 = rgbxAt(rgbx, S, s.u, s.v + 1);
    p11 = rgbxAt(rgbx, S, s.u + 1, s.v + 1);
  }
  const __m128 top = _mm_add_ps(_mm_mul_ps(wu0, p00), _mm_mul_ps(wu1, p01));
  const __m128 bottom = _mm_add_ps(_mm_mul_ps(wu0, p10), _mm_mul_ps(wu1, p11));
  return _mm_add_ps(_mm_mul_ps(top, wv0), _mm_mul_ps(bottom, wv1));
}

// Bicubic sample: 4 x 4 taps from (u - 1, v - 1); taps outside the crop are dropped
// without renormalising.
inline __m128 bicubicSample(const float* rgbx, int S, const Sample& s, const float* bicubic) {
  const float* wx = bicubic + 4 * s.pu;
  const float* wy = bicubic + 4 * s.pv;
  const __m128 w0 = _mm_set1_ps(wx[0]), w1 = _mm_set1_ps(wx[1]), w2 = _mm_set1_ps(wx[2]), w3 = _mm_set1_ps(wx[3]);
  const bool inner = s.u - 1 >= 0 && s.u + 2 < S;
  __m128 value = _mm_setzero_ps();
  for (int r = 0; r < 4; ++r) {
    const int yy = s.v - 1 + r;
    if (yy < 0 || yy >= S) continue;
    __m128 sum;
    if (inner) {
      const float* q = rgbx + (size_t(yy) * S + (s.u - 1)) * 4;
      sum = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_loadu_ps(q), w0), _mm_mul_ps(_mm_loadu_ps(q + 4), w1)),
                                  _mm_mul_ps(_mm_loadu_ps(q + 8), w2)),
                       _mm_mul_ps(_mm_loadu_ps(q + 12), w3));
    } else {
      sum = _mm_setzero_ps();
      for (int j = 0; j < 4; ++j) {
        const int xx = s.u - 1 + j;
        if (xx >= 0 && xx < S) sum = _mm_add_ps(sum, _mm_mul_ps(rgbxAt(rgbx, S, xx, yy), _mm_set1_ps(wx[j])));
      }
    }
    value = _mm_add_ps(value, _mm_mul_ps(sum, _mm_set1_ps(wy[r])));
  }
  return value;
}

int fastModeFromEnv() {
  const long v = env::leadingInt("KA_PASTE_FAST").value_or(0);
  return v == 1 || v == 2 ? int(v) : 0;
}

}  // namespace

Paste::Paste(std::vector<uint8_t> maskBytes, int side_, const Unsharp& unsharp)
    : side(side_), ksize(unsharp.ksize), amount(unsharp.amount) {
  checkSettings(maskBytes.size(), unsharp);
  fastMode = fastModeFromEnv();
  if (const auto k = env::leadingInt("KA_PASTE_KSIZE")) {
    if (*k > 2 && *k % 2 == 1 && *k <= unsharp.ksize) ksize = int(*k);
  }
  // One reflection about the edge pixel covers the border only when side > ksize / 2.
  if (side <= ksize / 2) {
    throw std::runtime_error("paste: side " + num(side) + " too small for ksize " + num(ksize) +
                             " (needs side above " + num(ksize / 2) + ")");
  }
  padded = side + ksize - 1;
  mask = std::move(maskBytes);
  buildGaussWeights(unsharp.sigma);
  buildResampleWeights();
  allocatePlanes();
}

void Paste::checkSettings(size_t maskBytes, const Unsharp& unsharp) const {
  if (int64_t(maskBytes) != int64_t(side) * side) throw std::runtime_error("paste: mask size");
  if (unsharp.ksize % 2 == 0) throw std::runtime_error("paste: ksize must be odd");
  // A kernel below one tap has no padded plane to speak of, and a bad sigma or amount
  // turns the whole face into NaN, which pastes as black.
  if (unsharp.ksize < 1) throw std::runtime_error("paste: ksize must be at least 1, found " + num(unsharp.ksize));
  if (!(std::isfinite(unsharp.sigma) && unsharp.sigma > 0.0f))
    throw std::runtime_error("paste: sigma must be finite and positive, found " + num(unsharp.sigma));
  if (!std::isfinite(unsharp.amount))
    throw std::runtime_error("paste: amount must be finite, found " + num(unsharp.amount));
}

void Paste::buildGaussWeights(float sigmaF) {
  gauss.resize(ksize);
  const double c = (ksize - 1) * 0.5, sigma = sigmaF;
  std::vector<double> g(ksize);
  double sum = 0.0;
  for (int i = 0; i < ksize; ++i) {
    const double d = i - c;
    g[i] = std::exp(-(d * d) / ((sigma + sigma) * sigma));
  }
  for (int i = 0; i < ksize; ++i) sum += g[i];
  for (int i = 0; i < ksize; ++i) gauss[i] = float(g[i] / sum);
}

// Lanczos-8, bilinear and bicubic taps for the 32 sub-pixel phases.
void Paste::buildResampleWeights() {
  lanczos.assign(256, 0.0f);
  bilinear.resize(64);
  bicubic.resize(128);
  const double h = 0.7071067811865476;
  const double A[8] = {1, -h, 0, h, -1, h, 0, -h};
  const double B[8] = {0, -h, 1, -h, 0, h, -1, h};
  for (int i = 0; i < 32; ++i) {
    const double t = i * 0.03125;
    bilinear[2 * i] = float(1.0 - t);
    bilinear[2 * i + 1] = float(t);
    if (t < 1e-7) {
      lanczos[8 * i + 3] = 1.0f;
    } else {
      // sinc(x) sinc(x / 4) at x = t + 3 - j: one sincos serves all eight taps.
      const double z = -(t + 3.0) * M_PI * 0.25;
      const double s = std::sin(z), k = std::cos(z);
      double w[8], sum = 0.0;
      for (int j = 0; j < 8; ++j) {
        const double y = ((t + 3.0) - j) * M_PI * 0.25;
        w[j] = (A[j] * s + B[j] * k) / (y * y);
      }
      for (int j = 0; j < 8; ++j) sum += w[j];
      for (int j = 0; j < 8; ++j) lanczos[8 * i + j] = float(w[j] / sum);
    }
    const double s = 1.0 - t;
    const double w0 = ((-0.75 * (t + 1.0) + 3.75) * (t + 1.0) - 6.0) * (t + 1.0) + 3.0;
    const double w1 = ((1.25 * t - 2.25) * t) * t + 1.0;
    const double w2 = ((1.25 * s - 2.25) * s) * s + 1.0;
    const double w3 = ((1.0 - double(float(w0))) - double(float(w1))) - double(float(w2));
    bicubic[4 * i] = float(w0);
    bicubic[4 * i + 1] = float(w1);
    bicubic[4 * i + 2] = float(w2);
    bicubic[4 * i + 3] = float(w3);
  }
}

void Paste::allocatePlanes() {
  const size_t area = size_t(side) * side, parea = size_t(padded) * padded;
  for (auto& p : planes) p.assign(area, 0.0f);
  rgbx.assign(4 * area, 0.0f);
  padBuf.assign(parea, 0.0f);
  hblur.assign(parea, 0.0f);
}

Paste::~Paste() = default;

void Paste::composite(const float* crop, float scale, const float* M, uint8_t* frame, int W, int H) {
  const float a = M[0], b = M[1], c = M[2], d = M[3], e = M[4], f = M[5];
  for (int i = 0; i < 6; ++i)
    if (!std::isfinite(M[i])) return;
  const double det = double(e) * a - double(b) * d;
  if (det == 0.0) return;
  if (W < 1 || H < 1) return;

  // Destination box: the crop's footprint with a 4-pixel margin for the widest kernel.
  const float far = float(side) + 3.0f;
  const float px[4] = {-4.0f, far, -4.0f, far}, py[4] = {-4.0f, -4.0f, far, far};
  float minX = 1e30f, maxX = -1e30f, minY = 1e30f, maxY = -1e30f;
  for (int i = 0; i < 4; ++i) {
    const float X = (px[i] * a + py[i] * b) + c, Y = (px[i] * d + py[i] * e) + f;
    minX = std::min(minX, X);
    maxX = std::max(maxX, X);
    minY = std::min(minY, Y);
    maxY = std::max(maxY, Y);
  }
  if (!(std::isfinite(minX) && std::isfinite(maxX) && std::isfinite(minY) && std::isfinite(maxY))) return;
  const double bx0 = std::max(0.0, std::floor(double(minX))), bx1 = std::min(W - 1.0, std::ceil(double(maxX)));
  const double by0 = std::max(0.0, std::floor(double(minY))), by1 = std::min(H - 1.0, std::ceil(double(maxY)));
  if (bx1 < bx0 || by1 < by0) return;
  const int x0 = int(bx0), x1 = int(bx1), y0 = int(by0), y1 = int(by1);

  const double inv = 1.0 / det;
  const double duDx = inv * e, dvDx = (-double(d)) * inv, duDy = (-double(b)) * inv, dvDy = inv * a;
  const double tx = -(c * duDx + f * duDy), ty = -(c * dvDx + f * dvDy);
  // A near-singular transform whose inverse overflows the fixed-point coordinates is
  // treated as singular (the checks also catch NaN).
  for (double X : {double(x0), double(x1)}) {
    if (!(std::fabs(X * duDx * 1024.0) < kFixedLimit && std::fabs(X * dvDx * 1024.0) < kFixedLimit)) return;
  }
  for (double Y : {double(y0), double(y1)}) {
    if (!(std::fabs((Y * duDy + tx) * 1024.0) + 16.0 < kFixedLimit &&
          std::fabs((Y * dvDy + ty) * 1024.0) + 16.0 < kFixedLimit))
      return;
  }

  const size_t bw = size_t(x1 - x0) + 1;
  if (colU.size() < bw) {
    colU.resize(bw);
    colV.resize(bw);
  }
  for (int X = x0; X <= x1; ++X) {
    colU[X - x0] = int(std::nearbyint((X * duDx) * 1024.0));
    colV[X - x0] = int(std::nearbyint((X * dvDx) * 1024.0));
  }

  static std::once_flag logged;
  std::call_once(logged, [&] {
    log::write("[ka-paste] executor=%s (side=%d, ksize=%d, threads=%d) " KA_EM_DASH " 1080p composite\n", "cpu", side,
               ksize, ka::pool::threads());
  });

  fillPlanes(crop, scale);
  for (auto& p : planes) unsharpPlane(p);
  compositeTail(frame, W, x0, x1, y0, y1, duDy, dvDy, tx, ty);
}

void Paste::fillPlanes(const float* crop, float scale) {
  const size_t area = size_t(side) * side;
  float* dst[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
  // Over the three planes as one flat range of 3 * area floats.
  ka::pool::parallelRange(3 * area, kGrain * 64, [&](size_t b, size_t e) {
    const __m256 vs = _mm256_set1_ps(scale);
    while (b < e) {
      const size_t ch = b / area, off = b - ch * area, n = std::min(e - b, area - off);
      const float* src = crop + b;
      float* out = dst[ch] + off;
      size_t i = 0;
      for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, _mm256_mul_ps(vs, _mm256_loadu_ps(src + i)));
      for (; i < n; ++i) out[i] = scale * src[i];
      b += n;
    }
  });
}

void Paste::unsharpPlane(std::vector<float>& plane) {
  if (side > kMaxSide) throw std::runtime_error("paste: side > 1024");
  const int S = side, P = padded, r = ksize / 2;
  const float* src = plane.data();
  // Reflection about the edge pixel, the edge not repeated (valid because S > r).
  auto R = [S](int k) { return std::abs(k) < S ? std::abs(k) : 2 * S - 2 - std::abs(k); };

  // Pad and horizontal pass row by row, so each padded row is blurred while in cache.
  // Only the S columns the vertical pass reads are blurred: the rest of hblur (columns
  // from S on, which would mix two rows) stays 0 and is never read.
  float* pad = padBuf.data();
  float* hb = hblur.data();
  const float* g = gauss.data();
  ka::pool::parallelRange(size_t(P), kGrain, [&](size_t yb, size_t ye) {
    for (size_t y = yb; y < ye; ++y) {
      const float* srow = src + size_t(R(int(y) - r)) * S;
      float* drow = pad + y * P;
      for (int x = 0; x < r; ++x) drow[x] = srow[R(x - r)];
      std::copy(srow, srow + S, drow + r);
      for (int x = r + S; x < P; ++x) drow[x] = srow[R(x - r)];
      tapSum(drow, 1, g, ksize, hb + y * P, size_t(S));
    }
  });

  float* dst = plane.data();
  const float keep = 1.0f + amount, amt = amount;
  ka::pool::parallelRange(size_t(S), kGrain, [&](size_t yb, size_t ye) {
    float acc[kMaxSide];
    for (size_t y = yb; y < ye; ++y) {
      tapSum(hb + y * P, size_t(P), g, ksize, acc, size_t(S));
      float* row = dst + y * S;
      const __m256 vk = _mm256_set1_ps(keep), va = _mm256_set1_ps(amt), zero = _mm256_setzero_ps(),
                   top = _mm256_set1_ps(255.0f);
      int x = 0;
      for (; x + 8 <= S; x += 8) {
        __m256 v = _mm256_sub_ps(_mm256_mul_ps(_mm256_loadu_ps(row + x), vk), _mm256_mul_ps(_mm256_loadu_ps(acc + x), va));
        v = _mm256_blendv_ps(v, top, _mm256_cmp_ps(v, top, _CMP_GT_OQ));  // NaN stays NaN, as below
        _mm256_storeu_ps(row + x, _mm256_blendv_ps(v, zero, _mm256_cmp_ps(v, zero, _CMP_LT_OQ)));
      }
      for (; x < S; ++x) {
        const float v = row[x] * keep - acc[x] * amt;
        row[x] = v < 0.0f ? 0.0f : std::min(v, 255.0f);
      }
    }
  });
}

void Paste::compositeTail(uint8_t* frame, int W, int x0, int x1, int y0, int y1, double duDy, double dvDy,
                          double tx, double ty) {
  const int S = side;
  const size_t stride = size_t(W) * 3;
  const size_t rows = size_t(y1 - y0) + 1;
  auto rowCoords = [&](int Y, int& rowU, int& rowV) {
    rowU = int(std::nearbyint((Y * duDy + tx) * 1024.0)) + 16;
    rowV = int(std::nearbyint((Y * dvDy + ty) * 1024.0)) + 16;
  };

  // Every mode resamples the crop as 4-float pixels.
  const float *pr = planes[0].data(), *pg = planes[1].data(), *pb = planes[2].data();
  float* out = rgbx.data();
  ka::pool::parallelRange(size_t(S), kGrain, [&](size_t yb, size_t ye) {
    for (size_t i = yb * S; i < ye * S; ++i) {
      out[4 * i] = pr[i];
      out[4 * i + 1] = pg[i];
      out[4 * i + 2] = pb[i];
      out[4 * i + 3] = 0.0f;
    }
  });
  if (fastMode == 0) {
    ka::pool::parallelRange(rows, kGrain, [&](size_t b, size_t e) {
      for (size_t k = b; k < e; ++k) {
        const int Y = y0 + int(k);
        int rowU, rowV;
        rowCoords(Y, rowU, rowV);
        ka::simd::pasteLanczos8Row(rgbx.data(), S, mask.data(), lanczos.data(), bilinear.data(), colU.data(),
                                   colV.data(), rowU, rowV, x0, x1, frame + stride * Y);
      }
    });
    return;
  }

  const bool cubic = fastMode == 1;
  // Locals, not members: the byte stores into the frame would force reloads otherwise.
  const float* crop = rgbx.data();
  const float* bl = bilinear.data();
  const float* bc = bicubic.data();
  const uint8_t* opacity = mask.data();
  const int *cu = colU.data(), *cv = colV.data();
  ka::pool::parallelRange(rows, kGrain, [=](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k) {
      const int Y = y0 + int(k);
      int rowU, rowV;
      rowCoords(Y, rowU, rowV);
      uint8_t* frow = frame + stride * Y;
      for (int X = x0; X <= x1; ++X) {
        Sample s;
        if (!locate(rowU + cu[X - x0], rowV + cv[X - x0], S, opacity, bl, s)) continue;
        alignas(16) float value[4];
        _mm_store_ps(value, cubic ? bicubicSample(crop, S, s, bc) : bilinearSample(crop, S, s, bl));
        uint8_t* px = frow + 3 * size_t(X);
        for (int ch = 0; ch < 3; ++ch) px[ch] = blend(px[ch], s.alpha, value[ch]);
      }
    }
  });
}

}  // namespace ka
