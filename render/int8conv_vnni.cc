/*
 * A custom ONNX Runtime operator that computes an ungrouped 2D convolution of float input with
 * int8 weights. Each call quantises X to uint8 with one scale and zero point, sums exact int32
 * products, and scales back with per-output-channel weight scales plus a float bias. Int8ConvOp
 * reads the attributes and picks a path when a kernel is created, and the first Compute packs the
 * weights once through prepare. Compute then runs checkCall, quantise into a thread-local
 * pixel-major buffer, and convolve. convolve splits output rows over the pool, uses four-pixel
 * tiles where every tap is inside and a per-pixel path elsewhere, then removes the zero point.
 */
#include "render/int8conv_vnni.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/ka_pool.h"

namespace ka {

namespace {

constexpr const char* kOp = "com.pelloran.int8::Int8ConvVNNI: ";

// Test hooks: 0 the fastest path, 1 the four-pixel tile without VNNI, 2 the per-pixel
// generic path everywhere.
std::atomic<int> g_pathMode{0};

bool cpuHasVnni() {
  // Evaluated once through a function-local static; a CPU without AVX2 reports no VNNI.
  static const bool has = [] {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2")) return false;
    // AVX-VNNI: CPUID leaf 7, sub-leaf 1, EAX bit 4.
    unsigned a, b, c, d;
    __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(1));
    return ((a >> 4) & 1u) != 0;
  }();
  return has;
}

// Every shape or value error is thrown as a runtime_error whose message starts with the operator's
// name.
[[noreturn]] void refuse(const std::string& what) { throw std::runtime_error(kOp + what); }

std::string dimsText(const std::vector<int64_t>& d) {
  std::string s = "[";
  for (size_t i = 0; i < d.size(); ++i) s += (i ? "," : "") + std::to_string(d[i]);
  return s + "]";
}

// Ints read with the C API so that a missing attribute is skipped without a message.
std::vector<int64_t> attrInts(const OrtKernelInfo* info, const char* name) {
  const OrtApi& api = Ort::GetApi();
  size_t n = 0;
  // The first call, with a null buffer, only asks for the count; the second fills the vector.
  if (OrtStatus* st = api.KernelInfoGetAttributeArray_int64(info, name, nullptr, &n)) {
    api.ReleaseStatus(st);
    return {};
  }
  std::vector<int64_t> v(n);
  if (n == 0) return v;
  if (OrtStatus* st = api.KernelInfoGetAttributeArray_int64(info, name, v.data(), &n)) {
    api.ReleaseStatus(st);
    return {};
  }
  return v;
}

// Minimum and maximum of data and 0. Non-finite values are reported through bad.
void minmax_avx2(const float* data, size_t n, float& mn, float& mx, bool& bad) {
  // Both accumulators start at 0, so mn <= 0 <= mx always holds. The quantised range then contains
  // 0, and the zero point falls within 0..255.
  __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
  __m256 unord = _mm256_setzero_ps();
  const __m256 inf = _mm256_set1_ps(INFINITY);
  size_t i = 0;
  // Four independent vectors per step, 32 floats in all. The remainder goes to the scalar tail,
  // which checks finiteness value by value.
  for (; i + 32 <= n; i += 32) {
    for (int k = 0; k < 4; ++k) {
      const __m256 v = _mm256_loadu_ps(data + i + 8 * k);
      lo = _mm256_min_ps(lo, v);
      hi = _mm256_max_ps(hi, v);
      // |v| == inf or v is NaN: not (|v| < inf).
      const __m256 a = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
      unord = _mm256_or_ps(unord, _mm256_cmp_ps(a, inf, _CMP_NLT_UQ));
    }
  }
  alignas(32) float l[8], h[8];
  _mm256_store_ps(l, lo);
  _mm256_store_ps(h, hi);
  float a = 0.0f, b = 0.0f;
  for (int k = 0; k < 8; ++k) {
    a = std::min(a, l[k]);
    b = std::max(b, h[k]);
  }
  bool nonFinite = _mm256_movemask_ps(unord) != 0;
  for (; i < n; ++i) {
    const float v = data[i];
    if (!std::isfinite(v)) nonFinite = true;
    a = std::min(a, v);
    b = std::max(b, v);
  }
  mn = a;
  mx = b;
  bad = nonFinite;
}

// Splits X over the pool when pool::parts gives two or more parts, and otherwise scans it on this
// thread. Each range writes slot b / c of lo, hi and nf, with c the ceiling of n / p, and the
// slots are merged serially. Slots start at 0, so an unused one cannot change the result.
void minmax_par(const float* data, size_t n, float& mn, float& mx, bool& bad) {
  const int p = pool::parts(n, 4096);
  if (p < 2) {
    minmax_avx2(data, n, mn, mx, bad);
    return;
  }
  std::vector<float> lo(size_t(p), 0.0f), hi(size_t(p), 0.0f);
  std::vector<char> nf(size_t(p), 0);
  const size_t c = (n + size_t(p) - 1) / size_t(p);
  pool::parallelRange(n, 4096, [&](size_t b, size_t e) {
    bool f = false;
    minmax_avx2(data + b, e - b, lo[b / c], hi[b / c], f);
    nf[b / c] = f;
  });
  mn = 0.0f;
  mx = 0.0f;
  bad = false;
  for (int k = 0; k < p; ++k) {
    mn = std::min(mn, lo[k]);
    mx = std::max(mx, hi[k]);
    bad = bad || nf[k];
  }
}

// Exact sum of x[c] * w[c] over n channels: bytes widened to 16 bits, pairs summed in 32.
inline int32_t dot_u8s8(const uint8_t* x, const int8_t* w, int n) {
  __m256i acc = _mm256_setzero_si256();
  int c = 0;
  // Sixteen channels per step. madd multiplies the widened values and adds neighbouring pairs, at
  // most 2 * 255 * 128 = 65280 per lane, so no step saturates.
  for (; c + 16 <= n; c += 16) {
    const __m256i xv = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + c)));
    const __m256i wv = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + c)));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(xv, wv));
  }
  // Folds the eight lanes to one; the remaining channels are then added one by one.
  __m128i h = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4e));
  h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0xb1));
  int32_t s = _mm_cvtsi128_si32(h);
  for (; c < n; ++c) s += int32_t(x[c]) * int32_t(w[c]);
  return s;
}

