#include "render/gridsample_fast.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "render/ka_ops.h"

namespace ka {

namespace {

// Scaled coordinates are clamped into [-2, size + 1] in float before they become
// integers, so a wild or NaN grid value never reaches an undefined conversion. Beyond
// those bounds both taps of the axis are already the edge, so the result is the edge
// value; inside them taps and weights are exactly those of the unclamped coordinate.
// The tap side sends NaN to a bound, the weight side keeps it: a NaN gives a NaN pixel.

bool cpuHasGatherPath() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return has;
}

std::atomic<bool> g_forceScalar{false};

inline float clampTap(float f, float hi) { return f >= -2.0f ? (f <= hi ? f : hi) : -2.0f; }
inline float clampWeight(float f, float hi) { return f > hi ? hi : (f < -2.0f ? -2.0f : f); }

constexpr int kChunk = 32;  // groups of eight pixels whose taps are held at once

inline int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// One output pixel (y, x) of every channel, with the scalar summation order.
inline void samplePixel(const float* X, const float* grid, float* Y, int C, int H, int W, int y, int x) {
  const size_t plane = size_t(H) * size_t(W);
  const size_t p = size_t(y) * size_t(W) + size_t(x);
  const float gx = grid[2 * p], gy = grid[2 * p + 1];
  const float fx = ((gx + 1.0f) * 0.5f) * float(W) - 0.5f;
  const float fy = ((gy + 1.0f) * 0.5f) * float(H) - 0.5f;
  const float hx = float(W) + 1.0f, hy = float(H) + 1.0f;
  const float flx = std::floor(clampTap(fx, hx)), fly = std::floor(clampTap(fy, hy));
  const int x0 = int(flx), y0 = int(fly);
  const float wx = clampWeight(fx, hx) - flx, wy = clampWeight(fy, hy) - fly;
  const int xa = clampi(x0, 0, W - 1), xb = clampi(x0 + 1, 0, W - 1);
  const int ya = clampi(y0, 0, H - 1), yb = clampi(y0 + 1, 0, H - 1);
  const float wtl = (1.0f - wx) * (1.0f - wy), wtr = wx * (1.0f - wy);
  const float wbl = (1.0f - wx) * wy, wbr = wx * wy;
  const size_t itl = size_t(ya) * W + xa, itr = size_t(ya) * W + xb;
  const size_t ibl = size_t(yb) * W + xa, ibr = size_t(yb) * W + xb;
  for (int c = 0; c < C; ++c) {
    const float* Xc = X + size_t(c) * plane;
    float v = wtl * Xc[itl] + wtr * Xc[itr];
    v = v + wbl * Xc[ibl];
    v = v + wbr * Xc[ibr];
    Y[size_t(c) * plane + p] = v;
  }
}

// Eight pixels at a time; coordinates, taps and weights exactly as samplePixel, the
// four-corner sum fused (one rounding per step).
__attribute__((target("avx2,fma"))) void gs_avx2(const float* X, const float* grid, float* Y, int C, int H,
                                                  int W, int y0, int y1) {
  const size_t plane = size_t(H) * size_t(W);
  const int W8 = W & ~7;
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 halfW = _mm256_set1_ps(float(W) * 0.5f), halfH = _mm256_set1_ps(float(H) * 0.5f);
  const __m256 mhalf = _mm256_set1_ps(-0.5f);
  const __m256 hx = _mm256_set1_ps(float(W) + 1.0f), hy = _mm256_set1_ps(float(H) + 1.0f);
  const __m256 lo = _mm256_set1_ps(-2.0f);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i wmax = _mm256_set1_epi32(W - 1), hmax = _mm256_set1_epi32(H - 1);
  const __m256i vW = _mm256_set1_epi32(W), ione = _mm256_set1_epi32(1);
  const __m256i deint = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  for (int y = y0; y < y1; ++y) {
    const float* g = grid + size_t(y) * W * 2;
    const size_t rowOff = size_t(y) * W;
    // Taps and weights of up to kChunk groups first, then each channel over them: one
    // plane at a time stays cache-resident even when the grid jumps around.
    for (int xc = 0; xc < W8; xc += 8 * kChunk) {
      const int groups = std::min(kChunk, (W8 - xc) / 8);
      alignas(32) __m256i idx[kChunk][4];
      alignas(32) __m256 wgt[kChunk][4];
      for (int k = 0; k < groups; ++k) {
        const int x = xc + 8 * k;
        // (x0 y0 x1 y1 ...) -> lanes of x and y.
        const __m256 a = _mm256_permutevar8x32_ps(_mm256_loadu_ps(g + 2 * x), deint);
        const __m256 b = _mm256_permutevar8x32_ps(_mm256_loadu_ps(g + 2 * x + 8), deint);
        const __m256 gx = _mm256_permute2f128_ps(a, b, 0x20);
        const __m256 gy = _mm256_permute2f128_ps(a, b, 0x31);
        const __m256 fx = _mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(gx, one), halfW), mhalf);
        const __m256 fy = _mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(gy, one), halfH), mhalf);
        // min/max return their second operand when one is NaN: NaN lands on a bound for
        // the taps and stays NaN for the weights.
        const __m256 flx = _mm256_floor_ps(_mm256_max_ps(_mm256_min_ps(fx, hx), lo));
        const __m256 fly = _mm256_floor_ps(_mm256_max_ps(_mm256_min_ps(fy, hy), lo));
        const __m256i ix = _mm256_cvttps_epi32(flx), iy = _mm256_cvttps_epi32(fly);
        const __m256 wx = _mm256_sub_ps(_mm256_max_ps(lo, _mm256_min_ps(hx, fx)), flx);
        const __m256 wy = _mm256_sub_ps(_mm256_max_ps(lo, _mm256_min_ps(hy, fy)), fly);
        const __m256i xa = _mm256_min_epi32(_mm256_max_epi32(ix, zero), wmax);
        const __m256i xb = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(ix, ione), zero), wmax);
        const __m256i ya = _mm256_min_epi32(_mm256_max_epi32(iy, zero), hmax);
        const __m256i yb = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(iy, ione), zero), hmax);
        const __m256i ra = _mm256_mullo_epi32(ya, vW), rb = _mm256_mullo_epi32(yb, vW);
        idx[k][0] = _mm256_add_epi32(ra, xa);
        idx[k][1] = _mm256_add_epi32(ra, xb);
        idx[k][2] = _mm256_add_epi32(rb, xa);
        idx[k][3] = _mm256_add_epi32(rb, xb);
        const __m256 ux = _mm256_sub_ps(one, wx), uy = _mm256_sub_ps(one, wy);
        wgt[k][0] = _mm256_mul_ps(ux, uy);
        wgt[k][1] = _mm256_mul_ps(wx, uy);
        wgt[k][2] = _mm256_mul_ps(ux, wy);
        wgt[k][3] = _mm256_mul_ps(wx, wy);
      }
      for (int c = 0; c < C; ++c) {
        const float* Xc = X + size_t(c) * plane;
        float* Yc = Y + size_t(c) * plane + rowOff + xc;
        for (int k = 0; k < groups; ++k) {
          const __m256 vtl = _mm256_i32gather_ps(Xc, idx[k][0], 4);
          const __m256 vtr = _mm256_i32gather_ps(Xc, idx[k][1], 4);
          const __m256 vbl = _mm256_i32gather_ps(Xc, idx[k][2], 4);
          const __m256 vbr = _mm256_i32gather_ps(Xc, idx[k][3], 4);
          __m256 v = _mm256_fmadd_ps(vtl, wgt[k][0], _mm256_mul_ps(wgt[k][1], vtr));
          v = _mm256_fmadd_ps(vbl, wgt[k][2], v);
          v = _mm256_fmadd_ps(vbr, wgt[k][3], v);
          _mm256_storeu_ps(Yc + 8 * k, v);
        }
      }
    }
    for (int x = W8; x < W; ++x) samplePixel(X, grid, Y, C, H, W, y, x);
  }
}

