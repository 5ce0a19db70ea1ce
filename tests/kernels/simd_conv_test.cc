// 3x3 convolution: every member and forced wrapper against the plain seven-loop formula,
// on widths that hit each target's block, single-vector and scalar splits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels/ka_simd.h"
#include "kernels_test_util.h"

namespace ka::test {
namespace {

using simd::members::Conv3x3RangeFn;
using simd::members::Target;

// One convolution problem. The input is laid out N×Cin×H×W, the weights Cout×Cin×3×3, and there is
// one bias per output channel; refConv and every kernel read these same buffers.
struct Layer {
  int N, Cin, H, W, Cout;
  std::vector<float> in, w, bias;
};

// Fills every buffer uniformly from [-2, 2) using the shared rng(). With Cin 0 the input and
// weight vectors stay empty, so those tests pass empty buffers.
Layer makeLayer(int N, int Cin, int H, int W, int Cout) {
  Layer l{N, Cin, H, W, Cout, {}, {}, {}};
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  // The size_t cast comes before the multiplications, so the product is not formed in int.
  l.in.resize(static_cast<size_t>(N) * Cin * H * W);
  l.w.resize(static_cast<size_t>(Cout) * Cin * 9);
  l.bias.resize(Cout);
  for (auto& v : l.in) v = u(rng());
  for (auto& v : l.w) v = u(rng());
  for (auto& v : l.bias) v = u(rng());
  return l;
}

// Evaluates the convolution directly, with one pixel of zero padding. The order ky, kx, ic and
// adding the bias after the sum fix the float rounding, and the kernels must match it bit for bit.
std::vector<float> refConv(const Layer& l) {
  std::vector<float> out(static_cast<size_t>(l.N) * l.Cout * l.H * l.W);
  for (int n = 0; n < l.N; ++n)
    for (int oc = 0; oc < l.Cout; ++oc)
      for (int y = 0; y < l.H; ++y)
        for (int x = 0; x < l.W; ++x) {
          float acc = 0.0f;
          for (int ky = 0; ky < 3; ++ky)
            for (int kx = 0; kx < 3; ++kx)
              for (int ic = 0; ic < l.Cin; ++ic) {
                // For example, tap ky = 0 at y = 0 reads row -1. The next line skips such taps
                // entirely rather than multiplying by a zero pad, so a NaN or infinite weight
                // there never reaches acc.
                const int yy = y + ky - 1, xx = x + kx - 1;
                if (yy < 0 || yy >= l.H || xx < 0 || xx >= l.W) continue;
                const float wv = l.w[((oc * l.Cin + ic) * 3 + ky) * 3 + kx];
                const float iv = l.in[((static_cast<size_t>(n) * l.Cin + ic) * l.H + yy) * l.W + xx];
                acc = acc + wv * iv;
              }
          out[((static_cast<size_t>(n) * l.Cout + oc) * l.H + y) * l.W + x] = l.bias[oc] + acc;
        }
  return out;
}

// For each runnable member, runs check twice: once on the member's own function, and once on the
// public simd::conv3x3Range while a ForcedTarget for the member's bit is alive.
template <class Check>
void forEachPath(Check check) {
  for (const Target& t : runnableMembers()) {
    {
      SCOPED_TRACE(std::string(t.name) + " member");
      check(t.Conv3x3Range);
    }
    {
      SCOPED_TRACE(std::string(t.name) + " wrapper");
      // forced lives only to the end of this block, so the member check above runs without it.
      ForcedTarget forced(t.bit);
      // Gives the wrapper the same pointer type as the member path, so one check lambda serves
      // both.
      check(static_cast<Conv3x3RangeFn>(&simd::conv3x3Range));
    }
  }
}

// Compares bit patterns, so a NaN against a number, or -0 against +0, counts as a mismatch. The
// first mismatch ends the helper.
void expectSame(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(bitsOf(got[i]), bitsOf(want[i])) << "element " << i << ": " << got[i] << " vs " << want[i];
  }
}

TEST(Conv3x3, WidthsAcrossEverySplit) {
  // For lane counts 4, 8 and 16: one column, the scalar-only rows, a block exactly
  // filling the interior, a block plus a single vector plus scalar columns, and more.
  const int widths[] = {1, 2, 3, 5, 6, 7, 17, 18, 19, 23, 34, 42, 43, 65, 66, 67, 83, 85, 100, 131};
  struct Case {
    int N, Cin, H, Cout;
  };
  // The last shape, with Cin 0, checks bias-only output at every width. N 2 with Cout 2 checks
  // plane indexing across batches.
  const Case shapes[] = {{1, 1, 1, 1}, {2, 3, 2, 2}, {1, 2, 5, 3}, {1, 0, 3, 2}};
  for (const Case& s : shapes) {
    for (int W : widths) {
      SCOPED_TRACE("Cin " + std::to_string(s.Cin) + " H " + std::to_string(s.H) + " W " + std::to_string(W));
      const Layer l = makeLayer(s.N, s.Cin, s.H, W, s.Cout);
      const std::vector<float> want = refConv(l);
      forEachPath([&](Conv3x3RangeFn conv) {
        // NaN fill: any element the kernel leaves unwritten fails the bit comparison.
        std::vector<float> out(want.size(), NAN);
        // The last two arguments are the plane range [0, N*Cout), which covers every output plane.
        conv(l.in.data(), l.N, l.Cin, l.H, l.W, l.w.data(), l.bias.data(), l.Cout, out.data(), 0, l.N * l.Cout);
        expectSame(out, want);
      });
    }
  }
}

// Element i must equal the bias of plane i / (H*W). For example, i = 200 lies in plane 200 / 148 =
// 1.
TEST(Conv3x3, ZeroChannelsWriteTheBias) {
  const Layer l = makeLayer(1, 0, 4, 37, 3);
  forEachPath([&](Conv3x3RangeFn conv) {
    std::vector<float> out(3 * 4 * 37, NAN);
    conv(l.in.data(), 1, 0, 4, 37, l.w.data(), l.bias.data(), 3, out.data(), 0, 3);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], l.bias[i / (4 * 37)]) << i;
  });
}

