#pragma once
// Seam for the half-precision NEON convolution engine that runs the fused "m4b" director
// graph without ONNX Runtime. This x86-64 build has no engine: available() is false and
// create() throws. graphSupported() is the full check that a model is the m4b graph.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ka/ka.h"

namespace ka {

class KA_API ConvBackend {
 public:
  virtual ~ConvBackend() = default;
  // Batch size the backend renders at.
  virtual int batch() const = 0;
  // Renders n items: pooled[i] and P[i] are binary16 planes of item i, kpSource and
  // kpDriving hold n x 63 floats, out receives n planar RGB crops of 3 x 512 x 512 floats.
  virtual void render(const uint16_t* const* pooled, const uint16_t* const* P, const float* kpSource,
                      const float* kpDriving, int n, float* out) = 0;

  static bool available();
  // Throws std::runtime_error "ka_conv: built without NEON fp16 support" on this build.
  static std::unique_ptr<ConvBackend> create(const std::string& modelPath, int threads);
  // Whether the file is the fused m4b graph; false on any failure, never throws.
  static bool graphSupported(const std::string& modelPath);
};

// The initializers of a model: names[i] has dims[i], in file order.
struct TensorShapes {
  std::vector<std::string> names;
  std::vector<std::vector<int64_t>> dims;
};

// An expected tensor whose exported name drifts between exports.
struct M4bDrifting {
  const char* name;  // name in the reference export
  int64_t dims[6];   // zero-terminated
};

struct M4bNames {
  std::string preWeight, preBias, grid32, basis;
};

struct M4bFixed {
  const char* name;
  int64_t dims[6];  // zero-terminated
};

extern const M4bFixed kM4bFixed[36];
extern const M4bDrifting kM4bPreW;
extern const M4bDrifting kM4bGrid32;
extern const M4bDrifting kM4bBasis;

bool dimsEq(const std::vector<int64_t>& dims, const int64_t* expected);
std::string resolveByShape(const TensorShapes& shapes, const M4bDrifting& d);
bool m4bResolve(const TensorShapes& shapes, M4bNames& names);

}  // namespace ka
