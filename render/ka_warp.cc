#include "render/ka_warp.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "render/gridsample_fast.h"

namespace ka {

namespace {

// Bilinear tap of one axis with border clamping; t keeps the unclamped fraction.
struct Axis {
  int i0, i1;  // taps
  float a;     // bilinear weight of i1
  float c;     // curvature weight t(1-t)/2
};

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
  r.i1 = r.i0 < n - 1 ? r.i0 + 1 : n - 1;
  r.i0 = std::clamp(r.i0, 0, n - 1);
  return r;
}

// The four sums of one tap from its 3x3 neighbourhood n[dy+1][dx+1].
struct Sums {
  float s0 = 0, sx = 0, sy = 0, sxy = 0;
};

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

inline void neighbourhood(const float* plane, int W, int H, int ty, int tx, float n[3][3]) {
  const int rows[3] = {std::max(ty - 1, 0), ty, std::min(ty + 1, H - 1)};
  const int cols[3] = {std::max(tx - 1, 0), tx, std::min(tx + 1, W - 1)};
  for (int r = 0; r < 3; ++r) {
    const float* row = plane + size_t(rows[r]) * W;
    for (int c = 0; c < 3; ++c) n[r][c] = row[cols[c]];
  }
}

struct BandItem {
  const float* src;
  const float* grid;
  float* out;
  int W, H;
  int rows;
};

void warp_band_fn(void* item, size_t i) {
  const auto* b = static_cast<const BandItem*>(item);
  const int y0 = int(i) * b->rows;
  const int y1 = std::min(y0 + b->rows, b->H);
  if (y1 > y0) warpDirectorBand(b->src, b->grid, b->out, b->W, b->H, y0, y1);
}

}  // namespace

void warpDirectorBand(const float* src, const float* grid, float* out, int W, int H, int y0, int y1) {
  y0 = std::max(y0, 0);
  y1 = std::min(y1, H);
  if (W < 1 || y1 <= y0) return;
  const size_t plane = size_t(H) * size_t(W);
  const float fW = float(W), fH = float(H);
  for (int y = y0; y < y1; ++y) {
    for (int x = 0; x < W; ++x) {
      const size_t p = size_t(y) * W + x;
      const float gx = grid[2 * p], gy = grid[2 * p + 1];
      const float fx = (((gx + 1.0f) * fW) - 1.0f) * 0.5f;
      const float fy = (((gy + 1.0f) * fH) - 1.0f) * 0.5f;
      const Axis ax = axis(fx, W), ay = axis(fy, H);
      const float w00 = (1.0f - ax.a) * (1.0f - ay.a), w01 = ax.a * (1.0f - ay.a);
      const float w10 = ay.a * (1.0f - ax.a), w11 = ax.a * ay.a;
      const float cxy = ax.c * ay.c;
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
        out[size_t(c) * plane + p] = (cxy * s.sxy) + ((s.s0 - s.sx * ax.c) - s.sy * ay.c);
      }
    }
  }
}

void warpDirector(const float* src, const float* grid, float* out, int W, int H) {
  warpDirectorBand(src, grid, out, W, H, 0, H);
}

void WarpKernel::Compute(OrtKernelContext* context) {
  Ort::KernelContext ctx(context);
  Ort::ConstValue x = ctx.GetInput(0);
  Ort::ConstValue g = ctx.GetInput(1);
  const std::vector<int64_t> xd = x.GetTensorTypeAndShapeInfo().GetShape();
  const std::vector<int64_t> gd = g.GetTensorTypeAndShapeInfo().GetShape();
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
  if (H == 0 || W == 0) return;
  const size_t img = size_t(3) * H * W, gimg = size_t(2) * H * W;
  for (int n = 0; n < N; ++n) {
    BandItem b{X + n * img, G + n * gimg, Y + n * img, W, H, 16};
    ctx.ParallelFor(warp_band_fn, size_t((H + 15) / 16), 0, &b);
  }
}

}  // namespace ka
