// Teeth pass memory: after warm-up, a frame (push, emit, flush) takes no fresh buffer of a
// window's size or more; the pass keeps its own. This program replaces operator new, so it
// stands apart from the other pass tests.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "teeth/ka_tessera.h"

namespace {
// Allocations of at least g_minBytes made while g_counting is set, on any thread.
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_minBytes{SIZE_MAX};
std::atomic<int> g_big{0};
}  // namespace

void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed) && n >= g_minBytes.load(std::memory_order_relaxed))
    g_big.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace ka::tessera;

constexpr int kS = 256, kDonors = 48;

std::vector<float> randomFloats(std::mt19937& rng, size_t n) {
  std::uniform_real_distribution<float> u(-0.2f, 0.2f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// A donor bank of random patches, a random BlendHead(16) and canvases with an elliptical
// mouth whose teeth band moves a little from frame to frame.
struct World {
  BankData bank;
  HeadWeights head;
  std::vector<std::vector<uint8_t>> rgb, pi;
  World() {
    const int32_t st[12] = {kS, kS, 32, 48, 192, 160, 8, 40, 120, 24, 168, 4};
    std::memcpy(&bank.stamp, st, sizeof st);
    std::mt19937 rng(11);
    bank.n_donors = kDonors;
    bank.track.resize(size_t(bank.stamp.storedH() * bank.stamp.storedW() * 3) * kDonors);
    for (auto& b : bank.track) b = uint8_t(rng() & 0xFF);
    for (int d = 0; d < kDonors; ++d) {
      bank.cent.push_back(128.0 + double(rng() % 9) - 4.0);
      bank.cent.push_back(128.0 + double(rng() % 9) - 4.0);
      bank.aperture.push_back(5.0 + double(rng() % 100) / 100.0);
    }
    bank.c_canon[0] = bank.c_canon[1] = 128.0;
    head.cand0_w = randomFloats(rng, 1008);
    head.cand0_b = randomFloats(rng, 16);
    head.cand2_w = randomFloats(rng, 2304);
    head.cand2_b = randomFloats(rng, 16);
    head.cand4_w = randomFloats(rng, 144);
    head.cand4_b = randomFloats(rng, 1);
    for (int f = 0; f < 4; ++f) {
      std::vector<uint8_t> c(size_t(kS) * kS * 3), m(size_t(kS) * kS);
      for (int y = 0; y < kS; ++y)
        for (int x = 0; x < kS; ++x) {
          const double e = ((y - 128.0 - f) / 50.0) * ((y - 128.0 - f) / 50.0) + ((x - 128.0) / 80.0) * ((x - 128.0) / 80.0);
          const bool mouth = e <= 1.0, teeth = mouth && std::abs(y - 128 - f) < 20;
          const uint8_t g = uint8_t(teeth ? 160 + rng() % 60 : rng() % 90);
          uint8_t* p = &c[(size_t(y) * kS + size_t(x)) * 3];
          p[0] = g;
          p[1] = uint8_t(teeth ? g + 3 : rng() % 90);
          p[2] = uint8_t(teeth ? g - 5 : rng() % 90);
          m[size_t(y) * kS + size_t(x)] = mouth ? 255 : 0;
        }
      rgb.push_back(std::move(c));
      pi.push_back(std::move(m));
    }
  }
};

TEST(TeethPassAlloc, SteadyFramesTakeNoWindowSizedBuffer) {
  const World w;
  struct Case {
    int K, kshort, hysteresis, lookahead;
  } cases[] = {{16, 32, 4, 2}, {8, 48, 8, 8}, {24, 16, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.K);
    ServeConfig config;
    config.K = c.K;
    config.kshort = c.kshort;
    config.hysteresis = c.hysteresis;
    config.lookahead = c.lookahead;
    TeethPass pass(w.bank, w.head, config);
    FrameResult out;
    int frame = 0;
    auto push = [&](const int32_t* shift) {
      const size_t i = size_t(frame) % w.rgb.size();
      return pass.push(frame++, w.rgb[i].data(), w.pi[i].data(), shift, &out);
    };
    for (int i = 0; i < 4; ++i) push(nullptr);
    ASSERT_FALSE(out.skipped);
    ASSERT_GT(out.count, 0);
    g_minBytes = size_t(pass.H) * size_t(pass.W);  // one byte a window pixel
    g_big = 0;
    g_counting = true;
    const int32_t shift[2] = {1, -2};
    for (int i = 0; i < 6; ++i) push(i % 3 == 1 ? shift : nullptr);
    const bool flushed = pass.flush(&out);
    push(nullptr);  // a new hold after the flush
    push(nullptr);
    g_counting = false;
    EXPECT_TRUE(flushed);
    EXPECT_EQ(g_big.load(), 0) << "buffers of at least " << g_minBytes.load() << " bytes taken after warm-up";
  }
}

// A pass that takes over a finished pass's buffers (as a re-attach hands over) serves the
// same bytes as a fresh pass and takes no window-sized buffer at its first frames, whether
// the old pass still held a frame or had been flushed, and from a larger configuration.
TEST(TeethPassAlloc, AdoptedBuffersServeTheSameBytesWithoutFreshOnes) {
  const World w;
  struct Case {
    const char* name;
    int oldK, newK;
    bool flushed;
  } cases[] = {{"same K, flushed", 16, 16, true}, {"same K, holding", 16, 16, false}, {"larger old K", 24, 8, true}};
  auto config = [](int K) {
    ServeConfig c;
    c.K = K;
    c.kshort = 32;
    c.hysteresis = 4;
    c.lookahead = 2;
    return c;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameResult out;
    TeethPass old(w.bank, w.head, config(c.oldK));
    for (int f = 0; f < 5; ++f) old.push(f, w.rgb[size_t(f) % 4].data(), w.pi[size_t(f) % 4].data(), nullptr, &out);
    if (c.flushed) ASSERT_TRUE(old.flush(&out));
    TeethPass fresh(w.bank, w.head, config(c.newK)), adopted(w.bank, w.head, config(c.newK));
    adopted.adoptBuffers(old);
    const int32_t shift[2] = {1, -2};
    FrameResult a = out, b;  // the caller's result record keeps its window, as the runtime's does
    for (int f = 0; f < 6; ++f) {
      SCOPED_TRACE(f);
      const size_t i = size_t(f + 1) % 4;
      const int32_t* s = f == 3 ? shift : nullptr;
      g_minBytes = size_t(adopted.H) * size_t(adopted.W);
      g_big = 0;
      g_counting = true;
      const bool got = adopted.push(f, w.rgb[i].data(), w.pi[i].data(), s, &a);
      g_counting = false;
      EXPECT_EQ(g_big.load(), 0) << "buffers of at least " << g_minBytes.load() << " bytes taken";
      ASSERT_EQ(got, fresh.push(f, w.rgb[i].data(), w.pi[i].data(), s, &b));
      if (!got) continue;
      ASSERT_FALSE(a.skipped);
      EXPECT_EQ(a.count, b.count);
      EXPECT_EQ(a.mean, b.mean);
      EXPECT_EQ(a.max, b.max);
      EXPECT_TRUE(a.rgb == b.rgb);
    }
    ASSERT_TRUE(adopted.flush(&a));
    ASSERT_TRUE(fresh.flush(&b));
    EXPECT_TRUE(a.rgb == b.rgb);
    EXPECT_EQ(adopted.statFrames, fresh.statFrames);
    EXPECT_FALSE(old.flush(&out));  // the old pass gave up its hold
  }
}

}  // namespace
