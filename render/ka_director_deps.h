#pragma once
// The units the director's load step calls. The convolution backend and the warp-block
// fusion get neutral stand-ins where they are not part of the build (no backend, fusion
// refused with a reason), so that the director loads graphs unfused.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "kernels/ka_pool.h"
#include "render/gridsample_fast.h"
#include "render/int8conv_vnni.h"
#include "render/ka_rewrites.h"
#include "render/ka_warp.h"

#if KA_HAVE_WARP_FUSION
#include KA_WARP_FUSION_HEADER
#else
namespace ka {
inline size_t rewriteWarpBlockToCustomOp(std::vector<uint8_t>&, std::string& err) {
  err = "the warp fusion is not built in";
  return 0;
}
}  // namespace ka
#endif

#if __has_include("render/ka_conv.h")
#include "render/ka_conv.h"
#else
namespace ka {
class ConvBackend {
 public:
  static bool available() { return false; }
  static bool graphSupported(const std::string&) { return false; }
  static std::unique_ptr<ConvBackend> create(const std::string&, int) {
    throw std::runtime_error("ka_conv: built without NEON fp16 support");
  }
  int batch() const { return 1; }
  void render(const uint16_t* const*, const uint16_t* const*, const float*, const float*, int, float*) {}
};
}  // namespace ka
#endif
