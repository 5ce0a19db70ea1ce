/*
 * Implements the WarpDirector custom ONNX Runtime operator. For each output pixel it maps a
 * normalised grid position to source coordinates (align_corners 0) and takes four border-clamped
 * bilinear taps of a 3-channel image. It then subtracts a curvature term built from each tap's
 * second differences. warpDirectorBand works over a row range, sending runs of eight pixels to the
 * AVX2 path warpRow8 and the rest to a scalar loop with the same arithmetic; a process-wide flag
 * can force the scalar loop. The kernel splits each batch item into 16-row bands run through the
 * session's ParallelFor, and warpDirectorOp hands out one static op descriptor for registration.
 */
#include "render/ka_warp.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>

#include "render/ka_ops.h"

namespace ka {

namespace {

// Bilinear tap of one axis with border clamping; t keeps the unclamped fraction.
struct Axis {
  int i0, i1;  // taps
  float a;     // bilinear weight of i1
  float c;     // curvature weight t(1-t)/2
};

// Example with n = 4: f = 2.3 gives t = 0.3, c = 0.105, i0 = 2, i1 = 3, a = 0.3. f = 5 clamps to
// 3, giving i0 = i1 = 3 and a = 0. f = -0.4 gives i0 = 0, i1 = 1, a = 0, yet c = 0.12 from the
// unclamped t = 0.6, so the curvature term still applies outside the image.
inline Axis axis(float f, int n) {
  Axis r;
  const float t = f - std::floor(f);
  r.c = ((1.0f - t) * t) * 0.5f;
  const float last = float(n - 1);
  if (f < 0.0f) {
    r.i0 = 0;
    r.a = 0.0f;
  } else {
    const float cl = f > last ? last : f;  // NaN stays NaN
    if (cl != cl) {
      // A NaN position reads tap 0 and carries the NaN through its weight.
      r.i0 = 0;
      r.a = cl;
    } else {
      const float fl = std::floor(cl);
      r.i0 = int(fl);
      r.a = cl - fl;
    }
  }
  // At the last index the second tap stays on the first, so it never reads past the edge.
  r.i1 = r.i0 < n - 1 ? r.i0 + 1 : n - 1;
  r.i0 = std::clamp(r.i0, 0, n - 1);
  return r;
}

// The four sums of one tap from its 3x3 neighbourhood n[dy+1][dx+1].
struct Sums {
  float s0 = 0, sx = 0, sy = 0, sxy = 0;
};

// d2x and d2y are the centre's second differences along x and y. d2xy applies the x second
// difference to the three column-wise y second differences, giving the mixed fourth difference.
// Each sum gains the tap weight times its quantity.
inline void addTap(Sums& s, float w, const float n[3][3]) {
  const float d2x = (n[1][0] - (n[1][1] + n[1][1])) + n[1][2];
  const float d2y = (n[0][1] - (n[1][1] + n[1][1])) + n[2][1];
  const float d2xy = (((n[0][0] - (n[1][0] + n[1][0])) + n[2][0]) - (d2y + d2y)) +
                     ((n[0][2] - (n[1][2] + n[1][2])) + n[2][2]);
  s.s0 = s.s0 + w * n[1][1];
  s.sx = s.sx + w * d2x;
  s.sy = s.sy + w * d2y;
  s.sxy = s.sxy + w * d2xy;
}

// Rows and columns outside the plane repeat the edge, matching the taps' border clamp; for example
// ty = 0 reads row 0 twice.
inline void neighbourhood(const float* plane, int W, int H, int ty, int tx, float n[3][3]) {
  const int rows[3] = {std::max(ty - 1, 0), ty, std::min(ty + 1, H - 1)};
  const int cols[3] = {std::max(tx - 1, 0), tx, std::min(tx + 1, W - 1)};
  for (int r = 0; r < 3; ++r) {
    const float* row = plane + size_t(rows[r]) * W;
    for (int c = 0; c < 3; ++c) n[r][c] = row[cols[c]];
  }
}

// Eight pixels of one row at a time, each operation the one the scalar loop does, in the
// same order (multiplies and adds rounded separately), so the results are bit-identical.
// The 4x4 block of rows f0..f3 and columns e0..e3 around each position holds all four
// taps' neighbourhoods: the second tap's 3x3 starts one column (row) later when it is
// the next column (row), and at the same place when it is clamped onto the first.
struct VAxis {
  __m256i i0, next;  // first tap; all-ones lanes where the second tap is i0 + 1
  __m256 a, c;
};

// Lane-wise copy of axis. Lanes with f < 0 or NaN get i0 = 0; negative lanes get a = 0, and NaN
// lanes keep a = NaN through cl - fl. No i1 is formed: next marks lanes whose second tap is i0 + 1
// and is zero at the last index, where the second tap equals the first.
inline VAxis vaxis(__m256 f, int n) {
  const __m256 last = _mm256_set1_ps(float(n - 1)), one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  VAxis r;
  const __m256 t = _mm256_sub_ps(f, _mm256_floor_ps(f));
  r.c = _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(one, t), t), _mm256_set1_ps(0.5f));
  const __m256 neg = _mm256_cmp_ps(f, zero, _CMP_LT_OQ);
  const __m256 cl = _mm256_blendv_ps(f, last, _mm256_cmp_ps(f, last, _CMP_GT_OQ));  // NaN stays NaN
  const __m256 fl = _mm256_floor_ps(cl);
  const __m256 bad = _mm256_or_ps(neg, _mm256_cmp_ps(cl, cl, _CMP_UNORD_Q));
  r.a = _mm256_andnot_ps(neg, _mm256_sub_ps(cl, fl));
  r.i0 = _mm256_andnot_si256(_mm256_castps_si256(bad), _mm256_cvttps_epi32(fl));
  r.next = _mm256_cmpgt_epi32(_mm256_set1_epi32(n - 1), r.i0);
  return r;
}

