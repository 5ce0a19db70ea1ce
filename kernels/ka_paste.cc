#include "kernels/ka_paste.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

#include "kernels/ka_paste_simd.h"
#include "kernels/ka_pool.h"

namespace ka {

namespace {

constexpr size_t kGrain = 64;
constexpr int kMaxSide = 1024;  // the vertical pass keeps one crop row on the stack
// Crop coordinates are 10-bit fixed point in int32; each of the row and column parts
// stays below 2^30 so that their sum cannot overflow.
constexpr double kFixedLimit = 1073741824.0;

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
  auto m = [&](int cx, int cy) -> float {
    return (cx >= 0 && cx < side && cy >= 0 && cy < side) ? float(mask[size_t(cy) * side + cx]) : 0.0f;
  };
  const float wu0 = bilinear[2 * s.pu], wu1 = bilinear[2 * s.pu + 1];
  const float wv0 = bilinear[2 * s.pv], wv1 = bilinear[2 * s.pv + 1];
  const float a = (wu0 * m(s.u, s.v) + wu1 * m(s.u + 1, s.v)) * wv0 +
                  (wu0 * m(s.u, s.v + 1) + wu1 * m(s.u + 1, s.v + 1)) * wv1;
  s.alpha = std::nearbyint(a) / 255.0f;
  return s.alpha > 0.0f;
}

int fastModeFromEnv() {
  const char* e = std::getenv("KA_PASTE_FAST");
  if (!e) return 0;
  const long v = std::strtol(e, nullptr, 10);
  return v == 1 || v == 2 ? int(v) : 0;
}

}  // namespace

Paste::Paste(std::vector<uint8_t> maskBytes, int side_, const Unsharp& unsharp)
    : side(side_), ksize(unsharp.ksize), amount(unsharp.amount) {
  if (int64_t(maskBytes.size()) != int64_t(side) * side) throw std::runtime_error("paste: mask size");
  if (unsharp.ksize % 2 == 0) throw std::runtime_error("paste: ksize must be odd");
  // A shorter kernel would read outside the planes and a bad sigma or amount would
  // turn the whole face into NaN, which pastes as black.
  if (unsharp.ksize < 1) throw std::runtime_error("paste: ksize must be at least 1, found " + num(unsharp.ksize));
  if (!(std::isfinite(unsharp.sigma) && unsharp.sigma > 0.0f))
    throw std::runtime_error("paste: sigma must be finite and positive, found " + num(unsharp.sigma));
  if (!std::isfinite(unsharp.amount))
    throw std::runtime_error("paste: amount must be finite, found " + num(unsharp.amount));

  fastMode = fastModeFromEnv();
  if (const char* e = std::getenv("KA_PASTE_KSIZE")) {
    const long k = std::strtol(e, nullptr, 10);
    if (k > 2 && k % 2 == 1 && k <= unsharp.ksize) ksize = int(k);
  }
  // One reflection about the edge pixel covers the border only when side > ksize / 2.
  if (side <= ksize / 2) {
    throw std::runtime_error("paste: side " + num(side) + " too small for ksize " + num(ksize) +
                             " (needs side above " + num(ksize / 2) + ")");
  }
  padded = side + ksize - 1;
  mask = std::move(maskBytes);

  gauss.resize(ksize);
  {
    const double c = (ksize - 1) * 0.5, sigma = unsharp.sigma;
    std::vector<double> g(ksize);
    double sum = 0.0;
    for (int i = 0; i < ksize; ++i) {
      const double d = i - c;
      g[i] = std::exp(-(d * d) / ((sigma + sigma) * sigma));
    }
    for (int i = 0; i < ksize; ++i) sum += g[i];
    for (int i = 0; i < ksize; ++i) gauss[i] = float(g[i] / sum);
  }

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
    std::fprintf(stderr, "[ka-paste] executor=%s (side=%d, ksize=%d, threads=%d) \xe2\x80\x94 1080p composite\n",
                 "cpu", side, ksize, ka::pool::threads());
  });

  fillPlanes(crop, scale);
  for (auto& p : planes) unsharpPlane(p);
  compositeTail(frame, W, x0, x1, y0, y1, duDy, dvDy, tx, ty);
}

void Paste::fillPlanes(const float* crop, float scale) {
  const size_t area = size_t(side) * side;
  for (int ch = 0; ch < 3; ++ch) {
    const float* src = crop + ch * area;
    float* dst = planes[ch].data();
    for (size_t i = 0; i < area; ++i) dst[i] = scale * src[i];
  }
}

