#pragma once
// Lanczos-8 paste row: resamples the sharpened crop into one frame row and blends it
// through the feathered mask. Dispatched at run time to the best SIMD target.
#include <cstdint>

namespace ka::simd {

// Frame pixels x0..x1 (inclusive; nothing when x0 > x1) of one row. The crop position
// of pixel x is (rowU + colU[x - x0], rowV + colV[x - x0]) in 10-bit fixed point with
// 32 phases a pixel; rgbx is the crop as side x side pixels of (R, G, B, 0) floats,
// mask side x side opacity bytes, lanczos 32 x 8 and bilinear 32 x 2 weights. Writes
// only the RGB bytes of pixels whose opacity is above zero. Results are bit-identical
// on every target.
void pasteLanczos8Row(const float* rgbx, int side, const uint8_t* mask, const float* lanczos,
                      const float* bilinear, const int* colU, const int* colV, int rowU, int rowV,
                      int x0, int x1, uint8_t* frameRow);

}  // namespace ka::simd
