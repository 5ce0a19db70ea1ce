// The teeth pass: donor index, mouth shift, retrieval, candidate list, blend head, hold.
// Every sum runs in a fixed order and every parallel chunk writes only its own slots, so
// the bytes do not depend on the worker count.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/ka_image.h"
#include "kernels/ka_pool.h"
#include "kernels/ka_simd.h"
#include "teeth/ka_tessera.h"

namespace ka::tessera {
namespace {

// Uses the same "teeth: " prefix as the head reader; the constructor's checks reject bad banks,
// weights and configurations through here.
[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error("teeth: " + msg); }

// x rounded to binary16 (nearest even, overflow to infinity) and read back.
inline float h(float x) { return _cvtsh_ss(_cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT)); }

// Decimal text of a 128-bit integer, since std::to_string has no overload for it. Negation happens
// in unsigned arithmetic, so the most negative value still converts.
std::string i128(__int128 v) {
  if (v == 0) return "0";
  const bool neg = v < 0;
  unsigned __int128 u = neg ? -(unsigned __int128)v : (unsigned __int128)v;
  std::string s;
  while (u) {
    s.insert(s.begin(), char('0' + int(u % 10)));
    u /= 10;
  }
  return neg ? "-" + s : s;
}

// Ascending, equal values in ascending index order; a NaN sorts after every number.
std::vector<int32_t> stableArgsort(const std::vector<float>& v) {
  std::vector<int32_t> idx(v.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = int32_t(i);
  // x < y is false whenever a NaN is involved. The second clause puts NaN after numbers, and two
  // NaNs compare equal, so they keep index order: {2, NaN, 1, 2} sorts to indices {2, 0, 3, 1}.
  std::stable_sort(idx.begin(), idx.end(), [&](int32_t a, int32_t b) {
    const float x = v[size_t(a)], y = v[size_t(b)];
    return x < y || (!std::isnan(x) && std::isnan(y));
  });
  return idx;
}

// Block means over f x f, remainder rows and columns ignored; sums row by row, left to
// right, then times the float 1/(f*f). Writes every element of the planes x (H/f) x (W/f)
// output.
void avgPoolTo(const float* in, int planes, int H, int W, int f, float* out) {
  const int Ho = H / f, Wo = W / f;
  // The reciprocal is rounded to float once and then multiplied; for f = 2 and 4 it is exact
  // (0.25, 0.0625). With H = 10 and f = 4, Ho = 2 and rows 8 and 9 are dropped.
  const float scale = 1.0f / float(f * f);
  for (int p = 0; p < planes; ++p) {
    const float* src = in + size_t(p) * size_t(H) * size_t(W);
    float* dst = out + size_t(p) * size_t(Ho) * size_t(Wo);
    for (int y = 0; y < Ho; ++y)
      for (int x = 0; x < Wo; ++x) {
        float s = 0.0f;
        for (int by = 0; by < f; ++by)
          for (int bx = 0; bx < f; ++bx) s += src[size_t(y * f + by) * size_t(W) + size_t(x * f + bx)];
        dst[size_t(y) * size_t(Wo) + size_t(x)] = s * scale;
      }
  }
}

void avgPool(const float* in, int planes, int H, int W, int f, std::vector<float>* out) {
  out->resize(size_t(planes) * size_t(H / f) * size_t(W / f));
  avgPoolTo(in, planes, H, W, f, out->data());
}

// The ReLU, when asked, runs on each chunk's own planes right after they are computed.
void conv3x3(const float* in, int N, int Cin, int H, int W, const float* weight, const float* bias, int Cout,
             bool relu, std::vector<float>* out) {
  const size_t plane = size_t(H) * size_t(W);
  out->resize(size_t(N) * size_t(Cout) * plane);  // every element is written below
  float* o = out->data();
  // Work is split over the N x Cout output planes. The ReLU covers exactly the planes b to e-1
  // that this chunk handed to the kernel, so no chunk touches another chunk's output.
  pool::parallelRange(size_t(N) * size_t(Cout), 1, [&](size_t b, size_t e) {
    simd::conv3x3Range(in, N, Cin, H, W, weight, bias, Cout, o, int(b), int(e));
    if (relu)
      for (size_t i = b * plane; i < e * plane; ++i) o[i] = std::max(o[i], 0.0f);
  });
}

int32_t clampShift(double v) {
  // Real offsets are a few pixels; the clamp only keeps crafted centres convertible.
  const double lim = double(1 << 30);
  return int32_t(std::max(-lim, std::min(lim, v)));
}

}  // namespace

void GeometryStamp::checkCanvasSide() const {
  if (canvas_w > kMaxImageSide || canvas_h > kMaxImageSide)
    fail("canvas " + std::to_string(canvas_w) + "x" + std::to_string(canvas_h) + " exceeds " +
         std::to_string(kMaxImageSide) + " pixels a side");
}

// The sums run in int64_t so an origin plus a size near INT32_MAX cannot wrap. With a canvas 512
// wide, pad 8, window_x0 100 and width 128, columns 92 to 235 are needed and the check passes.
void GeometryStamp::checkWindowInCanvas() const {
  const int64_t p = pad;
  if (window_x0 - p < 0 || window_y0 - p < 0 || int64_t(window_x0) + window_w + p > canvas_w ||
      int64_t(window_y0) + window_h + p > canvas_h)
    fail("window grown by pad " + std::to_string(pad) + " leaves the " + std::to_string(canvas_w) + "x" +
         std::to_string(canvas_h) + " canvas; shifted windows are read from the canvas");
}

// Validates the bank, weights and configuration before copying anything. It then derives each
// donor's placement shift, the window geometry and the band mask, and builds the coarse index last
// because the index reads all of them.
TeethPass::TeethPass(const BankData& bank, const HeadWeights& w, const ServeConfig& c)
    : stamp(bank.stamp), config(c), weights(w) {
  stamp.validate();
  const GeometryStamp& s = stamp;
  // expected is computed in 128 bits so that no stamp can overflow the product before the
  // comparison.
  const __int128 expected = __int128(bank.n_donors) * s.storedH() * s.storedW() * 3;
  if (__int128(bank.track.size()) != expected)
    fail("reference track is " + std::to_string(bank.track.size()) + " bytes, the stamp requires " + i128(expected) +
         " (n * stored_h * stored_w * 3) \xE2\x80\x94 a decoder that delivered a different pixel format would land "
         "here");
  if (bank.aperture.size() != size_t(bank.n_donors) || bank.cent.size() != 2 * size_t(bank.n_donors))
    fail("bank sidecar arrays disagree with n_donors");
  if (bank.n_donors < 1) fail("the bank holds no donor");
  // The sizes follow the head shapes: 16 x 7 x 3 x 3 = 1008, 16 x 16 x 3 x 3 = 2304 and 1 x 16 x 3
  // x 3 = 144.
  if (w.cand0_w.size() != 1008 || w.cand0_b.size() != 16 || w.cand2_w.size() != 2304 || w.cand2_b.size() != 16 ||
      w.cand4_w.size() != 144 || w.cand4_b.size() != 1)
    fail("head weights hold " + std::to_string(w.params()) + " floats, not the BlendHead(16) candidate network");
  s.checkCanvasSide();
  if (s.window_w % 2 || s.window_h % 2)
    fail("window " + std::to_string(s.window_w) + "x" + std::to_string(s.window_h) +
         " has an odd side; the blend head works at half resolution");
  s.checkWindowInCanvas();
  struct Range {
    const char* name;
    int32_t v, lo, hi;
  };
  // cut has no real lower bound: a zero or negative cut makes retrieveSelect scan nothing and fall
  // back to the single best donor. All the bounds are inclusive.
  const Range ranges[] = {{"kshort", c.kshort, 1, 65536},        {"K", c.K, 1, 1024},
                          {"cut", c.cut, INT32_MIN, 65536},      {"hysteresis", c.hysteresis, 0, 1024},
                          {"lookahead", c.lookahead, 0, 1024}};
  for (const Range& r : ranges)
    if (r.v < r.lo || r.v > r.hi)
      fail("serve configuration " + std::string(r.name) + " is " + std::to_string(r.v) + ", the pass serves " +
           (r.lo == INT32_MIN ? std::string("at most ") : std::to_string(r.lo) + " to ") + std::to_string(r.hi));
  if (!std::isfinite(bank.c_canon[0]) || !std::isfinite(bank.c_canon[1])) fail("c_canon is not finite");
  for (size_t i = 0; i < bank.cent.size(); ++i)
    if (!std::isfinite(bank.cent[i])) fail("cent of donor " + std::to_string(i / 2) + " is not finite");
  for (size_t i = 0; i < bank.aperture.size(); ++i)
    if (!std::isfinite(bank.aperture[i])) fail("aperture of donor " + std::to_string(i) + " is not finite");

  n = bank.n_donors;
  track = bank.track;
  aperture = bank.aperture;
  cCanon[0] = bank.c_canon[0];
  cCanon[1] = bank.c_canon[1];
  dy.resize(size_t(n));
  dx.resize(size_t(n));
  for (int32_t i = 0; i < n; ++i) {
    // cent holds x then y for each donor, and cCanon[0] is x, so dx comes from even slots and dy
    // from odd ones. rint rounds halves to even, so 130.5 - 128 = 2.5 becomes 2.
    dx[size_t(i)] = clampShift(std::rint(bank.cent[2 * size_t(i)] - cCanon[0]));
    dy[size_t(i)] = clampShift(std::rint(bank.cent[2 * size_t(i) + 1] - cCanon[1]));
  }
  H = s.window_h;
  W = s.window_w;
  // The quarter sizes truncate: H = 90 gives Hq = 22, and the last two rows never reach the index.
  Hq = H / 4;
  Wq = W / 4;
  sh_ = int32_t(s.storedH());
  sw_ = int32_t(s.storedW());
  // pr0_ and pc0_ tie window coordinates to stored patch coordinates: window row r under placement
  // oy reads patch row r + oy - pr0_.
  pr0_ = s.band_r0 + s.pad - s.shift_margin;
  pc0_ = s.band_c0 + s.pad - s.shift_margin;
  bandMask.assign(size_t(H) * size_t(W), 0);
  for (int r = s.band_r0; r < s.band_r1; ++r)
    for (int col = s.band_c0; col < s.band_c1; ++col) bandMask[size_t(r) * size_t(W) + size_t(col)] = 1;
  buildIndex();
}

TeethPass::~TeethPass() = default;

// Offsets s - f by pad and clamps the result into [0, 2 pad]: with pad 8, s = 3 and f = -2 give
// 13, while s = 10 and f = 0 give 16.
int32_t TeethPass::placement(int32_t s, int32_t f) const {
  const int64_t v = int64_t(stamp.pad) + s - f;
  return int32_t(std::clamp<int64_t>(v, 0, 2 * int64_t(stamp.pad)));
}

// Converts rows r0 to r1-1 of donor d's window, at zero frame shift, into three fp16 planes HW
// apart. Each requested row of every plane is zeroed first, so pixels the patch does not cover
// read as 0.
void TeethPass::canonicalWindowF16Rows(int d, uint16_t* out, int r0, int r1) const {
  r0 = std::max(r0, 0);
  r1 = std::min(r1, H);
  const size_t HW = size_t(H) * size_t(W);
  for (int c = 0; c < 3; ++c)
    for (int r = r0; r < r1; ++r) std::memset(out + c * HW + size_t(r) * size_t(W), 0, size_t(W) * 2);
  const int oy = placement(dy[size_t(d)], 0), ox = placement(dx[size_t(d)], 0);
  const int c0 = std::max(pc0_ - ox, 0), c1 = std::min(pc0_ + sw_ - ox, W);
  if (c0 >= c1) return;
  const uint8_t* patch = track.data() + size_t(d) * size_t(sh_) * size_t(sw_) * 3;
  for (int r = r0; r < r1; ++r) {
    const int pr = r + oy - pr0_;
    if (pr < 0 || pr >= sh_) continue;
    simd::rgb8ToPlanarF16(patch + (size_t(pr) * size_t(sw_) + size_t(c0 + ox - pc0_)) * 3,
                          out + size_t(r) * size_t(W) + size_t(c0), HW, size_t(c1 - c0));
  }
}

void TeethPass::canonicalWindowF16(int d, uint16_t* out) const { canonicalWindowF16Rows(d, out, 0, H); }

// Fills index with one quarter-resolution fp16 image per donor: the window in fp16, widened to
// float, averaged over 4 x 4 blocks and narrowed back. Each chunk owns its buffers and writes only
// the slots at d x 3Q.
void TeethPass::buildIndex() {
  const size_t HW = size_t(H) * size_t(W), Q = size_t(Hq) * size_t(Wq);
  index.assign(size_t(n) * 3 * Q, 0);
  pool::parallelRange(size_t(n), 1, [&](size_t b, size_t e) {
    std::vector<uint16_t> win(3 * HW);
    std::vector<float> f(3 * HW), pooled;
    for (size_t d = b; d < e; ++d) {
      canonicalWindowF16(int(d), win.data());
      simd::f16ToF32(win.data(), f.data(), 3 * HW);
      avgPool(f.data(), 3, H, W, 4, &pooled);
      simd::f32ToF16(pooled.data(), index.data() + d * 3 * Q, 3 * Q);
    }
  });
}

// A 256 x 256 table of |h(v[b] - v[a])| with v[i] = h(i / 255), indexed query byte first, the way
// exactTermFromBand reads it. The static initialiser runs once.
const float* TeethPass::dTable() {
  static const std::vector<float> table = [] {
    std::vector<float> t(256 * 256);
    float v[256];
    for (int i = 0; i < 256; ++i) v[i] = h(float(i) / 255.0f);
    for (int a = 0; a < 256; ++a)
      for (int b = 0; b < 256; ++b) t[size_t(a) * 256 + size_t(b)] = std::fabs(h(v[b] - v[a]));
    return t;
  }();
  return table.data();
}

// A given shift is taken as (row, column). Without one, the shift is the rounded centroid of pi
// pixels at 128 or above, minus cCanon, with rows measured against cCanon[1]; a centroid column of
// 131.4 with cCanon[0] = 128 gives 3. Any shift larger than pad is refused, which keeps shifted
// windows inside the canvas range that checkWindowInCanvas verified.
bool TeethPass::deriveShift(const uint8_t* pi, const int32_t* shift, int32_t* outDy, int32_t* outDx,
                            std::string* reason) const {
  double sy, sx;
  if (shift) {
    sy = shift[0];
    sx = shift[1];
  } else {
    double rows = 0, cols = 0;
    uint64_t count = 0;
    const int cw = stamp.canvas_w, ch = stamp.canvas_h;
    for (int r = 0; r < ch; ++r)
      for (int c = 0; c < cw; ++c)
        if (pi[size_t(r) * size_t(cw) + size_t(c)] >= 128) {
          rows += r;
          cols += c;
          ++count;
        }
    if (!count) {
      *reason = "empty-pi";
      return false;
    }
    sy = std::rint(rows / double(count) - cCanon[1]);
    sx = std::rint(cols / double(count) - cCanon[0]);
  }
  if (std::fabs(sy) > stamp.pad || std::fabs(sx) > stamp.pad) {
    *reason = "shift-out-of-range";
    return false;
  }
  *outDy = int32_t(sy);
  *outDx = int32_t(sx);
  return true;
}

// Builds the frame's retrieval work from the window shifted by (sdy, sdx): the weight map, the
// float query, the fp16 pooled query and weights, the row limits and both divisors. It updates
// prevMap, so it must run once per frame, in frame order.
void TeethPass::retrievePrepare(const uint8_t* rgb, const uint8_t* pi, int sdy, int sdx, RetrieveWork* work) {
  const size_t HW = size_t(H) * size_t(W);
  const size_t cw = size_t(stamp.canvas_w);
  work->rowOrigin = stamp.window_y0 + sdy;
  work->colOrigin = stamp.window_x0 + sdx;
  std::vector<float>& map = work->map;
  map.assign(HW, 0.0f);
  std::vector<float>& query = work->query;
  query.resize(3 * HW);
  const float luma = float(config.lumaFloor), gr = float(config.grCeiling);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      const size_t at = size_t(work->rowOrigin + r) * cw + size_t(work->colOrigin + c);
      const float R = rgb[at * 3], G = rgb[at * 3 + 1], B = rgb[at * 3 + 2];
      const bool inMask = float(pi[at]) / 255.0f > 0.5f;
      const size_t i = size_t(r) * size_t(W) + size_t(c);
      // A pixel counts when pi is above half, luma reaches lumaFloor, and |G - R| stays below
      // grCeiling.
      if (inMask && R * 0.299f + G * 0.587f + B * 0.114f >= luma && std::fabs(G - R) < gr) map[i] = 1.0f;
      query[i] = R / 255.0f;
      query[HW + i] = G / 255.0f;
      query[2 * HW + i] = B / 255.0f;
    }
  float sum = 0.0f;
  for (float v : map) sum += v;
  // With fewer than minTeethPx such pixels, the whole pi region above half becomes the map
  // instead.
  if (sum < float(config.minTeethPx)) {
    for (int r = 0; r < H; ++r)
      for (int c = 0; c < W; ++c) {
        const size_t at = size_t(work->rowOrigin + r) * cw + size_t(work->colOrigin + c);
        map[size_t(r) * size_t(W) + size_t(c)] = float(pi[at]) / 255.0f > 0.5f ? 1.0f : 0.0f;
      }
  }
  if (prevMapValid) {
    const float decay = float(config.mapDecay);
    // Each pixel keeps the larger of its new weight and the previous map times mapDecay, so weight
    // fades across frames instead of vanishing.
    for (size_t i = 0; i < HW; ++i) map[i] = std::max(decay * prevMap[i], map[i]);
  }
  prevMap = map;
  prevMapValid = true;
  sum = 0.0f;
  for (float v : map) sum += v;
  work->exactDiv = sum >= 1.0f ? sum : 1.0f;
  work->rowLo = 0;
  work->rowHi = H;
  // rowLo and rowHi bound the rows that have any nonzero weight. The break ends only the column
  // scan, so hi moves to each later weighted row. With no weight anywhere, the full 0..H range
  // stays.
  int lo = -1, hi = -1;
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c)
      if (map[size_t(r) * size_t(W) + size_t(c)] != 0.0f) {
        if (lo < 0) lo = r;
        hi = r + 1;
        break;
      }
  if (lo >= 0) {
    work->rowLo = lo;
    work->rowHi = hi;
  }
  const size_t Q = size_t(Hq) * size_t(Wq);
  std::vector<float>& pooled = work->pooled;
  avgPool(query.data(), 3, H, W, 4, &pooled);
  work->pooledQuery.resize(3 * Q);
  simd::f32ToF16(pooled.data(), work->pooledQuery.data(), 3 * Q);
  avgPool(map.data(), 1, H, W, 4, &pooled);
  work->pooledWeights.resize(Q);
  simd::f32ToF16(pooled.data(), work->pooledWeights.data(), Q);
  std::vector<float>& back = work->back;
  back.resize(Q);
  // coarseDiv sums the weights after their fp16 rounding, which are the values the pooled kernel
  // uses, with a floor of 1e-4.
  simd::f16ToF32(work->pooledWeights.data(), back.data(), Q);
  float ws = 0.0f;
  for (float v : back) ws += v;
  work->coarseDiv = std::max(1e-4f, ws);
}

