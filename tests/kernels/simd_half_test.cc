// Half-float and planar colour conversions: every member and every forced wrapper against
// an independent reference, at vector and tail positions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels/ka_simd.h"
#include "kernels_test_util.h"

namespace ka::test {
namespace {

using simd::members::Target;

// Runs `check` once per runnable member with its own functions and once through the
// public wrappers with the dispatch forced onto that member's target.
template <class Check>
void forEachPath(Check check) {
  for (const Target& t : runnableMembers()) {
    {
      SCOPED_TRACE(std::string(t.name) + " member");
      // Hands over all three function pointers. Each test names the one it uses and takes the rest
      // as auto.
      check(t.F16ToF32, t.F32ToF16, t.Rgb8ToPlanarF16);
    }
    {
      SCOPED_TRACE(std::string(t.name) + " wrapper");
      // forced ends with this block, so the member check above runs under ordinary dispatch.
      ForcedTarget forced(t.bit);
      check(&simd::f16ToF32, &simd::f32ToF16, &simd::rgb8ToPlanarF16);
    }
  }
}

// 37 elements: vector lanes and scalar tail on every lane count (4, 8, 16).
constexpr size_t kLen = 37;

// Each row is first checked against the reference, so a wrong table entry is reported as such. For
// example, 65520 lies halfway between 65504 (0x7BFF, odd mantissa) and 65536, which is beyond the
// half range; ties-to-even picks infinity. NaN rows expect the sign and the upper payload bits
// kept, with quiet bit 0x200 set.
TEST(HalfConversion, NarrowingEdgeTable) {
  struct Case {
    const char* name;
    float in;
    uint16_t want;
  };
  // 2^-25 is half the smallest half subnormal, 2^-24. So 2^-25 ties between 0 and 1 unit and
  // rounds to 0, while 3 * 2^-25 ties between 1 and 2 units and rounds to 2.
  const float twoM25 = std::ldexp(1.0f, -25);
  const Case cases[] = {
      {"largest finite", 65504.0f, 0x7BFF},
      {"just below the overflow tie", 65519.99f, 0x7BFF},
      {"overflow tie", 65520.0f, 0x7C00},
      {"1e10", 1e10f, 0x7C00},
      {"-1e10", -1e10f, 0xFC00},
      {"infinity", INFINITY, 0x7C00},
      {"-infinity", -INFINITY, 0xFC00},
      {"-0", -0.0f, 0x8000},
      {"2^-25 ties to zero", twoM25, 0x0000},
      {"next above 2^-25", std::nextafter(twoM25, 1.0f), 0x0001},
      {"-(next above 2^-25)", -std::nextafter(twoM25, 1.0f), 0x8001},
      {"smallest normal", std::ldexp(1.0f, -14), 0x0400},
      {"just below smallest normal rounds up", std::ldexp(1.0f, -14) * (1.0f - std::ldexp(1.0f, -12)), 0x0400},
      {"largest subnormal", std::ldexp(1023.0f, -24), 0x03FF},
      {"3 * 2^-25 ties to even 2", 3.0f * twoM25, 0x0002},
      {"float subnormal", std::ldexp(1.0f, -140), 0x0000},
      {"negative float subnormal", -std::ldexp(1.0f, -140), 0x8000},
      {"1 + 2^-11 ties to even 1", 1.0f + std::ldexp(1.0f, -11), 0x3C00},
      {"1 + 3 * 2^-11 ties to even", 1.0f + 3.0f * std::ldexp(1.0f, -11), 0x3C02},
      {"quiet NaN", floatOf(0x7FC00000u), 0x7E00},
      {"negative NaN with payload", floatOf(0xFFA12345u), 0xFF09},
      {"signalling NaN", floatOf(0x7F800001u), 0x7E00},
  };
  forEachPath([&](auto, simd::members::F32ToF16Fn narrow, auto) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(refFloatToHalf(c.in), c.want) << "reference disagrees with the table";
      std::vector<float> src(kLen + 1, c.in);
      // Sentinels 0xABCD sit in front of and behind the kLen outputs, so any write outside [1,
      // kLen] shows up at dst[0] or dst[kLen+1].
      std::vector<uint16_t> dst(kLen + 2, 0xABCD);
      narrow(src.data() + 1, dst.data() + 1, kLen);  // misaligned by one element
      for (size_t i = 0; i < kLen; ++i) ASSERT_EQ(dst[i + 1], c.want) << "element " << i;
      EXPECT_EQ(dst[0], 0xABCD);
      EXPECT_EQ(dst[kLen + 1], 0xABCD);
    }
  });
}

