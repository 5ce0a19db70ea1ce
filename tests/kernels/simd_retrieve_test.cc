// Retrieval distances: the worked position, zero-weight rules and bit identity of every
// member and forced wrapper with a plain scalar evaluation of the formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels/ka_simd.h"
#include "kernels_test_util.h"

namespace ka::test {
namespace {

using simd::members::Target;

float refMean(const uint16_t* a, const uint16_t* b, size_t n, size_t i) {
  float s = 0.0f;
  for (size_t k = 0; k < 3; ++k) {
    const float d = refRoundHalf(refHalfToFloat(a[k * n + i]) - refHalfToFloat(b[k * n + i]));
    s = k == 0 ? std::fabs(d) : s + std::fabs(d);
  }
  return refRoundHalf(s / 3.0f);
}

float refPooled(const uint16_t* a, const uint16_t* b, const uint16_t* w, size_t n) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) sum = sum + refRoundHalf(refMean(a, b, n, i) * refHalfToFloat(w[i]));
  return sum;
}

float refExact(const uint16_t* a, const uint16_t* b, const float* w, size_t n, size_t begin, size_t end) {
  float sum = 0.0f;
  for (size_t i = begin; i < end; ++i) {
    if (w[i] == 0.0f) continue;
    sum = sum + w[i] * refMean(a, b, n, i);
  }
  return sum;
}

