#pragma once
// Shared helpers of the kernel tests: independent half-float references, the members
// this CPU can run, and a guard that forces the dispatch onto one target.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "hwy/targets.h"
#include "kernels/ka_simd.h"
#include "kernels/ka_yuv2rgb_simd.h"

namespace ka::test {

inline uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

inline float floatOf(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Widening by value (ldexp), not by bit surgery; NaNs come back quiet with the payload
// in the top mantissa bits.
inline float refHalfToFloat(uint16_t h) {
  const bool neg = (h & 0x8000) != 0;
  const int e = (h >> 10) & 31;
  const int m = h & 0x3FF;
  if (e == 31) {
    if (m == 0) return neg ? -INFINITY : INFINITY;
    return floatOf((neg ? 0x80000000u : 0u) | 0x7FC00000u | (static_cast<uint32_t>(m) << 13));
  }
  const double v = e == 0 ? std::ldexp(static_cast<double>(m), -24)
                          : std::ldexp(static_cast<double>(1024 + m), e - 25);
  return static_cast<float>(neg ? -v : v);
}

// Nearest half to a double (ties to even), by scaling and nearbyint.
inline uint16_t refDoubleToHalf(double x) {
  const uint16_t sign = std::signbit(x) ? 0x8000 : 0;
  double a = std::fabs(x);
  if (std::isinf(a)) return sign | 0x7C00;
  if (a < std::ldexp(1.0, -14)) {
    const double r = std::nearbyint(std::ldexp(a, 24));  // 1024 becomes the smallest normal
    return static_cast<uint16_t>(sign | static_cast<uint16_t>(r));
  }
  int e;
  std::frexp(a, &e);  // a = f * 2^e, f in [0.5, 1)
  e -= 1;             // a in [2^e, 2^(e+1))
  double r = std::nearbyint(std::ldexp(a, 10 - e));  // in [1024, 2048]
  if (r == 2048) {
    r = 1024;
    ++e;
  }
  if (e + 15 >= 31) return sign | 0x7C00;
  return static_cast<uint16_t>(sign | ((e + 15) << 10) | (static_cast<int>(r) - 1024));
}

inline uint16_t refFloatToHalf(float f) {
  if (std::isnan(f)) {
    const uint32_t u = bitsOf(f);
    return static_cast<uint16_t>(((u >> 16) & 0x8000u) | 0x7E00u | ((u >> 13) & 0x3FFu));
  }
  return refDoubleToHalf(static_cast<double>(f));
}

inline float refRoundHalf(float f) { return refHalfToFloat(refFloatToHalf(f)); }

// Members of ka_simd this CPU can execute, best first.
inline std::vector<simd::members::Target> runnableMembers() {
  hwy::SetSupportedTargetsForTest(0);
  const int64_t cpu = hwy::SupportedTargets();
  size_t count = 0;
  const simd::members::Target* all = simd::members::compiled(&count);
  std::vector<simd::members::Target> out;
  for (size_t i = 0; i < count; ++i) {
    if (cpu & all[i].bit) out.push_back(all[i]);
  }
  return out;
}

inline std::vector<simd::members::YuvTarget> runnableYuvMembers() {
  hwy::SetSupportedTargetsForTest(0);
  const int64_t cpu = hwy::SupportedTargets();
  size_t count = 0;
  const simd::members::YuvTarget* all = simd::members::compiledYuv(&count);
  std::vector<simd::members::YuvTarget> out;
  for (size_t i = 0; i < count; ++i) {
    if (cpu & all[i].bit) out.push_back(all[i]);
  }
  return out;
}

// Makes the wrappers dispatch to `bit` for the guard's lifetime.
class ForcedTarget {
 public:
  explicit ForcedTarget(int64_t bit) { hwy::SetSupportedTargetsForTest(bit); }
  ~ForcedTarget() { hwy::SetSupportedTargetsForTest(0); }
  ForcedTarget(const ForcedTarget&) = delete;
  ForcedTarget& operator=(const ForcedTarget&) = delete;
};

inline std::mt19937& rng() {
  static std::mt19937 g(20261215);
  return g;
}

}  // namespace ka::test