// The scalar form of the exact term: for each weighted pixel, the mean of three table differences
// is rounded to fp16, multiplied by the weight and summed row by row, left to right. Pixels
// outside the stored patch compare against black.
float TeethPass::exactTermFromBand(int d, const uint8_t* rgb, int rowOrigin, int colOrigin, int stride,
                                   const float* map, int rowLo, int rowHi) const {
  if (rowLo >= rowHi) return 0.0f;
  const float* T = dTable();
  const int oy = placement(dy[size_t(d)], 0), ox = placement(dx[size_t(d)], 0);
  const uint8_t* patch = track.data() + size_t(d) * size_t(sh_) * size_t(sw_) * 3;
  static const uint8_t black[3] = {0, 0, 0};
  float sum = 0.0f;
  for (int r = rowLo; r < rowHi; ++r) {
    const int pr = r + oy - pr0_;
    const uint8_t* qrow = rgb + (size_t(rowOrigin + r) * size_t(stride) + size_t(colOrigin)) * 3;
    for (int c = 0; c < W; ++c) {
      const float w = map[size_t(r) * size_t(W) + size_t(c)];
      if (w == 0.0f) continue;
      const int pc = c + ox - pc0_;
      const uint8_t* p =
          pr >= 0 && pr < sh_ && pc >= 0 && pc < sw_ ? patch + (size_t(pr) * size_t(sw_) + size_t(pc)) * 3 : black;
      const uint8_t* q = qrow + size_t(c) * 3;
      const float t = (T[q[0] * 256 + p[0]] + T[q[1] * 256 + p[1]] + T[q[2] * 256 + p[2]]) / 3.0f;
      sum += w * h(t);
    }
  }
  return sum;
}

