// Lip contour: template reader, polygon placement, scanline fill, chamfer feather and the
// cut of the compose mask.
#include "teeth/ka_lip_contour.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "teeth/ka_tessera_json.h"

namespace ka::tessera {
namespace {

const char* const kMember = "lip_template.v1.json";
const char* const kDash = " \xE2\x80\x94 ";

// Every refusal is prefixed with the member name, so messages read "lip_template.v1.json: <why>".
[[noreturn]] void refuse(const std::string& why) { throw std::runtime_error(std::string(kMember) + ": " + why); }

inline uint8_t quantise(float v) {
  // The negated comparison sends NaN as well as non-positive values to 0.
  if (!(v > 0.0f)) return 0;
  // Clamped to 1 then rounded, so 1.0 gives 255 and 0.5 gives 128 under the default rounding mode.
  return uint8_t(std::nearbyint(std::min(v, 1.0f) * 255.0f));
}

}  // namespace

LipContour::LipContour(int canvas_, float featherPx_, const double* uCanon_, int nv_, const int* lipIdx_, int nLip)
    : canvas(canvas_), featherPx(featherPx_), nv(nv_) {
  // Caller arrays must hold 2*nv doubles and nLip ints; both are copied, so the object keeps no
  // pointer to them.
  if (nv_ < 1) throw std::runtime_error("LipContour: nv is " + std::to_string(nv_) + ", a polygon needs a vertex");
  if (nLip < 1 || nLip > 8)
    throw std::runtime_error("LipContour: nLip is " + std::to_string(nLip) + ", the placement holds 1 to 8 rows");
  if (!uCanon_ || !lipIdx_) throw std::runtime_error("LipContour: null vertex or row array");
  for (int i = 0; i < nLip; ++i)
    if (lipIdx_[i] < 0 || lipIdx_[i] > 20)
      throw std::runtime_error("LipContour: lip row " + std::to_string(lipIdx_[i]) + " is not a keypoint row (0..20)");
  uCanon.assign(uCanon_, uCanon_ + 2 * size_t(nv_));
  lipIdx.assign(lipIdx_, lipIdx_ + nLip);
}

LipContour LipContour::fromTemplateJson(const std::string& text, int canvas) {
  json::JVal root;
  try {
    root = json::parse(text);
  } catch (const std::exception& e) {
    refuse(std::string("is not parseable JSON (") + e.what() + ")");
  }
  if (root.kind != 5) refuse("is not a JSON object");
  const json::JVal* fmt = root.find("format");
  if (!fmt || fmt->kind != 3) refuse("carries no string `format`");
  if (fmt->str != "lip-template-v1")
    refuse("declares format '" + fmt->str + "', not 'lip-template-v1'" + kDash + "this runtime cannot read it");
  // edge is optional; absent or non-string passes, and only a string other than "outward" is
  // refused.
  if (const json::JVal* edge = root.find("edge"); edge && edge->kind == 3 && edge->str != "outward")
    refuse("declares edge '" + edge->str + "', and the contour feather is OUTWARD" + kDash +
           "refusing to serve a mask this runtime does not compute");
  const json::JVal* cv = root.find("canvas");
  if (!cv || cv->kind != 2) refuse("carries no numeric `canvas`");
  const int32_t tc = json::toInt32(cv->num);
  if (tc != canvas)
    refuse("was baked on a " + std::to_string(tc) + " canvas but this bundle composes on " + std::to_string(canvas) +
           kDash + "refusing to deform a polygon onto a canvas it does not name");
  const json::JVal* fp = root.find("feather_px");
  if (!fp || fp->kind != 2) refuse("carries no numeric `feather_px`");
  // The negated test also refuses NaN.
  if (!(fp->num > 0)) refuse("declares feather_px " + fixed(fp->num, 6) + ", which is not positive");
  const json::JVal* uc = root.find("u_canon");
  if (!uc || uc->kind != 4 || uc->arr.empty()) refuse("carries no non-empty `u_canon` array");
  std::vector<double> u;
  for (size_t i = 0; i < uc->arr.size(); ++i) {
    const json::JVal& row = uc->arr[i];
    if (row.kind != 4 || row.arr.size() != 2)
      refuse("u_canon row " + std::to_string(i) + " is not a 2-vector" + kDash + "this is not an nv x 2 template");
    if (!std::isfinite(row.arr[0].num) || !std::isfinite(row.arr[1].num))
      refuse("u_canon row " + std::to_string(i) + " is not finite");
    u.push_back(row.arr[0].num);
    u.push_back(row.arr[1].num);
  }
  // Rows used when lip_idx is absent; a present lip_idx replaces them entirely.
  std::vector<int> rows = {17, 18, 19, 20};
  if (const json::JVal* li = root.find("lip_idx")) {
    if (li->kind != 4 || li->arr.empty()) refuse("carries a `lip_idx` that is not a non-empty array");
    rows.clear();
    for (const json::JVal& v : li->arr) {
      const int32_t r = json::toInt32(v.num);
      if (r < 0 || r > 20) refuse("lip_idx names keypoint row " + std::to_string(r) + ", and a kd row is 0..20");
      rows.push_back(r);
    }
    if (rows.size() > 8)
      refuse("lip_idx names " + std::to_string(rows.size()) + " rows, and the polygon is placed on at most 8");
  }
  // Keeps the vertex count representable as int before the constructor narrows it.
  if (uc->arr.size() > size_t(INT32_MAX / 2)) refuse("u_canon has too many rows");
  return LipContour(canvas, float(fp->num), u.data(), int(u.size() / 2), rows.data(), int(rows.size()));
}

// kp holds 3 floats per keypoint row, x and y in -1..1 mapped to pixels by (v+1)*canvas/2 (canvas
// 256, v=0 gives 128). The lip rows' centroid and largest per-axis deviation place each template
// vertex at scale*u + centroid, so u_canon is in units of that half-extent.
void LipContour::polygon(const float* kp, double* out) const {
  double xs[8], ys[8];
  const size_t n = std::min<size_t>(lipIdx.size(), 8);
  double cx = 0, cy = 0;
  for (size_t k = 0; k < n; ++k) {
    const int r = lipIdx[k];
    xs[k] = (double(kp[3 * r]) + 1) * (canvas * 0.5);
    ys[k] = (double(kp[3 * r + 1]) + 1) * (canvas * 0.5);
    cx += xs[k];
    cy += ys[k];
  }
  cx /= double(n);
  cy /= double(n);
  double sx = 0, sy = 0;
  for (size_t k = 0; k < n; ++k) {
    sx = std::max(sx, std::fabs(xs[k] - cx));
    sy = std::max(sy, std::fabs(ys[k] - cy));
  }
  // Keeps the scale non-zero when all lip points coincide on an axis.
  sx = std::max(sx, 1e-6);
  sy = std::max(sy, 1e-6);
  for (int j = 0; j < nv; ++j) {
    out[2 * j] = sx * uCanon[2 * size_t(j)] + cx;
    out[2 * j + 1] = sy * uCanon[2 * size_t(j) + 1] + cy;
  }
}

Box LipContour::box(const double* poly) const {
  double mnx = poly[0], mxx = poly[0], mny = poly[1], mxy = poly[1];
  // Vertices far off the canvas (or not finite) give an empty box: the outline of such a
  // polygon would take billions of Bresenham steps and could never reach the canvas anyway.
  const double far = 4.0 * std::max(canvas, 1);
  for (int j = 0; j < nv; ++j) {
    const double x = poly[2 * j], y = poly[2 * j + 1];
    if (!(x >= -far && x <= canvas + far && y >= -far && y <= canvas + far)) return {};
    mnx = std::min(mnx, x);
    mxx = std::max(mxx, x);
    mny = std::min(mny, y);
    mxy = std::max(mxy, y);
  }
  // The margin covers the feather plus 2 pixels and x1/y1 are exclusive: canvas 256, feather 6,
  // vertices x 100.3..150.2 give x0 = 92 and x1 = 160, all clipped to the canvas.
  const double m = double(featherPx) + 2.0;
  Box b;
  b.x0 = int32_t(std::max(0.0, std::floor(mnx - m)));
  b.y0 = int32_t(std::max(0.0, std::floor(mny - m)));
  // The max with x0 keeps the width non-negative when the polygon lies beyond the canvas edge.
  b.x1 = std::max(int32_t(std::min(double(canvas), std::ceil(mxx + m) + 1)), b.x0);
  b.y1 = std::max(int32_t(std::min(double(canvas), std::ceil(mxy + m) + 1)), b.y0);
  return b;
}

// out is the box's own w*h grid, not the canvas; the outline is drawn first, then interiors are
// filled per row by even-odd pairs of crossings.
void LipContour::fillScanline(const double* poly, const Box& b, uint8_t* out) const {
  const int w = b.x1 - b.x0, h = b.y1 - b.y0;
  if (w < 1 || h < 1) return;
  std::memset(out, 0, size_t(w) * size_t(h));
  std::vector<int64_t> vx(static_cast<size_t>(nv)), vy(static_cast<size_t>(nv));
  for (int j = 0; j < nv; ++j) {
    vx[size_t(j)] = int64_t(std::nearbyint(poly[2 * j])) - b.x0;
    vy[size_t(j)] = int64_t(std::nearbyint(poly[2 * j + 1])) - b.y0;
  }
  auto plot = [&](int64_t x, int64_t y) {
    if (x >= 0 && x < w && y >= 0 && y < h) out[size_t(y) * size_t(w) + size_t(x)] = 255;
  };
  auto line = [&](int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    // Lines are always walked with x increasing; sy carries the y direction, and the steep branch
    // steps y instead of x.
    if (x1 < x0) {
      std::swap(x0, x1);
      std::swap(y0, y1);
    }
    const int64_t dx = x1 - x0, dy = std::llabs(y1 - y0), sy = y1 >= y0 ? 1 : -1;
    if (dx >= dy) {
      int64_t d = 2 * dy - dx, y = y0;
      for (int64_t x = x0; x <= x1; ++x) {
        plot(x, y);
        if (d > 0) {
          y += sy;
          d -= 2 * dx;
        }
        d += 2 * dy;
      }
    } else {
      int64_t d = 2 * dx - dy, x = x0;
      for (int64_t i = 0, y = y0; i <= dy; ++i, y += sy) {
        plot(x, y);
        if (d > 0) {
          x += 1;
          d -= 2 * dy;
        }
        d += 2 * dx;
      }
    }
  };
  struct Edge {
    int64_t lo, hi, x, slope;
  };
  std::vector<Edge> edges;
  // Horizontal edges are drawn but add no crossings; each other edge keeps its row span and its x
  // in 16.16 fixed point.
  auto edge = [&](size_t a, size_t c) {
    line(vx[a], vy[a], vx[c], vy[c]);
    if (vy[a] == vy[c]) return;
    const size_t l = vy[a] < vy[c] ? a : c, u = l == a ? c : a;
    // From (10,0) to (14,4) the slope is 4*65536/4 = 65536, so row 2 crosses at 12<<16.
    edges.push_back({vy[l], vy[u], vx[l] * 65536, ((vx[u] - vx[l]) * 65536) / (vy[u] - vy[l])});
  };
  for (int i = 1; i < nv; ++i) edge(size_t(i - 1), size_t(i));
  edge(size_t(nv - 1), 0);
  if (edges.empty()) return;
  int64_t ylo = INT64_MAX, yhi = INT64_MIN;
  for (const Edge& e : edges) {
    ylo = std::min(ylo, e.lo);
    yhi = std::max(yhi, e.hi);
  }
  ylo = std::max<int64_t>(ylo, 0);
  yhi = std::min<int64_t>(yhi, h);
  std::vector<int64_t> xs;
  for (int64_t y = ylo; y < yhi; ++y) {
    xs.clear();
    for (const Edge& e : edges)
      if (e.lo <= y && y < e.hi) xs.push_back(e.x + (y - e.lo) * e.slope);
    std::sort(xs.begin(), xs.end());
    for (size_t k = 0; k + 1 < xs.size(); k += 2) {
      // The left crossing rounds up and the right rounds down, filling whole pixels between the
      // pair, clipped to the box.
      const int64_t a = std::max<int64_t>((xs[k] + 65535) >> 16, 0), c = std::min<int64_t>(xs[k + 1] >> 16, w - 1);
      for (int64_t x = a; x <= c; ++x) out[size_t(y) * size_t(w) + size_t(x)] = 255;
    }
  }
}

// Only the box region of field is written. The const method reuses the member scratch buffers, so
// one object must not run it concurrently.
void LipContour::contourF32(const double* poly, const Box& b, float* field) const {
  if (b.empty()) return;
  const int w = b.x1 - b.x0, h = b.y1 - b.y0;
  const size_t n = size_t(w) * size_t(h);
  fillScratch.resize(n);
  distScratch.resize(n);
  fillScanline(poly, b, fillScratch.data());
  float* d = distScratch.data();
  // a is the cost of an axial step and g of a diagonal step in the two-pass chamfer distance
  // below.
  const float a = 0.955f, g = 1.3693f;
  // Forward pass: distance from filled pixels via up, up-left, up-right and left neighbours;
  // filled pixels are 0.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = size_t(y) * size_t(w) + size_t(x);
      if (fillScratch[i]) {
        d[i] = 0.0f;
        continue;
      }
      // Large start value for pixels no neighbour has reached yet.
      float v = 1e10f;
      if (y > 0) {
        v = std::min(v, d[i - size_t(w)] + a);
        if (x > 0) v = std::min(v, d[i - size_t(w) - 1] + g);
        if (x < w - 1) v = std::min(v, d[i - size_t(w) + 1] + g);
      }
      if (x > 0) v = std::min(v, d[i - 1] + a);
      d[i] = v;
    }
  // Backward pass, the mirror neighbours, completes the distance.
  for (int y = h - 1; y >= 0; --y)
    for (int x = w - 1; x >= 0; --x) {
      const size_t i = size_t(y) * size_t(w) + size_t(x);
      float v = d[i];
      if (y < h - 1) {
        v = std::min(v, d[i + size_t(w)] + a);
        if (x < w - 1) v = std::min(v, d[i + size_t(w) + 1] + g);
        if (x > 0) v = std::min(v, d[i + size_t(w) - 1] + g);
      }
      if (x < w - 1) v = std::min(v, d[i + 1] + a);
      d[i] = v;
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Feather: t = 1 - d/featherPx, then (3-2t)t², so d=0 gives 1, d >= featherPx gives 0, and
      // feather 6 at d=3 gives 0.5.
      const float t = 1.0f - d[size_t(y) * size_t(w) + size_t(x)] / featherPx;
      float f = 0.0f;
      if (t > 0.0f) {
        const float tc = std::min(t, 1.0f);
        f = (3.0f - 2.0f * tc) * (tc * tc);
      }
      field[size_t(b.y0 + y) * size_t(canvas) + size_t(b.x0 + x)] = f;
    }
}

