#pragma once
// The audio-to-expression engine behind the opaque ka_a2x handle: its record, the walk and
// cadence rules, and the decoding step the call set drives.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "audio/ka_floats.h"
#include "audio/ka_w2v.h"
#include "ka/ka_a2x.h"

struct ka_a2x {
  std::unique_ptr<Ort::Env> env;
  ka::a2x::Options opts;
  Ort::Session* w2v = nullptr;  // shared, never released here
  std::unique_ptr<Ort::Session> enc;
  std::unique_ptr<Ort::Session> dec;
  Ort::MemoryInfo mem{nullptr};
  Ort::RunOptions run_opts{nullptr};
  int32_t h = 256;
  int32_t window = -1;
  int32_t left = -1;
  int32_t nt = 0;
  int32_t left_span = 0;
  int32_t window_span = 0;
  int32_t right = 12;
  bool short_win = false;
  int32_t right_cfg = 0;
  std::vector<float> pos;
  std::vector<float> norm_mean;
  std::vector<float> norm_std;
  std::vector<float> xs_target;
  std::string enc_ctx_name;
  std::string enc_wn_name;
  bool has_wn = false;
  std::vector<float> offline_wn;
  ka::audio::Floats audio;
  bool finished = false;
  int32_t pulled = 0;
  int32_t start = 0;
  int32_t dir = 1;
  int32_t wrap = 1;
  // Rows below feat.size() are filled or zero; rows at or past feat_frames are zero.
  ka::audio::Floats feat;
  int32_t win_next = 0;
  int32_t feat_frames = 0;
  ka::audio::Floats ctx;
  ka::audio::Floats wn;
  int32_t encoded = 0;
  ka::audio::Floats deltas;
  std::vector<float> ar_prev;
  std::vector<float> ar_h;
  int32_t decoded = 0;
  std::vector<float> primed_prev;
  std::vector<float> primed_h;
  // Decoding failures of the current utterance (cleared by reset) and the last reason.
  int32_t utt_failures = 0;
  std::string utt_failure;
  // Scratch of the decoding step, kept so that no call takes fresh window-sized memory:
  // the legacy or short-window samples, the head's input and its half-float gather, the
  // encoder's position rows and mask.
  std::vector<float> win_buf, head_buf, wide_buf, pos_buf, mask_buf;
  std::vector<uint16_t> raw_buf;
};

namespace ka::a2x {

// Counts of the current utterance, from the samples received.
struct Readiness {
  int64_t S = 0;   // samples
  int64_t R = 0;   // ready frames
  int64_t T = 0;   // cadence target
  int64_t Sw = 0;  // samples windows may read
};
Readiness readiness(const ka_a2x* e);

// Source frame of output position p (start + dir x k).
int32_t walk(const ka_a2x* e, int64_t p, int32_t wrap);

// Brings `decoded` toward min(target, cadence target); never throws, a failure sets
// "ka_a2x extend: <reason>" and keeps what completed.
void extend(ka_a2x* e, int64_t target);

// Fills short-window blocks until feat_frames reaches `frames` or the audio runs short.
void fill_feat_win(ka_a2x* e, int64_t frames);

// Runs the decoder over silence once at creation; leaves the primed state empty on failure.
void prime_silence(ka_a2x* e, int frames);

// Window normalisation shared by every window kind (zeros included): mean and variance in
// double, the inverse deviation in float, the product in double.
void normalizeWindow(float* x, size_t n);

// The P-row position table's row for frame t: rows past the table cycle through its
// second half.
const float* posRow(const ka_a2x* e, int64_t t);

// The banded mask of L frames: 0 where r - left <= c <= r + window, -inf elsewhere.
void bandMask(float* m, int64_t L, int32_t left, int32_t window);

// One run of the streaming encoder over L frames: feat (L x 9216), pos (L x h) and mask
// (L x L) are the caller's buffers. Outputs are checked for type and count before use.
struct EncRun {
  std::vector<Ort::Value> out;
  const float* ctx = nullptr;  // L x h
  const float* wn = nullptr;   // L values, when asked for
};
EncRun runEncoder(ka_a2x* e, float* feat, float* pos, float* mask, int64_t L, bool withWn);

// One decoder step from ctx row, prev (63) and state (h): m into m63, h_out into state.
void runDecoder(ka_a2x* e, float* ctxRow, float* prev, float* state, float* m63);

// One legacy window from frame W: audio samples from 640 W below `avail` (at most 128000),
// then zeros, normalised. win holds 128000 floats.
void legacyWindow(const float* audio, int64_t avail, int64_t W, float* win);

// Runs the shared legacy encoder on a normalised window; the checked "audio_emb" data
// (12 x 200 x 768, layer-major) stays valid while `keep` holds the outputs.
const float* runLegacy(ka_a2x* e, float* win, std::vector<Ort::Value>& keep);

// Rounds to binary16 and back, n values, in place.
void roundHalf(float* x, size_t n);

// Stores "<text>", or "<fn>: <reason>", as this module's thread-local last error; never
// throws (the message is composed inside, so out of memory empties it instead).
void setError(std::string_view text) noexcept;
void setError(const char* fn, std::string_view reason) noexcept;

// Decoding failures since the engine's last reset (0 for NULL), and the last reason.
// A runtime that sees failures without progress can end the utterance instead of waiting.
int32_t utteranceFailures(const ka_a2x* e);
std::string utteranceFailure(const ka_a2x* e);

}  // namespace ka::a2x
