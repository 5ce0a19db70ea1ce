// Compose mask geometry, byte mask, centroid and shift; corpus geometry selection.
// All mask arithmetic is single precision in a fixed order.
#include "teeth/ka_tessera_pi.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "kernels/ka_pool.h"
#include "teeth/ka_tessera_json.h"

namespace ka::tessera {
namespace {

[[noreturn]] void failPi(const std::string& msg) { throw std::runtime_error("teeth-pi: " + msg); }

const char* const kDash = " \xE2\x80\x94 ";

// Holds the lip keypoints' mean position (cx, cy) and the largest absolute x and y distance of any
// lip keypoint from that mean (rx0, ry0).
struct Lips {
  float cx, cy, rx0, ry0;
};

// Centre and half-extents of the lip keypoints.
Lips lipsOf(const std::vector<int32_t>& idx, const float* kp) {
  float sx = 0.0f, sy = 0.0f;
  // Keypoint rows are x, y, z triples; only x and y are read. An empty idx would divide by zero
  // below, but lipsFinite returns false for an empty list, and every mask entry point checks it
  // first.
  for (int32_t r : idx) {
    sx += kp[3 * r];
    sy += kp[3 * r + 1];
  }
  const float n = float(idx.size());
  Lips l{sx / n, sy / n, 0.0f, 0.0f};
  for (int32_t r : idx) {
    l.rx0 = std::max(l.rx0, std::fabs(kp[3 * r] - l.cx));
    l.ry0 = std::max(l.ry0, std::fabs(kp[3 * r + 1] - l.cy));
  }
  return l;
}

// Pads the half-extents and floors them at the minimum radii before scaling, so the minimum is
// scaled too. For example, ry0 0.03 with padY 0.02 and minRy 0.1 gives ry 0.1, and a scale of 2
// then makes it 0.2. Only the centre is moved by down.
UnifiedPi::EllParams ellOf(const Lips& l, float padX, float padY, float minRx, float minRy, float scale, float down) {
  UnifiedPi::EllParams e;
  e.rx = std::max(minRx, l.rx0 + padX);
  e.ry = std::max(minRy, l.ry0 + padY);
  if (scale != 1.0f) {
    e.rx = e.rx * scale;
    e.ry = e.ry * scale;
  }
  e.cx = l.cx;
  e.cy = l.cy + down;
  // R sets the edge softness: ellValue ramps over a normalised distance of 10/R. With rx = ry =
  // 0.1, R is 25.6, so the value rises from 0 at d = 1 to 1 at about d = 0.61.
  e.R = 256.0f * std::sqrt(e.rx * e.ry);
  return e;
}

// d is the elliptic distance, 1 on the boundary. Any point with d above 1 gives a negative t and
// returns 0; inside, t is clamped to 1 and smoothstepped.
inline float ellValue(const UnifiedPi::EllParams& e, float x, float y) {
  const float a = (x - e.cx) / e.rx, b = (y - e.cy) / e.ry;
  const float d = std::sqrt(a * a + b * b);
  float t = (1.0f - d) * e.R / 10.0f;
  // NaN only from a degenerate ellipse (a gate scale of 0 gives zero radii): it draws nothing.
  if (!(t >= 0.0f)) return 0.0f;
  t = std::min(1.0f, t);
  return t * t * (3.0f - 2.0f * t);
}

// Uses the same smoothstep as ellValue, applied to an arbitrary input: below 0 gives 0, above 1
// gives 1, and 0.5 gives 0.5.
float smooth01(float u) {
  if (u < 0.0f) return 0.0f;
  u = std::min(1.0f, u);
  return u * u * (3.0f - 2.0f * u);
}

// Halves to the even integer; 0 for negative values and NaN.
inline uint8_t quantise(float v) {
  if (!(v >= 0.0f)) return 0;
  return uint8_t(std::nearbyint(std::min(1.0f, v) * 255.0f));
}

// Rounded shift in double, clamped before the conversion so crafted centres stay defined.
int roundShift(double v) {
  const double r = std::rint(v);
  return int(std::max(-2147483648.0, std::min(2147483647.0, r)));
}

}  // namespace

// std::to_chars never writes past the end of buf. The 400 bytes cover the integer digits plus
// sign, point and a few dozen decimals; the callers here pass 2.
std::string fixed(double v, int decimals) {
  std::string buf(400, '\0');  // a double's integer part has at most 309 digits
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, decimals);
  buf.resize(size_t(res.ptr - buf.data()));
  return buf;
}

std::string fmt2(double v) { return fixed(v, 2); }

