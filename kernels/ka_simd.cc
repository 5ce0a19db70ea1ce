// Dispatched pixel kernels. Every member computes exactly the same values: products and
// sums are written out in the order the formulas fix (Add(Mul(a, b), c), never MulAdd),
// reductions add lane by lane in index order, and the tails use scalar code that follows
// the same rules bit for bit.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/ka_simd.cc"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/cache_control.h"
#include "hwy/highway.h"
#include "kernels/ka_simd.h"

#ifndef KA_SIMD_SCALAR_ONCE
#define KA_SIMD_SCALAR_ONCE
#include <cmath>
#include <cstdint>
#include <cstring>

namespace ka::simd::scalar {

// Half bits to float, exact; a NaN gets its quiet bit set as the F16C instructions do.
static inline float halfToF32(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t e = (h >> 10) & 31u;
  uint32_t m = h & 0x3FFu;
  uint32_t bits;
  if (e == 31) {
    bits = sign | 0x7F800000u | (m << 13) | (m != 0 ? 0x00400000u : 0u);
  } else if (e != 0) {
    bits = sign | ((e + 112u) << 23) | (m << 13);
  } else if (m == 0) {
    bits = sign;
  } else {
    uint32_t s = 0;
    while ((m & 0x400u) == 0) {
      m <<= 1;
      ++s;
    }
    bits = sign | ((113u - s) << 23) | ((m & 0x3FFu) << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Float to half bits, nearest-even, overflow to infinity, NaN quieted keeping the top
// ten mantissa bits.
static inline uint16_t f32ToHalf(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t ax = x & 0x7FFFFFFFu;
  uint32_t h;
  if (ax > 0x7F800000u) {
    h = 0x7E00u | ((ax >> 13) & 0x3FFu);
  } else if (ax >= 0x47800000u) {  // 2^16 and up, infinity included
    h = 0x7C00u;
  } else if (ax >= 0x38800000u) {  // normal half; the rounding may carry to infinity
    h = (ax - 0x38000000u + 0xFFFu + ((ax >> 13) & 1u)) >> 13;
  } else if (ax < 0x33000000u) {  // below 2^-25: zero
    h = 0;
  } else {  // subnormal half
    const uint32_t sig = (ax & 0x7FFFFFu) | 0x800000u;
    const uint32_t shift = 126u - (ax >> 23);
    const uint32_t half = 1u << (shift - 1);
    const uint32_t rem = sig & ((1u << shift) - 1u);
    h = sig >> shift;
    if (rem > half || (rem == half && (h & 1u))) ++h;
  }
  return static_cast<uint16_t>(sign | h);
}

static inline float roundHalf(float f) { return halfToF32(f32ToHalf(f)); }

static inline float meanDiff(const uint16_t* a, const uint16_t* b, size_t n, size_t i) {
  float s = std::fabs(roundHalf(halfToF32(a[i]) - halfToF32(b[i])));
  s = s + std::fabs(roundHalf(halfToF32(a[n + i]) - halfToF32(b[n + i])));
  s = s + std::fabs(roundHalf(halfToF32(a[2 * n + i]) - halfToF32(b[2 * n + i])));
  return roundHalf(s / 3.0f);
}

static inline float convPixel(const float* inN, int Cin, int H, int W, const float* wo, float b,
                              int y, int x) {
  const int64_t plane = static_cast<int64_t>(H) * W;
  float acc = 0.0f;
  for (int ky = 0; ky < 3; ++ky) {
    const int yy = y + ky - 1;
    if (yy < 0 || yy >= H) continue;
    for (int kx = 0; kx < 3; ++kx) {
      const int xx = x + kx - 1;
      if (xx < 0 || xx >= W) continue;
      const float* src = inN + static_cast<int64_t>(yy) * W + xx;
      for (int ic = 0; ic < Cin; ++ic) acc = acc + wo[ic * 9 + ky * 3 + kx] * src[ic * plane];
    }
  }
  return b + acc;
}

}  // namespace ka::simd::scalar
#endif  // KA_SIMD_SCALAR_ONCE

HWY_BEFORE_NAMESPACE();
namespace ka::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Largest lane count of any x86 target (512-bit floats).
constexpr size_t kMaxLanes = 16;

#if HWY_TARGET == HWY_SSSE3 || HWY_TARGET == HWY_SSE4
// No half-float instructions here: widening and narrowing by hand on 32-bit lanes.
template <class DF>
HWY_INLINE hn::Vec<DF> HalfBitsToF32(DF df, hn::Vec<hn::RebindToUnsigned<DF>> h) {
  const hn::RebindToUnsigned<DF> du;
  const hn::RebindToSigned<DF> di;
  const auto sign = hn::ShiftLeft<16>(hn::And(h, hn::Set(du, 0x8000u)));
  const auto em = hn::And(h, hn::Set(du, 0x7FFFu));
  const auto emi = hn::BitCast(di, em);
  const auto normal = hn::Add(hn::ShiftLeft<13>(em), hn::Set(du, 112u << 23));
  const auto quiet = hn::IfThenElseZero(hn::RebindMask(du, hn::Gt(emi, hn::Set(di, 0x7C00))),
                                        hn::Set(du, 0x00400000u));
  const auto special = hn::Or(hn::Or(hn::ShiftLeft<13>(em), hn::Set(du, 0x7F800000u)), quiet);
  // Subnormal halves (and zero): m * 2^-24 is exact in float.
  const auto sub = hn::BitCast(du, hn::Mul(hn::ConvertTo(df, emi), hn::Set(df, 5.9604644775390625e-8f)));
  const auto r = hn::IfThenElse(hn::RebindMask(du, hn::Lt(emi, hn::Set(di, 0x400))), sub,
                                hn::IfThenElse(hn::RebindMask(du, hn::Gt(emi, hn::Set(di, 0x7BFF))),
                                               special, normal));
  return hn::BitCast(df, hn::Or(r, sign));
}

template <class DF>
HWY_INLINE hn::Vec<hn::RebindToUnsigned<DF>> F32ToHalfBits(DF df, hn::Vec<DF> f) {
  const hn::RebindToUnsigned<DF> du;
  const hn::RebindToSigned<DF> di;
  const auto x = hn::BitCast(du, f);
  const auto ax = hn::And(x, hn::Set(du, 0x7FFFFFFFu));
  const auto sign = hn::And(hn::ShiftRight<16>(x), hn::Set(du, 0x8000u));
  // Below 2^-14: adding 0.5 lines the half's subnormal mantissa up with the float's last
  // bits, so the float adder does the nearest-even rounding.
  const auto sub = hn::Sub(hn::BitCast(du, hn::Add(hn::BitCast(df, ax), hn::Set(df, 0.5f))),
                           hn::Set(du, 0x3F000000u));
  const auto odd = hn::And(hn::ShiftRight<13>(ax), hn::Set(du, 1u));
  const auto normal = hn::ShiftRight<13>(hn::Add(hn::Add(ax, hn::Set(du, 0xC8000FFFu)), odd));
  const auto nan = hn::Or(hn::Set(du, 0x7E00u), hn::And(hn::ShiftRight<13>(ax), hn::Set(du, 0x3FFu)));
  const auto axi = hn::BitCast(di, ax);
  const auto big = hn::IfThenElse(hn::RebindMask(du, hn::Gt(axi, hn::Set(di, 0x7F800000))), nan,
                                  hn::Set(du, 0x7C00u));
  const auto r = hn::IfThenElse(
      hn::RebindMask(du, hn::Lt(axi, hn::Set(di, 0x38800000))), sub,
      hn::IfThenElse(hn::RebindMask(du, hn::Lt(axi, hn::Set(di, 0x47800000))), normal, big));
  return hn::Or(r, sign);
}

template <class DF>
HWY_INLINE hn::Vec<DF> LoadHalf(DF df, const uint16_t* p) {
  const hn::Rebind<uint16_t, DF> d16;
  return HalfBitsToF32(df, hn::PromoteTo(hn::RebindToUnsigned<DF>(), hn::LoadU(d16, p)));
}

template <class DF>
HWY_INLINE void StoreHalf(DF df, hn::Vec<DF> v, uint16_t* p) {
  const hn::Rebind<uint16_t, DF> d16;
  const hn::RebindToSigned<DF> di;
  hn::StoreU(hn::DemoteTo(d16, hn::BitCast(di, F32ToHalfBits(df, v))), d16, p);
}

template <class DF>
HWY_INLINE hn::Vec<DF> RoundHalf(DF df, hn::Vec<DF> v) {
  return HalfBitsToF32(df, F32ToHalfBits(df, v));
}

// Half vectors of four lanes are too narrow for streaming stores.
constexpr bool kStreamHalves = false;
template <class DF>
HWY_INLINE void StreamHalf(DF df, hn::Vec<DF> v, uint16_t* p) {
  StoreHalf(df, v, p);
}
#else
// F16C conversions, rounding to nearest-even as encoded in the instruction.
template <class DF>
HWY_INLINE hn::Vec<DF> LoadHalf(DF df, const uint16_t* p) {
  const hn::Rebind<hwy::float16_t, DF> dh;
  return hn::PromoteTo(df, hn::LoadU(dh, reinterpret_cast<const hwy::float16_t*>(p)));
}

template <class DF>
HWY_INLINE void StoreHalf(DF df, hn::Vec<DF> v, uint16_t* p) {
  const hn::Rebind<hwy::float16_t, DF> dh;
  hn::StoreU(hn::DemoteTo(dh, v), dh, reinterpret_cast<hwy::float16_t*>(p));
}

template <class DF>
HWY_INLINE hn::Vec<DF> RoundHalf(DF df, hn::Vec<DF> v) {
  const hn::Rebind<hwy::float16_t, DF> dh;
  return hn::PromoteTo(df, hn::DemoteTo(dh, v));
}

constexpr bool kStreamHalves = true;
// p must be aligned to the half vector.
template <class DF>
HWY_INLINE void StreamHalf(DF df, hn::Vec<DF> v, uint16_t* p) {
  const hn::Rebind<hwy::float16_t, DF> dh;
  hn::Stream(hn::DemoteTo(dh, v), dh, reinterpret_cast<hwy::float16_t*>(p));
}
#endif

// Outputs this large bypass the caches with streaming stores: nobody reads them back
// soon, and the stores then need no read-for-ownership. Values are the same either way.
constexpr size_t kStreamBytes = size_t{8} << 20;

// First index i < lanes at which p + i is aligned to a vector of `lanes` elements of T;
// p itself must be aligned to sizeof(T).
template <typename T>
HWY_INLINE size_t AlignedStart(const T* p, size_t lanes) {
  const size_t bytes = lanes * sizeof(T);
  const size_t mis = reinterpret_cast<uintptr_t>(p) % bytes;
  return mis == 0 ? 0 : (bytes - mis) / sizeof(T);
}

template <typename T>
HWY_INLINE bool NaturallyAligned(const T* p) {
  return reinterpret_cast<uintptr_t>(p) % sizeof(T) == 0;
}

void F16ToF32(const uint16_t* src, float* dst, size_t n) {
  const hn::ScalableTag<float> df;
  const size_t L = hn::Lanes(df);
  size_t i = 0;
  if (n >= 2 * L && n * sizeof(float) >= kStreamBytes && NaturallyAligned(dst)) {
    // The first vector unaligned, then aligned streaming vectors (overlapping values
    // are written twice, identically).
    hn::StoreU(LoadHalf(df, src), df, dst);
    for (i = AlignedStart(dst, L); i + L <= n; i += L) hn::Stream(LoadHalf(df, src + i), df, dst + i);
    hwy::FlushStream();
  } else {
    for (; i + 2 * L <= n; i += 2 * L) {
      const auto v0 = LoadHalf(df, src + i);
      const auto v1 = LoadHalf(df, src + i + L);
      hn::StoreU(v0, df, dst + i);
      hn::StoreU(v1, df, dst + i + L);
    }
    for (; i + L <= n; i += L) hn::StoreU(LoadHalf(df, src + i), df, dst + i);
  }
  for (; i < n; ++i) dst[i] = scalar::halfToF32(src[i]);
}

void F32ToF16(const float* src, uint16_t* dst, size_t n) {
  const hn::ScalableTag<float> df;
  const size_t L = hn::Lanes(df);
  size_t i = 0;
  if (kStreamHalves && n >= 2 * L && n * sizeof(uint16_t) >= kStreamBytes && NaturallyAligned(dst)) {
    StoreHalf(df, hn::LoadU(df, src), dst);
    for (i = AlignedStart(dst, L); i + 2 * L <= n; i += 2 * L) {
      const auto v0 = hn::LoadU(df, src + i);
      const auto v1 = hn::LoadU(df, src + i + L);
      StreamHalf(df, v0, dst + i);
      StreamHalf(df, v1, dst + i + L);
    }
    for (; i + L <= n; i += L) StreamHalf(df, hn::LoadU(df, src + i), dst + i);
    hwy::FlushStream();
  } else {
    for (; i + 2 * L <= n; i += 2 * L) {
      const auto v0 = hn::LoadU(df, src + i);
      const auto v1 = hn::LoadU(df, src + i + L);
      StoreHalf(df, v0, dst + i);
      StoreHalf(df, v1, dst + i + L);
    }
    for (; i + L <= n; i += L) StoreHalf(df, hn::LoadU(df, src + i), dst + i);
  }
  for (; i < n; ++i) dst[i] = scalar::f32ToHalf(src[i]);
}

// Converts pixels [i, i + 16): split the channels, then widen, divide and narrow each
// plane. With `stream`, every output vector must be aligned.
template <bool stream>
HWY_INLINE void PlanarBlock16(const uint8_t* rgb, uint16_t* dst, size_t planeStride, size_t i) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<uint8_t, decltype(df)> d8;
  const hn::Full128<uint8_t> d16x8;
  const size_t L = hn::Lanes(df);
  const auto k255 = hn::Set(df, 255.0f);
  HWY_ALIGN uint8_t chan[3][16];
  hn::Vec<decltype(d16x8)> r, g, b;
  hn::LoadInterleaved3(d16x8, rgb + 3 * i, r, g, b);
  hn::Store(r, d16x8, chan[0]);
  hn::Store(g, d16x8, chan[1]);
  hn::Store(b, d16x8, chan[2]);
  for (size_t c = 0; c < 3; ++c) {
    uint16_t* out = dst + c * planeStride + i;
    for (size_t j = 0; j < 16; j += L) {
      const auto q = hn::Div(hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, chan[c] + j))), k255);
      if (stream) {
        StreamHalf(df, q, out + j);
      } else {
        StoreHalf(df, q, out + j);
      }
    }
  }
}