// Scores every donor coarsely, computes the exact term only for the kshort best by coarse score,
// and lets retrieveSelect choose. Donors outside the shortlist keep an exact value of 0, which
// retrieveSelect never reads.
std::vector<int32_t> TeethPass::retrieve(const uint8_t* rgb, const uint8_t* pi, int sdy, int sdx) {
  Scratch& s = scratch_;
  RetrieveWork& work = s.work;
  retrievePrepare(rgb, pi, sdy, sdx, &work);
  const size_t Q = size_t(Hq) * size_t(Wq);
  std::vector<float>& coarse = s.coarse;
  coarse.resize(size_t(n));
  pool::parallelRange(size_t(n), 1, [&](size_t b, size_t e) {
    for (size_t d = b; d < e; ++d)
      coarse[d] = h(simd::retrieveTermPooled(index.data() + d * 3 * Q, work.pooledQuery.data(),
                                             work.pooledWeights.data(), Q)) /
                  work.coarseDiv;
  });
  const std::vector<int32_t> order = stableArgsort(coarse);
  const size_t m = std::min(size_t(n), size_t(config.kshort));
  std::vector<float>& exact = s.exact;
  exact.assign(size_t(n), 0.0f);
  // The exact term through the SIMD kernel over the canonical windows' weighted rows: the
  // same roundings and the same left-to-right sum as exactTermFromBand's table, bit for bit.
  // Query and windows are read only over rows rowLo..rowHi-1, the rows written here.
  const size_t HW = size_t(H) * size_t(W), cw = size_t(stamp.canvas_w);
  std::vector<uint16_t>& query = s.query;
  query.resize(3 * HW);
  for (int r = work.rowLo; r < work.rowHi; ++r)
    simd::rgb8ToPlanarF16(rgb + (size_t(work.rowOrigin + r) * cw + size_t(work.colOrigin)) * 3,
                          query.data() + size_t(r) * size_t(W), HW, size_t(W));
  const size_t begin = size_t(work.rowLo) * size_t(W), end = size_t(work.rowHi) * size_t(W);
  // One window buffer a chunk; parallelRange cuts chunks of ceil(m / parts) donors.
  const size_t parts = size_t(pool::parts(m, 1)), per = (m + parts - 1) / parts;
  if (s.win.size() < parts) s.win.resize(parts);
  pool::parallelRange(m, 1, [&](size_t b, size_t e) {
    // Chunk starts are multiples of per, so b / per gives each chunk its own buffer; the vector
    // only grows, so buffers persist across frames.
    std::vector<uint16_t>& win = s.win[b / per];
    win.resize(3 * HW);
    for (size_t j = b; j < e; ++j) {
      const int d = order[j];
      canonicalWindowF16Rows(d, win.data(), work.rowLo, work.rowHi);
      exact[size_t(d)] =
          simd::retrieveTermExactRange(win.data(), query.data(), work.map.data(), HW, begin, end) / work.exactDiv;
    }
  });
  return retrieveSelect(coarse, exact);
}

