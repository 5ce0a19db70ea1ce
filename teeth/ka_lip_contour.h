#pragma once
// The lip contour: a closed template polygon placed on a frame's lip keypoints, filled,
// feathered outward and used to cut the compose mask to the inside of the lips.
#include <cstdint>
#include <string>
#include <vector>

#include "ka/ka.h"
#include "teeth/ka_tessera_pi.h"

namespace ka::tessera {

// Built once, then used by one thread at a time: the const operations write the scratch
// buffers held in the object.
struct KA_API LipContour {
  int32_t canvas = 0;
  float featherPx = 0.0f;
  int32_t nv = 0;
  std::vector<double> uCanon;   // nv (x, y) pairs in the canonical frame, polygon order
  std::vector<int32_t> lipIdx;  // 1..8 keypoint rows, each 0..20
  mutable std::vector<uint8_t> fillScratch;
  mutable std::vector<float> distScratch;
  mutable std::vector<float> fieldScratch;

  // Copies nv vertex pairs and nLip rows. Throws std::runtime_error for nv below 1, nLip
  // outside 1..8, a row outside 0..20 or a null array.
  LipContour(int canvas, float featherPx, const double* uCanon, int nv, const int* lipIdx, int nLip);

  // Reads the lip_template.v1.json member; refusals begin "lip_template.v1.json: ".
  static LipContour fromTemplateJson(const std::string& text, int canvas);

  // nv (x, y) pairs in canvas pixels.
  void polygon(const float* keypoints, double* out) const;
  // The polygon's box grown by the feather, inside the canvas; empty for a polygon far off
  // the canvas or with non-finite vertices.
  Box box(const double* poly) const;
  // (x1 - x0) x (y1 - y0) bytes, 255 inside the polygon and on its outline, else 0.
  void fillScanline(const double* poly, const Box& b, uint8_t* out) const;
  // The feathered field into the canvas-sized field, inside b only.
  void contourF32(const double* poly, const Box& b, float* field) const;
  void contourF32Canvas(const float* keypoints, float* field) const;
  bool shrinkU8InPlace(const float* keypoints, const Box& support, uint8_t* mask) const;
  bool deliveredU8AndShift(const float* keypoints, const UnifiedPi& pi, const double* cCanon, uint8_t* mask, int* dy,
                           int* dx) const;
  void deliveredU8(const float* keypoints, const UnifiedPi& pi, uint8_t* mask) const;
};

}  // namespace ka::tessera
