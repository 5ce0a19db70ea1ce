// Offline deltas: a whole clip through legacy windows, the streaming encoder in chunks of
// 24 and the decoder from the primed state, with buffers of the call's own. The engine's
// streaming utterance is left as it was; only offline_wn changes.
#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>

#include "audio/ka_a2x.h"
#include "kernels/ka_text_out.h"

namespace ka::a2x {
namespace {

// Frames whose context is kept from each offline encoder run.
constexpr int64_t kOfflineChunk = 24;

// Each legacy window starting at W feeds frames from W + 50 (from 0 for the first window) to its
// end. Any frame already taken from an earlier window is skipped. So frame 120 comes from the
// window at 0, not the one at 100.
int offlineDeltas(ka_a2x* e, const float* pcm, int n, float* out, int64_t N) {
  const size_t h = size_t(e->h);
  std::vector<float> feat(size_t(N) * kFeat, 0.0f);
  std::vector<char> filled(size_t(N), 0);
  std::vector<float> win(kWinSamples);
  std::vector<Ort::Value> keep;
  for (int64_t W = 0; W < N; W += 100) {
    legacyWindow(pcm, n, W, win.data());
    const float* emb = runLegacy(e, win.data(), keep);
    for (int64_t j = W > 0 ? 50 : 0; j < kWinFrames; ++j) {
      const int64_t f = W + j;
      if (f >= N) break;
      if (filled[size_t(f)]) continue;
      float* row = feat.data() + size_t(f) * kFeat;
      for (int l = 0; l < kLayers; ++l)
        std::memcpy(row + l * kChannels, emb + (size_t(l) * kWinFrames + size_t(j)) * kChannels,
                    kChannels * sizeof(float));
      roundHalf(row, kFeat);
      filled[size_t(f)] = 1;
    }
  }
  // Rebuilt as N zeros on every call, and only when the encoder has a wn output.
  if (e->has_wn) e->offline_wn.assign(size_t(N), 0.0f);
  std::vector<float> ctx(size_t(N) * h), pos, mask;
  for (int64_t c0 = 0; c0 < N; c0 += kOfflineChunk) {
    const int64_t c1 = std::min(c0 + kOfflineChunk, N);
    // Each run adds left_span frames of context before the chunk and window_span after it, clipped
    // to the clip. For example, with chunk 24 … 47, both spans 24 and N 100, it encodes 0 … 71 and
    // keeps rows 24 … 47.
    const int64_t lo = std::max<int64_t>(c0 - e->left_span, 0);
    const int64_t hi = std::min<int64_t>(c1 + e->window_span, N);
    const int64_t L = hi - lo;
    pos.resize(size_t(L) * h);
    for (int64_t t = lo; t < hi; ++t) std::memcpy(pos.data() + size_t(t - lo) * h, posRow(e, t), h * sizeof(float));
    mask.resize(size_t(L) * size_t(L));
    bandMask(mask.data(), L, e->left, e->window);
    EncRun r = runEncoder(e, feat.data() + size_t(lo) * kFeat, pos.data(), mask.data(), L, e->has_wn);
    std::memcpy(ctx.data() + size_t(c0) * h, r.ctx + size_t(c0 - lo) * h, size_t(c1 - c0) * h * sizeof(float));
    if (e->has_wn) std::memcpy(e->offline_wn.data() + c0, r.wn + (c0 - lo), size_t(c1 - c0) * sizeof(float));
  }
  // Local copies, so the engine's streaming ar_prev and ar_h are not touched.
  std::vector<float> prev = e->primed_prev.empty() ? std::vector<float>(63, 0.0f) : e->primed_prev;
  std::vector<float> state = e->primed_h.empty() ? std::vector<float>(h, 0.0f) : e->primed_h;
  float m[63];
  for (int64_t t = 0; t < N; ++t) {
    runDecoder(e, ctx.data() + size_t(t) * h, prev.data(), state.data(), m);
    float* row = out + size_t(t) * 63;
    // The raw output feeds the next step as prev, while the written row is scaled by the deviation
    // and shifted by the mean.
    for (int k = 0; k < 63; ++k) {
      prev[size_t(k)] = m[k];
      const float scaled = m[k] * e->norm_std[size_t(k)];
      row[k] = scaled + e->norm_mean[size_t(k)];
    }
  }
  return int(N);
}

}  // namespace
}  // namespace ka::a2x

using namespace ka::a2x;
using ka::textout::guard;

extern "C" {

KA_CAPI int ka_a2x_deltas(ka_a2x* engine, const float* samples, int n, float* out, int max) {
  if (!engine) {
    setError("ka_a2x_deltas: bad args");
    return -1;
  }
  // Empty input returns 0 before any pointer is checked.
  if (n < 1) return 0;
  const int64_t N = (int64_t(n) + 639) / 640;
  // Returns -2 when the clip needs more than max rows of 63. This test comes before the pointer
  // checks.
  if (N > max) return -2;
  if (!samples || !out) {
    setError("ka_a2x_deltas: bad args");
    return -1;
  }
  // Any exception returns -1 with the reason stored under this function's name.
  auto report = [](const std::exception* e) noexcept { setError("ka_a2x_deltas", ka::textout::what(e)); };
  return guard<int>(-1, report, [&] {
    return offlineDeltas(engine, samples, n, out, N);
  });
}

KA_CAPI int ka_a2x_deltas_wn(ka_a2x* engine, const float* samples, int n, float* out, float* wn, int max) {
  if (!engine) {
    setError("ka_a2x_deltas_wn: bad args");
    return -1;
  }
  // Returns -3 when the encoder has no wn output, before any other argument is checked.
  if (!engine->has_wn) {
    setError("ka_a2x_deltas_wn: encoder declares no wn output");
    return -3;
  }
  if (n >= 1 && (!samples || !out || !wn)) {
    setError("ka_a2x_deltas_wn: bad args");
    return -1;
  }
  const int r = ka_a2x_deltas(engine, samples, n, out, max);
  // wn is filled only on success: the offline values first, then zeros up to the frame count.
  if (r > 0) {
    const size_t have = std::min(size_t(r), engine->offline_wn.size());
    std::copy(engine->offline_wn.begin(), engine->offline_wn.begin() + have, wn);
    std::fill(wn + have, wn + r, 0.0f);
  }
  return r;
}

}  // extern "C"