void Rgb8ToPlanarF16(const uint8_t* rgb, uint16_t* dst, size_t planeStride, size_t n) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<uint8_t, decltype(df)> d8;
  const size_t L = hn::Lanes(df);
  const auto k255 = hn::Set(df, 255.0f);
  HWY_ALIGN uint8_t chan[3][16];
  size_t i = 0;
  // Streaming needs the three planes to share the first plane's alignment.
  if (kStreamHalves && n >= 32 && 3 * n * sizeof(uint16_t) >= kStreamBytes && NaturallyAligned(dst) &&
      (planeStride * sizeof(uint16_t)) % (L * sizeof(uint16_t)) == 0) {
    PlanarBlock16<false>(rgb, dst, planeStride, 0);
    for (i = AlignedStart(dst, L); i + 16 <= n; i += 16) PlanarBlock16<true>(rgb, dst, planeStride, i);
    hwy::FlushStream();
  } else {
    for (; i + 16 <= n; i += 16) PlanarBlock16<false>(rgb, dst, planeStride, i);
  }
  for (; i + L <= n; i += L) {
    for (size_t c = 0; c < 3; ++c) {
      for (size_t j = 0; j < L; ++j) chan[c][j] = rgb[3 * (i + j) + c];
      const auto v = hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, chan[c])));
      StoreHalf(df, hn::Div(v, k255), dst + c * planeStride + i);
    }
  }
  for (; i < n; ++i) {
    for (size_t c = 0; c < 3; ++c) {
      dst[c * planeStride + i] = scalar::f32ToHalf(static_cast<float>(rgb[3 * i + c]) / 255.0f);
    }
  }
}

