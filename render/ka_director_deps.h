#pragma once
// The units the director's load step calls. Units not yet part of the build get
// neutral stand-ins (nothing rewritten, nothing registered, no convolution backend),
// so that the director builds and loads graphs as they are.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <onnxruntime_cxx_api.h>

#if __has_include("kernels/ka_pool.h")
#include "kernels/ka_pool.h"
#else
namespace ka::pool {
inline int threads() { return int(std::thread::hardware_concurrency()); }
}  // namespace ka::pool
#endif

#if __has_include("render/gridsample_fast.h")
#include "render/gridsample_fast.h"
#else
namespace ka {
inline void registerGridSampleFast(Ort::SessionOptions&) {}
}  // namespace ka
#endif

#if __has_include("render/int8conv_vnni.h")
#include "render/int8conv_vnni.h"
#else
namespace ka {
inline void registerInt8ConvVNNI(Ort::SessionOptions&) {}
}  // namespace ka
#endif

#if __has_include("render/ka_warp.h")
#include "render/ka_warp.h"
#endif

#if !KA_HAVE_WARP_FUSION
namespace ka {
inline size_t rewriteWarpBlockToCustomOp(std::vector<uint8_t>&, std::string& err) {
  err = "the warp fusion is not built in";
  return 0;
}
}  // namespace ka
#endif

#if __has_include("render/ka_rewrites.h")
#include "render/ka_rewrites.h"
#else
namespace ka {
inline bool graphHasBakedGridSampleFast(const std::vector<uint8_t>&) { return false; }
inline size_t rewriteGridSampleToFast(std::vector<uint8_t>&) { return 0; }
inline size_t normaliseStudentBlend(std::vector<uint8_t>&) { return 0; }
inline size_t rewriteHeadCubicResize(std::vector<uint8_t>&) { return 0; }
inline size_t findSourceConeBoundary(const std::vector<uint8_t>&, std::string& boundary) {
  boundary.clear();
  return 0;
}
inline bool buildSourceConePrep(const std::vector<uint8_t>&, const std::string&, std::vector<uint8_t>&,
                                std::string& err) {
  err = "the source-cone split is not built in";
  return false;
}
inline bool buildSourceConePerFrame(const std::vector<uint8_t>&, const std::string&, const int64_t*, size_t,
                                    std::vector<uint8_t>&, std::string& err) {
  err = "the source-cone split is not built in";
  return false;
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
  void render(const uint16_t* const*, const uint16_t* const*, const float*, const float*,
              int, float*) {}
};
}  // namespace ka
#endif
