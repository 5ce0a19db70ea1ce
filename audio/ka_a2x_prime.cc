// Silence prime: the decoder state after up to 200 frames of silence, computed once per
// engine at creation and restored by every reset.
#include <algorithm>
#include <cstring>
#include <exception>

#include "audio/ka_a2x.h"
#include "kernels/ka_log.h"

namespace ka::a2x {

// Builds F frames of features from zeroEmbedding with the streaming layout and half rounding. It
// encodes them in one banded run from position row 0, then decodes F steps from zero state,
// feeding each m back as prev. The final prev and state become the primed pair. Any exception
// clears both, so resets fall back to zero state.
void prime_silence(ka_a2x* e, int frames) {
  if (frames <= 0) return;
  try {
    const float* zero = zeroEmbedding(*e->w2v, e->mem);
    const int64_t F = std::min(frames, kWinFrames);
    const size_t h = size_t(e->h);
    std::vector<float> feat(size_t(F) * kFeat);
    for (int64_t f = 0; f < F; ++f)
      for (int l = 0; l < kLayers; ++l)
        std::memcpy(feat.data() + size_t(f) * kFeat + size_t(l) * kChannels,
                    zero + (size_t(l) * kWinFrames + size_t(f)) * kChannels, kChannels * sizeof(float));
    roundHalf(feat.data(), feat.size());
    std::vector<float> mask(size_t(F) * size_t(F));
    bandMask(mask.data(), F, e->left, e->window);
    std::vector<float> pos(size_t(F) * h);
    for (int64_t i = 0; i < F; ++i) std::memcpy(pos.data() + size_t(i) * h, posRow(e, i), h * sizeof(float));
    EncRun r = runEncoder(e, feat.data(), pos.data(), mask.data(), F, false);
    std::vector<float> ctx(r.ctx, r.ctx + size_t(F) * h);
    std::vector<float> prev(63, 0.0f), state(h, 0.0f);
    float m[63];
    for (int64_t t = 0; t < F; ++t) {
      runDecoder(e, ctx.data() + size_t(t) * h, prev.data(), state.data(), m);
      std::memcpy(prev.data(), m, sizeof m);
    }
    e->primed_prev = std::move(prev);
    e->primed_h = std::move(state);
    ka::log::write("[ka_a2x] silence-primed AR state cached (%d frames)\n", int(F));
  } catch (const std::exception& ex) {
    e->primed_prev.clear();
    e->primed_h.clear();
    ka::log::write("[ka_a2x] silence-prime failed (%s) -- legacy zero state\n", ex.what());
  }
}

}  // namespace ka::a2x
