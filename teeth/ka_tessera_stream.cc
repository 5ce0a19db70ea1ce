// Streaming teeth wrapper.
#include "teeth/ka_tessera_stream.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "kernels/ka_log.h"
#include "kernels/ka_pool.h"

namespace ka::tessera {
namespace {

// Separator placed between a refusal's fact and its consequence in every message this file throws.
const char* const kDash = " \xE2\x80\x94 ";
// The float nearest 1/255; it turns a crop byte back into the 0..1 scale.
constexpr float kInv255 = 0.003921569f;

// Negative window sizes count as 0 for the size check, and the bounds use 64-bit sums so x0 + w
// cannot overflow. For example, S = 256 with a 64 x 48 window at (200, 10) throws, because 200 +
// 64 = 264 > 256.
void checkWindow(int S, const FrameResult& r, const GeometryStamp& st) {
  const uint64_t want = uint64_t(std::max(st.window_w, 0)) * uint64_t(std::max(st.window_h, 0)) * 3;
  if (r.rgb.size() != want)
    throw std::runtime_error("teeth stream: window " + std::to_string(r.rgb.size()) +
                             " bytes does not match the stamp window " + std::to_string(st.window_h) + "x" +
                             std::to_string(st.window_w) + kDash + "refusing to write back");
  if (st.window_x0 < 0 || st.window_y0 < 0 || int64_t(st.window_x0) + st.window_w > S ||
      int64_t(st.window_y0) + st.window_h > S)
    throw std::runtime_error("teeth stream: stamp window " + std::to_string(st.window_w) + "x" +
                             std::to_string(st.window_h) + " at (" + std::to_string(st.window_x0) + ", " +
                             std::to_string(st.window_y0) + ") lies outside the " + std::to_string(S) + "x" +
                             std::to_string(S) + " crop" + kDash + "refusing to write back");
}

}  // namespace

uint8_t StreamBorrow::quantise(float v) {
  // The negated comparison sends NaN to 0 along with zero and negative values.
  if (!(v > 0.0f)) return 0;
  // Under the default rounding mode nearbyint rounds half to even: 0.5 gives 127.5, which becomes
  // 128.
  return uint8_t(std::nearbyint(std::min(v, 1.0f) * 255.0f));
}

// The pass is built first, so its refusals come before the canvas checks below; pi is held by
// value.
StreamBorrow::StreamBorrow(const BankData& bank, const HeadWeights& weights, const ServeConfig& config,
                           const UnifiedPi& pi_, const std::string& lipTemplateJson)
    : pass(bank, weights, config), pi(pi_) {
  const GeometryStamp& s = bank.stamp;
  if (s.canvas_w != s.canvas_h)
    throw std::runtime_error("teeth stream: non-square compose canvas " + std::to_string(s.canvas_w) + "x" +
                             std::to_string(s.canvas_h) + kDash + "ka_core renders a square crop");
  if (s.canvas_w != pi.canvas)
    throw std::runtime_error("teeth stream: manifest pi canvas " + std::to_string(pi.canvas) +
                             " != bank compose canvas " + std::to_string(s.canvas_w) + kDash +
                             "refusing to compose a mouth on a canvas the stamp does not name");
  canvas = s.canvas_w;
  cCanon[0] = bank.c_canon[0];
  cCanon[1] = bank.c_canon[1];
  // A non-empty template chooses the contour mask for every later frame; otherwise pushSynth falls
  // back to the ellipse in pi.
  if (!lipTemplateJson.empty()) {
    lip = std::make_unique<LipContour>(LipContour::fromTemplateJson(lipTemplateJson, canvas));
    ka::log::write("[borrow] delivery mask: LIP CONTOUR (%d verts, feather %s px) \xE2\x80\x94 the ellipse is not "
                   "reachable in this session\n",
                   lip->nv, fixed(lip->featherPx, 1).c_str());
  } else {
    ka::log::write("[borrow] !!! delivery mask: ELLIPSE \xE2\x80\x94 this bundle carries no %s, so it serves the "
                   "over-covering elliptical mask the contour replaces. BACKFILL IT:\n",
                   "lip_template.v1.json");
  }
  // Both buffers are sized once from the canvas; each push or pushRgba overwrites every byte of
  // rgb before pushSynth reads it.
  rgb.assign(size_t(canvas) * size_t(canvas) * 3, 0);
  mask.assign(size_t(canvas) * size_t(canvas), 0);
}

// Planar float input becomes interleaved bytes: channel p of pixel i goes to 3i + p. Chunks of
// 4096 pixels run in parallel, and each worker writes only its own indices.
bool StreamBorrow::push(const float* crop, const float* keypoints, FrameResult* out) {
  const size_t px = size_t(canvas) * size_t(canvas);
  uint8_t* dst = rgb.data();
  for (size_t p = 0; p < 3; ++p) {
    const float* src = crop + p * px;
    ka::pool::parallelRange(px, 4096, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) dst[3 * i + p] = quantise(src[i]);
    });
  }
  return pushSynth(keypoints, out);
}

