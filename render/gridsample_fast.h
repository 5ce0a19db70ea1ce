#pragma once
// GridSampleFast: the bilinear, border-padded, align_corners=0 sampler of the
// "com.pelloran" domain (registered through render/ka_ops.h).
#include <onnxruntime_cxx_api.h>

#include "ka/ka.h"
#include "render/ka_ops.h"

namespace ka {

// Samples output rows [y0, y1) (clamped to [0, H)) of one image: X and Y planar
// [C, H, W], grid [H, W, 2] of (x, y) in [-1, 1]. Runs the AVX2 + FMA gather path
// when the processor has both, the scalar path otherwise. H * W must be below 2^31.
KA_API void gridsample_fast_band(const float* X, const float* grid, float* Y, int C, int H, int W,
                                 int y0, int y1);
// gridsample_fast_band over every row.
KA_API void gridsample_fast(const float* X, const float* grid, float* Y, int C, int H, int W);

// Test hook: true makes gridsample_fast_band take the scalar path on any processor.
void gridsampleForceScalar(bool on);
// Whether the gather path can run here (AVX2 and FMA, checked once).
bool gridsampleHasGatherPath();

}  // namespace ka