void LipContour::contourF32Canvas(const float* kp, float* field) const {
  // Clears the whole canvas first, because contourF32 writes only the box.
  std::fill(field, field + size_t(canvas) * size_t(canvas), 0.0f);
  std::vector<double> poly(2 * size_t(nv));
  polygon(kp, poly.data());
  contourF32(poly.data(), box(poly.data()), field);
}

// Only rows and columns inside support are touched; inside the polygon box each mask byte is
// lowered to the quantised field, the rest of support is cleared. Returns whether any byte stays
// non-zero.
bool LipContour::shrinkU8InPlace(const float* kp, const Box& support, uint8_t* mask) const {
  std::vector<double> poly(2 * size_t(nv));
  polygon(kp, poly.data());
  const Box b = box(poly.data());
  const Box I{std::max(b.x0, support.x0), std::max(b.y0, support.y0), std::min(b.x1, support.x1),
              std::min(b.y1, support.y1)};
  const size_t S = size_t(canvas);
  auto clearRow = [&](int y, int x0, int x1) {
    if (x1 > x0) std::memset(mask + size_t(y) * S + size_t(x0), 0, size_t(x1 - x0));
  };
  // An empty box or no overlap with support clears the whole support region and reports nothing
  // left.
  if (b.empty() || I.empty()) {
    for (int y = support.y0; y < support.y1; ++y) clearRow(y, support.x0, support.x1);
    return false;
  }
  fieldScratch.resize(S * S);
  // Only the box is refreshed in fieldScratch; the loop below reads within I, which lies inside
  // the box, so stale entries are never read.
  contourF32(poly.data(), b, fieldScratch.data());
  bool any = false;
  for (int y = support.y0; y < support.y1; ++y) {
    if (y < I.y0 || y >= I.y1) {
      clearRow(y, support.x0, support.x1);
      continue;
    }
    clearRow(y, support.x0, I.x0);
    clearRow(y, I.x1, support.x1);
    for (int x = I.x0; x < I.x1; ++x) {
      const size_t at = size_t(y) * S + size_t(x);
      mask[at] = std::min(mask[at], quantise(fieldScratch[at]));
      any = any || mask[at] != 0;
    }
  }
  return any;
}