UnifiedPi UnifiedPi::fromManifestJson(const std::string& text, int canvas) {
  const json::JVal root = json::parse(text);
  const json::JVal* uni = root.kind == 5 ? root.find("unified") : nullptr;
  if (!uni)
    failPi(std::string("manifest has no `unified` block") + kDash +
           "this bundle predates the unified compose and cannot state the pi geometry it was baked with; refusing "
           "to guess one");
  const json::JVal& p = uni->req("pi");
  UnifiedPi u;
  u.canvas = canvas;
  const json::JVal& mode = p.req("mode");
  if (mode.kind != 3) failPi("unified.pi.mode is not a string");
  if (mode.str != "prop")
    failPi("unified.pi.mode '" + mode.str + "' is a compose-mask geometry this port cannot name" + kDash +
           "fail loud, never adapt (the stamped-geometry rule)");
  u.mode = mode.str;
  // corner_recovery is optional. If absent, the default stays. A boolean sets it directly, the one
  // named string turns it on, and any other value fails.
  if (const json::JVal* cr = p.find("corner_recovery")) {
    if (cr->kind == 1) u.cornerRecovery = cr->b;
    else if (cr->kind == 3 && cr->str == "lip_landmark_half") u.cornerRecovery = true;
    else
      failPi(std::string("unknown unified.pi.corner_recovery") + kDash +
             "a compose-mask geometry a consumer cannot name must never be guessed");
  }
  // Multiplies only the gate ellipse's radii (see gateParams). A value of 0 collapses that ellipse
  // so that it draws nothing.
  u.propGateScale = float(p.req("prop_gate_scale").num);
  const json::JVal& li = p.req("lip_idx");
  if (li.kind != 4 || li.arr.empty()) failPi("unified.pi.lip_idx is not a non-empty array");
  for (const json::JVal& v : li.arr) {
    const int32_t r = json::toInt32(v.num);
    // The mask reads x and y of each named row straight out of a 63-float keypoint row.
    if (r < 0 || r > 20)
      failPi("unified.pi.lip_idx names keypoint row " + std::to_string(r) + ", and a kd row is 0..20");
    u.lipIdx.push_back(r);
  }
  const json::JVal& g = p.req("lip_geom_params");
  if (g.kind != 4 || g.arr.size() != 3) failPi("unified.pi.lip_geom_params must be [pad_x, pad_y, down]");
  u.padX = float(g.arr[0].num);
  u.padY = float(g.arr[1].num);
  u.down = float(g.arr[2].num);
  // The canvas cross-check runs only when both crop and crop.canvas are present.
  if (const json::JVal* crop = uni->find("crop"))
    if (const json::JVal* c = crop->find("canvas"))
      if (json::toInt32(c->num) != canvas)
        failPi("engine renders at canvas " + std::to_string(canvas) + " but unified.crop.canvas is " +
               std::to_string(json::toInt32(c->num)));
  // gx maps pixel index i to [-1, 1]. For canvas 5 this gives -1, -0.5, 0, 0.5, 1; canvas 1 gets
  // just -1. gy is the same grid. A canvas below 1 leaves both grids empty.
  if (canvas >= 1) {
    u.gx.resize(size_t(canvas));
    for (int i = 0; i < canvas; ++i) u.gx[size_t(i)] = canvas == 1 ? -1.0f : float(2.0 * i / (canvas - 1) - 1.0);
    u.gy = u.gx;
  }
  return u;
}

// Returns false for an empty lipIdx, so the empty case yields an all-zero mask instead of a NaN
// centre.
bool UnifiedPi::lipsFinite(const float* kp) const {
  for (int32_t r : lipIdx)
    if (!std::isfinite(kp[3 * r]) || !std::isfinite(kp[3 * r + 1])) return false;
  return !lipIdx.empty();
}

// Evaluates an ellipse with caller-chosen padding, minima, scale and shift. out must hold
// canvas*canvas floats, stored row-major with j as the row (y).
void UnifiedPi::ellMask(const float* kp, float px, float py, float minRx, float minRy, float scale, float dn,
                        float* out) const {
  const size_t S = size_t(std::max(canvas, 0));
  if (!lipsFinite(kp)) {
    std::fill(out, out + S * S, 0.0f);
    return;
  }
  const EllParams e = ellOf(lipsOf(lipIdx, kp), px, py, minRx, minRy, scale, dn);
  for (size_t j = 0; j < S; ++j)
    for (size_t i = 0; i < S; ++i) out[j * S + i] = ellValue(e, gx[i], gy[j]);
}

