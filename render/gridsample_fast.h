#pragma once
// The engine's custom-operator domain "com.pelloran" (GridSampleFast and WarpDirector)
// and the bilinear, border-padded, align_corners=0 sampler behind GridSampleFast.
#include <onnxruntime_cxx_api.h>

#include "ka/ka.h"

namespace ka {

// Adds the two operator descriptions (GridSampleFast, then WarpDirector) to d. The
// descriptions are process-wide statics made on the first call.
KA_API void domainOps(Ort::CustomOpDomain& d);

// Add the process-wide "com.pelloran" domain to a session's options; both add the
// whole domain, so either brings both operators. Throw Ort::Exception on failure.
KA_API void registerGridSampleFast(Ort::SessionOptions& so);
KA_API void registerWarpDirector(Ort::SessionOptions& so);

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

#include <cstdint>
#include <vector>

namespace ka {
// Refuses (std::runtime_error naming both shapes) an X that is not rank 4 or a grid that
// is not [N, H, W, 2] with X's N, H and W, or sizes whose pixel index leaves 32 bits.
// op prefixes the message.
void checkSamplerShapes(const char* op, const std::vector<int64_t>& x, const std::vector<int64_t>& grid);
}  // namespace ka