// Reorders the shortlist by exact score to find the best donor. It then scans the first min(cut,
// m) in that order and keeps donors whose aperture lies within aperture_tol times the best's
// aperture (floored at 1e-6), up to K. Padding repeats the last entry, so {5, 9} with K = 4
// becomes {5, 9, 9, 9}; an empty scan yields the best donor, repeated.
std::vector<int32_t> TeethPass::retrieveSelect(const std::vector<float>& coarse, const std::vector<float>& exact) const {
  // Recomputed from the same scores with the same stable sort, so it matches the order retrieve
  // used.
  const std::vector<int32_t> order = stableArgsort(coarse);
  const size_t m = std::min(size_t(config.kshort), size_t(n));
  std::vector<float> e(m);
  for (size_t i = 0; i < m; ++i) e[i] = exact[size_t(order[i])];
  const std::vector<int32_t> eo = stableArgsort(e);
  const int32_t best = order[size_t(eo[0])];
  const double a = aperture[size_t(best)];
  const double tol = std::max(a, 1e-6) * config.aperture_tol;
  std::vector<int32_t> out;
  const size_t K = size_t(config.K);
  const int64_t scan = std::min<int64_t>(config.cut, int64_t(m));
  for (int64_t j = 0; j < scan && out.size() < K; ++j) {
    const int32_t d = order[size_t(eo[size_t(j)])];
    if (std::fabs(aperture[size_t(d)] - a) <= tol) out.push_back(d);
  }
  if (out.empty()) out.push_back(best);
  while (out.size() < K) out.push_back(out.back());
  return out;
}