// What the interior tiles need of a call: the quantised input's channel layout (Cp bytes
// a pixel, Cq groups of four), the padded output channels Mp, the kernel, strides,
// dilations, the top and left pads and the input width.
struct TileGeometry {
  int Cq, Cp, Mp, KH, KW;
  int stride_h, stride_w, dil_h, dil_w, pad_top, pad_left;
  int W;
};

// Four neighbouring output pixels ow..ow+3 of row oh, all Mp channels, every tap inside.
__attribute__((target("avx2,avxvnni"))) void interior_tile(const TileGeometry& g, const uint8_t* x, const int8_t* w,
                                                            int oh, int ow, int* acc) {
  // Locals, so that the stores into acc cannot make the compiler reload the geometry.
  const int Cq = g.Cq, Cp = g.Cp, Mp = g.Mp, KH = g.KH, KW = g.KW, stride_h = g.stride_h, stride_w = g.stride_w,
            dil_h = g.dil_h, dil_w = g.dil_w, pad_top = g.pad_top, pad_left = g.pad_left, W = g.W;
  // Successive output pixels are stride_w input pixels apart, which is pixStep bytes in the
  // pixel-major buffer.
  const size_t pixStep = size_t(stride_w) * Cp;
  const size_t rowBytes = size_t(W) * Cp;
  // Input position of tap (0, 0) for the first of the four pixels. The caller picks oh and ow so
  // that every tap of all four is inside, which is why no bounds are checked.
  const int ih0 = oh * stride_h - pad_top, iw0 = ow * stride_w - pad_left;
  // Broadcasts one pixel's four channel bytes 4q..4q+3 to all eight lanes; memcpy allows any
  // alignment.
  auto bcast = [](const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm256_set1_epi32(v);
  };
  for (int m0 = 0; m0 < Mp; m0 += 16) {
    // Eight accumulators held in registers: pixels 0-3 times channels m0..m0+7, m0+8..m0+15.
    __m256i a00 = _mm256_setzero_si256(), a01 = a00, a10 = a00, a11 = a00;
    __m256i a20 = a00, a21 = a00, a30 = a00, a31 = a00;
    for (int kh = 0; kh < KH; ++kh) {
      const uint8_t* row = x + size_t(ih0 + kh * dil_h) * rowBytes;
      for (int kw = 0; kw < KW; ++kw) {
        const uint8_t* px = row + size_t(iw0 + kw * dil_w) * Cp;
        // Packed layout [t][q][Mp][4]: starting at m0, 32 bytes hold four input channels for each
        // of eight output channels, so wt and wt + 32 cover channels m0..m0+15.
        const int8_t* wt = w + (size_t(kh * KW + kw) * Cq * Mp + m0) * 4;
        for (int q = 0; q < Cq; ++q, px += 4, wt += size_t(Mp) * 4) {
          const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wt));
          const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wt + 32));
          const __m256i x0 = bcast(px), x1 = bcast(px + pixStep);
          const __m256i x2 = bcast(px + 2 * pixStep), x3 = bcast(px + 3 * pixStep);
          // Each dpbusd multiplies the four unsigned input bytes by the four signed weight bytes
          // in every lane and adds them to that lane's 32-bit sum. The bound in checkCall keeps
          // these sums exact.
          a00 = _mm256_dpbusd_avx_epi32(a00, x0, w0);
          a01 = _mm256_dpbusd_avx_epi32(a01, x0, w1);
          a10 = _mm256_dpbusd_avx_epi32(a10, x1, w0);
          a11 = _mm256_dpbusd_avx_epi32(a11, x1, w1);
          a20 = _mm256_dpbusd_avx_epi32(a20, x2, w0);
          a21 = _mm256_dpbusd_avx_epi32(a21, x2, w1);
          a30 = _mm256_dpbusd_avx_epi32(a30, x3, w0);
          a31 = _mm256_dpbusd_avx_epi32(a31, x3, w1);
        }
      }
    }
    // acc holds Mp ints per output pixel, so pixels ow..ow+3 are Mp apart. Lanes for channels
    // M..Mp-1 receive zeros from the zero-padded weights.
    int* dst = acc + size_t(ow) * Mp + m0;
    auto store = [](int* d, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v); };
    store(dst, a00);
    store(dst + 8, a01);
    store(dst + Mp, a10);
    store(dst + Mp + 8, a11);
    store(dst + 2 * Mp, a20);
    store(dst + 2 * Mp + 8, a21);
    store(dst + 3 * Mp, a30);
    store(dst + 3 * Mp + 8, a31);
  }
}