// With corner recovery, measures the farthest lip keypoint's elliptic distance m from the unscaled
// ellipse and grows the ellipse by m + 5/R when that exceeds 1. For example, m 1.2 with base.R 50
// gives scale 1.3, while m 0.8 leaves the scale at 1.
UnifiedPi::EllParams UnifiedPi::lipParams(const float* kp) const {
  const Lips l = lipsOf(lipIdx, kp);
  float s = 1.0f;
  if (cornerRecovery) {
    const EllParams base = ellOf(l, padX, padY, 0.1f, 0.1f, 1.0f, 0.0f);
    float m = 0.0f;
    for (int32_t r : lipIdx) {
      // Down is subtracted here because the final ellipse's centre is shifted by down, while base
      // was built with no shift.
      const float a = (kp[3 * r] - l.cx) / base.rx, b = (kp[3 * r + 1] - l.cy - down) / base.ry;
      m = std::max(m, std::sqrt(a * a + b * b));
    }
    s = std::max(1.0f, m + 5.0f / base.R);
  }
  return ellOf(l, padX, padY, 0.1f, 0.1f, s, down);
}

// The gate weight follows the lips' vertical half-extent: ry0 at or below 0.02 gives 0, at or
// above 0.03 gives 1, and 0.025 gives 0.5. The gate ellipse has no padding or shift and a minimum
// radius of 0.004.
UnifiedPi::EllParams UnifiedPi::gateParams(const float* kp, float* gate) const {
  const Lips l = lipsOf(lipIdx, kp);
  *gate = smooth01((l.ry0 - 0.02f) / 0.01f);
  return ellOf(l, 0.0f, 0.0f, 0.004f, 0.004f, propGateScale, 0.0f);
}

void UnifiedPi::lipMask(const float* kp, float* out) const {
  const size_t S = size_t(std::max(canvas, 0));
  if (!lipsFinite(kp)) {
    std::fill(out, out + S * S, 0.0f);
    return;
  }
  const EllParams e = lipParams(kp);
  for (size_t j = 0; j < S; ++j)
    for (size_t i = 0; i < S; ++i) out[j * S + i] = ellValue(e, gx[i], gy[j]);
}

// Every pixel of the gate ellipse is multiplied by the same scalar weight g.
void UnifiedPi::propTeethGate(const float* kp, float* out) const {
  const size_t S = size_t(std::max(canvas, 0));
  if (!lipsFinite(kp)) {
    std::fill(out, out + S * S, 0.0f);
    return;
  }
  float g;
  const EllParams e = gateParams(kp, &g);
  for (size_t j = 0; j < S; ++j)
    for (size_t i = 0; i < S; ++i) out[j * S + i] = ellValue(e, gx[i], gy[j]) * g;
}

// Returns a half-open pixel rectangle around the ellipse. It maps a normalised coordinate c to
// pixel (c+1)*h, the inverse of gx, and widens the range by 1 below and 2 above. For canvas 101 (h
// 50), cx 0 and rx 0.1, this gives x0 44 and x1 57.
Box UnifiedPi::ellBox(const EllParams& e) const {
  const int S = canvas;
  if (S < 2) return {0, 0, S, S};
  // A non-finite centre or a NaN radius draws nothing (every value is 0); an infinite
  // radius spans its whole axis.
  if (!std::isfinite(e.cx) || !std::isfinite(e.cy) || std::isnan(e.rx) || std::isnan(e.ry)) return {};
  const double h = (S - 1) * 0.5;
  // Clamped to the canvas in double before any conversion.
  auto lo = [&](double c, double r) { return std::min(double(S), std::max(0.0, std::floor((c - r + 1) * h) - 1)); };
  // Hi is never less than lo, so an off-canvas ellipse yields an empty range rather than an
  // inverted one.
  auto hi = [&](double c, double r, double l) { return std::max(std::min(std::ceil((c + r + 1) * h) + 2, double(S)), l); };
  // A negative gate scale mirrors the radii; the ellipse it draws has their magnitudes.
  const double rx = std::fabs(double(e.rx)), ry = std::fabs(double(e.ry));
  const double x0 = lo(e.cx, rx), y0 = lo(e.cy, ry);
  return {int32_t(x0), int32_t(y0), int32_t(hi(e.cx, rx, x0)), int32_t(hi(e.cy, ry, y0))};
}