struct BandParams {
  const float* X;
  const float* grid;
  float* Y;
  int C, H, W;
  int rows;
};

void band_fn(void* params, size_t i) {
  const auto* b = static_cast<const BandParams*>(params);
  const int y0 = int(i) * b->rows;
  gridsample_fast_band(b->X, b->grid, b->Y, b->C, b->H, b->W, y0, std::min(y0 + b->rows, b->H));
}

struct GSFKernel {
  void Compute(OrtKernelContext* context);
};

struct GSFOp : Ort::CustomOpBase<GSFOp, GSFKernel> {
  void* CreateKernel(const OrtApi&, const OrtKernelInfo*) const { return new GSFKernel; }
  const char* GetName() const { return "GridSampleFast"; }
  const char* GetExecutionProviderType() const { return "CPUExecutionProvider"; }
  size_t GetInputTypeCount() const { return 2; }
  ONNXTensorElementDataType GetInputType(size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
  size_t GetOutputTypeCount() const { return 1; }
  ONNXTensorElementDataType GetOutputType(size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
};

void GSFKernel::Compute(OrtKernelContext* context) {
  Ort::KernelContext ctx(context);
  Ort::ConstValue x = ctx.GetInput(0);
  Ort::ConstValue g = ctx.GetInput(1);
  const std::vector<int64_t> xd = x.GetTensorTypeAndShapeInfo().GetShape();
  const std::vector<int64_t> gd = g.GetTensorTypeAndShapeInfo().GetShape();
  checkSamplerShapes("com.pelloran::GridSampleFast", xd, gd);
  const float* X = x.GetTensorData<float>();
  const float* G = g.GetTensorData<float>();
  Ort::UnownedValue y = ctx.GetOutput(0, xd);
  float* Y = y.GetTensorMutableData<float>();
  const int N = int(xd[0]), C = int(xd[1]), H = int(xd[2]), W = int(xd[3]);
  if (H == 0 || W == 0) return;
  const size_t img = size_t(C) * H * W, gimg = size_t(H) * W * 2;
  for (int n = 0; n < N; ++n) {
    BandParams b{X + n * img, G + n * gimg, Y + n * img, C, H, W, 16};
    ctx.ParallelFor(band_fn, size_t((H + 15) / 16), 0, &b);
  }
}

}  // namespace

void gridsampleForceScalar(bool on) { g_forceScalar.store(on); }
bool gridsampleHasGatherPath() { return cpuHasGatherPath(); }

void gridsample_fast_band(const float* X, const float* grid, float* Y, int C, int H, int W, int y0, int y1) {
  y0 = std::max(y0, 0);
  y1 = std::min(y1, H);
  if (y1 <= y0 || W < 1) return;
  if (cpuHasGatherPath() && !g_forceScalar.load(std::memory_order_relaxed)) {
    gs_avx2(X, grid, Y, C, H, W, y0, y1);
    return;
  }
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < W; ++x) samplePixel(X, grid, Y, C, H, W, y, x);
}

void gridsample_fast(const float* X, const float* grid, float* Y, int C, int H, int W) {
  gridsample_fast_band(X, grid, Y, C, H, W, 0, H);
}

const OrtCustomOp* gridSampleFastOp() {
  static GSFOp op;
  return &op;
}

}  // namespace ka
