#pragma once
// Pixel kernels compiled once per x86 SIMD target and dispatched at run time. The first
// kernel call of the process picks the CPU's best target (one record for all families,
// Highway's chosen target); every member of a family gives bit-identical results.
// Kernels never fail, allocate nothing, keep no state and trust their arguments.
#include <cstddef>
#include <cstdint>

#include "ka/ka.h"

namespace ka::simd {

// Highway's name of the best target the CPU supports ("AVX3_DL", "AVX2", ...); a static
// string. Neither reads nor sets the dispatch choice.
KA_API const char* target();

// dst[i] = the half float src[i] widened exactly, i < n.
void f16ToF32(const uint16_t* src, float* dst, size_t n);

// dst[i] = src[i] rounded to half, nearest-even; 65520 and above become infinity and
// a NaN becomes a quiet NaN of the same sign keeping the top mantissa bits.
void f32ToF16(const float* src, uint16_t* dst, size_t n);

// dst[c * planeStride + i] = half(rgb[3i + c] / 255.0f) for c = 0..2, i < n. dst holds
// 2 * planeStride + n elements; the rest of each plane is left untouched.
void rgb8ToPlanarF16(const uint8_t* rgb, uint16_t* dst, size_t planeStride, size_t n);

// Pooled score of half windows a, b (three planes of n) with half weights w (n):
// the left-to-right sum of h(m(i) * w[i]), m(i) = h(((|d0| + |d1|) + |d2|) / 3),
// d_k = h(a[k n + i] - b[k n + i]).
float retrieveTermPooled(const uint16_t* a, const uint16_t* b, const uint16_t* w, size_t n);

// Exact score over begin <= i < end (end <= n): the left-to-right sum of w[i] * m(i),
// positions with w[i] == 0 skipped. 0 when begin >= end.
KA_API float retrieveTermExactRange(const uint16_t* a, const uint16_t* b, const float* w,
                                    size_t n, size_t begin, size_t end);

// retrieveTermExactRange(a, b, w, n, 0, n).
KA_API float retrieveTermExact(const uint16_t* a, const uint16_t* b, const float* w, size_t n);

// 3x3, stride 1, padding 1 convolution of NCHW floats for output planes
// p = n * Cout + oc in [begin, end): out = bias[oc] + sum over ky, kx, ic (in that
// nesting) of w * in, taps outside the image skipped. N is not read. Writes only those
// planes; nothing when begin >= end or H <= 0.
void conv3x3Range(const float* in, int N, int Cin, int H, int W, const float* w,
                  const float* bias, int Cout, float* out, int begin, int end);

// Members of this build, for tests and benchmarks that call one target directly.
namespace members {

using F16ToF32Fn = void (*)(const uint16_t*, float*, size_t);
using F32ToF16Fn = void (*)(const float*, uint16_t*, size_t);
using Rgb8ToPlanarF16Fn = void (*)(const uint8_t*, uint16_t*, size_t, size_t);
using RetrieveTermPooledFn = float (*)(const uint16_t*, const uint16_t*, const uint16_t*, size_t);
using RetrieveTermExactRangeFn = float (*)(const uint16_t*, const uint16_t*, const float*, size_t,
                                           size_t, size_t);
using RetrieveTermExactFn = float (*)(const uint16_t*, const uint16_t*, const float*, size_t);
using Conv3x3RangeFn = void (*)(const float*, int, int, int, int, const float*, const float*, int,
                                float*, int, int);

struct Target {
  const char* name;  // Highway's target name
  int64_t bit;       // Highway's target bit
  F16ToF32Fn F16ToF32;
  F32ToF16Fn F32ToF16;
  Rgb8ToPlanarF16Fn Rgb8ToPlanarF16;
  RetrieveTermPooledFn RetrieveTermPooled;
  RetrieveTermExactRangeFn RetrieveTermExactRange;
  RetrieveTermExactFn RetrieveTermExact;
  Conv3x3RangeFn Conv3x3Range;
};

// The compiled members, best target first; `count` receives their number.
const Target* compiled(size_t* count);

}  // namespace members
}  // namespace ka::simd
