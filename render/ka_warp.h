#pragma once
// WarpDirector: the director's 3-channel warp with the separable Catmull-Rom cubic
// (a = -0.5), written as bilinear interpolation minus curvature corrections; and the
// load-time fusion that puts one WarpDirector node in place of the warp block.
#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ka/ka_export.h"

namespace ka {

// Computes output rows [y0, y1) of one batch item, all three planar channels: src and
// out [3, H, W], grid [H, W, 2]. No fused multiply-add; rows outside [0, H) are skipped.
KA_API void warpDirectorBand(const float* src, const float* grid, float* out, int W, int H, int y0, int y1);
// warpDirectorBand over rows [0, H).
KA_API void warpDirector(const float* src, const float* grid, float* out, int W, int H);

// Holds nothing: every size of a call lives on that call's stack, so concurrent runs of
// one session never share state.
struct WarpKernel {
  void Compute(OrtKernelContext* context);
};

struct WarpOp : Ort::CustomOpBase<WarpOp, WarpKernel> {
  void* CreateKernel(const OrtApi&, const OrtKernelInfo*) const { return new WarpKernel; }
  const char* GetName() const { return "WarpDirector"; }
  const char* GetExecutionProviderType() const { return "CPUExecutionProvider"; }
  size_t GetInputTypeCount() const { return 2; }
  ONNXTensorElementDataType GetInputType(size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
  size_t GetOutputTypeCount() const { return 1; }
  ONNXTensorElementDataType GetOutputType(size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
};

}  // namespace ka