struct VSums {
  __m256 s0 = _mm256_setzero_ps(), sx = s0, sy = s0, sxy = s0;
};

inline void vaddTap(VSums& s, __m256 w, const __m256 n[3][3]) {
  const __m256 d2x = _mm256_add_ps(_mm256_sub_ps(n[1][0], _mm256_add_ps(n[1][1], n[1][1])), n[1][2]);
  const __m256 d2y = _mm256_add_ps(_mm256_sub_ps(n[0][1], _mm256_add_ps(n[1][1], n[1][1])), n[2][1]);
  const __m256 l = _mm256_add_ps(_mm256_sub_ps(n[0][0], _mm256_add_ps(n[1][0], n[1][0])), n[2][0]);
  const __m256 r = _mm256_add_ps(_mm256_sub_ps(n[0][2], _mm256_add_ps(n[1][2], n[1][2])), n[2][2]);
  const __m256 d2xy = _mm256_add_ps(_mm256_sub_ps(l, _mm256_add_ps(d2y, d2y)), r);
  s.s0 = _mm256_add_ps(s.s0, _mm256_mul_ps(w, n[1][1]));
  s.sx = _mm256_add_ps(s.sx, _mm256_mul_ps(w, d2x));
  s.sy = _mm256_add_ps(s.sy, _mm256_mul_ps(w, d2y));
  s.sxy = _mm256_add_ps(s.sxy, _mm256_mul_ps(w, d2xy));
}

// Handles pixels x..x+7 of row y, so the caller keeps x + 8 <= W; it reads 16 grid floats starting
// at 2p.
void warpRow8(const float* src, const float* grid, float* out, int W, int H, int y, int x) {
  const size_t plane = size_t(H) * size_t(W);
  const size_t p = size_t(y) * W + x;
  const __m256i deint = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  // Each permute turns four interleaved (x, y) pairs into four x then four y; the 128-bit combine
  // joins the x halves into gx and the y halves into gy in pixel order.
  const __m256 a = _mm256_permutevar8x32_ps(_mm256_loadu_ps(grid + 2 * p), deint);
  const __m256 b = _mm256_permutevar8x32_ps(_mm256_loadu_ps(grid + 2 * p + 8), deint);
  const __m256 gx = _mm256_permute2f128_ps(a, b, 0x20), gy = _mm256_permute2f128_ps(a, b, 0x31);
  const __m256 one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
  const __m256 fx = _mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(_mm256_add_ps(gx, one), _mm256_set1_ps(float(W))), one), half);
  const __m256 fy = _mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(_mm256_add_ps(gy, one), _mm256_set1_ps(float(H))), one), half);
  const VAxis ax = vaxis(fx, W), ay = vaxis(fy, H);
  const __m256 ux = _mm256_sub_ps(one, ax.a), uy = _mm256_sub_ps(one, ay.a);
  const __m256 w00 = _mm256_mul_ps(ux, uy), w01 = _mm256_mul_ps(ax.a, uy);
  const __m256 w10 = _mm256_mul_ps(ay.a, ux), w11 = _mm256_mul_ps(ax.a, ay.a);
  const __m256 cxy = _mm256_mul_ps(ax.c, ay.c);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i wmax = _mm256_set1_epi32(W - 1), hmax = _mm256_set1_epi32(H - 1), vW = _mm256_set1_epi32(W);
  __m256i e[4], f[4];
  // e[k] holds the clamped columns i0-1..i0+2, and f[k] the clamped rows i0-1..i0+2 already
  // multiplied by W, so f[i] + e[j] is the gather index of block element (i, j).
  for (int k = 0; k < 4; ++k) {
    const __m256i dk = _mm256_set1_epi32(k - 1);
    e[k] = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(ax.i0, dk), zero), wmax);
    f[k] = _mm256_mullo_epi32(_mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(ay.i0, dk), zero), hmax), vW);
  }
  const __m256 sx = _mm256_castsi256_ps(ax.next), sy = _mm256_castsi256_ps(ay.next);
  for (int c = 0; c < 3; ++c) {
    const float* P = src + size_t(c) * plane;
    __m256 V[4][4], Hs[4][3];
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) V[i][j] = _mm256_i32gather_ps(P, _mm256_add_epi32(f[i], e[j]), 4);
    // Hs shifts the block one column in lanes whose second x tap is the next column; other lanes
    // keep the first tap's columns.
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 3; ++j) Hs[i][j] = _mm256_blendv_ps(V[i][j], V[i][j + 1], sx);
    __m256 n[3][3];
    VSums s;
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) n[r][k] = V[r][k];
    vaddTap(s, w00, n);
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) n[r][k] = Hs[r][k];
    vaddTap(s, w01, n);
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) n[r][k] = _mm256_blendv_ps(V[r][k], V[r + 1][k], sy);
    vaddTap(s, w10, n);
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) n[r][k] = _mm256_blendv_ps(Hs[r][k], Hs[r + 1][k], sy);
    vaddTap(s, w11, n);
    // Same expression and order as the scalar result: s0 - sx*cx - sy*cy, plus cx*cy*sxy.
    const __m256 v = _mm256_add_ps(_mm256_mul_ps(cxy, s.sxy),
                                   _mm256_sub_ps(_mm256_sub_ps(s.s0, _mm256_mul_ps(s.sx, ax.c)), _mm256_mul_ps(s.sy, ay.c)));
    _mm256_storeu_ps(out + size_t(c) * plane + p, v);
  }
}