bool LipContour::deliveredU8AndShift(const float* kp, const UnifiedPi& pi, const double* cCanon, uint8_t* mask,
                                     int* dy, int* dx) const {
  // A canvas mismatch clears the whole pi.canvas square mask and reports false.
  if (pi.canvas != canvas) {
    std::memset(mask, 0, size_t(std::max(pi.canvas, 0)) * size_t(std::max(pi.canvas, 0)));
    return false;
  }
  // The shift is computed first, then cut by the lip contour; the result is true only if both
  // steps report true.
  const bool shifted = pi.piU8AndShift(kp, cCanon, mask, dy, dx);
  const bool cut = shrinkU8InPlace(kp, pi.supportBox(kp), mask);
  return shifted && cut;
}

void LipContour::deliveredU8(const float* kp, const UnifiedPi& pi, uint8_t* mask) const {
  const size_t S = size_t(std::max(pi.canvas, 0));
  std::vector<double> poly(2 * size_t(nv));
  polygon(kp, poly.data());
  const Box b = box(poly.data());
  // An empty box or a canvas mismatch clears the whole mask without calling pi.
  if (b.empty() || pi.canvas != canvas) {
    std::memset(mask, 0, S * S);
    return;
  }
  fieldScratch.resize(S * S);
  contourF32(poly.data(), b, fieldScratch.data());
  pi.piU8ShrunkBy(kp, fieldScratch.data(), b, mask);
}

}  // namespace ka::tessera