// Output lags input by one frame. The frame held since the last call is emitted now, with this
// frame's selection as lookahead when this frame succeeded, and this frame takes its place.
// Returns whether out was written.
bool TeethPass::push(int frame, const uint8_t* rgb, const uint8_t* pi, const int32_t* shift, FrameResult* out) {
  const size_t px = size_t(stamp.canvas_w) * size_t(stamp.canvas_h);
  // The new frame fills the buffers of the frame released last time.
  Pending& p = scratch_.spare;
  p.frame = frame;
  p.rgb.assign(rgb, rgb + px * 3);
  p.pi.assign(pi, pi + px);
  p.sel.clear();
  p.dy = p.dx = 0;
  p.reason.clear();
  p.ok = deriveShift(pi, shift, &p.dy, &p.dx, &p.reason);
  bool emitted = false;
  if (p.ok) p.sel = retrieve(p.rgb.data(), p.pi.data(), p.dy, p.dx);
  if (holding) {
    emit(held, p.ok ? &p.sel : nullptr, out);
    emitted = true;
  }
  // The emitted frame's buffers become the spare for the next push, so frame storage is reused.
  std::swap(held, p);
  holding = true;
  return emitted;
}

// Emits the held frame with no lookahead; call it after the last push to get that frame's result.
bool TeethPass::flush(FrameResult* out) {
  if (!holding) return false;
  emit(held, nullptr, out);
  holding = false;
  return true;
}

// Exchanges scratch buffers with another pass. It takes that pass's held frame and previous map
// only when this pass has none of its own, and marks them gone from done.
void TeethPass::adoptBuffers(TeethPass& done) {
  std::swap(scratch_, done.scratch_);
  if (!holding) {
    std::swap(held, done.held);
    done.holding = false;
  }
  if (!prevMapValid) {
    std::swap(prevMap, done.prevMap);
    done.prevMapValid = false;
  }
}

namespace {
bool contains(const std::vector<int32_t>& v, int32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }
}  // namespace

// Row r of donor d placed for frame shift (fdy, fdx): a pointer to the first covered pixel plus
// the covered column span, or a null row when nothing is covered.
TeethPass::WindowRow TeethPass::windowRow(int d, int fdy, int fdx, int r) const {
  const int oy = placement(dy[size_t(d)], fdy), ox = placement(dx[size_t(d)], fdx);
  const int c0 = std::max(pc0_ - ox, 0), c1 = std::min(pc0_ + sw_ - ox, W);
  const int pr = r + oy - pr0_;
  if (c0 >= c1 || pr < 0 || pr >= sh_) return {nullptr, 0, 0};
  const uint8_t* patch = track.data() + size_t(d) * size_t(sh_) * size_t(sw_) * 3;
  return {patch + (size_t(pr) * size_t(sw_) + size_t(c0 + ox - pc0_)) * 3, c0, c1};
}

