// BT.601 limited-range YUV 4:2:0 row to RGB24 in 32-bit integer lanes; every member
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

static inline uint8_t clampByte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

static inline void yuvPixel(int Y, int U, int V, uint8_t* out) {
  const int c = 298 * Y - 4640;  // 298 * (Y - 16) + 128
  const int d = U - 128;
  const int e = V - 128;
  out[0] = clampByte((c + 409 * e) >> 8);
  out[1] = clampByte((c - 100 * d - 208 * e) >> 8);
  out[2] = clampByte((c + 516 * d) >> 8);
}

// pshufb tables spreading chroma sample (i >> 1) * step into 32-bit lane i of each
// 128-bit block (blocks hold lanes 4j .. 4j + 3); 0x80 bytes become zero.
struct ChromaTables {
  alignas(64) uint8_t idx[2][64];
  constexpr ChromaTables() : idx() {
    for (int s = 0; s < 2; ++s) {
      for (int lane = 0; lane < 16; ++lane) {
        idx[s][4 * lane] = static_cast<uint8_t>((lane >> 1) * (s + 1));
        idx[s][4 * lane + 1] = idx[s][4 * lane + 2] = idx[s][4 * lane + 3] = 0x80;
      }
    }
  }
};
static constexpr ChromaTables kChroma{};

// Tables of the four-step group path, per 128-bit block and step k (pixels 4k .. 4k + 3
// of the block's 16): luma byte 4k + t into 32-bit lane t; chroma sample 2k + (t >> 1),
// found at byte 2 (2k + (t >> 1)) of the block, as U at byte 0 and V at byte 2 of lane t.
struct GroupTables {
  alignas(16) uint8_t y[4][16];
  alignas(16) uint8_t u[4][16];
  alignas(16) uint8_t v[4][16];
  constexpr GroupTables() : y(), u(), v() {
    for (int k = 0; k < 4; ++k) {
      for (int t = 0; t < 4; ++t) {
        const uint8_t c = static_cast<uint8_t>(2 * (2 * k + (t >> 1)));
        for (int b = 0; b < 4; ++b) y[k][4 * t + b] = u[k][4 * t + b] = v[k][4 * t + b] = 0x80;
        y[k][4 * t] = static_cast<uint8_t>(4 * k + t);
        u[k][4 * t] = c;
        v[k][4 * t + 2] = c;
      }
    }
  }
};
static constexpr GroupTables kGroup{};

// Pairs of 16-bit coefficients for multiply-add over (first, second) lane pairs.
constexpr int32_t pair16(int lo, int hi) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(lo)) |
                              (static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16));
}

}  // namespace ka::simd::scalar
#endif  // KA_YUV2RGB_SCALAR_ONCE

HWY_BEFORE_NAMESPACE();
namespace ka::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Saturating in-block packs of four int32 vectors into one byte vector: block j of the
// result holds block j of v[0], v[1], v[2], v[3] in that order. Saturation is the clamp to
// [0, 255].
template <class DI>
HWY_INLINE hn::Vec<hn::Repartition<uint8_t, DI>> PackBlocks(DI di, const hn::Vec<DI>* v) {
  const hn::Repartition<int16_t, DI> d16;
  const auto ab = hn::ReorderDemote2To(d16, v[0], v[1]);
  const auto cd = hn::ReorderDemote2To(d16, v[2], v[3]);
  using V8 = hn::Vec<hn::Repartition<uint8_t, DI>>;
#if HWY_TARGET <= HWY_AVX3
  return V8{_mm512_packus_epi16(ab.raw, cd.raw)};
#elif HWY_TARGET == HWY_AVX2
  return V8{_mm256_packus_epi16(ab.raw, cd.raw)};
#else
  return V8{_mm_packus_epi16(ab.raw, cd.raw)};
#endif
}