// Poisons taps that lie outside the image for every pixel: ky 0 and 2 when H is 1, kx 0 and 2 when
// W is 1. Since NaN*0 and inf*0 are NaN, outputs stay finite only if these taps are skipped.
TEST(Conv3x3, NonFiniteWeightsOutsideTheImageLeaveOutputsFinite) {
  struct Case {
    const char* name;
    int H, W;
    bool rows;  // poison the ky = 0 and 2 taps (else the kx = 0 and 2 taps)
  };
  const Case cases[] = {{"single row", 1, 70, true}, {"single column", 9, 1, false}, {"one pixel", 1, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layer l = makeLayer(1, 2, c.H, c.W, 2);
    for (int oc = 0; oc < 2; ++oc)
      for (int ic = 0; ic < 2; ++ic)
        for (int k = 0; k < 3; ++k) {
          // a is tap (0,k) or (k,0) within the 3×3 kernel, and b is (2,k) or (k,2). For example,
          // rows with k = 1 gives a = 1 and b = 7.
          const int a = c.rows ? 0 * 3 + k : k * 3 + 0;
          const int b = c.rows ? 2 * 3 + k : k * 3 + 2;
          l.w[(oc * 2 + ic) * 9 + a] = NAN;
          // The sign of infinity alternates with the parity of oc + ic, so both signs occur.
          l.w[(oc * 2 + ic) * 9 + b] = (oc + ic) % 2 ? INFINITY : -INFINITY;
        }
    const std::vector<float> want = refConv(l);
    forEachPath([&](Conv3x3RangeFn conv) {
      std::vector<float> out(want.size(), NAN);
      conv(l.in.data(), 1, 2, c.H, c.W, l.w.data(), l.bias.data(), 2, out.data(), 0, 2);
      for (float v : out) ASSERT_TRUE(std::isfinite(v));
      expectSame(out, want);
    });
  }
}

// Plane p = n*Cout + oc. A call with [begin, end) may write only planes in that range.
TEST(Conv3x3, SplitRangesWriteOnlyTheirPlanes) {
  const Layer l = makeLayer(2, 3, 6, 45, 3);  // 6 planes
  const std::vector<float> want = refConv(l);
  const size_t plane = 6 * 45;
  struct Split {
    int begin, end;
  };
  // {2,2} is empty and {5,3} is reversed, so neither may write anything. The other three splits
  // partition the six planes.
  const Split splits[] = {{0, 1}, {1, 4}, {4, 6}, {2, 2}, {5, 3}};
  forEachPath([&](Conv3x3RangeFn conv) {
    std::vector<float> whole(want.size(), NAN);
    for (const Split& s : splits) {
      SCOPED_TRACE("[" + std::to_string(s.begin) + ", " + std::to_string(s.end) + ")");
      std::vector<float> out(want.size(), -7.0f);
      conv(l.in.data(), l.N, l.Cin, l.H, l.W, l.w.data(), l.bias.data(), l.Cout, out.data(), s.begin, s.end);
      for (size_t i = 0; i < out.size(); ++i) {
        // For example, i = 600 gives plane 600 / 270 = 2.
        const int p = static_cast<int>(i / plane);
        if (p >= s.begin && p < s.end) {
          ASSERT_EQ(bitsOf(out[i]), bitsOf(want[i])) << i;
          whole[i] = out[i];
        } else {
          ASSERT_EQ(out[i], -7.0f) << "wrote outside the range at " << i;
        }
      }
    }
    // whole started as NaN, so matching want shows the three splits together cover every plane.
    expectSame(whole, want);
    std::vector<float> out(want.size(), -7.0f);
    // With H = 0 no pixels exist, so even the full plane range must leave the -7 fill intact.
    conv(l.in.data(), l.N, l.Cin, 0, l.W, l.w.data(), l.bias.data(), l.Cout, out.data(), 0, 6);
    for (float v : out) ASSERT_EQ(v, -7.0f) << "H = 0 wrote";
  });
}

}  // namespace
}  // namespace ka::test
