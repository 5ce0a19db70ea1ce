// YUV 4:2:0 row kernel: the colour table, the scalar formula on every member and forced
// wrapper, and no read past the last needed byte (guard pages).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/ka_yuv2rgb_simd.h"
#include "kernels_test_util.h"

namespace ka::test {
namespace {

using simd::members::Yuv420RowToRgb24Fn;
using simd::members::YuvTarget;

// Clamps into 0..255, e.g. -3 gives 0 and 300 gives 255.
uint8_t refClamp(int v) { return static_cast<uint8_t>(std::min(255, std::max(0, v))); }

// (298 (Y - 16) + 128 + coefficient terms) / 256, rounded down, clamped.
void refRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int step, uint8_t* rgb) {
  for (int x = 0; x < width; ++x) {
    // Pixels 2k and 2k + 1 share chroma sample k, read at k * step. With step 2 the u and v
    // pointers walk an interleaved plane, e.g. x = 5 reads index 4.
    const int Y = y[x], d = u[(x / 2) * step] - 128, e = v[(x / 2) * step] - 128;
    const int base = 298 * (Y - 16) + 128;
    // C++ division truncates toward zero, so negative sums are rounded down by hand: -300 gives
    // -((300 + 255) / 256) = -2.
    auto floorDiv = [](int a) { return a >= 0 ? a / 256 : -((-a + 255) / 256); };
    // Worked value: mid grey Y = 128 with neutral chroma gives (298 * 112 + 128) / 256 = 130 on
    // each channel, matching the colour table.
    rgb[3 * x + 0] = refClamp(floorDiv(base + 409 * e));
    rgb[3 * x + 1] = refClamp(floorDiv(base - 100 * d - 208 * e));
    rgb[3 * x + 2] = refClamp(floorDiv(base + 516 * d));
  }
}

// Each runnable member is checked twice: once by calling its own function, and once through the
// public `yuv420RowToRgb24` while a `ForcedTarget` on that member's bit lives in the enclosing
// block.
template <class Check>
void forEachPath(Check check) {
  for (const YuvTarget& t : runnableYuvMembers()) {
    {
      SCOPED_TRACE(std::string(t.name) + " member");
      check(t.Yuv420RowToRgb24);
    }
    {
      SCOPED_TRACE(std::string(t.name) + " wrapper");
      ForcedTarget forced(t.bit);
      // The cast fixes the function-pointer type, so the same `check` lambda accepts both the
      // member and the wrapper.
      check(static_cast<Yuv420RowToRgb24Fn>(&simd::yuv420RowToRgb24));
    }
  }
}

TEST(Yuv420Row, ColourTable) {
  struct Case {
    const char* name;
    uint8_t Y, U, V;
    uint8_t r, g, b;
  };
  // Example from the "all 0 clamps" row: base = 298 * -16 + 128 = -4640 and d = e = -128, so green
  // = (-4640 + 12800 + 26624) / 256 = 135 while red and blue clamp to 0.
  const Case cases[] = {
      {"black", 16, 128, 128, 0, 0, 0},
      {"white", 235, 128, 128, 255, 255, 255},
      {"mid grey", 128, 128, 128, 130, 130, 130},
      {"all 255 clamps", 255, 255, 255, 255, 125, 255},
      {"all 0 clamps", 0, 0, 0, 0, 135, 0},
      {"red", 81, 90, 240, 255, 0, 0},
      {"green", 145, 54, 34, 0, 255, 1},
      {"blue", 41, 240, 110, 0, 0, 255},
  };
  forEachPath([&](Yuv420RowToRgb24Fn conv) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      for (int width : {1, 2, 17, 40}) {  // scalar only, and vector lanes plus tail
        // The output has one extra sentinel byte, which the final assertion uses to catch any
        // write past 3 * width.
        std::vector<uint8_t> y(width, c.Y), u(width, c.U), v(width, c.V), rgb(3 * width + 1, 0x5A);
        conv(y.data(), u.data(), v.data(), width, 1, rgb.data());
        for (int x = 0; x < width; ++x) {
          ASSERT_EQ(rgb[3 * x], c.r) << "x " << x;
          ASSERT_EQ(rgb[3 * x + 1], c.g) << "x " << x;
          ASSERT_EQ(rgb[3 * x + 2], c.b) << "x " << x;
        }
        ASSERT_EQ(rgb[3 * width], 0x5A);
      }
    }
  });
}