std::vector<uint8_t> TeethPass::gatherWindowsU8(const std::vector<int32_t>& list, int fdy, int fdx) const {
  const size_t HW = size_t(H) * size_t(W);
  std::vector<uint8_t> out(list.size() * HW * 3, 0);
  for (size_t k = 0; k < list.size(); ++k)
    for (int r = 0; r < H; ++r) {
      const WindowRow row = windowRow(list[k], fdy, fdx, r);
      if (row.src)
        std::memcpy(out.data() + (k * HW + size_t(r) * size_t(W) + size_t(row.c0)) * 3, row.src,
                    size_t(row.c1 - row.c0) * 3);
    }
  return out;
}

// The windows of gatherWindowsU8 as planar floats, byte / 255, each value written once:
// uncovered pixels are zero as black bytes would give.
void TeethPass::gatherCandidates(const std::vector<int32_t>& list, int fdy, int fdx, float* cand) const {
  const size_t HW = size_t(H) * size_t(W);
  pool::parallelRange(list.size(), 1, [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k)
      for (int r = 0; r < H; ++r) {
        const WindowRow w = windowRow(list[k], fdy, fdx, r);
        for (size_t c = 0; c < 3; ++c) {
          float* row = cand + k * 3 * HW + c * HW + size_t(r) * size_t(W);
          if (!w.src) {
            std::memset(row, 0, size_t(W) * sizeof(float));
            continue;
          }
          std::memset(row, 0, size_t(w.c0) * sizeof(float));
          const uint8_t* src = w.src + c;
          for (int x = w.c0; x < w.c1; ++x) row[x] = float(src[size_t(x - w.c0) * 3]) / 255.0f;
          std::memset(row + w.c1, 0, size_t(W - w.c1) * sizeof(float));
        }
      }
  });
}

// Runs the candidate network at half resolution on seven planes per candidate: its halved RGB, the
// halved target, and their mean absolute difference. Three 3x3 convolutions (7, 16, 16 to 1, with
// ReLU after the first two) give one logit plane per candidate, which is upsampled to full size. A
// per-pixel softmax across candidates weights the blend inside mask.
void TeethPass::headForward(const std::vector<float>& cand, int N, const std::vector<float>& target,
                            const std::vector<uint8_t>& mask, std::vector<float>* blended,
                            std::vector<float>* weights_) const {
  const int H2 = H / 2, W2 = W / 2;
  const size_t HW = size_t(H) * size_t(W), HW2 = size_t(H2) * size_t(W2);
  Scratch& s = scratch_;
  avgPool(target.data(), 3, H, W, 2, &s.halfT);
  const float* halfT = s.halfT.data();
  s.input.resize(size_t(N) * 7 * HW2);
  float* input = s.input.data();
  pool::parallelRange(size_t(N), 1, [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k) {
      float* in = input + k * 7 * HW2;
      avgPoolTo(cand.data() + k * 3 * HW, 3, H, W, 2, in);  // the halved candidate is planes 0-2
      std::memcpy(in + 3 * HW2, halfT, 3 * HW2 * sizeof(float));
      for (size_t i = 0; i < HW2; ++i)
        in[6 * HW2 + i] = (std::fabs(in[i] - halfT[i]) + std::fabs(in[HW2 + i] - halfT[HW2 + i]) +
                           std::fabs(in[2 * HW2 + i] - halfT[2 * HW2 + i])) /
                          3.0f;
    }
  });
  conv3x3(input, N, 7, H2, W2, weights.cand0_w.data(), weights.cand0_b.data(), 16, true, &s.a);
  conv3x3(s.a.data(), N, 16, H2, W2, weights.cand2_w.data(), weights.cand2_b.data(), 16, true, &s.b2);
  conv3x3(s.b2.data(), N, 16, H2, W2, weights.cand4_w.data(), weights.cand4_b.data(), 1, false, &s.logits);

  // Bilinear upsample by 2, half-pixel centres, clamped edges.
  auto source = [](int i, int n2, int* i0, int* i1, float* f) {
    // Maps output index i to a source position and fraction. i = 0 gives -0.25, clamped to 0; i =
    // 1 gives 0.25; i = 3 gives 1.25. At the last index v = n2 - 0.75, and i1 clamps to n2 - 1.
    float v = (float(i) + 0.5f) * 0.5f - 0.5f;
    if (v < 0.0f) v = 0.0f;
    *i0 = int(std::floor(v));
    *i1 = std::min(*i0 + 1, n2 - 1);
    *f = v - float(*i0);
  };
  s.x0.resize(size_t(W));
  s.x1.resize(size_t(W));
  s.fx.resize(size_t(W));
  for (int j = 0; j < W; ++j) source(j, W2, &s.x0[size_t(j)], &s.x1[size_t(j)], &s.fx[size_t(j)]);
  s.up.resize(size_t(N) * HW);
  float* up = s.up.data();
  const float* logits = s.logits.data();
  pool::parallelRange(size_t(N), 1, [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k) {
      const float* L = logits + k * HW2;
      float* U = up + k * HW;
      for (int i = 0; i < H; ++i) {
        int y0, y1;
        float fy;
        source(i, H2, &y0, &y1, &fy);
        const float* r0 = L + size_t(y0) * size_t(W2);
        const float* r1 = L + size_t(y1) * size_t(W2);
        for (int j = 0; j < W; ++j) {
          const int x0 = s.x0[size_t(j)], x1 = s.x1[size_t(j)];
          const float fx = s.fx[size_t(j)];
          const float top = r0[x0] + (r0[x1] - r0[x0]) * fx;
          const float bottom = r1[x0] + (r1[x1] - r1[x0]) * fx;
          U[size_t(i) * size_t(W) + size_t(j)] = top + (bottom - top) * fy;
        }
      }
    }
  });

  // Softmax and blend run over tiles of contiguous pixels with the candidate loop outside;
  // each pixel still takes its terms in candidate order.
  constexpr size_t kTile = 256;
  std::vector<float>& wts = *weights_;
  wts.resize(size_t(N + 1) * HW);
  // Plane N follows the candidates, holds no candidate weight and is zeroed here; recordStats
  // reads it.
  std::fill(wts.begin() + std::ptrdiff_t(size_t(N) * HW), wts.end(), 0.0f);  // the synthesis plane
  float* w = wts.data();
  pool::parallelRange(HW, kTile, [&](size_t b, size_t e) {
    float mx[kTile], sum[kTile];
    for (size_t t = b; t < e; t += kTile) {
      const size_t len = std::min(kTile, e - t);
      // Subtracting the per-pixel maximum keeps exp from overflowing on large logits; -1e30 starts
      // the maximum below any ordinary logit.
      for (size_t j = 0; j < len; ++j) mx[j] = -1e30f;
      for (int k = 0; k < N; ++k) {
        const float* u = up + size_t(k) * HW + t;
        for (size_t j = 0; j < len; ++j) mx[j] = std::max(mx[j], u[j]);
      }
      for (size_t j = 0; j < len; ++j) sum[j] = 0.0f;
      for (int k = 0; k < N; ++k) {
        const float* u = up + size_t(k) * HW + t;
        float* wk = w + size_t(k) * HW + t;
        for (size_t j = 0; j < len; ++j) {
          const float ek = std::exp(u[j] - mx[j]);
          wk[j] = ek;
          sum[j] += ek;
        }
      }
      for (int k = 0; k < N; ++k) {
        float* wk = w + size_t(k) * HW + t;
        for (size_t j = 0; j < len; ++j) wk[j] /= sum[j];
      }
    }
  });
  blended->resize(3 * HW);  // every element is written below
  float* bl = blended->data();
  const float* cd = cand.data();
  pool::parallelRange(HW, kTile, [&](size_t b, size_t e) {
    float acc[kTile];
    for (size_t t = b; t < e; t += kTile) {
      const size_t len = std::min(kTile, e - t);
      for (size_t c = 0; c < 3; ++c) {
        for (size_t j = 0; j < len; ++j) acc[j] = 0.0f;
        for (int k = 0; k < N; ++k) {
          const float* wk = w + size_t(k) * HW + t;
          const float* ck = cd + size_t(k) * 3 * HW + c * HW + t;
          for (size_t j = 0; j < len; ++j) acc[j] += wk[j] * ck[j];
        }
        const float* tg = target.data() + c * HW + t;
        float* o = bl + c * HW + t;
        // Masked pixels take the weighted sum and others copy the target, so the head alters only
        // masked pixels.
        for (size_t j = 0; j < len; ++j) o[j] = mask[t + j] ? acc[j] : tg[j];
      }
    }
  });
}