// The union of the lip and gate boxes, covering both ellipses that the byte masks combine.
Box UnifiedPi::supportBox(const float* kp) const {
  if (!lipsFinite(kp)) return {};
  float g;
  const Box a = ellBox(lipParams(kp)), b = ellBox(gateParams(kp, &g));
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

void UnifiedPi::piU8(const float* kp, uint8_t* out) const {
  const size_t S = size_t(std::max(canvas, 0));
  std::vector<float> lip(S * S), teeth(S * S);
  lipMask(kp, lip.data());
  propTeethGate(kp, teeth.data());
  // Each byte is the larger of the lip value and the gated teeth value, then quantised.
  for (size_t i = 0; i < S * S; ++i) out[i] = quantise(std::max(lip[i], teeth[i]));
}

void UnifiedPi::piU8Boxed(const float* kp, uint8_t* out) const {
  const size_t S = size_t(std::max(canvas, 0));
  // The whole canvas is zeroed first, so pixels outside the support box stay 0.
  std::memset(out, 0, S * S);
  if (!lipsFinite(kp)) return;
  const Box b = supportBox(kp);
  float g;
  const EllParams lip = lipParams(kp), teeth = gateParams(kp, &g);
  for (int32_t j = b.y0; j < b.y1; ++j)
    for (int32_t i = b.x0; i < b.x1; ++i)
      out[size_t(j) * S + size_t(i)] =
          quantise(std::max(ellValue(lip, gx[size_t(i)], gy[size_t(j)]), ellValue(teeth, gx[size_t(i)], gy[size_t(j)]) * g));
}

void UnifiedPi::piU8ShrunkBy(const float* kp, const float* field, const Box& box, uint8_t* out) const {
  const size_t S = size_t(std::max(canvas, 0));
  std::memset(out, 0, S * S);
  if (!lipsFinite(kp)) return;
  const Box s = supportBox(kp);
  // Restricts work to the intersection of the support box and the caller's box; if they don't
  // overlap, the loops never run.
  const Box b{std::max(s.x0, box.x0), std::max(s.y0, box.y0), std::min(s.x1, box.x1), std::min(s.y1, box.y1)};
  float g;
  const EllParams lip = lipParams(kp), teeth = gateParams(kp, &g);
  for (int32_t j = b.y0; j < b.y1; ++j)
    for (int32_t i = b.x0; i < b.x1; ++i) {
      const size_t at = size_t(j) * S + size_t(i);
      // A field value that is not positive, including NaN, leaves the byte at 0. Otherwise the
      // field caps the mask value through std::min.
      if (!(field[at] > 0.0f)) continue;
      const float v = std::max(ellValue(lip, gx[size_t(i)], gy[size_t(j)]), ellValue(teeth, gx[size_t(i)], gy[size_t(j)]) * g);
      out[at] = quantise(std::min(field[at], v));
    }
}

bool UnifiedPi::piU8Centroid(const uint8_t* mask, double* cx, double* cy) const {
  return piU8Centroid(mask, Box{0, 0, canvas, canvas}, cx, cy);
}

// Counts only bytes of at least 128, within the box clipped to the canvas. On an empty count it
// returns false and leaves cx and cy unwritten.
bool UnifiedPi::piU8Centroid(const uint8_t* mask, const Box& box, double* cx, double* cy) const {
  const int S = canvas;
  const int x0 = std::max(box.x0, 0), y0 = std::max(box.y0, 0), x1 = std::min(box.x1, S), y1 = std::min(box.y1, S);
  double sx = 0, sy = 0;
  uint64_t n = 0;
  for (int j = y0; j < y1; ++j)
    for (int i = x0; i < x1; ++i)
      if (mask[size_t(j) * size_t(S) + size_t(i)] >= 128) {
        sx += i;
        sy += j;
        ++n;
      }
  if (!n) return false;
  *cx = sx / double(n);
  *cy = sy / double(n);
  return true;
}

// The mask is always written, but dy and dx are written only on a true return. For example, cy
// 60.4 against cCanon[1] 58.0 gives dy 2.
bool UnifiedPi::piU8AndShift(const float* kp, const double* cCanon, uint8_t* mask, int* dy, int* dx) const {
  piU8Boxed(kp, mask);
  double cx, cy;
  if (!lipsFinite(kp) || !piU8Centroid(mask, supportBox(kp), &cx, &cy)) return false;
  if (!std::isfinite(cCanon[0]) || !std::isfinite(cCanon[1])) return false;
  *dy = roundShift(cy - cCanon[1]);
  *dx = roundShift(cx - cCanon[0]);
  return true;
}

// Rows are 63 floats each. Each worker has its own scratch mask and writes only its own rows'
// slots, so the ordered sum below does not depend on how rows are split across threads.
void UnifiedPi::canonicalCentroid(const float* rows, int n, double* cx, double* cy) const {
  std::vector<double> px(size_t(std::max(n, 0))), py(px.size());
  std::vector<uint8_t> found(px.size(), 0);
  const size_t S = size_t(std::max(canvas, 0));
  // The boxed mask has the whole-canvas bytes; rows are independent, summed in order below.
  if (n > 0)
    pool::parallelRange(size_t(n), 1, [&](size_t b, size_t e) {
      std::vector<uint8_t> mask(S * S);
      for (size_t r = b; r < e; ++r) {
        const float* kp = rows + r * 63;
        piU8Boxed(kp, mask.data());
        found[r] = lipsFinite(kp) && piU8Centroid(mask.data(), supportBox(kp), &px[r], &py[r]);
      }
    });
  double sx = 0, sy = 0;
  int k = 0;
  for (size_t r = 0; r < px.size(); ++r)
    if (found[r]) {
      sx += px[r];
      sy += py[r];
      ++k;
    }
  if (!k)
    failPi(std::string("pi is empty on every source frame") + kDash +
           "cannot derive the canonical centroid this bundle's frame is identified by");
  *cx = sx / k;
  *cy = sy / k;
}

// Takes candidates by value and sorts them by distance, putting NaN last; the stable sort keeps
// table order on ties. The returned reference points into the geometry table, not into c.
const CorpusGeom& corpusChoose(std::vector<CorpusCand> c, const double* cCanon) {
  std::stable_sort(c.begin(), c.end(), [](const CorpusCand& a, const CorpusCand& b) {
    return a.dist < b.dist || (!std::isnan(a.dist) && std::isnan(b.dist));
  });
  std::string list;
  for (const CorpusCand& k : c) list += std::string(" ") + k.geom->name + "=" + fmt2(k.dist) + "px";
  // The best candidate must lie within 8 px, and a NaN best fails here. The runner-up must then
  // trail by at least 3 px: 2.1 and 4.0 differ by only 1.9, so that case fails as ambiguous.
  if (c.empty() || !(c[0].dist <= 8.0))
    failPi("no corpus pi geometry matches this bank's c_canon (" + fmt2(cCanon[0]) + "," + fmt2(cCanon[1]) +
           ") within " + fmt2(8.0) + "px \xE2\x80\x94" + list + kDash +
           "the bank's pi frame is unknown and donors will NOT be placed against a frame nobody can name");
  if (c.size() > 1 && !(c[1].dist - c[0].dist >= 3.0))
    failPi("corpus pi geometry is AMBIGUOUS (best two within " + fmt2(3.0) + "px) \xE2\x80\x94" + list + kDash +
           "refusing to guess the bank frame");
  return *c[0].geom;
}

// Parses the stamped pi once, then tries each corpus geometry's pad and down on copies of it. It
// scores each geometry by the pixel distance from the canonical centroid over the xsTarget rows to
// cCanon. If any candidate has no centroid on any row, canonicalCentroid throws and the whole call
// fails.
UnifiedPi UnifiedPi::corpusFromManifestJson(const std::string& text, int canvas, const float* xsTarget, int nt,
                                            const double* cCanon, std::string* nameOut) {
  if (!xsTarget || nt < 1)
    failPi("the corpus frame is identified from the bundle's own xs_target and none was supplied" +
           std::string(kDash) + "refusing to fall back to the stamped geometry, which is the GRAPH's compose field");
  const UnifiedPi base = fromManifestJson(text, canvas);
  std::vector<CorpusCand> cands;
  for (const CorpusGeom& g : kCorpusGeom) {
    UnifiedPi u = base;
    u.padX = g.pad_x;
    u.padY = g.pad_y;
    u.down = g.down;
    double cx, cy;
    // Each candidate renders masks for all nt rows, so cost grows with the table size times nt.
    u.canonicalCentroid(xsTarget, nt, &cx, &cy);
    cands.push_back({&g, std::sqrt((cx - cCanon[0]) * (cx - cCanon[0]) + (cy - cCanon[1]) * (cy - cCanon[1]))});
  }
  const CorpusGeom& g = corpusChoose(cands, cCanon);
  // Only pad and down differ from the stamped geometry; mode, corner recovery, gate scale and lip
  // rows are kept.
  UnifiedPi out = base;
  out.padX = g.pad_x;
  out.padY = g.pad_y;
  out.down = g.down;
  if (nameOut) *nameOut = g.name;
  return out;
}

}  // namespace ka::tessera