// Bit identity, except that any NaN equals any NaN: which NaN operand an addition passes
// on depends on the operand order the compiler picks for a commutative instruction.
::testing::AssertionResult sameScore(float got, float want) {
  if ((std::isnan(got) && std::isnan(want)) || bitsOf(got) == bitsOf(want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got << " (bits " << std::hex << bitsOf(got) << ") vs " << want
                                       << " (bits " << bitsOf(want) << ")";
}

struct Paths {
  simd::members::RetrieveTermPooledFn pooled;
  simd::members::RetrieveTermExactRangeFn range;
  simd::members::RetrieveTermExactFn exact;
};

template <class Check>
void forEachPath(Check check) {
  for (const Target& t : runnableMembers()) {
    {
      SCOPED_TRACE(std::string(t.name) + " member");
      check(Paths{t.RetrieveTermPooled, t.RetrieveTermExactRange, t.RetrieveTermExact});
    }
    {
      SCOPED_TRACE(std::string(t.name) + " wrapper");
      ForcedTarget forced(t.bit);
      check(Paths{&simd::retrieveTermPooled, &simd::retrieveTermExactRange, &simd::retrieveTermExact});
    }
  }
}

struct Window {
  std::vector<uint16_t> a, b, wh;
  std::vector<float> wf;
};

Window worked(size_t n) {
  Window x;
  x.a.assign(3 * n, 0);
  x.b.assign(3 * n, 0);
  for (size_t i = 0; i < n; ++i) x.a[i] = x.a[n + i] = 0x3C00;  // 1.0, 1.0, 0
  x.wh.assign(n, 0x3554);
  x.wf.assign(n, 0.5f);
  return x;
}

TEST(RetrieveTerm, WorkedPosition) {
  // s = 2, s / 3 = 0.6666667f, m = 0x3955 = 0.66650390625; pooled term 0x331A, exact 0.333251953125.
  ASSERT_EQ(refFloatToHalf(refMean(worked(1).a.data(), worked(1).b.data(), 1, 0)), 0x3955);
  forEachPath([](const Paths& p) {
    for (size_t n : {size_t{1}, size_t{16}, size_t{19}}) {
      SCOPED_TRACE(n);
      const Window x = worked(n);
      // Every term is the same, so the sum is the running sum of n equal terms.
      float wantPooled = 0.0f, wantExact = 0.0f;
      for (size_t i = 0; i < n; ++i) {
        wantPooled += 0.221923828125f;
        wantExact += 0.333251953125f;
      }
      EXPECT_EQ(bitsOf(p.pooled(x.a.data(), x.b.data(), x.wh.data(), n)), bitsOf(wantPooled));
      EXPECT_EQ(bitsOf(p.exact(x.a.data(), x.b.data(), x.wf.data(), n)), bitsOf(wantExact));
    }
  });
}

TEST(RetrieveTerm, EmptyRangesAndIdenticalWindows) {
  std::uniform_int_distribution<int> h(0, 0x7BFF);
  const size_t n = 23;
  std::vector<uint16_t> a(3 * n), w(n);
  std::vector<float> wf(n);
  for (auto& v : a) v = static_cast<uint16_t>(h(rng()) | (h(rng()) & 1 ? 0x8000 : 0));
  for (size_t i = 0; i < n; ++i) {
    w[i] = static_cast<uint16_t>(h(rng()));
    wf[i] = static_cast<float>(h(rng())) - 1000.0f;
  }
  forEachPath([&](const Paths& p) {
    EXPECT_EQ(bitsOf(p.pooled(a.data(), a.data(), w.data(), 0)), 0u);
    EXPECT_EQ(bitsOf(p.range(a.data(), a.data(), wf.data(), n, 5, 5)), 0u);
    EXPECT_EQ(bitsOf(p.range(a.data(), a.data(), wf.data(), n, 9, 3)), 0u);
    EXPECT_EQ(bitsOf(p.pooled(a.data(), a.data(), w.data(), n)), 0u);
    EXPECT_EQ(bitsOf(p.exact(a.data(), a.data(), wf.data(), n)), 0u);
  });
}

TEST(RetrieveTerm, UnitDifferenceCountsPositions) {
  const size_t n = 1000;
  std::vector<uint16_t> a(3 * n, 0x3C00), b(3 * n, 0), w(n, 0x3C00);
  std::vector<float> wf(n, 1.0f);
  forEachPath([&](const Paths& p) {
    EXPECT_EQ(p.pooled(a.data(), b.data(), w.data(), n), 1000.0f);
    EXPECT_EQ(p.exact(a.data(), b.data(), wf.data(), n), 1000.0f);
  });
}

TEST(RetrieveTerm, ZeroWeightWithInfiniteMean) {
  // Opposite-sign operands of magnitude 60000 differ by 120000: the difference rounds to
  // infinity. Position 0 has weight 0, position 1 a finite difference.
  struct Case {
    const char* name;
    size_t n;
    size_t at;  // position holding the infinite mean
  };
  const Case cases[] = {{"scalar tail", 2, 0}, {"vector lane", 40, 3}, {"last tail lane", 37, 36}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint16_t> a(3 * c.n, 0x3C00), b(3 * c.n, 0), w(c.n, 0x3C00);
    std::vector<float> wf(c.n, 1.0f);
    a[c.at] = 0x7B53;  // 60000
    b[c.at] = 0xFB53;  // -60000
    w[c.at] = 0;
    wf[c.at] = -0.0f;
    forEachPath([&](const Paths& p) {
      EXPECT_TRUE(std::isnan(p.pooled(a.data(), b.data(), w.data(), c.n)));
      EXPECT_EQ(p.exact(a.data(), b.data(), wf.data(), c.n), static_cast<float>(c.n - 1));
    });
  }
}

TEST(RetrieveTerm, MeanDividesByThree) {
  // Sums s just below 3t, t halfway between two halves: s / 3 lies below the tie and
  // rounds down, while s times the float nearest 1/3 rounds to the tie itself, which
  // rounds to even (up, when the lower neighbour is odd). Three planes make s exact.
  std::vector<uint16_t> plane0, plane1, plane2;
  for (int j = 1024; j < 1365; ++j) {
    const float t = static_cast<float>(2 * j + 1) * std::ldexp(1.0f, -11);  // in [1, 4/3)
    const float s = 3.0f * t - std::ldexp(1.0f, -22);
    const uint16_t h0 = refFloatToHalf(std::floor(s * 512.0f) / 512.0f);
    const float rem = s - refHalfToFloat(h0);
    const uint16_t h1 = refFloatToHalf(std::ldexp(std::floor(std::ldexp(rem, 19)), -19));
    const uint16_t h2 = refFloatToHalf(rem - refHalfToFloat(h1));
    if ((refHalfToFloat(h0) + refHalfToFloat(h1)) + refHalfToFloat(h2) != s) continue;
    if (refRoundHalf(s / 3.0f) == refRoundHalf(s * (1.0f / 3.0f))) continue;
    plane0.push_back(h0);
    plane1.push_back(h1);
    plane2.push_back(h2);
  }
  ASSERT_GT(plane0.size(), 50u) << "too few positions tell division from a reciprocal";
  const size_t n = plane0.size();
  std::vector<uint16_t> a(3 * n, 0), b(3 * n, 0), w(n, 0x3C00);
  std::vector<float> wf(n, 1.0f);
  std::copy(plane0.begin(), plane0.end(), a.begin());
  std::copy(plane1.begin(), plane1.end(), a.begin() + n);
  std::copy(plane2.begin(), plane2.end(), a.begin() + 2 * n);
  forEachPath([&](const Paths& p) {
    EXPECT_EQ(bitsOf(p.pooled(a.data(), b.data(), w.data(), n)), bitsOf(refPooled(a.data(), b.data(), w.data(), n)));
    EXPECT_EQ(bitsOf(p.exact(a.data(), b.data(), wf.data(), n)), bitsOf(refExact(a.data(), b.data(), wf.data(), n, 0, n)));
    // Each position alone, so that no sum hides a wrong mean.
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(bitsOf(p.range(a.data(), b.data(), wf.data(), n, i, i + 1)), bitsOf(refMean(a.data(), b.data(), n, i)))
          << "position " << i;
    }
    for (size_t i = 0; i + 16 <= n; i += 16) {
      ASSERT_EQ(bitsOf(p.range(a.data(), b.data(), wf.data(), n, i, i + 16)),
                bitsOf(refExact(a.data(), b.data(), wf.data(), n, i, i + 16)))
          << "vector at " << i;
    }
  });
}

TEST(RetrieveTerm, CrossTargetIdentityOnRandomWindows) {
  // Even lengths take halves below 2 in magnitude (finite scores, every bit compared);
  // odd lengths take the whole range with infinities and NaNs now and then, so that
  // overflow and NaN paths run too.
  std::uniform_int_distribution<uint32_t> any16(0, 0xFFFF);
  std::uniform_int_distribution<int> pick(0, 99);
  bool wide = false;
  auto half = [&]() -> uint16_t {
    const int k = pick(rng());
    if (!wide || k < 50) return static_cast<uint16_t>(any16(rng()) & 0xBFFF);  // |x| < 2
    if (k == 50) return 0x7C00;
    if (k == 51) return 0x7E00;
    return static_cast<uint16_t>(any16(rng()) % 0x7C00 | (any16(rng()) & 0x8000));
  };
  const size_t lengths[] = {0, 1, 7, 8, 13, 16, 17, 1000};
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    wide = n % 2 == 1;
    std::vector<uint16_t> a(3 * n + 1), b(3 * n + 1), w(n + 1);
    std::vector<float> wf(n + 1);
    for (auto& v : a) v = half();
    for (auto& v : b) v = half();
    for (size_t i = 0; i <= n; ++i) {
      w[i] = pick(rng()) < 10 ? 0 : half();
      const int k = pick(rng());
      wf[i] = k < 8 ? (k < 4 ? 0.0f : -0.0f) : refHalfToFloat(half()) * 0.75f;
    }
    // Misaligned by one element.
    const uint16_t* pa = a.data() + 1;
    const uint16_t* pb = b.data() + 1;
    const float* pw = wf.data() + 1;
    std::vector<std::pair<size_t, size_t>> ranges = {{0, n}, {0, n / 2}, {n / 3, n}};
    std::uniform_int_distribution<size_t> pos(0, n);
    for (int r = 0; r < 12; ++r) ranges.push_back({pos(rng()), pos(rng())});
    const float wantPooled = refPooled(pa, pb, w.data() + 1, n);
    if (!wide) ASSERT_TRUE(std::isfinite(wantPooled) && std::isfinite(refExact(pa, pb, pw, n, 0, n)));
    forEachPath([&](const Paths& p) {
      EXPECT_TRUE(sameScore(p.pooled(pa, pb, w.data() + 1, n), wantPooled));
      EXPECT_TRUE(sameScore(p.exact(pa, pb, pw, n), refExact(pa, pb, pw, n, 0, n)));
      for (auto [begin, end] : ranges) {
        EXPECT_TRUE(sameScore(p.range(pa, pb, pw, n, begin, end), refExact(pa, pb, pw, n, begin, end)))
            << "range [" << begin << ", " << end << ")";
      }
    });
  }
}

}  // namespace
}  // namespace ka::test