// The pass receives the rgb bytes left by the latest push or pushRgba. A null shift tells it that
// the mask came out empty.
bool StreamBorrow::pushSynth(const float* keypoints, FrameResult* out) {
  int dy = 0, dx = 0;
  const bool ok = lip ? lip->deliveredU8AndShift(keypoints, pi, cCanon, mask.data(), &dy, &dx)
                      : pi.piU8AndShift(keypoints, cCanon, mask.data(), &dy, &dx);
  const int32_t shift[2] = {dy, dx};
  const bool r = pass.push(frameIndex, rgb.data(), mask.data(), ok ? shift : nullptr, out);
  // frameIndex advances on every call, whether or not a result came back.
  ++frameIndex;
  return r;
}

bool StreamBorrow::pushRgba(const uint8_t* rgba, const float* keypoints, FrameResult* out) {
  const size_t px = size_t(canvas) * size_t(canvas);
  for (size_t i = 0; i < px; ++i)
    for (size_t c = 0; c < 3; ++c) rgb[3 * i + c] = rgba[4 * i + c];
  return pushSynth(keypoints, out);
}

bool StreamBorrow::flush(FrameResult* out) { return pass.flush(out); }

// Each value becomes v + (b - q(v)) / 255, so a byte the pass left unchanged keeps the float's
// sub-byte detail. For example, v = 0.5 quantises to 128; with b = 130, nv = 0.5 + 2/255 ≈ 0.5078.
void StreamBorrow::writeWindowDelta(float* crop, int S, const FrameResult& r, const GeometryStamp& st) {
  if (r.skipped) return;
  checkWindow(S, r, st);
  const size_t plane = size_t(S) * size_t(S);
  for (size_t p = 0; p < 3; ++p)
    for (int y = 0; y < st.window_h; ++y)
      for (int x = 0; x < st.window_w; ++x) {
        float& v = crop[p * plane + size_t(st.window_y0 + y) * size_t(S) + size_t(st.window_x0 + x)];
        const float b = r.rgb[(size_t(y) * size_t(st.window_w) + size_t(x)) * 3 + p];
        const float qv = v > 0.0f ? float(quantise(v)) * kInv255 : 0.0f;
        const float nv = (b * kInv255 - qv) + v;
        // The result is clamped to 0..1, and a NaN becomes 0.
        v = !(nv > 0.0f) ? 0.0f : (nv > 1.0f ? 1.0f : nv);
      }
}

// Applies the same delta rule to bytes, then quantises the sum back to a byte.
void StreamBorrow::writeWindowDeltaRgba(uint8_t* rgba, int S, const FrameResult& r, const GeometryStamp& st) {
  const size_t px = size_t(S) * size_t(S);
  // Alpha is set before the skip check, so even a skipped frame leaves an opaque canvas.
  for (size_t i = 0; i < px; ++i) rgba[4 * i + 3] = 255;
  if (r.skipped) return;
  checkWindow(S, r, st);
  for (int y = 0; y < st.window_h; ++y)
    for (int x = 0; x < st.window_w; ++x)
      for (size_t p = 0; p < 3; ++p) {
        uint8_t& a = rgba[(size_t(st.window_y0 + y) * size_t(S) + size_t(st.window_x0 + x)) * 4 + p];
        const float b = r.rgb[(size_t(y) * size_t(st.window_w) + size_t(x)) * 3 + p];
        const float xv = float(a / 255.0);
        const float qv = xv > 0.0f ? float(quantise(xv)) * kInv255 : 0.0f;
        const float yv = (b * kInv255 - qv) + xv;
        if (!(yv > 0.0f)) {
          a = 0;
          continue;
        }
        // A value at or above 1 saturates to 255; anything else is rounded half to even.
        const double z = 255.0 * std::min(double(yv), 1.0);
        a = z >= 255.0 ? 255 : uint8_t(std::nearbyint(z));
      }
}

}  // namespace ka::tessera
