#pragma once
// Paste compositor: sharpens a rendered face crop and pastes it into its full video
// frame through the frame's affine transform and the bundle's feathered mask.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ka {

// Unsharp-mask settings from the manifest.
struct Unsharp {
  float amount;  // sharpened = (1 + amount) p - amount blur
  float sigma;   // Gaussian standard deviation, crop pixels
  int ksize;     // Gaussian taps, odd
};

// One compositor per engine context; one caller at a time (all scratch lives here).
class Paste {
 public:
  // mask: side x side opacity bytes. Reads KA_PASTE_FAST (0 Lanczos-8, 1 bicubic,
  // 2 bilinear) and KA_PASTE_KSIZE (a shorter odd blur) once. Throws std::runtime_error
  // "paste: ..." for a mask of the wrong size, an even, zero or negative ksize, a
  // non-finite or non-positive sigma, a non-finite amount, or a side not above ksize / 2.
  Paste(std::vector<uint8_t> mask, int side, const Unsharp& unsharp);
  ~Paste();
  Paste(const Paste&) = delete;
  Paste& operator=(const Paste&) = delete;

  // Scales the 3 x side x side float planes of crop (R, G, B) by scale, sharpens them and
  // pastes them into the W x H packed RGB frame in place. M = [a, b, c, d, e, f] maps
  // crop (x, y) to frame (a x + b y + c, d x + e y + f). A singular transform, one whose
  // inverse overflows the fixed-point crop coordinates, or one with a non-finite entry
  // leaves the frame as it is. Throws "paste: side > 1024" before touching the frame
  // when side exceeds 1024.
  void composite(const float* crop, float scale, const float* M, uint8_t* frame, int W, int H);

  int cropSide() const { return side; }
  int kernelSize() const { return ksize; }
  int paddedSide() const { return padded; }
  int mode() const { return fastMode; }
  const std::vector<float>& gaussWeights() const { return gauss; }
  const std::vector<float>& lanczosWeights() const { return lanczos; }
  const std::vector<float>& bilinearWeights() const { return bilinear; }
  const std::vector<float>& bicubicWeights() const { return bicubic; }

 private:
  // The construction phases: the settings checked, the blur and resampling weights, the
  // working planes.
  void checkSettings(size_t maskBytes, const Unsharp& unsharp) const;
  void buildGaussWeights(float sigma);
  void buildResampleWeights();
  void allocatePlanes();
  void fillPlanes(const float* crop, float scale);
  void unsharpPlane(std::vector<float>& plane);
  void compositeTail(uint8_t* frame, int W, int x0, int x1, int y0, int y1, double duDy, double dvDy,
                     double tx, double ty);

  int side;
  int ksize;
  int padded;
  float amount;
  int fastMode;
  std::vector<uint8_t> mask;
  std::vector<float> gauss;
  std::vector<float> lanczos;
  std::vector<float> bilinear;
  std::vector<float> bicubic;
  std::vector<float> planes[3];
  std::vector<float> padBuf;
  std::vector<float> hblur;
  std::vector<float> rgbx;
  std::vector<int> colU, colV;
};

}  // namespace ka