template <class DF>
HWY_INLINE hn::Vec<DF> MeanDiff(DF df, const uint16_t* a, const uint16_t* b, size_t n, size_t i) {
  auto s = hn::Abs(RoundHalf(df, hn::Sub(LoadHalf(df, a + i), LoadHalf(df, b + i))));
  s = hn::Add(s, hn::Abs(RoundHalf(df, hn::Sub(LoadHalf(df, a + n + i), LoadHalf(df, b + n + i)))));
  s = hn::Add(s, hn::Abs(RoundHalf(df, hn::Sub(LoadHalf(df, a + 2 * n + i), LoadHalf(df, b + 2 * n + i)))));
  return RoundHalf(df, hn::Div(s, hn::Set(df, 3.0f)));
}

float RetrieveTermPooled(const uint16_t* a, const uint16_t* b, const uint16_t* w, size_t n) {
  const hn::ScalableTag<float> df;
  const size_t L = hn::Lanes(df);
  HWY_ALIGN float t[kMaxLanes];
  float sum = 0.0f;
  size_t i = 0;
  for (; i + L <= n; i += L) {
    const auto m = MeanDiff(df, a, b, n, i);
    hn::Store(RoundHalf(df, hn::Mul(m, LoadHalf(df, w + i))), df, t);
    for (size_t j = 0; j < L; ++j) sum += t[j];
  }
  for (; i < n; ++i) sum += scalar::roundHalf(scalar::meanDiff(a, b, n, i) * scalar::halfToF32(w[i]));
  return sum;
}

