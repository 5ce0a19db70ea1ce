// BT.601 limited-range YUV 4:2:0 row to RGB24 in 16-bit integer lanes; every member
// gives exactly the bytes of the scalar formula.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/ka_yuv2rgb_simd.cc"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "kernels/ka_yuv2rgb_simd.h"

#ifndef KA_YUV2RGB_SCALAR_ONCE
#define KA_YUV2RGB_SCALAR_ONCE
#include <cstring>

namespace ka::simd::scalar {

// The 16-bit form of the formula. With 298 = 256 + 42, 409 = 256 + 153, -100 d - 208 e =
// -256 e - 100 d + 48 e and 516 = 512 + 4, each channel is a whole part plus a floor of a
// rest over 256:
//   R = Y + e     + ((42 Y - 4640 + 153 e) >> 8)
//   G = Y - e     + ((42 Y - 4640 - 100 d + 48 e) >> 8)
//   B = Y + 2 d   + ((42 Y - 4640 + 4 d) >> 8)
// (floor((256 a + r) / 256) = a + floor(r / 256) for whole a). Every rest lies in
// [-24224, 25501] and every sum in [-277, 534], so 16-bit lanes hold them exactly and a
// saturating pack to bytes is the clamp.
constexpr int kY42 = 42, kBias = -4640, kR153 = 153, kGd = -100, kGe = 48;

// A vector step holds the pixels of each 128-bit block (16 per block) after the pack as
// the eight even pixels, then the eight odd ones: pixel q of a block sits at byte
// evenOdd(q) of that block.
constexpr int evenOdd(int q) { return (q & 1) ? 8 + (q >> 1) : (q >> 1); }

// Byte permutations from the packed R, G and B vectors to RGB24.
struct Rgb24Tables {
  // Per 128-bit block: output bytes 16i .. 16i + 15 of the block's 48 take byte
  // blockShuffle[i][c][t] of channel c (0x80: none).
  alignas(16) uint8_t blockShuffle[3][3][16];
  // Whole 64-byte vectors (two-table byte permutes): output vector k byte t is R or G
  // byte rg[k][t] (G from 64 on), or, where bit t of bMask[k] is set, B byte b[k][t].
  alignas(64) uint8_t rg[3][64];
  alignas(64) uint8_t b[3][64];
  uint64_t bMask[3];
  constexpr Rgb24Tables() : blockShuffle(), rg(), b(), bMask() {
    for (int i = 0; i < 3; ++i) {
      for (int c = 0; c < 3; ++c) {
        for (int t = 0; t < 16; ++t) {
          const int g = 16 * i + t;
          blockShuffle[i][c][t] = g % 3 == c ? static_cast<uint8_t>(evenOdd(g / 3)) : 0x80;
        }
      }
    }
    for (int k = 0; k < 3; ++k) {
      for (int t = 0; t < 64; ++t) {
        const int g = 64 * k + t, px = g / 3, c = g % 3;
        const uint8_t at = static_cast<uint8_t>(16 * (px / 16) + evenOdd(px % 16));
        rg[k][t] = c == 0 ? at : c == 1 ? static_cast<uint8_t>(64 + at) : 0;
        b[k][t] = at;
        if (c == 2) bMask[k] |= uint64_t{1} << t;
      }
    }
  }
};
static constexpr Rgb24Tables kRgb24{};

}  // namespace ka::simd::scalar
#endif  // KA_YUV2RGB_SCALAR_ONCE

HWY_BEFORE_NAMESPACE();
namespace ka::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D16 = hn::ScalableTag<int16_t>;
using D8 = hn::Repartition<uint8_t, D16>;  // the same register as bytes
using V8 = hn::Vec<D8>;

// In-block saturating pack: block j holds block j of `even`, then block j of `odd`.
HWY_INLINE V8 PackEvenOdd(hn::Vec<D16> even, hn::Vec<D16> odd) {
#if HWY_TARGET <= HWY_AVX3
  return V8{_mm512_packus_epi16(even.raw, odd.raw)};
#elif HWY_TARGET == HWY_AVX2
  return V8{_mm256_packus_epi16(even.raw, odd.raw)};
#else
  return V8{_mm_packus_epi16(even.raw, odd.raw)};
#endif
}