// The signalling NaN 0x7C01 widens to 0x7FC02000: the ten payload bits move up 13 places (1 << 13
// = 0x2000), and the quiet bit is set.
TEST(HalfConversion, WideningEdgeTable) {
  struct Case {
    const char* name;
    uint16_t in;
    uint32_t want;
  };
  const Case cases[] = {
      {"smallest subnormal", 0x0001, 0x33800000u},  // 2^-24
      {"largest subnormal", 0x03FF, bitsOf(std::ldexp(1023.0f, -24))},
      {"smallest normal", 0x0400, 0x38800000u},
      {"one", 0x3C00, 0x3F800000u},
      {"largest finite", 0x7BFF, bitsOf(65504.0f)},
      {"infinity", 0x7C00, 0x7F800000u},
      {"-infinity", 0xFC00, 0xFF800000u},
      {"quiet NaN", 0x7E00, 0x7FC00000u},
      {"signalling NaN gets quieted", 0x7C01, 0x7FC02000u},
      {"-0", 0x8000, 0x80000000u},
  };
  forEachPath([&](simd::members::F16ToF32Fn widen, auto, auto) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(bitsOf(refHalfToFloat(c.in)), c.want) << "reference disagrees with the table";
      // Source is offset by three elements and destination by one, so the two streams are
      // misaligned differently.
      std::vector<uint16_t> src(kLen + 3, c.in);
      std::vector<float> dst(kLen + 2, 7.0f);
      widen(src.data() + 3, dst.data() + 1, kLen);
      for (size_t i = 0; i < kLen; ++i) ASSERT_EQ(bitsOf(dst[i + 1]), c.want) << "element " << i;
      EXPECT_EQ(dst[0], 7.0f);
      EXPECT_EQ(dst[kLen + 1], 7.0f);
    }
  });
}