float RetrieveTermExactRange(const uint16_t* a, const uint16_t* b, const float* w, size_t n,
                             size_t begin, size_t end) {
  const hn::ScalableTag<float> df;
  const size_t L = hn::Lanes(df);
  HWY_ALIGN float t[kMaxLanes];
  float sum = 0.0f;
  size_t i = begin;
  // A skipped lane adds +0, which leaves the sum (never -0) unchanged.
  for (; i < end && end - i >= L; i += L) {
    const auto m = MeanDiff(df, a, b, n, i);
    const auto wv = hn::LoadU(df, w + i);
    hn::Store(hn::IfThenZeroElse(hn::Eq(wv, hn::Zero(df)), hn::Mul(wv, m)), df, t);
    for (size_t j = 0; j < L; ++j) sum += t[j];
  }
  for (; i < end; ++i) {
    if (w[i] == 0.0f) continue;
    sum += w[i] * scalar::meanDiff(a, b, n, i);
  }
  return sum;
}

float RetrieveTermExact(const uint16_t* a, const uint16_t* b, const float* w, size_t n) {
  return RetrieveTermExactRange(a, b, w, n, 0, n);
}

// kVecs vectors of interior columns from x on (no tap leaves the row): one accumulator
// per vector, each weight broadcast once and multiplied into all of them.
template <int kVecs, class DF>
HWY_INLINE void ConvVectors(DF df, const float* inN, int Cin, int H, int W, const float* wo,
                            hn::Vec<DF> vb, int y, int x, float* orow) {
  const size_t L = hn::Lanes(df);
  const int64_t plane = static_cast<int64_t>(H) * W;
  hn::Vec<DF> acc[kVecs];
  for (int j = 0; j < kVecs; ++j) acc[j] = hn::Zero(df);
  for (int ky = 0; ky < 3; ++ky) {
    const int yy = y + ky - 1;
    if (yy < 0 || yy >= H) continue;  // the whole row of taps is outside
    for (int kx = 0; kx < 3; ++kx) {
      const float* src = inN + static_cast<int64_t>(yy) * W + (x + kx - 1);
      const float* wk = wo + ky * 3 + kx;
      for (int ic = 0; ic < Cin; ++ic) {
        const auto wv = hn::Set(df, wk[ic * 9]);
        const float* s = src + ic * plane;
        for (int j = 0; j < kVecs; ++j) acc[j] = hn::Add(acc[j], hn::Mul(wv, hn::LoadU(df, s + j * L)));
      }
    }
  }
  for (int j = 0; j < kVecs; ++j) hn::StoreU(hn::Add(vb, acc[j]), df, orow + x + j * L);
}

