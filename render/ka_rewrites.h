#pragma once
// Load-time rewrites of the director's serialised ONNX model.
//
// Every rewrite takes the model bytes by reference, builds the new serialisation in a
// separate vector and moves it in only at the end, returns the number of nodes changed
// (0: bytes untouched) or a bool with a reason, and prints nothing. The wire reader's
// std::runtime_error ("onnx: ...") passes through with the caller's bytes untouched.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "ka/ka.h"
#include "render/ka_onnx_wire.h"

namespace ka {

// --- GridSample and student blend -----------------------------------------

// Standard GridSample nodes (bilinear, border, align_corners 0) become
// com.pelloran::GridSampleFast; the model gains the domain's opset import if missing.
KA_API size_t rewriteGridSampleToFast(std::vector<uint8_t>& model);
// The student blend MatMul "/s2/blend" becomes a Gemm when both operands are known 2-D.
KA_API size_t normaliseStudentBlend(std::vector<uint8_t>& model);
// Whether a node of the graph is GridSampleFast of domain "com.pelloran".
KA_API bool graphHasBakedGridSampleFast(const std::vector<uint8_t>& model);

bool gsIsRewritableGridSample(GsSlice node);  // over a NodeProto body

// --- head cubic Resize -----------------------------------------------------

// The head's cubic x2 Resize feeding a Conv becomes Pad(edge, 2) + depthwise 5x5 Conv +
// DepthToSpace(2, CRD). Returns 1 when rewritten, 0 with the bytes untouched otherwise.
KA_API size_t rewriteHeadCubicResize(std::vector<uint8_t>& model);

struct HcAttrs {
  std::string mode;
  std::string coordMode;    // coordinate_transformation_mode
  std::string aspectPolicy; // keep_aspect_ratio_policy
  bool hasCubicCoeff = false;
  bool hasAxes = false;
  bool excludeOutside = false;
  bool antialias = false;
  float cubicCoeff = -0.75f;
};
HcAttrs hcReadAttrs(GsSlice nodeBody);
// The four cubic weights of phase t for coefficient a, normalised to sum 1.
void hcTaps(double t, double a, double* w);

// --- source-cone split -----------------------------------------------------

// Counts the Concat nodes that read "P_rgb" with a named first output; boundary is that
// output when the count is 1, else empty.
KA_API size_t findSourceConeBoundary(const std::vector<uint8_t>& model, std::string& boundary);
// Marks the nodes computing boundary and checks that nothing outside reads the cone.
bool gsSourceCone(const std::vector<GsNodeInfo>& nodes, const std::unordered_set<std::string>& initializers,
                  const std::unordered_set<std::string>& graphInputs, const std::string& boundary,
                  std::vector<char>& mark, std::string& err);
// The cone alone: "P_rgb" in, boundary out. out is untouched on failure.
KA_API bool buildSourceConePrep(const std::vector<uint8_t>& model, const std::string& boundary,
                                std::vector<uint8_t>& out, std::string& err);
// The model without the cone, boundary declared as its last input with ndims dims.
KA_API bool buildSourceConePerFrame(const std::vector<uint8_t>& model, const std::string& boundary,
                                    const int64_t* dims, size_t ndims, std::vector<uint8_t>& out,
                                    std::string& err);

// --- warp block ------------------------------------------------------------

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
