#pragma once
// WarpDirector: the director's 3-channel warp with the separable Catmull-Rom cubic
// (a = -0.5), written as bilinear interpolation minus curvature corrections; an operator
// of the "com.pelloran" domain (registered through render/ka_ops.h). The load-time fusion
// that puts one WarpDirector node in place of the warp block is in render/ka_rewrites.h.
#include "ka/ka.h"
#include "render/ka_ops.h"

namespace ka {

// Computes output rows [y0, y1) of one batch item, all three planar channels: src and
// out [3, H, W], grid [H, W, 2]. No fused multiply-add; rows outside [0, H) are skipped.
KA_API void warpDirectorBand(const float* src, const float* grid, float* out, int W, int H, int y0, int y1);
// Test hook: true makes warpDirectorBand take its scalar loop for every pixel.
void warpDirectorForceScalar(bool on);
// warpDirectorBand over rows [0, H).
KA_API void warpDirector(const float* src, const float* grid, float* out, int W, int H);

}  // namespace ka
