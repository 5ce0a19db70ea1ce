#pragma once
// WarpDirector: the director's 3-channel warp with the separable Catmull-Rom cubic
// (a = -0.5), written as bilinear interpolation minus curvature corrections; and the
// load-time fusion that puts one WarpDirector node in place of the warp block.
#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ka/ka.h"

namespace ka {

// Computes output rows [y0, y1) of one batch item, all three planar channels: src and
// out [3, H, W], grid [H, W, 2]. No fused multiply-add; rows outside [0, H) are skipped.
KA_API void warpDirectorBand(const float* src, const float* grid, float* out, int W, int H, int y0, int y1);
// Test hook: true makes warpDirectorBand take its scalar loop for every pixel.
void warpDirectorForceScalar(bool on);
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

namespace ka {

// The warp block found in a model: the cone's tip sampled by one GridSample, and the
// Slice/Mul/Sub/Add recombination that turns the samples into the warped image.
struct WarpBlock {
  std::string source;  // the cone's tip, the GridSample's first input
  std::string grid;    // the GridSample's second input
  std::string exit;    // the recombination's result, the block's one value read outside
  size_t nodes = 0;    // GridSample + recombination nodes
};

// Finds the block; returns its node count and fills *block, or 0 with err set. The model
// is not changed; malformed bytes throw the wire reader's std::runtime_error.
KA_API size_t findWarpBlock(const std::vector<uint8_t>& model, WarpBlock* block, std::string& err);
// Replaces the cone, the GridSample, the recombination and the nodes that only fed them
// with one com.pelloran::WarpDirector node. Returns the number of nodes removed, or 0
// with the bytes untouched and err set.
KA_API size_t rewriteWarpBlockToCustomOp(std::vector<uint8_t>& model, std::string& err);

}  // namespace ka