// The same tile without VNNI: channel pairs widened to 16 bits, each 32-bit lane the sum
// of two exact products (pmaddwd). Same integer sums, half the channels per instruction.
void interior_tile_avx2(const TileGeometry& g, const uint8_t* x, const int16_t* w, int oh, int ow, int* acc) {
  // Cq2 counts channel pairs, Cp / 2, matching the [t][q2][Mp][2] layout of packed16.
  const int Cq2 = g.Cp / 2, Cp = g.Cp, Mp = g.Mp, KH = g.KH, KW = g.KW, stride_h = g.stride_h,
            stride_w = g.stride_w, dil_h = g.dil_h, dil_w = g.dil_w, pad_top = g.pad_top, pad_left = g.pad_left,
            W = g.W;
  const size_t pixStep = size_t(stride_w) * Cp;
  const size_t rowBytes = size_t(W) * Cp;
  const int ih0 = oh * stride_h - pad_top, iw0 = ow * stride_w - pad_left;
  // Puts channel bytes 2q and 2q+1 of one pixel, zero-extended, in the low and high 16 bits of
  // each lane for pmaddwd against the int16 weight pairs.
  auto bcast = [](const uint8_t* p) { return _mm256_set1_epi32(int32_t(p[0]) | (int32_t(p[1]) << 16)); };
  for (int m0 = 0; m0 < Mp; m0 += 16) {
    __m256i a00 = _mm256_setzero_si256(), a01 = a00, a10 = a00, a11 = a00;
    __m256i a20 = a00, a21 = a00, a30 = a00, a31 = a00;
    for (int kh = 0; kh < KH; ++kh) {
      const uint8_t* row = x + size_t(ih0 + kh * dil_h) * rowBytes;
      for (int kw = 0; kw < KW; ++kw) {
        const uint8_t* px = row + size_t(iw0 + kw * dil_w) * Cp;
        // Starting at m0, 32 bytes are sixteen int16 values: one channel pair for each of eight
        // output channels. wt + 16 gives the next eight.
        const int16_t* wt = w + (size_t(kh * KW + kw) * Cq2 * Mp + m0) * 2;
        for (int q = 0; q < Cq2; ++q, px += 2, wt += size_t(Mp) * 2) {
          const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wt));
          const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wt + 16));
          const __m256i x0 = bcast(px), x1 = bcast(px + pixStep);
          const __m256i x2 = bcast(px + 2 * pixStep), x3 = bcast(px + 3 * pixStep);
          a00 = _mm256_add_epi32(a00, _mm256_madd_epi16(x0, w0));
          a01 = _mm256_add_epi32(a01, _mm256_madd_epi16(x0, w1));
          a10 = _mm256_add_epi32(a10, _mm256_madd_epi16(x1, w0));
          a11 = _mm256_add_epi32(a11, _mm256_madd_epi16(x1, w1));
          a20 = _mm256_add_epi32(a20, _mm256_madd_epi16(x2, w0));
          a21 = _mm256_add_epi32(a21, _mm256_madd_epi16(x2, w1));
          a30 = _mm256_add_epi32(a30, _mm256_madd_epi16(x3, w0));
          a31 = _mm256_add_epi32(a31, _mm256_madd_epi16(x3, w1));
        }
      }
    }
    int* dst = acc + size_t(ow) * Mp + m0;
    auto store = [](int* d, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v); };
    store(dst, a00);
    store(dst + 8, a01);
    store(dst + Mp, a10);
    store(dst + Mp + 8, a11);
    store(dst + 2 * Mp, a20);
    store(dst + 2 * Mp + 8, a21);
    store(dst + 3 * Mp, a30);
    store(dst + 3 * Mp + 8, a31);
  }
}

// Sizes of one call: the input, the kernel, strides, dilations, pads and the output.
struct ConvGeometry {
  int N, H, W, M, Cg, KH, KW;
  // Strides, dilations, and pads in ONNX order: top, left, bottom, right.
  int sh, sw, dh, dw, pt, pl, pb, pr;
  int OH, OW;
};

// Per-node state: attributes are fixed at creation and weights are packed on the first Compute.
// The helpers Compute calls are const, so after prepare the packed data is only read.
struct Int8ConvKernel {
  // Defaults, used when an attribute is absent or too short.
  std::vector<int64_t> strides{1, 1}, pads{0, 0, 0, 0}, dilations{1, 1};
  int64_t group = 1;
  bool vnni = false;
  bool tiles = true;  // interior pixels four at a time
  std::once_flag prepared;
  // Prepared from the first call's weights; later calls must bring the same shape.
  int M = 0, Cg = 0, KH = 0, KW = 0;
  // Cp is Cg rounded up to a multiple of 4, Cq is Cp / 4, and Mp is M rounded up to 16. For
  // example, Cg = 3 and M = 20 give Cp = 4, Cq = 1 and Mp = 32.
  int Cp = 0, Cq = 0, Mp = 0;
  std::vector<int8_t> packed;     // [t][q][Mp][4], only with vnni
  std::vector<int16_t> packed16;  // [t][q2][Mp][2], pairs for the AVX2 tile, only without vnni
  // tapSum[t][m] sums weight m over all input channels at tap t, and wsum[m] sums it over every
  // tap; both feed the zero-point correction.
  std::vector<int32_t> tapSum;  // [t][M]
  std::vector<int32_t> wsum;    // [M]
  std::vector<int8_t> weights;  // [t][M][Cg]: tap-major so the generic inner loop is contiguous

