// Dispatch: one process-wide choice made by the first kernel call of any family. Each
// case runs in a fresh process, since the choice is made once per process.
#include <gtest/gtest.h>

#include <cpuid.h>

#include <barrier>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hwy/highway.h"
#include "kernels/ka_simd.h"
#include "kernels/ka_yuv2rgb_simd.h"
#include "kernels_test_util.h"

namespace ka::test {
namespace {

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The best x86 target by the CPU's own feature flags (CPUID and the OS-enabled state).
std::string bestByCpuid() {
  unsigned a, b, c, d;
  __cpuid(1, a, b, c, d);
  const unsigned c1 = c;
  __cpuid_count(7, 0, a, b, c, d);
  const unsigned b7 = b, c7 = c;
  auto bit = [](unsigned r, int i) { return ((r >> i) & 1u) != 0; };
  uint64_t xcr0 = 0;
  if (bit(c1, 27)) {
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    xcr0 = (static_cast<uint64_t>(hi) << 32) | lo;
  }
  const bool osAvx = (xcr0 & 0x6) == 0x6, osAvx512 = (xcr0 & 0xE6) == 0xE6;
  const bool avx2 = osAvx && bit(c1, 28) && bit(c1, 12) && bit(c1, 29) && bit(b7, 5) && bit(b7, 8);
  const bool avx3 = avx2 && osAvx512 && bit(b7, 16) && bit(b7, 17) && bit(b7, 30) && bit(b7, 31);
  const bool dl = avx3 && bit(c7, 1) && bit(c7, 6) && bit(c7, 9) && bit(c7, 10) && bit(c7, 11) && bit(c7, 12) &&
                  bit(c7, 14);
  if (dl) return "AVX3_DL";
  if (avx3) return "AVX3";
  if (avx2) return "AVX2";
  if (bit(c1, 19) && bit(c1, 20)) return "SSE4";
  return "SSSE3";
}

int targetLeavesChoiceOpen() {
  if (hwy::GetChosenTarget().IsInitialized()) return 1;
  const char* name = simd::target();
  if (name == nullptr || std::string(name) != bestByCpuid()) return 2;
  if (hwy::GetChosenTarget().IsInitialized()) return 3;
  // The first kernel call makes the choice and agrees with every later call.
  const uint16_t src[19] = {0x3C00, 0x0001, 0x7BFF, 0xFC00, 0x8000, 0x3555, 0x7E00, 0x0400, 0x03FF, 0x1234,
                            0xC000, 0x4000, 0x4200, 0x5000, 0x6000, 0x7000, 0x0200, 0x8001, 0x3800};
  float first[19], later[19];
  simd::f16ToF32(src, first, 19);
  if (!hwy::GetChosenTarget().IsInitialized()) return 4;
  simd::f16ToF32(src, later, 19);
  if (std::memcmp(first, later, sizeof first) != 0) return 5;
  for (int i = 0; i < 19; ++i) {
    if (bitsOf(first[i]) != bitsOf(refHalfToFloat(src[i]))) return 6;
  }
  if (std::string(simd::target()) != name) return 7;
  return 0;
}

TEST_F(Dispatch, TargetNamesTheBestTargetWithoutChoosing) {
  EXPECT_EXIT(std::_Exit(targetLeavesChoiceOpen()), ::testing::ExitedWithCode(0), "");
}

// The table index this translation unit would dispatch to: it changes with the record.
size_t chosenIndex() { return hwy::GetChosenTarget().GetIndex(); }

int oneChoiceForAllFamilies() {
  std::vector<float> in(3 * 4 * 20, 1.0f), w(3 * 3 * 9, 0.5f), bias(3, 0.0f), out(3 * 4 * 20);
  simd::conv3x3Range(in.data(), 1, 3, 4, 20, w.data(), bias.data(), 3, out.data(), 0, 3);
  if (!hwy::GetChosenTarget().IsInitialized()) return 1;
  const size_t chosen = chosenIndex();
  // Narrow the record by hand: a family that ran its chooser now would widen it again.
  hwy::GetChosenTarget().Update(HWY_SSSE3);
  const size_t narrowed = chosenIndex();
  if (narrowed == chosen) return 2;
  const uint8_t yuv[8] = {16, 235, 128, 81, 1, 2, 3, 4};
  uint8_t rgb[24];
  simd::yuv420RowToRgb24(yuv, yuv, yuv, 8, 1, rgb);
  const uint16_t a[3] = {0x3C00, 0x3C00, 0}, b[3] = {0, 0, 0}, wh[1] = {0x3554};
  const float score = simd::retrieveTermPooled(a, b, wh, 1);
  if (score != 0.221923828125f) return 3;
  if (chosenIndex() != narrowed) return 4;
  return 0;
}

TEST_F(Dispatch, LaterFamiliesReuseTheFirstChoice) {
  EXPECT_EXIT(std::_Exit(oneChoiceForAllFamilies()), ::testing::ExitedWithCode(0), "");
}

int concurrentFirstCalls() {
  std::vector<float> src(1000);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i) * 0.37f - 100.0f;
  std::vector<uint16_t> out[2] = {std::vector<uint16_t>(src.size()), std::vector<uint16_t>(src.size())};
  std::barrier start(2);
  auto run = [&](int k) {
    start.arrive_and_wait();
    simd::f32ToF16(src.data(), out[k].data(), src.size());
  };
  std::thread t0(run, 0), t1(run, 1);
  t0.join();
  t1.join();
  for (int k = 0; k < 2; ++k)
    for (size_t i = 0; i < src.size(); ++i)
      if (out[k][i] != refFloatToHalf(src[i])) return 1 + k;
  if (!hwy::GetChosenTarget().IsInitialized()) return 3;
  const size_t chosen = chosenIndex();
  hwy::GetChosenTarget().Update(hwy::SupportedTargets());
  return chosenIndex() == chosen ? 0 : 4;
}

TEST_F(Dispatch, ConcurrentFirstCallsAgree) {
  EXPECT_EXIT(std::_Exit(concurrentFirstCalls()), ::testing::ExitedWithCode(0), "");
}

TEST(DispatchMembers, EveryHighwayTargetIsBuilt) {
  size_t count = 0, yuvCount = 0;
  const simd::members::Target* all = simd::members::compiled(&count);
  const simd::members::YuvTarget* yuv = simd::members::compiledYuv(&yuvCount);
  const std::vector<std::string> want = {"AVX3_DL", "AVX3", "AVX2", "SSE4", "SSSE3"};
  ASSERT_GE(count, want.size());
  ASSERT_EQ(count, yuvCount);
  // Newer Highway versions add targets in front; the five of 1.0.3 close the list.
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(all[count - want.size() + i].name, want[i]);
    EXPECT_EQ(std::string(hwy::TargetName(all[count - want.size() + i].bit)), want[i]);
    EXPECT_EQ(yuv[count - want.size() + i].name, want[i]);
  }
}

}  // namespace
}  // namespace ka::test