TEST(Yuv420Row, RandomRowsMatchFormula) {
  std::uniform_int_distribution<int> byte(0, 255);
  forEachPath([&](Yuv420RowToRgb24Fn conv) {
    for (int step : {1, 2}) {
      // Widths run from 0 and include every odd width, so a lone final pixel and empty rows are
      // both covered.
      for (int width = 0; width <= 130; ++width) {
        SCOPED_TRACE("step " + std::to_string(step) + " width " + std::to_string(width));
        // This gives at least the (width + 1) / 2 chroma samples at this step, plus 3 bytes for
        // the input offsets. E.g. width 5, step 2 gives 9 bytes, and the last read is index 3 + 4.
        const size_t cbytes = static_cast<size_t>(width / 2 + 1) * step + 3;
        std::vector<uint8_t> y(width + 3), u(cbytes), v(cbytes);
        for (auto* p : {&y, &u, &v})
          for (auto& b : *p) b = static_cast<uint8_t>(byte(rng()));
        std::vector<uint8_t> want(3 * width + 4, 0xC3), got(3 * width + 4, 0xC3);
        // The inputs start at offsets 1, 3 and 2 so that their alignments differ. Both outputs
        // start at offset 1 and are compared whole, so a stray write into the 0xC3 margins also
        // fails.
        refRow(y.data() + 1, u.data() + 3, v.data() + 2, width, step, want.data() + 1);
        conv(y.data() + 1, u.data() + 3, v.data() + 2, width, step, got.data() + 1);
        ASSERT_EQ(got, want);
      }
    }
  });
}

TEST(Yuv420Row, NegativeWidthWritesNothing) {
  forEachPath([&](Yuv420RowToRgb24Fn conv) {
    uint8_t in[4] = {1, 2, 3, 4};
    uint8_t out[12];
    std::memset(out, 0x11, sizeof out);
    conv(in, in, in, -5, 1, out);
    // Width 0 is tried with step 2 as well.
    conv(in, in, in, 0, 2, out);
    for (uint8_t b : out) ASSERT_EQ(b, 0x11);
  });
}

// A read-write page followed by an inaccessible one; `tail(n)` is the start of the last
// n bytes before the guard.
class GuardedPage {
 public:
  // Two pages are mapped and the second is made inaccessible, so touching any byte past the end of
  // the first page faults.
  GuardedPage() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    base_ = static_cast<uint8_t*>(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) throw std::runtime_error("mmap failed");
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
  }
  ~GuardedPage() { munmap(base_, 2 * page_); }
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;
  // `n` must not exceed one page.
  uint8_t* tail(size_t n) const { return base_ + page_ - n; }

 private:
  size_t page_ = 0;
  uint8_t* base_ = nullptr;
};

TEST(Yuv420Row, ReadsNothingPastTheLastNeededByte) {
  GuardedPage gy, gu, gv, guv, gout;
  std::uniform_int_distribution<int> byte(0, 255);
  forEachPath([&](Yuv420RowToRgb24Fn conv) {
    for (int step : {1, 2}) {
      for (int width = 1; width <= 64; ++width) {
        SCOPED_TRACE("step " + std::to_string(step) + " width " + std::to_string(width));
        // One past the index of the last chroma sample read, e.g. width 5, step 2: (4 >> 1) * 2 +
        // 1 = 5. Planar u and v keep the gaps at step 2.
        const size_t need = static_cast<size_t>((width - 1) >> 1) * step + 1;
        uint8_t* y = gy.tail(width);
        uint8_t* u = gu.tail(need);
        uint8_t* v = gv.tail(need);
        uint8_t* out = gout.tail(3 * width);
        for (int i = 0; i < width; ++i) y[i] = static_cast<uint8_t>(byte(rng()));
        for (size_t i = 0; i < need; ++i) {
          u[i] = static_cast<uint8_t>(byte(rng()));
          v[i] = static_cast<uint8_t>(byte(rng()));
        }
        std::vector<uint8_t> want(3 * width);
        refRow(y, u, v, width, step, want.data());
        conv(y, u, v, width, step, out);
        ASSERT_EQ(0, std::memcmp(out, want.data(), want.size()));
        if (step == 2) {
          // Interleaved UV: the V byte of the last sample is the row's last byte.
          uint8_t* uv = guv.tail(need + 1);
          for (size_t k = 0; k < need; k += 2) {
            uv[k] = u[k];
            uv[k + 1] = v[k];
          }
          conv(y, uv, uv + 1, width, 2, out);
          ASSERT_EQ(0, std::memcmp(out, want.data(), want.size()));
        }
      }
    }
  });
}

