#pragma once
// One row of 8-bit limited-range BT.601 YUV 4:2:0 to packed RGB24, dispatched per SIMD
// target like the families of ka_simd.h.
#include <cstddef>
#include <cstdint>

namespace ka::simd {

// Converts `width` pixels: pixel x uses y[x], u[(x >> 1) * chromaStep] and
// v[(x >> 1) * chromaStep]; chromaStep is 1 (planar) or 2 (interleaved UV, v = uv + 1).
// Writes rgb[0 .. 3 * width). Reads nothing past u/v[((width - 1) >> 1) * chromaStep]
// or y[width - 1]. width <= 0 writes nothing.
void yuv420RowToRgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width,
                      int chromaStep, uint8_t* rgb);

namespace members {

using Yuv420RowToRgb24Fn = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, int, int,
                                    uint8_t*);

struct YuvTarget {
  const char* name;
  int64_t bit;
  Yuv420RowToRgb24Fn Yuv420RowToRgb24;
};

// The compiled members, best target first; `count` receives their number.
const YuvTarget* compiledYuv(size_t* count);

}  // namespace members
}  // namespace ka::simd