  void prepare(const int8_t* w, int M_, int Cg_, int KH_, int KW_);
  void Compute(OrtKernelContext* context);

 private:
  // Input scale and zero point: a real x maps to round(x / scale) + zp, clamped to 0..255.
  struct Quantised {
    float scale;
    int zp;
  };
  // The phases of Compute: the call's shapes checked and its sizes derived; X quantised
  // pixel-major into q; the convolution of q into Y, row by row on the pool.
  ConvGeometry checkCall(const std::vector<int64_t>& xd, const std::vector<int64_t>& wd, size_t nScale,
                         size_t nBias) const;
  Quantised quantise(const ConvGeometry& g, const float* X, std::vector<uint8_t>& q) const;
  void convolve(const ConvGeometry& g, const std::vector<uint8_t>& q, const Quantised& qx, const float* wscale,
                const float* bias, float* Y) const;
};

// Registers inputs X, W, weight scale and bias, with W int8 and the rest float, plus one float
// output on the CPU provider.
struct Int8ConvOp : Ort::CustomOpBase<Int8ConvOp, Int8ConvKernel> {
  void* CreateKernel(const OrtApi&, const OrtKernelInfo* info) const {
    auto* k = new Int8ConvKernel;
    if (auto v = attrInts(info, "strides"); v.size() >= 2) k->strides = {v[0], v[1]};
    // pads are taken only when all four are given, in the order top, left, bottom, right.
    if (auto v = attrInts(info, "pads"); v.size() >= 4) k->pads = {v[0], v[1], v[2], v[3]};
    if (auto v = attrInts(info, "dilations"); v.size() >= 2) k->dilations = {v[0], v[1]};
    int64_t g = 1;
    // A missing group attribute leaves 1; checkCall refuses any other value.
    if (OrtStatus* st = Ort::GetApi().KernelInfoGetAttribute_int64(info, "group", &g)) {
      Ort::GetApi().ReleaseStatus(st);
      g = 1;
    }
    k->group = g;
    // Mode 1 turns off VNNI but keeps the AVX2 tile, and mode 2 turns off tiles. Without VNNI,
    // prepare builds packed16 instead of packed.
    const int mode = g_pathMode.load();
    k->vnni = cpuHasVnni() && mode == 0;
    k->tiles = mode != 2;
    return k;
  }
  const char* GetName() const { return "Int8ConvVNNI"; }
  const char* GetExecutionProviderType() const { return "CPUExecutionProvider"; }
  size_t GetInputTypeCount() const { return 4; }
  ONNXTensorElementDataType GetInputType(size_t i) const {
    return i == 1 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  }
  size_t GetOutputTypeCount() const { return 1; }
  ONNXTensorElementDataType GetOutputType(size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
};

// Reads W as [M][Cg][KH][KW] with tap t = kh * KW + kw. It builds the tap-major copy for the
// generic path, the per-tap and total weight sums, and exactly one of the two tile layouts.
// Entries for output channels M..Mp-1 and input channels Cg..Cp-1 stay zero, so padding bytes of
// the quantised input add nothing.
void Int8ConvKernel::prepare(const int8_t* w, int M_, int Cg_, int KH_, int KW_) {
  M = M_, Cg = Cg_, KH = KH_, KW = KW_;
  Cp = (Cg + 3) & ~3;
  Cq = Cp / 4;
  Mp = (M + 15) & ~15;
  const int T = KH * KW;
  tapSum.assign(size_t(T) * M, 0);
  wsum.assign(size_t(M), 0);
  weights.assign(size_t(T) * M * Cg, 0);
  auto at = [&](int m, int c, int t) { return w[(size_t(m) * Cg + c) * T + t]; };
  for (int m = 0; m < M; ++m)
    for (int t = 0; t < T; ++t) {
      int32_t s = 0;
      for (int c = 0; c < Cg; ++c) {
        s += at(m, c, t);
        weights[(size_t(t) * M + m) * Cg + c] = at(m, c, t);
      }
      tapSum[size_t(t) * M + m] = s;
      wsum[m] += s;
    }
  if (!vnni) {
    const int Cq2 = Cp / 2;
    packed16.assign(size_t(T) * Cq2 * Mp * 2, 0);
    for (int t = 0; t < T; ++t)
      for (int q = 0; q < Cq2; ++q)
        for (int m = 0; m < M; ++m)
          for (int j = 0; j < 2 && 2 * q + j < Cg; ++j)
            packed16[((size_t(t) * Cq2 + q) * Mp + m) * 2 + j] = at(m, 2 * q + j, t);
  }
  if (vnni) {
    packed.assign(size_t(T) * Cq * Mp * 4, 0);
    for (int t = 0; t < T; ++t)
      for (int q = 0; q < Cq; ++q)
        for (int m = 0; m < M; ++m)
          for (int j = 0; j < 4 && 4 * q + j < Cg; ++j)
            packed[((size_t(t) * Cq + q) * Mp + m) * 4 + j] = at(m, 4 * q + j, t);
  }
}

void Int8ConvKernel::Compute(OrtKernelContext* context) {
  Ort::KernelContext ctx(context);
  Ort::ConstValue xv = ctx.GetInput(0), wv = ctx.GetInput(1), sv = ctx.GetInput(2), bv = ctx.GetInput(3);
  const std::vector<int64_t> xd = xv.GetTensorTypeAndShapeInfo().GetShape();
  const std::vector<int64_t> wd = wv.GetTensorTypeAndShapeInfo().GetShape();
  const size_t nScale = sv.GetTensorTypeAndShapeInfo().GetElementCount();
  const size_t nBias = bv.GetTensorTypeAndShapeInfo().GetElementCount();
  const ConvGeometry g = checkCall(xd, wd, nScale, nBias);
  const int N = g.N, M = g.M, Cg = g.Cg, KH = g.KH, KW = g.KW, OH = g.OH, OW = g.OW;

  const float* X = xv.GetTensorData<float>();
  const int8_t* Wt = wv.GetTensorData<int8_t>();
  const float* wscale = sv.GetTensorData<float>();
  const float* bias = bv.GetTensorData<float>();
  // The output is allocated before preparing and before the empty-size return, so Y with shape [N,
  // M, OH, OW] exists even when it has no elements.
  Ort::UnownedValue yv = ctx.GetOutput(0, std::vector<int64_t>{N, M, OH, OW});
  float* Y = yv.GetTensorMutableData<float>();

  // Packing uses only the first call's weight values; later calls with the same shape reuse them
  // without reading their own weights.
  std::call_once(prepared, [&] { prepare(Wt, M, Cg, KH, KW); });
  if (M != this->M || Cg != this->Cg || KH != this->KH || KW != this->KW)
    refuse("the weights are " + dimsText(wd) + " but the node was prepared for [" + std::to_string(this->M) + "," +
           std::to_string(this->Cg) + "," + std::to_string(this->KH) + "," + std::to_string(this->KW) + "]");
  // Nothing is computed when N, OH or OW is 0.
  if (size_t(N) * OH * OW == 0) return;

  // Reused per calling thread: a fresh megabyte-sized buffer each call costs page faults.
  // The workers must see the calling thread's buffer: bind a reference before the loops.
  thread_local std::vector<uint8_t> scratch;
  std::vector<uint8_t>& q = scratch;
  const Quantised qx = quantise(g, X, q);
  convolve(g, q, qx, wscale, bias, Y);
}

// Refuses every shape or attribute value outside the limits below, and derives the output size as
// ints.
ConvGeometry Int8ConvKernel::checkCall(const std::vector<int64_t>& xd, const std::vector<int64_t>& wd, size_t nScale,
                                       size_t nBias) const {
  if (xd.size() != 4) refuse("X is " + dimsText(xd) + ", expected rank 4 [N,Cin,H,W]");
  if (wd.size() != 4) refuse("the weights are " + dimsText(wd) + ", expected rank 4 [M,Cg,KH,KW]");
  if (group != 1) refuse("group is " + std::to_string(group) + ", only ungrouped convolutions (group 1) are computed");
  auto outside = [](int64_t v) { return v < 1 || v > 65535; };
  if (outside(strides[0]) || outside(strides[1]))
    refuse("strides are [" + std::to_string(strides[0]) + "," + std::to_string(strides[1]) +
           "], expected at least 1 (and at most 65535)");
  if (outside(dilations[0]) || outside(dilations[1]))
    refuse("dilations are [" + std::to_string(dilations[0]) + "," + std::to_string(dilations[1]) +
           "], expected at least 1 (and at most 65535)");
  for (int64_t p : pads)
    if (p < 0 || p > 65535) refuse("pads are " + dimsText(pads) + ", expected values in [0, 65535]");
  for (int64_t d : xd)
    if (d < 0 || d > std::numeric_limits<int32_t>::max()) refuse("X is " + dimsText(xd) + ", dims beyond 32 bits");
  for (int64_t d : wd)
    if (d < 1 || d > 65535) refuse("the weights are " + dimsText(wd) + ", expected dims in [1, 65535]");
  if (xd[1] != wd[1])
    refuse("X has Cin=" + std::to_string(xd[1]) + " channels and the weights Cg=" + std::to_string(wd[1]) +
           ", expected them equal");
  // Every int32 sum stays exact: |acc|, |zp * Z| <= 255 * 128 * Cg * KH * KW.
  if (wd[1] * wd[2] * wd[3] > 65535)
    refuse("the weights are " + dimsText(wd) + ", Cg*KH*KW above 65535 would overflow the int32 sums");
  const int64_t M64 = wd[0];
  if (int64_t(nScale) != M64)
    refuse("the weight scale has " + std::to_string(nScale) + " values, expected M=" + std::to_string(M64));
  if (int64_t(nBias) != M64)
    refuse("the bias has " + std::to_string(nBias) + " values, expected M=" + std::to_string(M64));

  ConvGeometry g;
  g.N = int(xd[0]), g.H = int(xd[2]), g.W = int(xd[3]);
  g.M = int(wd[0]), g.Cg = int(wd[1]), g.KH = int(wd[2]), g.KW = int(wd[3]);
  g.sh = int(strides[0]), g.sw = int(strides[1]), g.dh = int(dilations[0]), g.dw = int(dilations[1]);
  g.pt = int(pads[0]), g.pl = int(pads[1]), g.pb = int(pads[2]), g.pr = int(pads[3]);
  const int H = g.H, W = g.W, KH = g.KH, KW = g.KW, dh = g.dh, dw = g.dw, sh = g.sh, sw = g.sw;
  const int pt = g.pt, pl = g.pl, pb = g.pb, pr = g.pr;
  // ONNX output size floor((H + pads - (KH - 1) * dh - 1) / sh) + 1. For example, H = 224, pads 1
  // + 1, KH = 3, dh = 1 and sh = 2 give 223 / 2 + 1 = 112.
  const int64_t OH64 = (int64_t(H) + pt + pb - int64_t(KH - 1) * dh - 1) / sh + 1;
  const int64_t OW64 = (int64_t(W) + pl + pr - int64_t(KW - 1) * dw - 1) / sw + 1;
  // A negative numerator is refused on its own because C++ division truncates toward zero: -1 / 2
  // + 1 would give 1 rather than 0.
  if (int64_t(H) + pt + pb - int64_t(KH - 1) * dh - 1 < 0 || int64_t(W) + pl + pr - int64_t(KW - 1) * dw - 1 < 0)
    refuse("the kernel " + dimsText(wd) + " with its pads and dilations does not fit X " + dimsText(xd));
  // OH * OW must fit in int32, since output indices are formed from ints.
  if (OH64 * OW64 > std::numeric_limits<int32_t>::max()) refuse("the output of X " + dimsText(xd) + " is too large");
  g.OH = int(OH64), g.OW = int(OW64);
  return g;
}

// Asymmetric per-tensor quantisation over the range of X and 0: scale = (mx - mn) / 255 and zp =
// round(-mn / scale). With mn = -1 and mx = 3, scale = 4/255 and zp = round(63.75) = 64, so -1
// maps to 0 and 3 to 255. An all-zero X gives scale 1 and zp 0.
Int8ConvKernel::Quantised Int8ConvKernel::quantise(const ConvGeometry& g, const float* X,
                                                   std::vector<uint8_t>& q) const {
  const int N = g.N, H = g.H, W = g.W, Cg = g.Cg;
  const size_t n = size_t(N) * Cg * H * W;
  float mn = 0.0f, mx = 0.0f;
  bool bad = false;
  minmax_par(X, n, mn, mx, bad);
  // mx - mn can overflow to infinity even with finite values, for example -3e38 and 3e38, and that
  // case is refused too.
  if (bad || !std::isfinite(mx - mn)) refuse("X holds a NaN or an infinity; its range cannot be quantised");
  float scale = (mx - mn) / 255.0f;
  if (!(scale > 0.0f)) scale = 1.0f;
  const int zp = int(std::clamp(std::nearbyint(-mn / scale), 0.0f, 255.0f));

  // Quantised input: pixel-major, Cp bytes a pixel, padding channels at the zero point.
  const size_t HW = size_t(H) * W, pixels = size_t(N) * HW;
  q.resize(pixels * Cp);
  std::fill(q.begin(), q.end(), uint8_t(zp));
  const __m256 vscale = _mm256_set1_ps(scale), vzpf = _mm256_set1_ps(float(zp)), v255 = _mm256_set1_ps(255.0f);
  // Byte 0 of each 32-bit lane to the lane's first four bytes; then both lanes' words together.
  const __m256i lowBytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8,
                                            12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i gather2 = _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1);
  // Work is split over all N * H * W pixels, and each range is cut further at image boundaries
  // because the source address depends on the image.
  pool::parallelRange(pixels, 1, [&](size_t b, size_t e) {
    for (size_t p0 = b; p0 < e;) {
      const size_t img = p0 / HW, end = std::min(e, (img + 1) * HW);
      // Blocks of 64 pixels keep the interleaved writes inside the first-level cache.
      for (size_t t0 = p0; t0 < end; t0 += 64) {
        const size_t t1 = std::min(end, t0 + 64);
        int c0 = 0;
        // Eight channels by eight pixels: quantise channel-wise, transpose, store each
        // pixel's eight bytes at once.
        for (; c0 + 8 <= Cg; c0 += 8) {
          // p counts pixels over the whole batch as img * HW + pixel. Subtracting img * HW makes
          // src[k * HW + p] address channel c0 + k of image img at that pixel.
          const float* src = X + (img * Cg + c0) * HW - img * HW;
          size_t p = t0;
          for (; p + 8 <= t1; p += 8) {
            __m256i r[8];
            for (int k = 0; k < 8; ++k) {
              // Same arithmetic as the scalar tails (divide, round, add zp, clamp), so every path
              // writes the same byte for a value.
              __m256 v = _mm256_round_ps(_mm256_div_ps(_mm256_loadu_ps(src + size_t(k) * HW + p), vscale),
                                         _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
              v = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(v, vzpf), _mm256_setzero_ps()), v255);
              r[k] = _mm256_cvtps_epi32(v);
            }
            // Transposes the 8x8 block of int32 so that rows[j] holds the eight channels of pixel
            // p + j. The values are already within 0..255, so keeping each low byte is exact.
            const __m256i t0v = _mm256_unpacklo_epi32(r[0], r[1]), t1v = _mm256_unpackhi_epi32(r[0], r[1]);
            const __m256i t2v = _mm256_unpacklo_epi32(r[2], r[3]), t3v = _mm256_unpackhi_epi32(r[2], r[3]);
            const __m256i t4v = _mm256_unpacklo_epi32(r[4], r[5]), t5v = _mm256_unpackhi_epi32(r[4], r[5]);
            const __m256i t6v = _mm256_unpacklo_epi32(r[6], r[7]), t7v = _mm256_unpackhi_epi32(r[6], r[7]);
            const __m256i u0 = _mm256_unpacklo_epi64(t0v, t2v), u1 = _mm256_unpackhi_epi64(t0v, t2v);
            const __m256i u2 = _mm256_unpacklo_epi64(t1v, t3v), u3 = _mm256_unpackhi_epi64(t1v, t3v);
            const __m256i u4 = _mm256_unpacklo_epi64(t4v, t6v), u5 = _mm256_unpackhi_epi64(t4v, t6v);
            const __m256i u6 = _mm256_unpacklo_epi64(t5v, t7v), u7 = _mm256_unpackhi_epi64(t5v, t7v);
            const __m256i rows[8] = {
                _mm256_permute2x128_si256(u0, u4, 0x20), _mm256_permute2x128_si256(u1, u5, 0x20),
                _mm256_permute2x128_si256(u2, u6, 0x20), _mm256_permute2x128_si256(u3, u7, 0x20),
                _mm256_permute2x128_si256(u0, u4, 0x31), _mm256_permute2x128_si256(u1, u5, 0x31),
                _mm256_permute2x128_si256(u2, u6, 0x31), _mm256_permute2x128_si256(u3, u7, 0x31)};
            for (int j = 0; j < 8; ++j) {
              const __m256i b = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(rows[j], lowBytes), gather2);
              _mm_storel_epi64(reinterpret_cast<__m128i*>(q.data() + (p + j) * Cp + c0), _mm256_castsi256_si128(b));
            }
          }
          for (; p < t1; ++p)
            for (int k = 0; k < 8; ++k) {
              const float r = std::nearbyint(src[size_t(k) * HW + p] / scale) + float(zp);
              q[p * Cp + c0 + k] = uint8_t(std::clamp(r, 0.0f, 255.0f));
            }
        }
        // Channels left over when Cg is not a multiple of 8 are written one byte per pixel, Cp
        // bytes apart.
        for (int c = c0; c < Cg; ++c) {
          const float* src = X + (img * Cg + c) * HW - img * HW;
          uint8_t* dst = q.data() + c;
          size_t p = t0;
          for (; p + 8 <= t1; p += 8) {
            // Round to nearest, ties to even (the default mode), as the scalar tail does.
            __m256 r = _mm256_round_ps(_mm256_div_ps(_mm256_loadu_ps(src + p), vscale),
                                       _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            r = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(r, vzpf), _mm256_setzero_ps()), v255);
            alignas(32) int32_t b[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(b), _mm256_cvtps_epi32(r));
            for (int k = 0; k < 8; ++k) dst[(p + k) * Cp] = uint8_t(b[k]);
          }
          for (; p < t1; ++p) {
            const float r = std::nearbyint(src[p] / scale) + float(zp);
            dst[p * Cp] = uint8_t(std::clamp(r, 0.0f, 255.0f));
          }
        }
      }
      p0 = end;
    }
  });
  return {scale, zp};
}