// Every (Y, U, V) triple on an even and on an odd pixel, against the formula: rows of
// 512 pixels where sample k has U = row's U and V = k, pixel 2k luma yb, pixel 2k + 1
// luma yb + 128.
TEST(Yuv420Row, EveryInputOnEveryPath) {
  // 512 pixels give 256 chroma samples, so V = k covers every V value. Luma yb on even pixels and
  // (yb + 128) mod 256 on odd ones puts each Y on both parities across the yb loop.
  constexpr int kW = 512;
  std::vector<uint8_t> y(kW), u(kW / 2), v(kW / 2);
  // Holds 256 * 256 reference rows of 3 * 512 bytes, about 96 MiB, so the reference runs once
  // instead of once per path.
  std::vector<uint8_t> want(static_cast<size_t>(256) * 256 * 3 * kW);
  for (int k = 0; k < kW / 2; ++k) v[k] = static_cast<uint8_t>(k);
  auto fill = [&](int U, int yb) {
    for (int k = 0; k < kW / 2; ++k) {
      u[k] = static_cast<uint8_t>(U);
      y[2 * k] = static_cast<uint8_t>(yb);
      y[2 * k + 1] = static_cast<uint8_t>(yb + 128);
    }
  };
  for (int U = 0; U < 256; ++U) {
    for (int yb = 0; yb < 256; ++yb) {
      fill(U, yb);
      refRow(y.data(), u.data(), v.data(), kW, 1, want.data() + (static_cast<size_t>(U) * 256 + yb) * 3 * kW);
    }
  }
  std::vector<uint8_t> got(3 * kW);
  forEachPath([&](Yuv420RowToRgb24Fn conv) {
    for (int U = 0; U < 256; ++U) {
      for (int yb = 0; yb < 256; ++yb) {
        fill(U, yb);
        conv(y.data(), u.data(), v.data(), kW, 1, got.data());
        const uint8_t* w = want.data() + (static_cast<size_t>(U) * 256 + yb) * 3 * kW;
        if (std::memcmp(got.data(), w, got.size()) != 0) {
          // Finds the first differing byte: i / 3 is the pixel, i / 6 the chroma sample (two
          // pixels of 3 bytes), and i % 3 the channel.
          size_t i = 0;
          while (got[i] == w[i]) ++i;
          FAIL() << "U " << U << " luma " << int(y[i / 3]) << " V " << int(v[i / 6]) << " channel " << i % 3
                 << ": got " << int(got[i]) << ", want " << int(w[i]);
        }
      }
    }
  });
}

// Rows of several whole vector steps (up to 64 pixels each) and a rest, ending at a
// guard page, planar and interleaved.
TEST(Yuv420Row, WideRowsEndingAtAGuardPage) {
  GuardedPage gy, gu, gv, gout;
  std::uniform_int_distribution<int> byte(0, 255);
  forEachPath([&](Yuv420RowToRgb24Fn conv) {
    for (int step : {1, 2}) {
      // These widths cross multiples of 64 by -1, 0 and +1 and include long rows; the whole output
      // row must still fit before the guard page.
      for (int width : {65, 95, 127, 128, 129, 130, 191, 192, 193, 255, 256, 257, 639, 640, 1279, 1281}) {
        SCOPED_TRACE("step " + std::to_string(step) + " width " + std::to_string(width));
        const size_t need = static_cast<size_t>((width - 1) >> 1) * step + 1;
        uint8_t* y = gy.tail(width);
        uint8_t* u = gu.tail(need);
        uint8_t* v = gv.tail(need);
        uint8_t* out = gout.tail(3 * width);
        for (int i = 0; i < width; ++i) y[i] = static_cast<uint8_t>(byte(rng()));
        for (size_t i = 0; i < need; ++i) {
          u[i] = static_cast<uint8_t>(byte(rng()));
          v[i] = static_cast<uint8_t>(byte(rng()));
        }
        std::vector<uint8_t> want(3 * width);
        refRow(y, u, v, width, step, want.data());
        conv(y, u, v, width, step, out);
        ASSERT_EQ(0, std::memcmp(out, want.data(), want.size()));
      }
    }
  });
}

TEST(Yuv420Row, Nv12EqualsPlanar) {
  std::uniform_int_distribution<int> byte(0, 255);
  forEachPath([&](Yuv420RowToRgb24Fn conv) {
    for (int width : {1, 2, 3, 15, 16, 33, 64, 101, 1920}) {
      SCOPED_TRACE(width);
      // Odd widths round up, e.g. width 3 needs 2 chroma samples.
      const int chroma = (width + 1) / 2;
      std::vector<uint8_t> y(width), u(chroma), v(chroma), uv(2 * chroma);
      for (auto& b : y) b = static_cast<uint8_t>(byte(rng()));
      for (int k = 0; k < chroma; ++k) {
        uv[2 * k] = u[k] = static_cast<uint8_t>(byte(rng()));
        uv[2 * k + 1] = v[k] = static_cast<uint8_t>(byte(rng()));
      }
      std::vector<uint8_t> planar(3 * width), nv12(3 * width), want(3 * width);
      conv(y.data(), u.data(), v.data(), width, 1, planar.data());
      // The same samples interleaved in `uv`, read at step 2 with v one byte after u, must give
      // exactly the planar result.
      conv(y.data(), uv.data(), uv.data() + 1, width, 2, nv12.data());
      refRow(y.data(), u.data(), v.data(), width, 1, want.data());
      ASSERT_EQ(planar, want);
      ASSERT_EQ(nv12, planar);
    }
  });
}

}  // namespace
}  // namespace ka::test
