#pragma once
// The whole-clip delta model: a speech encoder over 8-second windows and a recurrent
// decoder run once per frame turn a complete clip into one 63-float delta per frame.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ka::fca {

inline constexpr int kFrameSamples = 640;      // one video frame of 16 kHz audio
inline constexpr int kWindowSamples = 128000;  // encoder window (8 s)
inline constexpr int kWindowFrames = 200;
inline constexpr int kHopFrames = 100;         // windows start every 100 frames
inline constexpr int kLayers = 12;
inline constexpr int kFeat = 768;
inline constexpr int kOut = 63;
inline constexpr int kHidden = 384;
inline constexpr int kOffsets[7] = {-1, 0, 1, 2, 3, 4, 5};
inline constexpr int kCond = 7 * kFeat;
inline constexpr int kLayerSet[6] = {4, 5, 6, 7, 8, 9};

// Frames of a clip of n samples, ceil(n / 640), in 64 bits so that n near INT_MAX cannot wrap.
inline int64_t framesOf(int64_t n) { return n < 1 ? 0 : (n + kFrameSamples - 1) / kFrameSamples; }

// The voicing threshold of frame f = size - 1 over e[0..f]: the 20th percentile with
// linear interpolation, q = f x 0.2 in double, lo = floor(q), hi = ceil(q), interpolated in
// float. Sorts a copy: the reference the running form must equal.
float percentileBySort(std::vector<float> e);

// The same threshold kept incrementally over the values pushed so far: a max-heap holds
// the lo + 1 smallest values, a min-heap the rest, so s[lo] and s[hi] are the two tops.
// NaN sorts above every number, as in the reference.
class RunningPercentile {
 public:
  void push(float e);
  // Needs at least one value; f = count - 1.
  float threshold() const;
  size_t count() const { return low_.size() + high_.size(); }

 private:
  std::vector<float> low_;   // max-heap
  std::vector<float> high_;  // min-heap
};

// Spinning of the sessions' intra-op pools: the model leaves ONNX Runtime's default; the
// benchmarks compare it with spinning off.
enum class Spin { Default, Off };

class Model {
 public:
  // Reads both models from regular files and creates their CPU sessions (threads < 1:
  // the worker pool's size). Throws std::runtime_error or Ort::Exception.
  Model(const std::string& encoder, const std::string& decoder, int threads, Spin spin = Spin::Default);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Writes framesOf(n) rows of kOut floats to out (n >= 1). Throws on failure; rows
  // written before it stay.
  void deltas(const float* pcm, int64_t n, float* out);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ka::fca