// Widening every pattern and narrowing it back must reproduce the pattern exactly, except NaNs,
// which come back with quiet bit 0x200 set.
TEST(HalfConversion, AllHalfPatternsRoundTrip) {
  std::vector<uint16_t> all(65536);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
  forEachPath([&](simd::members::F16ToF32Fn widen, simd::members::F32ToF16Fn narrow, auto) {
    // Shifted starts put every pattern both in vector lanes and in the scalar tail.
    for (size_t shift : {size_t{0}, size_t{5}}) {
      std::vector<uint16_t> src(all.begin() + shift, all.end());
      std::vector<float> wide(src.size());
      std::vector<uint16_t> back(src.size());
      widen(src.data(), wide.data(), src.size());
      narrow(wide.data(), back.data(), wide.size());
      size_t bad = 0;
      // ADD_FAILURE does not abort; bad stops the scan after five failures per shift, which keeps
      // the log short.
      for (size_t i = 0; i < src.size() && bad < 5; ++i) {
        const uint16_t h = src[i];
        // A half is a NaN when its exponent bits are all ones and its mantissa is nonzero.
        const bool nan = (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0;
        if (bitsOf(wide[i]) != bitsOf(refHalfToFloat(h))) {
          ADD_FAILURE() << "widen " << std::hex << h << " gave " << bitsOf(wide[i]);
          ++bad;
        }
        const uint16_t want = nan ? static_cast<uint16_t>(h | 0x200) : h;
        if (back[i] != want) {
          ADD_FAILURE() << "round trip " << std::hex << h << " gave " << back[i];
          ++bad;
        }
      }
    }
  });
}

TEST(HalfConversion, RandomFloatsMatchReference) {
  // Random bit patterns cover every exponent; a second set crowds the rounding
  // boundaries of the half range.
  std::vector<float> src;
  std::uniform_int_distribution<uint32_t> bits;
  for (int i = 0; i < 60000; ++i) src.push_back(floatOf(bits(rng())));
  std::uniform_int_distribution<uint32_t> nearHalf(0x32800000u, 0x47900000u);
  for (int i = 0; i < 60000; ++i) {
    uint32_t u = nearHalf(rng());
    // For inputs that land on normal halves, 13 float mantissa bits are dropped. Setting the top
    // dropped bit and clearing the rest puts the value exactly halfway between two halves.
    if (i % 3 == 0) u = (u & ~0x1FFFu) | 0x1000u;  // exact ties
    // The sign alternates with i, so both signs see every rounding case.
    src.push_back(floatOf(u | (i % 2 ? 0x80000000u : 0u)));
  }
  forEachPath([&](auto, simd::members::F32ToF16Fn narrow, auto) {
    // Lengths 13, 1 and 0 run the tail alone, or nothing at all. Reading from src + 1 misaligns
    // the start, and dst[len] must keep its 0x5555 fill.
    for (size_t len : {src.size(), size_t{13}, size_t{1}, size_t{0}}) {
      SCOPED_TRACE(len);
      std::vector<uint16_t> dst(len + 1, 0x5555);
      narrow(src.data() + 1, dst.data(), len);
      for (size_t i = 0; i < len; ++i) {
        ASSERT_EQ(dst[i], refFloatToHalf(src[i + 1])) << "input bits " << std::hex << bitsOf(src[i + 1]);
      }
      EXPECT_EQ(dst[len], 0x5555);
    }
  });
}

// The reference maps byte v to the half nearest v / 255, computed in double. For example, 255
// gives 1.0 (0x3C00), and the table rows are checked against it first.
TEST(PlanarColour, ByteValuesMatchNearestHalf) {
  struct Case {
    uint8_t v;
    uint16_t want;
  };
  const Case examples[] = {{0, 0x0000}, {1, 0x1C04}, {128, 0x3804}, {254, 0x3BF8}, {255, 0x3C00}};
  for (const Case& c : examples) {
    ASSERT_EQ(refDoubleToHalf(c.v / 255.0), c.want) << int(c.v);
  }
  // Every byte in every channel, at 256 + 3 pixels so vectors and tail both see them.
  const size_t n = 259;
  std::vector<uint8_t> rgb(3 * n + 1);
  for (size_t i = 0; i < n; ++i) {
    // Pixel i, channel c holds (i + 85c) mod 256, so over 259 pixels each channel takes every byte
    // value. For example, pixel 0 is (0, 85, 170).
    for (size_t c = 0; c < 3; ++c) rgb[1 + 3 * i + c] = static_cast<uint8_t>((i + 85 * c) & 255);
  }
  forEachPath([&](auto, auto, simd::members::Rgb8ToPlanarF16Fn planar) {
    std::vector<uint16_t> dst(3 * n);
    // The arguments are source, destination, plane stride and pixel count. A stride of n packs the
    // three planes back to back, and rgb + 1 misaligns the interleaved input.
    planar(rgb.data() + 1, dst.data(), n, n);
    for (size_t c = 0; c < 3; ++c) {
      for (size_t i = 0; i < n; ++i) {
        const uint8_t v = rgb[1 + 3 * i + c];
        ASSERT_EQ(dst[c * n + i], refDoubleToHalf(v / 255.0)) << "channel " << c << " pixel " << i;
      }
    }
  });
}

// A stride of n + 7 leaves seven-element gaps between planes. The 0xBEEF fill must survive in the
// gaps, at dst[0], and past the third plane.
TEST(PlanarColour, AwkwardLengthsLeavePlaneGapsUntouched) {
  const size_t lengths[] = {0, 1, 3, 4, 5, 8, 13, 15, 16, 17, 31, 33, 47, 64, 100};
  std::uniform_int_distribution<int> byte(0, 255);
  forEachPath([&](auto, auto, simd::members::Rgb8ToPlanarF16Fn planar) {
    for (size_t n : lengths) {
      SCOPED_TRACE(n);
      const size_t stride = n + 7;
      std::vector<uint8_t> rgb(3 * n + 2);
      for (auto& b : rgb) b = static_cast<uint8_t>(byte(rng()));
      std::vector<uint16_t> dst(2 * stride + n + 2, 0xBEEF);
      planar(rgb.data() + 2, dst.data() + 1, stride, n);
      for (size_t k = 0; k < dst.size(); ++k) {
        // k - 1 is in a plane when its offset within a stride block is below n and the block is
        // one of the first three. For example, with n = 5 and stride 12, k = 13 is plane 1, pixel
        // 0.
        const bool inPlane = k >= 1 && (k - 1) % stride < n && (k - 1) / stride < 3;
        if (!inPlane) {
          ASSERT_EQ(dst[k], 0xBEEF) << "wrote outside the planes at " << k;
          continue;
        }
        const size_t c = (k - 1) / stride, i = (k - 1) % stride;
        ASSERT_EQ(dst[k], refDoubleToHalf(rgb[2 + 3 * i + c] / 255.0)) << "c " << c << " i " << i;
      }
    }
  });
}

}  // namespace
}  // namespace ka::test

