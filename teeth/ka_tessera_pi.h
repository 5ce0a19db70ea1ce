#pragma once
// The compose mask ("pi"): the mouth interior of a face crop drawn from one keypoint row as
// a feathered lip ellipse and a teeth ellipse gated by the lips' opening, its byte form and
// the mouth shift derived from it; and the choice of the lip geometry a bank was built with.
#include <cstdint>
#include <string>
#include <vector>

namespace ka::tessera {

// Half-open pixel box: columns x0..x1-1, rows y0..y1-1; empty when x0 >= x1 or y0 >= y1.
struct Box {
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// Geometry of the compose mask on an S x S canvas. Keypoint rows are 63 floats (21 points
// of x, y, z) in normalised coordinates, -1 at the first and +1 at the last column/row.
// Immutable after construction; every operation is const and writes only its arguments.
// Non-finite lip keypoints give an empty mask (and false where a result is returned).
struct UnifiedPi {
  int32_t canvas = 0;
  std::string mode;
  bool cornerRecovery = false;
  float propGateScale = 1.0f;
  std::vector<int32_t> lipIdx;  // rows 0..20, never empty
  float padX = 0.0f, padY = 0.0f, down = 0.0f;
  std::vector<float> gx, gy;  // S entries each: 2i/(S-1) - 1

  // An ellipse's centre and radii (normalised) and its feather scale R = 256 sqrt(rx ry).
  struct EllParams {
    float cx = 0, cy = 0, rx = 0, ry = 0, R = 0;
  };

  // Reads the manifest's `unified` block; throws std::runtime_error ("teeth-pi: ...").
  static UnifiedPi fromManifestJson(const std::string& text, int canvas);
  // fromManifestJson with the lip geometry chosen from kCorpusGeom against the bank's
  // canonical centre over the nt target rows; nameOut (may be null) gets the row's name.
  static UnifiedPi corpusFromManifestJson(const std::string& text, int canvas, const float* xsTarget, int nt,
                                          const double* cCanon, std::string* nameOut);

  EllParams lipParams(const float* kp) const;
  EllParams gateParams(const float* kp, float* gate) const;
  Box ellBox(const EllParams& e) const;
  Box supportBox(const float* kp) const;
  void ellMask(const float* kp, float padX, float padY, float minRx, float minRy, float scale, float down,
               float* out) const;
  void lipMask(const float* kp, float* out) const;
  void propTeethGate(const float* kp, float* out) const;
  void piU8(const float* kp, uint8_t* out) const;
  void piU8Boxed(const float* kp, uint8_t* out) const;
  void piU8ShrunkBy(const float* kp, const float* field, const Box& box, uint8_t* out) const;
  bool piU8Centroid(const uint8_t* mask, double* cx, double* cy) const;
  bool piU8Centroid(const uint8_t* mask, const Box& box, double* cx, double* cy) const;
  // Writes the mask; true with the rounded centroid offset from cCanon (column, row) in
  // dy, dx, false (dy, dx untouched) when the mask is empty.
  bool piU8AndShift(const float* kp, const double* cCanon, uint8_t* mask, int* dy, int* dx) const;
  // Mean centroid of the masks of n rows; throws when n < 1 or every mask is empty.
  void canonicalCentroid(const float* rows, int n, double* cx, double* cy) const;

 private:
  bool lipsFinite(const float* kp) const;
};

// The corpus lip geometries a bank can have been built with, in table order.
struct CorpusGeom {
  const char* name;
  float pad_x, pad_y, down;
};
inline constexpr CorpusGeom kCorpusGeom[3] = {
    {"v1", 0.05f, 0.08f, 0.015f}, {"v2", 0.10f, 0.08f, 0.074f}, {"v3", 0.14f, 0.08f, 0.074f}};

struct CorpusCand {
  const CorpusGeom* geom;
  double dist;  // pixels between the geometry's canonical centroid and c_canon
};

// Orders the candidates by distance (ties in table order) and returns the one that matches
// within 8 px and leads the next by at least 3 px; throws the no-match or AMBIGUOUS refusal.
const CorpusGeom& corpusChoose(std::vector<CorpusCand> cands, const double* cCanon);

// v printed like "%.2f", in the "C" locale and without a fixed-size buffer.
std::string fmt2(double v);
// v printed with `decimals` fixed decimals in the "C" locale.
std::string fixed(double v, int decimals);

}  // namespace ka::tessera
