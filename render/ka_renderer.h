#pragma once
// The director: renders square face crops from a source-frame index and two keypoint
// sets by running the bundle's director model on ONNX Runtime.
#include <memory>
#include <string>

#include "bundle/ka_bundle.h"
#include "ka/ka.h"

namespace ka {

// Keypoint rows per item the host feeds (21 rows of x, y, z).
inline constexpr int kHostKpRows = KA_KP_ROWS;

// The CoreML compiled-model cache directory of a bundle directory.
KA_API std::string coremlCacheDir(const std::string& dir);

// State of the next-source-frame prediction of a hoisted director.
struct SourcePrediction {
  int lastSi = -1;
  int step = 1;
  bool wrap = false;
};

// Predicts the source frame that follows s, given NT source frames; updates the state.
int predictNextSource(SourcePrediction& st, int s, int NT);

class Renderer {
 public:
  // Builds the director for the member "model_" + model + ".onnx". `manifest` and
  // `identity` must outlive the renderer: it keeps references to both, and its prefetch
  // thread reads the identity. threads < 1 means the worker pool's count; ep is the
  // provider string. Throws std::runtime_error (refusals) or Ort::Exception.
  KA_API Renderer(const Manifest& manifest, const Identity& identity, const std::string& model, int threads,
                  const std::string& ep);
  // A temporary manifest would be gone before the renderer reads it again.
  Renderer(const Manifest&& manifest, const Identity& identity, const std::string& model, int threads,
           const std::string& ep) = delete;
  KA_API ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Renders n items (1 <= n <= batch()); si[i] in [0, NT), kp arrays n * 63 floats.
  // Returns batch() planar [3,S,S] crops, valid until the next render or destruction.
  KA_API const float* render(const int* si, const float* kp_source, const float* kp_driving, int n);

  KA_API int batch() const;
  KA_API const char* ep() const;
  KA_API const char* backend() const;
  KA_API const char* directorNote() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ka
