// Geometry stamp validation and the serve configuration reader.
#include "teeth/ka_tessera.h"

#include <cmath>
#include <stdexcept>

#include "teeth/ka_tessera_json.h"

namespace ka::tessera {

// Evaluates every rule before throwing, so one refusal lists all failures, e.g. " window dims must
// be positive; band rows escape window;". The two stored-band rules require the band, moved up to
// shift_margin either way, to stay inside the window grown by pad. For example, h=100, pad=8, rows
// 10..60 and margin 12 pass both: 10+8 >= 12 and 60+8+12 = 80 <= 116.
void GeometryStamp::validate() const {
  // 64-bit sums: crafted values near INT32_MAX must not wrap past a rule.
  using I = int64_t;
  // Widening every field before any addition keeps sums such as x0 + w or r1 + p + m from
  // wrapping.
  const I cw = canvas_w, ch = canvas_h, x0 = window_x0, y0 = window_y0, w = window_w, h = window_h;
  const I p = pad, r0 = band_r0, r1 = band_r1, c0 = band_c0, c1 = band_c1, m = shift_margin;
  struct Rule {
    bool holds;
    const char* text;
  };
  const Rule rules[] = {
      {w > 0 && h > 0, "window dims must be positive"},
      {x0 >= 0 && x0 + w <= cw, "window x-range escapes canvas"},
      {y0 >= 0 && y0 + h <= ch, "window y-range escapes canvas"},
      {r0 >= 0 && r0 < r1 && r1 <= h, "band rows escape window"},
      {c0 >= 0 && c0 < c1 && c1 <= w, "band cols escape window"},
      {m >= 0 && p > 0, "pad/shift_margin must be positive"},
      {r0 + p >= m && r1 + p + m <= h + 2 * p, "stored band rows escape patch"},
      {c0 + p >= m && c1 + p + m <= w + 2 * p, "stored band cols escape patch"},
  };
  std::string msg;
  for (const Rule& r : rules)
    if (!r.holds) msg += std::string(" ") + r.text + ";";
  if (!msg.empty()) throw std::runtime_error("teeth: GeometryStamp incoherent:" + msg);
}

ServeConfig ServeConfig::fromHeadMemberJson(const std::string& text) {
  const json::JVal root = json::parse(text);
  // Both blocks are looked up only when the root has kind 5, and each must have kind 5 itself.
  // Anything else is refused rather than leaving the struct defaults in place.
  const json::JVal* ret = root.kind == 5 ? root.find("retrieval") : nullptr;
  const json::JVal* tmp = root.kind == 5 ? root.find("temporal") : nullptr;
  if (!ret || !tmp || ret->kind != 5 || tmp->kind != 5)
    throw std::runtime_error(
        "teeth: tessera_head.v1 config lacks the retrieval/temporal blocks of the v1 schema \xE2\x80\x94 "
        "refusing to serve defaults (W3-01)");
  ServeConfig c;
  // Only these six fields come from the text; the other five members keep their in-library values.
  c.kshort = json::toInt32(ret->req("kshort").num);
  c.aperture_tol = ret->req("aperture_tol").num;
  c.cut = json::toInt32(ret->req("cut").num);
  c.K = json::toInt32(ret->req("K").num);
  c.hysteresis = json::toInt32(tmp->req("hysteresis").num);
  c.lookahead = json::toInt32(tmp->req("lookahead").num);
  // The decode block and its clamp are optional. A clamp that is present must be within 1e-6 of
  // 12, and a NaN clamp also fails the test.
  if (const json::JVal* dec = root.find("decode"); dec && dec->kind == 5) {
    if (const json::JVal* clamp = dec->find("envelope_clamp_255"); clamp && !(std::fabs(clamp->num - 12.0) <= 1e-6))
      throw std::runtime_error(
          "teeth: member envelope_clamp_255 != the envelope of record (12/255) \xE2\x80\x94 the envelope is a "
          "gated quantity");
  }
  return c;
}

}  // namespace ka::tessera