namespace ka::test {
namespace {

// Outputs of several megabytes take the cache-bypassing store path; its values, its
// unaligned first vector and its tail must match the reference like small calls do.
TEST(HalfConversion, LargeOutputsMatchReference) {
  // 4 Mi is a multiple of 16, so the extra 13 elements leave a scalar tail for lane counts 4, 8
  // and 16.
  const size_t n = (size_t{4} << 20) + 13;
  std::vector<uint16_t> halves(n + 1);
  // 40503 is odd, so i * 40503 mod 2^16 runs through every half pattern within the first 65536
  // elements.
  for (size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<uint16_t>(i * 40503u);
  std::vector<float> floats(n + 1);
  // Scaling by 1 + 2^-10 moves most values off exact halves, so narrowing has to round.
  for (size_t i = 0; i < floats.size(); ++i) floats[i] = refHalfToFloat(halves[i]) * 1.0009765625f;
  forEachPath([&](simd::members::F16ToF32Fn widen, simd::members::F32ToF16Fn narrow, auto) {
    std::vector<float> wide(n + 2, -1.0f);
    // Both buffers are offset by one element, leaving a -1.0f or 0x1111 sentinel at each end.
    widen(halves.data() + 1, wide.data() + 1, n);
    std::vector<uint16_t> back(n + 2, 0x1111);
    narrow(floats.data() + 1, back.data() + 1, n);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(bitsOf(wide[i + 1]), bitsOf(refHalfToFloat(halves[i + 1]))) << "widen " << i;
      ASSERT_EQ(back[i + 1], refFloatToHalf(floats[i + 1])) << "narrow " << i;
    }
    EXPECT_EQ(wide[0], -1.0f);
    EXPECT_EQ(wide[n + 1], -1.0f);
    EXPECT_EQ(back[0], 0x1111);
    EXPECT_EQ(back[n + 1], 0x1111);
  });
}

// The three cases vary how each plane start lines up: a shared odd offset, strides rounded to 64
// elements, and an odd stride with no offset.
TEST(PlanarColour, LargeOutputsMatchReference) {
  struct Case {
    const char* name;
    size_t n, stride, offset;
  };
  const size_t big = (size_t{3} << 19) + 21;  // 9 MB of halves
  const Case cases[] = {{"shared plane alignment", big, big + 11, 1}, {"aligned planes", big, (big + 63) / 64 * 64, 3},
                        {"odd stride", big, big + 1, 0}};
  std::vector<uint8_t> rgb(3 * big);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  uint16_t want[256];
  // Expected halves for all 256 byte values are computed once, so each check is a table lookup.
  for (int v = 0; v < 256; ++v) want[v] = refDoubleToHalf(v / 255.0);
  forEachPath([&](auto, auto, simd::members::Rgb8ToPlanarF16Fn planar) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<uint16_t> dst(c.offset + 2 * c.stride + c.n + 1, 0x2222);
      planar(rgb.data(), dst.data() + c.offset, c.stride, c.n);
      for (size_t p = 0; p < 3; ++p) {
        const uint16_t* plane = dst.data() + c.offset + p * c.stride;
        for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(plane[i], want[rgb[3 * i + p]]) << "plane " << p << " pixel " << i;
        // The gap element after planes 0 and 1 must keep its fill. The end of plane 2 is checked
        // through dst.back().
        if (p < 2) ASSERT_EQ(plane[c.n], 0x2222);
      }
      // With an offset, the element just before plane 0 must be untouched. With offset 0 there is
      // no such element, so dst[0] must instead hold the first pixel's channel 0.
      ASSERT_EQ(dst[c.offset - (c.offset ? 1 : 0)], c.offset ? 0x2222 : want[rgb[0]]);
      ASSERT_EQ(dst.back(), 0x2222);
    }
  });
}

}  // namespace
}  // namespace ka::test