void Paste::unsharpPlane(std::vector<float>& plane) {
  if (side > kMaxSide) throw std::runtime_error("paste: side > 1024");
  const int S = side, P = padded, r = ksize / 2;
  const float* src = plane.data();
  // Reflection about the edge pixel, the edge not repeated (valid because S > r).
  auto R = [S](int k) { return std::abs(k) < S ? std::abs(k) : 2 * S - 2 - std::abs(k); };

  float* pad = padBuf.data();
  ka::pool::parallelRange(size_t(P), kGrain, [&](size_t yb, size_t ye) {
    for (size_t y = yb; y < ye; ++y) {
      const float* srow = src + size_t(R(int(y) - r)) * S;
      float* drow = pad + y * P;
      for (int x = 0; x < P; ++x) drow[x] = srow[R(x - r)];
    }
  });

  // Horizontal pass over the flattened plane; entries from column S on mix two rows and
  // are never read. Blocks keep the taps' sweeps in cache.
  const size_t total = size_t(P) * P, span = total - size_t(ksize - 1);
  float* hb = hblur.data();
  const float* g = gauss.data();
  std::fill(hb + span, hb + total, 0.0f);
  ka::pool::parallelRange(span, kGrain, [&](size_t ib, size_t ie) {
    constexpr size_t kBlock = 2048;
    for (size_t b0 = ib; b0 < ie; b0 += kBlock) {
      const size_t b1 = std::min(ie, b0 + kBlock);
      for (size_t i = b0; i < b1; ++i) hb[i] = 0.0f;
      for (int j = 0; j < ksize; ++j) {
        const float w = g[j];
        const float* p = pad + j;
        for (size_t i = b0; i < b1; ++i) hb[i] = hb[i] + w * p[i];
      }
    }
  });

  float* dst = plane.data();
  const float keep = 1.0f + amount, amt = amount;
  ka::pool::parallelRange(size_t(S), kGrain, [&](size_t yb, size_t ye) {
    float acc[kMaxSide];
    for (size_t y = yb; y < ye; ++y) {
      std::fill(acc, acc + S, 0.0f);
      for (int j = 0; j < ksize; ++j) {
        const float w = g[j];
        const float* h = hb + (y + j) * P;
        for (int x = 0; x < S; ++x) acc[x] = acc[x] + w * h[x];
      }
      float* row = dst + y * S;
      for (int x = 0; x < S; ++x) {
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

  if (fastMode == 0) {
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
  ka::pool::parallelRange(rows, kGrain, [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k) {
      const int Y = y0 + int(k);
      int rowU, rowV;
      rowCoords(Y, rowU, rowV);
      uint8_t* frow = frame + stride * Y;
      for (int X = x0; X <= x1; ++X) {
        Sample s;
        if (!locate(rowU + colU[X - x0], rowV + colV[X - x0], S, mask.data(), bilinear.data(), s)) continue;
        uint8_t* px = frow + 3 * size_t(X);
        for (int ch = 0; ch < 3; ++ch) {
          const float* p = planes[ch].data();
          float value;
          if (cubic) {
            const float* wx = bicubic.data() + 4 * s.pu;
            const float* wy = bicubic.data() + 4 * s.pv;
            const bool inner = s.u - 1 >= 0 && s.u + 2 < S;
            value = 0.0f;
            for (int r = 0; r < 4; ++r) {
              const int yy = s.v - 1 + r;
              if (yy < 0 || yy >= S) continue;
              const float* row = p + size_t(yy) * S;
              float sum;
              if (inner) {
                const float* q = row + (s.u - 1);
                sum = ((q[0] * wx[0] + q[1] * wx[1]) + q[2] * wx[2]) + q[3] * wx[3];
              } else {
                sum = 0.0f;
                for (int j = 0; j < 4; ++j) {
                  const int xx = s.u - 1 + j;
                  if (xx >= 0 && xx < S) sum = sum + row[xx] * wx[j];
                }
              }
              value = value + sum * wy[r];
            }
          } else {
            auto at = [&](int cx, int cy) {
              return (cx >= 0 && cx < S && cy >= 0 && cy < S) ? p[size_t(cy) * S + cx] : 0.0f;
            };
            const float wu0 = bilinear[2 * s.pu], wu1 = bilinear[2 * s.pu + 1];
            const float wv0 = bilinear[2 * s.pv], wv1 = bilinear[2 * s.pv + 1];
            value = (wu0 * at(s.u, s.v) + wu1 * at(s.u + 1, s.v)) * wv0 +
                    (wu0 * at(s.u, s.v + 1) + wu1 * at(s.u + 1, s.v + 1)) * wv1;
          }
          px[ch] = blend(px[ch], s.alpha, value);
        }
      }
    }
  });
}

}  // namespace ka