void Conv3x3Range(const float* in, int N, int Cin, int H, int W, const float* w,
                  const float* bias, int Cout, float* out, int begin, int end) {
  if (H <= 0) return;
  const hn::ScalableTag<float> df;
  const int L = static_cast<int>(hn::Lanes(df));
  const int64_t plane = static_cast<int64_t>(H) * W;
  const int last = W - 1;  // interior columns are 1 .. W - 2
  for (int p = begin; p < end; ++p) {
    const int n = p / Cout;
    const int oc = p % Cout;
    const float b = bias[oc];
    const auto vb = hn::Set(df, b);
    float* o = out + static_cast<int64_t>(p) * plane;
    if (Cin <= 0) {
      // No taps: every element is bias + 0. `in` and `w` may be empty (even null) here.
      for (int64_t i = 0; i < plane; ++i) o[i] = b + 0.0f;
      continue;
    }
    const float* inN = in + static_cast<int64_t>(n) * Cin * plane;
    const float* wo = w + static_cast<int64_t>(oc) * Cin * 9;
    for (int y = 0; y < H; ++y) {
      float* orow = o + static_cast<int64_t>(y) * W;
      orow[0] = scalar::convPixel(inN, Cin, H, W, wo, b, y, 0);
      int x = 1;
      for (; x + 4 * L <= last; x += 4 * L) ConvVectors<4>(df, inN, Cin, H, W, wo, vb, y, x, orow);
      for (; x + L <= last; x += L) ConvVectors<1>(df, inN, Cin, H, W, wo, vb, y, x, orow);
      for (; x < W; ++x) orow[x] = scalar::convPixel(inN, Cin, H, W, wo, b, y, x);
    }
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace ka::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace ka::simd {

HWY_EXPORT(F16ToF32);
HWY_EXPORT(F32ToF16);
HWY_EXPORT(Rgb8ToPlanarF16);
HWY_EXPORT(RetrieveTermPooled);
HWY_EXPORT(RetrieveTermExactRange);
HWY_EXPORT(RetrieveTermExact);
HWY_EXPORT(Conv3x3Range);

const char* target() {
  // Highway's SupportedTargets() also records its answer as the dispatch choice; put the
  // record back when no kernel had chosen yet, so the first kernel call still does.
  hwy::ChosenTarget& chosen = hwy::GetChosenTarget();
  const bool wasChosen = chosen.IsInitialized();
  const int64_t bits = hwy::SupportedTargets();
  if (!wasChosen) chosen.DeInit();
  return hwy::TargetName(bits & -bits);
}

void f16ToF32(const uint16_t* src, float* dst, size_t n) {
  HWY_DYNAMIC_DISPATCH(F16ToF32)(src, dst, n);
}

void f32ToF16(const float* src, uint16_t* dst, size_t n) {
  HWY_DYNAMIC_DISPATCH(F32ToF16)(src, dst, n);
}

void rgb8ToPlanarF16(const uint8_t* rgb, uint16_t* dst, size_t planeStride, size_t n) {
  HWY_DYNAMIC_DISPATCH(Rgb8ToPlanarF16)(rgb, dst, planeStride, n);
}

float retrieveTermPooled(const uint16_t* a, const uint16_t* b, const uint16_t* w, size_t n) {
  return HWY_DYNAMIC_DISPATCH(RetrieveTermPooled)(a, b, w, n);
}

float retrieveTermExactRange(const uint16_t* a, const uint16_t* b, const float* w, size_t n,
                             size_t begin, size_t end) {
  return HWY_DYNAMIC_DISPATCH(RetrieveTermExactRange)(a, b, w, n, begin, end);
}

float retrieveTermExact(const uint16_t* a, const uint16_t* b, const float* w, size_t n) {
  return HWY_DYNAMIC_DISPATCH(RetrieveTermExact)(a, b, w, n);
}

void conv3x3Range(const float* in, int N, int Cin, int H, int W, const float* w,
                  const float* bias, int Cout, float* out, int begin, int end) {
  HWY_DYNAMIC_DISPATCH(Conv3x3Range)(in, N, Cin, H, W, w, bias, Cout, out, begin, end);
}

namespace members {

#define KA_SIMD_MEMBER(T)                                                              \
  Target{#T, HWY_##T, &N_##T::F16ToF32, &N_##T::F32ToF16, &N_##T::Rgb8ToPlanarF16,     \
         &N_##T::RetrieveTermPooled, &N_##T::RetrieveTermExactRange,                   \
         &N_##T::RetrieveTermExact, &N_##T::Conv3x3Range},

static const Target kCompiled[] = {
#if defined(HWY_AVX10_2) && (HWY_TARGETS & HWY_AVX10_2)
    KA_SIMD_MEMBER(AVX10_2)
#endif
#if defined(HWY_AVX3_SPR) && (HWY_TARGETS & HWY_AVX3_SPR)
    KA_SIMD_MEMBER(AVX3_SPR)
#endif
#if defined(HWY_AVX3_ZEN4) && (HWY_TARGETS & HWY_AVX3_ZEN4)
    KA_SIMD_MEMBER(AVX3_ZEN4)
#endif
#if HWY_TARGETS & HWY_AVX3_DL
    KA_SIMD_MEMBER(AVX3_DL)
#endif
#if HWY_TARGETS & HWY_AVX3
    KA_SIMD_MEMBER(AVX3)
#endif
#if HWY_TARGETS & HWY_AVX2
    KA_SIMD_MEMBER(AVX2)
#endif
#if HWY_TARGETS & HWY_SSE4
    KA_SIMD_MEMBER(SSE4)
#endif
#if HWY_TARGETS & HWY_SSSE3
    KA_SIMD_MEMBER(SSSE3)
#endif
};
#undef KA_SIMD_MEMBER

const Target* compiled(size_t* count) {
  *count = sizeof(kCompiled) / sizeof(kCompiled[0]);
  return kCompiled;
}

}  // namespace members
}  // namespace ka::simd
#endif  // HWY_ONCE