// Takes the first K selected donors and, with lookahead enabled, the first `lookahead` donors of
// the next frame's selection. If donors were kept from the frame just before, they lead, then
// lookahead donors, then current donors not already kept; otherwise lookahead leads. With K = 4,
// kept {3, 7}, lookahead {7, 2} and current {5, 3, 2, 8}, the list is {3, 7, 2, 5}.
std::vector<int32_t> TeethPass::candidateList(const Pending& p, const std::vector<int32_t>* lookahead) const {
  const size_t K = size_t(config.K);
  const std::vector<int32_t> cur(p.sel.begin(), p.sel.begin() + std::ptrdiff_t(std::min(p.sel.size(), K)));
  std::vector<int32_t> la;
  if (lookahead && config.useLookahead)
    la.assign(lookahead->begin(), lookahead->begin() + std::ptrdiff_t(std::min(lookahead->size(), size_t(config.lookahead))));
  std::vector<int32_t> A;
  for (int32_t d : cur)
    if (!contains(la, d)) A.push_back(d);
  std::vector<int32_t> list;
  // The int64_t arithmetic keeps frame - 1 from overflowing at INT32_MIN.
  if (!kept.empty() && int64_t(keptFrame) == int64_t(p.frame) - 1) {
    list = kept;
    for (int32_t d : la)
      if (!contains(kept, d)) list.push_back(d);
    for (int32_t d : A)
      if (!contains(kept, d)) list.push_back(d);
  } else {
    list = la;
    list.insert(list.end(), A.begin(), A.end());
  }
  if (list.size() > K) list.resize(K);
  return list;
}

// Starts from the band. It then adds pixels in the rows above the band, within its columns, where
// pi is nonzero and every candidate's placed patch covers the pixel.
void TeethPass::blendMask(const Pending& p, const std::vector<int32_t>& list, std::vector<uint8_t>* out) const {
  const size_t cw = size_t(stamp.canvas_w);
  const int N = int(list.size());
  std::vector<uint8_t>& mask = *out;
  mask = bandMask;
  for (int r = 0; r < stamp.band_r0; ++r)
    for (int c = stamp.band_c0; c < stamp.band_c1; ++c) {
      if (!p.pi[size_t(stamp.window_y0 + r) * cw + size_t(stamp.window_x0 + c)]) continue;
      bool covered = true;
      for (int k = 0; k < N && covered; ++k) {
        const int d = list[size_t(k)];
        const int pr = r + placement(dy[size_t(d)], p.dy) - pr0_;
        const int pc = c + placement(dx[size_t(d)], p.dx) - pc0_;
        covered = pr >= 0 && pr < sh_ && pc >= 0 && pc < sw_;
      }
      if (covered) mask[size_t(r) * size_t(W) + size_t(c)] = 1;
    }
}

