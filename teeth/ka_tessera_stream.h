#pragma once
// The streaming teeth wrapper: rendered float crops in, the teeth pass's mouth window
// written back into the crop of the frame it belongs to (one frame later).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "teeth/ka_lip_contour.h"
#include "teeth/ka_tessera.h"
#include "teeth/ka_tessera_pi.h"

namespace ka::tessera {

// One thread at a time. Crops are planar float RGB, 3 x S x S, values meant to lie in 0..1;
// keypoint rows are 63 floats.
class StreamBorrow {
 public:
  // Throws std::runtime_error: the pass's refusals, a non-square canvas, a pi canvas other
  // than the stamp's, a refused lip template. Prints one "[borrow]" line naming the mask.
  StreamBorrow(const BankData& bank, const HeadWeights& weights, const ServeConfig& config, const UnifiedPi& pi,
               const std::string& lipTemplateJson);
  StreamBorrow(const StreamBorrow&) = delete;
  StreamBorrow& operator=(const StreamBorrow&) = delete;

  // True when out now holds the previous frame's result.
  bool push(const float* crop, const float* keypoints, FrameResult* out);
  bool pushSynth(const float* keypoints, FrameResult* out);
  bool pushRgba(const uint8_t* rgba, const float* keypoints, FrameResult* out);
  bool flush(FrameResult* out);
  // The pass's per-frame buffers from a wrapper that is done with (TeethPass::adoptBuffers).
  void adoptBuffers(StreamBorrow& done) { pass.adoptBuffers(done.pass); }

  // Writes a result into the crop of its frame, moving each window value by the byte
  // difference the pass made. A skipped result leaves the crop alone; a window of the
  // wrong size, or a stamp window outside the S x S crop, throws before anything is written.
  static void writeWindowDelta(float* crop, int S, const FrameResult& result, const GeometryStamp& stamp);
  // The same for an S x S RGBA canvas; alpha becomes 255 everywhere, skipped or not.
  static void writeWindowDeltaRgba(uint8_t* rgba, int S, const FrameResult& result, const GeometryStamp& stamp);

  bool hostSplit(double* out) const { return false; }
  const char* backend() const { return "cpu"; }

  // The crop byte of a float value: 0 for v <= 0 and NaN, else min(v, 1) x 255 rounded
  // half to even.
  static uint8_t quantise(float v);

  TeethPass pass;
  UnifiedPi pi;
  std::unique_ptr<LipContour> lip;
  double cCanon[2] = {0, 0};
  int32_t canvas = 0;
  int32_t frameIndex = 0;
  std::vector<uint8_t> rgb;
  std::vector<uint8_t> mask;
};

}  // namespace ka::tessera