// Stores the pixels of one step (each channel packed by PackEvenOdd) as RGB24.
HWY_INLINE void StoreRgb24(V8 r, V8 g, V8 b, uint8_t* out) {
  const D8 d8;
#if HWY_TARGET <= HWY_AVX3_DL
  // Byte permutes over two tables: two per output vector.
  for (int k = 0; k < 3; ++k) {
    const __m512i rg = _mm512_permutex2var_epi8(r.raw, hn::Load(d8, scalar::kRgb24.rg[k]).raw, g.raw);
    const __m512i all = _mm512_mask_permutexvar_epi8(rg, scalar::kRgb24.bMask[k],
                                                     hn::Load(d8, scalar::kRgb24.b[k]).raw, b.raw);
    hn::StoreU(V8{all}, d8, out + 64 * k);
  }
#else
  // In-block shuffles give, in block j of o[i], output bytes 16i .. 16i + 15 of the 48
  // that block j's pixels fill; the blocks are then put in output order.
  V8 o[3];
  for (int i = 0; i < 3; ++i) {
    const V8 sr = hn::TableLookupBytesOr0(r, hn::LoadDup128(d8, scalar::kRgb24.blockShuffle[i][0]));
    const V8 sg = hn::TableLookupBytesOr0(g, hn::LoadDup128(d8, scalar::kRgb24.blockShuffle[i][1]));
    const V8 sb = hn::TableLookupBytesOr0(b, hn::LoadDup128(d8, scalar::kRgb24.blockShuffle[i][2]));
    o[i] = hn::Or(hn::Or(sr, sg), sb);
  }
#if HWY_TARGET <= HWY_AVX3
  // 128-bit blocks in output order: o0.0 o1.0 o2.0 o0.1 | o1.1 o2.1 o0.2 o1.2 |
  // o2.2 o0.3 o1.3 o2.3 (qword indexes; 8 and up select the second operand).
  const __m512i i01 = _mm512_setr_epi64(0, 1, 8, 9, 0, 0, 2, 3);      // o0.0 o1.0 -- o0.1
  const __m512i i0 = _mm512_setr_epi64(0, 1, 2, 3, 8, 9, 6, 7);       // .. o2.0 ..
  const __m512i i12 = _mm512_setr_epi64(2, 3, 0, 0, 12, 13, 4, 5);    // o1.1 -- o0.2 o1.2
  const __m512i i1 = _mm512_setr_epi64(0, 1, 10, 11, 4, 5, 6, 7);     // .. o2.1 ..
  const __m512i i20 = _mm512_setr_epi64(0, 0, 6, 7, 14, 15, 0, 0);    // -- o0.3 o1.3 --
  const __m512i i2 = _mm512_setr_epi64(12, 13, 2, 3, 4, 5, 14, 15);   // o2.2 .. .. o2.3
  const __m512i out0 = _mm512_permutex2var_epi64(_mm512_permutex2var_epi64(o[0].raw, i01, o[1].raw), i0, o[2].raw);
  const __m512i out1 = _mm512_permutex2var_epi64(_mm512_permutex2var_epi64(o[1].raw, i12, o[0].raw), i1, o[2].raw);
  const __m512i out2 = _mm512_permutex2var_epi64(_mm512_permutex2var_epi64(o[0].raw, i20, o[1].raw), i2, o[2].raw);
  hn::StoreU(V8{out0}, d8, out);
  hn::StoreU(V8{out1}, d8, out + 64);
  hn::StoreU(V8{out2}, d8, out + 128);
#elif HWY_TARGET == HWY_AVX2
  hn::StoreU(V8{_mm256_permute2x128_si256(o[0].raw, o[1].raw, 0x20)}, d8, out);
  hn::StoreU(V8{_mm256_permute2x128_si256(o[2].raw, o[0].raw, 0x30)}, d8, out + 32);
  hn::StoreU(V8{_mm256_permute2x128_si256(o[1].raw, o[2].raw, 0x31)}, d8, out + 64);
#else
  hn::StoreU(o[0], d8, out);
  hn::StoreU(o[1], d8, out + 16);
  hn::StoreU(o[2], d8, out + 32);
#endif
#endif
}

// One vector step: Lanes(D8) pixels from y, their half as many chroma samples from u and
// v (chromaStep bytes apart), to 3 x Lanes(D8) bytes at rgb. Reads Lanes(D8) luma bytes
// and, with chromaStep 2, Lanes(D8) bytes from u and from v, else half as many.
HWY_INLINE void Step(const uint8_t* y, const uint8_t* u, const uint8_t* v, int chromaStep, uint8_t* rgb) {
  const D16 d16;
  const D8 d8;
  const hn::RebindToUnsigned<D16> du16;
  const hn::Rebind<uint8_t, D16> dhalf;  // one byte per 16-bit lane
  const auto lowByte = hn::Set(du16, 0x00FF);
  // Lane k: luma of pixels 2k and 2k + 1, chroma sample k.
  const auto y16 = hn::BitCast(du16, hn::LoadU(d8, y));
  const auto ye = hn::BitCast(d16, hn::And(y16, lowByte));
  const auto yo = hn::BitCast(d16, hn::ShiftRight<8>(y16));
  hn::Vec<D16> U, V;
  if (chromaStep == 2) {
    U = hn::BitCast(d16, hn::And(hn::BitCast(du16, hn::LoadU(d8, u)), lowByte));
    V = hn::BitCast(d16, hn::And(hn::BitCast(du16, hn::LoadU(d8, v)), lowByte));
  } else {
    U = hn::BitCast(d16, hn::PromoteTo(du16, hn::LoadU(dhalf, u)));
    V = hn::BitCast(d16, hn::PromoteTo(du16, hn::LoadU(dhalf, v)));
  }
  const auto k128 = hn::Set(d16, 128);
  const auto d = hn::Sub(U, k128);
  const auto e = hn::Sub(V, k128);
  // Chroma parts, once per sample.
  const auto restR = hn::Mul(e, hn::Set(d16, scalar::kR153));
  const auto restG = hn::Add(hn::Mul(d, hn::Set(d16, scalar::kGd)), hn::Mul(e, hn::Set(d16, scalar::kGe)));
  const auto restB = hn::ShiftLeft<2>(d);
  const auto k42 = hn::Set(d16, scalar::kY42), kBias = hn::Set(d16, scalar::kBias);
  const auto ce = hn::Add(hn::Mul(ye, k42), kBias);
  const auto co = hn::Add(hn::Mul(yo, k42), kBias);
  const auto d2 = hn::Add(d, d);
  auto channel = [&](hn::Vec<D16> yc, hn::Vec<D16> c, hn::Vec<D16> whole, hn::Vec<D16> rest) {
    return hn::Add(hn::Add(yc, whole), hn::ShiftRight<8>(hn::Add(c, rest)));
  };
  const V8 R = PackEvenOdd(channel(ye, ce, e, restR), channel(yo, co, e, restR));
  const auto me = hn::Neg(e);
  const V8 G = PackEvenOdd(channel(ye, ce, me, restG), channel(yo, co, me, restG));
  const V8 B = PackEvenOdd(channel(ye, ce, d2, restB), channel(yo, co, d2, restB));
  StoreRgb24(R, G, B, rgb);
}