// The target is the frame's unshifted window as planar floats, byte / 255.
void TeethPass::frameWindow(const Pending& p, std::vector<float>* out) const {
  const size_t HW = size_t(H) * size_t(W);
  const size_t cw = size_t(stamp.canvas_w);
  out->resize(3 * HW);  // every element is written below
  float* target = out->data();
  pool::parallelRange(size_t(H), 8, [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r)
      for (size_t c = 0; c < size_t(W); ++c) {
        const uint8_t* q = &p.rgb[((size_t(stamp.window_y0) + r) * cw + size_t(stamp.window_x0) + c) * 3];
        for (size_t ch = 0; ch < 3; ++ch) target[ch * HW + r * size_t(W) + c] = float(q[ch]) / 255.0f;
      }
  });
}

// Mean and maximum of weight plane N over masked pixels, added to the running totals; with no
// masked pixel, nothing is recorded and out->mean and out->max keep their previous values.
void TeethPass::recordStats(const std::vector<uint8_t>& mask, const std::vector<float>& wts, int N,
                            FrameResult* out) {
  const size_t HW = size_t(H) * size_t(W);
  double sum = 0.0, mx = 0.0;
  uint64_t count = 0;
  for (size_t i = 0; i < HW; ++i)
    if (mask[i]) {
      const double w = wts[size_t(N) * HW + i];
      sum += w;
      mx = std::max(mx, w);
      ++count;
    }
  if (count) {
    const double mean = sum / double(count);
    out->mean = float(mean);
    out->max = float(mx);
    ++statFrames;
    statPixels += count;
    statMeanSum += mean;
    statMax = std::max(statMax, mx);
  }
}

// Ranks candidates by total weight, descending with ties in list order (negated for the ascending
// sort), and keeps the first hysteresis of them with this frame number. The next candidateList
// puts them first only for frame + 1; hysteresis 0 keeps none.
void TeethPass::carryOver(const std::vector<int32_t>& list, const std::vector<float>& wts, int32_t frame) {
  const size_t HW = size_t(H) * size_t(W);
  const int N = int(list.size());
  std::vector<float>& score = scratch_.score;
  score.resize(size_t(N));
  pool::parallelRange(size_t(N), 1, [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k) {
      float s = 0.0f;
      for (size_t i = 0; i < HW; ++i) s += wts[k * HW + i];
      score[k] = -s;
    }
  });
  const std::vector<int32_t> rank = stableArgsort(score);
  kept.clear();
  for (size_t j = 0; j < std::min(size_t(config.hysteresis), size_t(N)); ++j) kept.push_back(list[size_t(rank[j])]);
  keptFrame = frame;
}

void TeethPass::composite(const Pending& p, const std::vector<float>& target, const std::vector<float>& blended,
                          FrameResult* out) const {
  const size_t HW = size_t(H) * size_t(W);
  const size_t cw = size_t(stamp.canvas_w);
  out->rgb.resize(HW * 3);
  uint8_t* o = out->rgb.data();
  pool::parallelRange(size_t(H), 4, [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r)
      for (size_t c = 0; c < size_t(W); ++c) {
        const size_t at = (size_t(stamp.window_y0) + r) * cw + size_t(stamp.window_x0) + c;
        const float a = float(p.pi[at]) / 255.0f;
        const size_t i = r * size_t(W) + c;
        for (size_t ch = 0; ch < 3; ++ch) {
          // Values are capped at 1, scaled and rounded half to even: 0.5 gives 127.5 and then 128.
          const float v = (1.0f - a) * target[ch * HW + i] + a * blended[ch * HW + i];
          // NaN (an overflowing logit) maps to 0 like a negative value.
          o[i * 3 + ch] = !(v >= 0.0f) ? 0 : uint8_t(std::clamp(std::nearbyint(std::min(v, 1.0f) * 255.0f), 0.0f, 255.0f));
        }
      }
  });
}

// Phases: candidate list, candidate windows, blend mask, target, blend head, statistics,
// carry-over, composite.
void TeethPass::emit(const Pending& p, const std::vector<int32_t>* lookahead, FrameResult* out) {
  out->rgb.clear();
  out->skipped = false;
  out->reason.clear();
  // A skipped frame returns its reason with no pixels and leaves kept and the statistics
  // untouched.
  if (!p.ok) {
    out->skipped = true;
    out->reason = p.reason;
    out->count = 0;
    return;
  }
  const std::vector<int32_t> list = candidateList(p, lookahead);
  const int N = int(list.size());
  const size_t HW = size_t(H) * size_t(W);
  Scratch& s = scratch_;
  s.cand.resize(size_t(N) * 3 * HW);  // every element is written by gatherCandidates
  gatherCandidates(list, p.dy, p.dx, s.cand.data());
  blendMask(p, list, &s.mask);
  frameWindow(p, &s.target);
  headForward(s.cand, N, s.target, s.mask, &s.blended, &s.wts);
  recordStats(s.mask, s.wts, N, out);
  // carryOver must follow headForward, whose weights it ranks, and must precede the next frame's
  // candidateList.
  carryOver(list, s.wts, p.frame);
  composite(p, s.target, s.blended, out);
  out->count = N;
}

}  // namespace ka::tessera