void Yuv420RowToRgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width,
                      int chromaStep, uint8_t* rgb) {
  if (width <= 0) return;
  const hn::ScalableTag<int32_t> di;
  const hn::Repartition<uint8_t, decltype(di)> dbytes;  // the same register as bytes
  const hn::Rebind<uint8_t, decltype(di)> d8;           // one byte per pixel of a step
  const int L = static_cast<int>(hn::Lanes(di));
  const size_t cs = static_cast<size_t>(chromaStep);
  const size_t chromaEnd = static_cast<size_t>((width - 1) >> 1) * cs + 1;  // bytes we may read
  const size_t stepBytes = static_cast<size_t>(L / 2 - 1) * cs + 1;       // bytes one step needs
  const auto table = hn::Load(dbytes, scalar::kChroma.idx[chromaStep == 2 ? 1 : 0]);
  const auto k298 = hn::Set(di, 298), k4640 = hn::Set(di, 4640), k128 = hn::Set(di, 128);
  const auto k409 = hn::Set(di, 409), k100 = hn::Set(di, 100), k208 = hn::Set(di, 208);
  const auto k516 = hn::Set(di, 516);
  HWY_ALIGN uint8_t ubuf[16] = {0};
  HWY_ALIGN uint8_t vbuf[16] = {0};

  int x = 0;
  // Groups of four steps (4L pixels) share their loads and packing. Step k of a group
  // holds, in lane 4j + t, pixel 16j + 4k + t (j the 128-bit block), so that in-block
  // saturating packs of the four steps give the pixels in order. The products are exact
  // 16 x 16 -> 32-bit multiply-adds of the same constants.
  {
    const hn::Repartition<int16_t, decltype(di)> d16;
    const hn::Repartition<uint16_t, decltype(di)> du16;
    const hn::Rebind<uint8_t, decltype(du16)> dhalf;  // half a vector of bytes
    const int V = static_cast<int>(hn::Lanes(dbytes));  // pixels per group, 4L
    const auto kBias = hn::Set(di, -4640);
    const auto kR = hn::BitCast(d16, hn::Set(di, scalar::pair16(298, 409)));   // (Y, e)
    const auto kGy = hn::BitCast(d16, hn::Set(di, scalar::pair16(298, -100)));  // (Y, d)
    const auto kGe = hn::BitCast(d16, hn::Set(di, scalar::pair16(0, -208)));    // (d, e)
    const auto kB = hn::BitCast(d16, hn::Set(di, scalar::pair16(298, 516)));   // (Y, d)
    const auto kHigh = hn::Set(di, static_cast<int32_t>(0xFFFF0000u));
    const auto k128x16 = hn::Set(d16, 128);
    for (; x + V <= width; x += V) {
      const size_t off = static_cast<size_t>(x >> 1) * cs;
      hn::Vec<decltype(dbytes)> U, Vv;
      if (chromaStep == 2) {
        if (off + static_cast<size_t>(V) > chromaEnd) break;  // the last byte is not ours
        U = hn::LoadU(dbytes, u + off);
        Vv = hn::LoadU(dbytes, v + off);
      } else {
        // Widened to 16 bits, planar samples sit where interleaved ones do.
        U = hn::BitCast(dbytes, hn::PromoteTo(du16, hn::LoadU(dhalf, u + off)));
        Vv = hn::BitCast(dbytes, hn::PromoteTo(du16, hn::LoadU(dhalf, v + off)));
      }
      const auto Yb = hn::LoadU(dbytes, y + x);
      hn::Vec<decltype(di)> R[4], G[4], B[4];
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) {
        const auto Y32 = hn::BitCast(di, hn::TableLookupBytesOr0(Yb, hn::LoadDup128(dbytes, scalar::kGroup.y[k])));
        const auto UV = hn::Or(hn::TableLookupBytesOr0(U, hn::LoadDup128(dbytes, scalar::kGroup.u[k])),
                               hn::TableLookupBytesOr0(Vv, hn::LoadDup128(dbytes, scalar::kGroup.v[k])));
        const auto DE = hn::Sub(hn::BitCast(d16, UV), k128x16);  // (d, e) per lane
        const auto DE32 = hn::BitCast(di, DE);
        const auto YD = hn::BitCast(d16, hn::Or(Y32, hn::ShiftLeft<16>(DE32)));
        const auto YE = hn::BitCast(d16, hn::Or(Y32, hn::And(DE32, kHigh)));
        auto unused = hn::Zero(di);
        R[k] = hn::ShiftRight<8>(hn::ReorderWidenMulAccumulate(di, YE, kR, kBias, unused));
        const auto g0 = hn::ReorderWidenMulAccumulate(di, DE, kGe, kBias, unused);
        G[k] = hn::ShiftRight<8>(hn::ReorderWidenMulAccumulate(di, YD, kGy, g0, unused));
        B[k] = hn::ShiftRight<8>(hn::ReorderWidenMulAccumulate(di, YD, kB, kBias, unused));
      }
      hn::StoreInterleaved3(PackBlocks(di, R), PackBlocks(di, G), PackBlocks(di, B), dbytes,
                            rgb + 3 * static_cast<size_t>(x));
    }
  }
  for (; x + L <= width; x += L) {
    const size_t off = static_cast<size_t>(x >> 1) * cs;
    const uint8_t* pu = u + off;
    const uint8_t* pv = v + off;
    if (off + 16 > chromaEnd) {
      // A 16-byte load would pass the last chroma byte: take only what the step needs.
      std::memcpy(ubuf, pu, stepBytes);
      std::memcpy(vbuf, pv, stepBytes);
      pu = ubuf;
      pv = vbuf;
    }
    const auto U = hn::BitCast(di, hn::TableLookupBytesOr0(hn::LoadDup128(dbytes, pu), table));
    const auto V = hn::BitCast(di, hn::TableLookupBytesOr0(hn::LoadDup128(dbytes, pv), table));
    const auto Y = hn::PromoteTo(di, hn::LoadU(d8, y + x));
    const auto c = hn::Sub(hn::Mul(Y, k298), k4640);
    const auto d = hn::Sub(U, k128);
    const auto e = hn::Sub(V, k128);
    const auto R = hn::ShiftRight<8>(hn::Add(c, hn::Mul(e, k409)));
    const auto G = hn::ShiftRight<8>(hn::Sub(hn::Sub(c, hn::Mul(d, k100)), hn::Mul(e, k208)));
    const auto B = hn::ShiftRight<8>(hn::Add(c, hn::Mul(d, k516)));
    // Saturating narrowing is the clamp to [0, 255].
    hn::StoreInterleaved3(hn::DemoteTo(d8, R), hn::DemoteTo(d8, G), hn::DemoteTo(d8, B), d8,
                          rgb + 3 * static_cast<size_t>(x));
  }
  for (; x < width; ++x) {
    const size_t k = static_cast<size_t>(x >> 1) * cs;
    scalar::yuvPixel(y[x], u[k], v[k], rgb + 3 * static_cast<size_t>(x));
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