void Yuv420RowToRgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width,
                      int chromaStep, uint8_t* rgb) {
  if (width <= 0) return;
  const D8 d8;
  constexpr size_t kMaxStep = 64;  // pixels of the widest step
  const int L = static_cast<int>(hn::Lanes(d8));
  const size_t cs = static_cast<size_t>(chromaStep);
  const size_t chromaEnd = static_cast<size_t>((width - 1) >> 1) * cs + 1;  // bytes we may read
  // Bytes of u and v one step reads from its first sample on.
  const size_t stepChroma = chromaStep == 2 ? static_cast<size_t>(L) : static_cast<size_t>(L / 2);
  int x = 0;
  for (; x + L <= width; x += L) {
    const size_t off = static_cast<size_t>(x >> 1) * cs;
    if (off + stepChroma > chromaEnd) break;  // interleaved: the last V byte is not ours
    Step(y + x, u + off, v + off, chromaStep, rgb + 3 * static_cast<size_t>(x));
  }
  if (x < width) {
    // The rest of the row goes through one step on copies, so nothing past the last
    // needed byte is read and nothing past the row is written.
    HWY_ALIGN uint8_t yb[kMaxStep] = {0}, ub[kMaxStep] = {0}, vb[kMaxStep] = {0};
    HWY_ALIGN uint8_t out[3 * kMaxStep];
    const size_t n = static_cast<size_t>(width - x);
    const size_t off = static_cast<size_t>(x >> 1) * cs;
    std::memcpy(yb, y + x, n);
    std::memcpy(ub, u + off, chromaEnd - off);
    std::memcpy(vb, v + off, chromaEnd - off);
    Step(yb, ub, vb, chromaStep, out);
    std::memcpy(rgb + 3 * static_cast<size_t>(x), out, 3 * n);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace ka::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace ka::simd {

HWY_EXPORT(Yuv420RowToRgb24);

void yuv420RowToRgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width,
                      int chromaStep, uint8_t* rgb) {
  HWY_DYNAMIC_DISPATCH(Yuv420RowToRgb24)(y, u, v, width, chromaStep, rgb);
}

namespace members {

#define KA_YUV_MEMBER(T) YuvTarget{#T, HWY_##T, &N_##T::Yuv420RowToRgb24},

static const YuvTarget kCompiled[] = {
#if defined(HWY_AVX10_2) && (HWY_TARGETS & HWY_AVX10_2)
    KA_YUV_MEMBER(AVX10_2)
#endif
#if defined(HWY_AVX3_SPR) && (HWY_TARGETS & HWY_AVX3_SPR)
    KA_YUV_MEMBER(AVX3_SPR)
#endif
#if defined(HWY_AVX3_ZEN4) && (HWY_TARGETS & HWY_AVX3_ZEN4)
    KA_YUV_MEMBER(AVX3_ZEN4)
#endif
#if HWY_TARGETS & HWY_AVX3_DL
    KA_YUV_MEMBER(AVX3_DL)
#endif
#if HWY_TARGETS & HWY_AVX3
    KA_YUV_MEMBER(AVX3)
#endif
#if HWY_TARGETS & HWY_AVX2
    KA_YUV_MEMBER(AVX2)
#endif
#if HWY_TARGETS & HWY_SSE4
    KA_YUV_MEMBER(SSE4)
#endif
#if HWY_TARGETS & HWY_SSSE3
    KA_YUV_MEMBER(SSSE3)
#endif
};
#undef KA_YUV_MEMBER

const YuvTarget* compiledYuv(size_t* count) {
  *count = sizeof(kCompiled) / sizeof(kCompiled[0]);
  return kCompiled;
}

}  // namespace members
}  // namespace ka::simd
#endif  // HWY_ONCE