// Read relaxed by every band; a change affects all later calls in the process.
std::atomic<bool> g_warpScalar{false};

struct BandItem {
  const float* src;
  const float* grid;
  float* out;
  int W, H;
  int rows;
};

// Band i covers rows [i*rows, min((i+1)*rows, H)). With H = 100 and rows = 16 there are 7 bands,
// and the last covers rows 96..99.
void warp_band_fn(void* item, size_t i) {
  const auto* b = static_cast<const BandItem*>(item);
  const int y0 = int(i) * b->rows;
  const int y1 = std::min(y0 + b->rows, b->H);
  if (y1 > y0) warpDirectorBand(b->src, b->grid, b->out, b->W, b->H, y0, y1);
}

// Holds nothing: every size of a call lives on that call's stack, so concurrent runs of
// one session never share state.
struct WarpKernel {
  void Compute(OrtKernelContext* context);
};

// Declares two float inputs (image, grid) and one float output on the CPU provider; every kernel
// it creates is a fresh, empty WarpKernel.
struct WarpOp : Ort::CustomOpBase<WarpOp, WarpKernel> {
  void* CreateKernel(const OrtApi&, const OrtKernelInfo*) const { return new WarpKernel; }
  const char* GetName() const { return "WarpDirector"; }
  const char* GetExecutionProviderType() const { return "CPUExecutionProvider"; }
  size_t GetInputTypeCount() const { return 2; }
  ONNXTensorElementDataType GetInputType(size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
  size_t GetOutputTypeCount() const { return 1; }
  ONNXTensorElementDataType GetOutputType(size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
};

}  // namespace

// src and out hold 3 planes of H*W floats, and grid holds H*W interleaved (x, y) pairs. Rows are
// clamped to [0, H), so a band lying fully outside does nothing.
void warpDirectorBand(const float* src, const float* grid, float* out, int W, int H, int y0, int y1) {
  y0 = std::max(y0, 0);
  y1 = std::min(y1, H);
  if (W < 1 || y1 <= y0) return;
  const size_t plane = size_t(H) * size_t(W);
  const float fW = float(W), fH = float(H);
  // W8 is the largest multiple of 8 not above W: W = 37 gives 32 vector pixels and 5 scalar ones.
  // Forcing scalar makes it 0.
  const int W8 = g_warpScalar.load(std::memory_order_relaxed) ? 0 : (W & ~7);
  for (int y = y0; y < y1; ++y) {
    for (int x = 0; x < W8; x += 8) warpRow8(src, grid, out, W, H, y, x);
    for (int x = W8; x < W; ++x) {
      const size_t p = size_t(y) * W + x;
      const float gx = grid[2 * p], gy = grid[2 * p + 1];
      // With align_corners 0, g = -1 maps to -0.5 and g = 1 to W - 0.5, the outer edges of the end
      // pixels.
      const float fx = (((gx + 1.0f) * fW) - 1.0f) * 0.5f;
      const float fy = (((gy + 1.0f) * fH) - 1.0f) * 0.5f;
      const Axis ax = axis(fx, W), ay = axis(fy, H);
      const float w00 = (1.0f - ax.a) * (1.0f - ay.a), w01 = ax.a * (1.0f - ay.a);
      const float w10 = ay.a * (1.0f - ax.a), w11 = ax.a * ay.a;
      const float cxy = ax.c * ay.c;
      // Interior means columns i0-1..i0+2 and rows i0-1..i0+2 all lie inside the image, so each
      // second tap is i0 + 1 and no clamping is needed.
      const bool interior = ax.i0 != 0 && ax.i0 + 1 < W - 1 && ay.i0 > 0 && ay.i0 + 1 < H - 1;
      for (int c = 0; c < 3; ++c) {
        const float* P = src + size_t(c) * plane;
        float n[4][3][3];
        if (interior) {
          // The 4x4 block around the taps lies inside the image: four direct row reads.
          float b[4][4];
          for (int r = 0; r < 4; ++r) {
            const float* row = P + size_t(ay.i0 - 1 + r) * W + (ax.i0 - 1);
            for (int k = 0; k < 4; ++k) b[r][k] = row[k];
          }
          for (int t = 0; t < 4; ++t) {
            // Tap t takes the 3x3 starting at row t>>1 and column t&1. So t = 1 is the next column
            // (w01), t = 2 the next row (w10), and t = 3 both (w11).
            const int oy = t >> 1, ox = t & 1;
            for (int r = 0; r < 3; ++r)
              for (int k = 0; k < 3; ++k) n[t][r][k] = b[oy + r][ox + k];
          }
        } else {
          neighbourhood(P, W, H, ay.i0, ax.i0, n[0]);
          neighbourhood(P, W, H, ay.i0, ax.i1, n[1]);
          neighbourhood(P, W, H, ay.i1, ax.i0, n[2]);
          neighbourhood(P, W, H, ay.i1, ax.i1, n[3]);
        }
        Sums s;
        addTap(s, w00, n[0]);
        addTap(s, w01, n[1]);
        addTap(s, w10, n[2]);
        addTap(s, w11, n[3]);
        // The bilinear sum, minus the x and y curvature terms weighted by their c, plus the mixed
        // term weighted by cx*cy.
        out[size_t(c) * plane + p] = (cxy * s.sxy) + ((s.s0 - s.sx * ax.c) - s.sy * ay.c);
      }
    }
  }
}

void warpDirectorForceScalar(bool on) { g_warpScalar.store(on); }

void warpDirector(const float* src, const float* grid, float* out, int W, int H) {
  warpDirectorBand(src, grid, out, W, H, 0, H);
}

// Input 0 is an [N, C, H, W] image and input 1 its sampling grid; the output takes the image's
// shape.
void WarpKernel::Compute(OrtKernelContext* context) {
  Ort::KernelContext ctx(context);
  Ort::ConstValue x = ctx.GetInput(0);
  Ort::ConstValue g = ctx.GetInput(1);
  const std::vector<int64_t> xd = x.GetTensorTypeAndShapeInfo().GetShape();
  const std::vector<int64_t> gd = g.GetTensorTypeAndShapeInfo().GetShape();
  // Shapes of another rank are checked before xd[1] is indexed.
  if (xd.size() != 4) checkSamplerShapes("com.pelloran::WarpDirector", xd, gd);
  const float* X = x.GetTensorData<float>();
  const float* G = g.GetTensorData<float>();
  Ort::UnownedValue y = ctx.GetOutput(0, xd);
  float* Y = y.GetTensorMutableData<float>();
  if (xd[1] != 3)
    throw std::runtime_error(
        "com.pelloran::WarpDirector: this node warps the director's 3-channel source and the graph handed it C=" +
        std::to_string(xd[1]) + ". REFUSING rather than writing a frame nobody asked for.");
  checkSamplerShapes("com.pelloran::WarpDirector", xd, gd);
  const int N = int(xd[0]), H = int(xd[2]), W = int(xd[3]);
  // An empty image leaves the already allocated empty output as it is.
  if (H == 0 || W == 0) return;
  const size_t img = size_t(3) * H * W, gimg = size_t(2) * H * W;
  // Batch items run one after another, and each is split into ceil(H/16) bands that the session's
  // thread pool runs in parallel.
  for (int n = 0; n < N; ++n) {
    BandItem b{X + n * img, G + n * gimg, Y + n * img, W, H, 16};
    ctx.ParallelFor(warp_band_fn, size_t((H + 15) / 16), 0, &b);
  }
}

// One static descriptor for the whole process, so every call returns the same pointer, which stays
// valid until exit.
const OrtCustomOp* warpDirectorOp() {
  static WarpOp op;
  return &op;
}

}  // namespace ka