// For each output row, raw sums go into acc and zero-point weight sums into corr. The float
// results are formed pixel-major in res, then scattered into Y. The three buffers are allocated
// once per pool range and reused for its rows.
void Int8ConvKernel::convolve(const ConvGeometry& g, const std::vector<uint8_t>& q, const Quantised& qx,
                              const float* wscale, const float* bias, float* Y) const {
  const int H = g.H, W = g.W, M = g.M, Cg = g.Cg, KH = g.KH, KW = g.KW;
  const int sh = g.sh, sw = g.sw, dh = g.dh, dw = g.dw, pt = g.pt, pl = g.pl;
  const int OH = g.OH, OW = g.OW;
  const float scale = qx.scale;
  const int zp = qx.zp;
  const size_t N = size_t(g.N), HW = size_t(H) * W;
  // Interior rows and columns: every tap inside.
  auto firstInside = [](int pad, int s) { return (pad + s - 1) / s; };
  auto lastInside = [](int size, int pad, int K, int d, int s) {
    const int64_t v = int64_t(size) - 1 - int64_t(K - 1) * d + pad;
    return v < 0 ? -1 : int(v / s);
  };
  const int ohLo = firstInside(pt, sh), ohHi = std::min(OH - 1, lastInside(H, pt, KH, dh, sh));
  // With W = 10, pl = pr = 1, KW = 3 and stride 1, OW = 10, owLo = 1 and owHi = 8. Tiles then
  // cover columns 1..4 and 5..8, and the generic path covers columns 0 and 9.
  const int owLo = firstInside(pl, sw), owHi = std::min(OW - 1, lastInside(W, pl, KW, dw, sw));
  const int S = Mp;  // both tiles store whole 16-channel blocks
  const int OWp = (OW + 3) & ~3;
  std::vector<float> kscale(static_cast<size_t>(M));  // scale * weight scale, one float product
  for (int m = 0; m < M; ++m) kscale[m] = scale * wscale[m];

  const TileGeometry tg{Cq, Cp, Mp, KH, KW, sh, sw, dh, dw, pt, pl, W};
  pool::parallelRange(N * OH, 1, [&](size_t rb, size_t re) {
    std::vector<int32_t> acc(size_t(S) * OWp);
    std::vector<int32_t> corr(size_t(OW) * M);
    std::vector<float> res(size_t(OW) * M);
    const __m256i vzp = _mm256_set1_epi32(zp);
    for (size_t r = rb; r < re; ++r) {
      // Row r of the pool range is image r / OH, output row r % OH.
      const int img = int(r / OH), oh = int(r % OH);
      const uint8_t* xq = q.data() + size_t(img) * HW * Cp;
      const bool rowInterior = oh >= ohLo && oh <= ohHi;
      int ow = 0;
      // Per-pixel path: taps outside the input are skipped, so padding adds nothing to acc. Only
      // the first M entries of the pixel's acc slot are filled.
      auto generic = [&](int o) {
        int32_t* a = acc.data() + size_t(o) * S;
        std::fill(a, a + M, 0);
        for (int kh = 0; kh < KH; ++kh) {
          const int ih = oh * sh - pt + kh * dh;
          if (ih < 0 || ih >= H) continue;
          for (int kw = 0; kw < KW; ++kw) {
            const int iw = o * sw - pl + kw * dw;
            if (iw < 0 || iw >= W) continue;
            const uint8_t* px = xq + (size_t(ih) * W + iw) * Cp;
            const int8_t* wt = weights.data() + size_t(kh * KW + kw) * M * Cg;
            for (int m = 0; m < M; ++m) a[m] += dot_u8s8(px, wt + size_t(m) * Cg, Cg);
          }
        }
      };
      // Tiles run only within owLo..owHi and only while four whole pixels fit. Columns before owLo
      // and after the last tile go to the generic path.
      if (tiles && rowInterior && owLo <= owHi) {
        for (; ow < owLo; ++ow) generic(ow);
        for (; ow + 3 <= owHi; ow += 4) {
          if (vnni)
            interior_tile(tg, xq, packed.data(), oh, ow, acc.data());
          else
            interior_tile_avx2(tg, xq, packed16.data(), oh, ow, acc.data());
        }
      }
      for (; ow < OW; ++ow) generic(ow);
      // Finish: take out the zero point over the inside taps, scale, add the bias. Z is
      // wsum for pixels with every tap inside, the inside taps' tapSum otherwise.
      for (int o = 0; o < OW; ++o) {
        int32_t* z = corr.data() + size_t(o) * M;
        if (rowInterior && o >= owLo && o <= owHi) {
          std::copy(wsum.begin(), wsum.end(), z);
          continue;
        }
        std::fill(z, z + M, 0);
        for (int kh = 0; kh < KH; ++kh) {
          const int ih = oh * sh - pt + kh * dh;
          if (ih < 0 || ih >= H) continue;
          for (int kw = 0; kw < KW; ++kw) {
            const int iw = o * sw - pl + kw * dw;
            if (iw < 0 || iw >= W) continue;
            const int32_t* ts = tapSum.data() + size_t(kh * KW + kw) * M;
            for (int m = 0; m < M; ++m) z[m] += ts[m];
          }
        }
      }
      // Pixel-major results first (eight channels a step, multiply then add), then one
      // contiguous row per output channel.
      for (int o = 0; o < OW; ++o) {
        const int32_t* a = acc.data() + size_t(o) * S;
        const int32_t* z = corr.data() + size_t(o) * M;
        float* t = res.data() + size_t(o) * M;
        int m = 0;
        for (; m + 8 <= M; m += 8) {
          // acc - zp * Z for each channel, then converted to float, multiplied by kscale and added
          // to the bias.
          const __m256i d = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + m)),
                                             _mm256_mullo_epi32(vzp, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(z + m))));
          const __m256 f = _mm256_mul_ps(_mm256_cvtepi32_ps(d), _mm256_loadu_ps(kscale.data() + m));
          _mm256_storeu_ps(t + m, _mm256_add_ps(f, _mm256_loadu_ps(bias + m)));
        }
        // Tail channels when M is not a multiple of 8, with the same formula.
        for (; m < M; ++m) t[m] = float(a[m] - zp * z[m]) * kscale[m] + bias[m];
      }
      // Y is [N, M, OH, OW], so each channel's OW results form one contiguous run.
      for (int m = 0; m < M; ++m) {
        float* y = Y + ((size_t(img) * M + m) * OH + oh) * OW;
        for (int o = 0; o < OW; ++o) y[o] = res[size_t(o) * M + m];
      }
    }
  });
}

}  // namespace

// Both hooks write the one shared mode, so the last call wins, and turning either off restores
// mode 0.
void int8ConvForceGeneric(bool on) { g_pathMode.store(on ? 2 : 0); }
void int8ConvForceNoVnni(bool on) { g_pathMode.store(on ? 1 : 0); }
bool int8ConvHasVnni() { return cpuHasVnni(); }

// One static operator object, returned to every caller.
const OrtCustomOp* int8ConvVnniOp() {
  static Int8ConvOp op;
  return &op;
}

}  // namespace ka
