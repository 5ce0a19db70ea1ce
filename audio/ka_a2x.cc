// The audio-to-expression engine's call set: creation from a model directory, the walk
// over source frames, the cadence that decides what may be decoded while audio streams,
// and the C boundary (every entry point catches and reports through the module's error).
#include "audio/ka_a2x.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "audio/ka_xs_target.h"
#include "bundle/ka_bundle.h"
#include "bundle/ka_files.h"
#include "bundle/ka_zeb.h"
#include "kernels/ka_env.h"
#include "kernels/ka_log.h"
#include "kernels/ka_pool.h"
#include "kernels/ka_text_out.h"
#include "render/ka_ort.h"

namespace ka::a2x {
namespace {

// Each thread sees only its own last message: setError and the guarded entry points write it, and
// ka_a2x_last_error returns this thread's copy.
thread_local std::string tlsError;

// Meta values feed products and divisions; everything above these caps is refused first.
constexpr int32_t kMaxH = 65536;
// 1 << 20 is 1048576 frames. It bounds window, left, their products with layers, right, and the
// row counts of the position and target tables.
constexpr int64_t kMaxFrames = 1 << 20;

// First occurrence of "key" anywhere, then the first ':' after it.
const char* afterKeyColon(const std::string& text, const char* key) {
  // Matching the quoted key means "h" cannot match inside another key such as "hx". The returned
  // pointer points into `text` and is valid only while that string is alive and unchanged.
  const std::string quoted = std::string("\"") + key + "\"";
  const size_t at = text.find(quoted);
  if (at == std::string::npos) return nullptr;
  const size_t colon = text.find(':', at + quoted.size());
  if (colon == std::string::npos) return nullptr;
  return text.c_str() + colon + 1;
}

// strtol skips leading blanks and stops at the first non-digit, so `"window": 16,` gives 16. A key
// with a non-numeric value gives 0, and a missing key gives `dflt`.
int32_t json_int(const std::string& text, const char* key, int32_t dflt) {
  const char* p = afterKeyColon(text, key);
  if (!p) return dflt;
  return int32_t(std::strtol(p, nullptr, 10));
}

// Accepts the literals true and false or a number. For example, `"width": 1` is true, `"width": 0`
// is false, and a missing key is false.
bool json_flag(const std::string& text, const char* key) {
  const char* p = afterKeyColon(text, key);
  if (!p) return false;
  while (*p == ' ' || *p == '\t') ++p;
  if (std::strncmp(p, "true", 4) == 0) return true;
  if (std::strncmp(p, "false", 5) == 0) return false;
  return std::strtol(p, nullptr, 10) != 0;
}

// Names the file, its size and the row limit, so a refusal can be traced to the table that caused
// it.
[[noreturn]] void tooLarge(const std::string& path, uint64_t size, int64_t rows, int64_t width) {
  throw std::runtime_error(path + " is " + std::to_string(size) + " bytes, more than " + std::to_string(rows) +
                           " rows of " + std::to_string(width) + " floats");
}

// Whole file as floats, read once into place; empty when it does not open or reads short.
// A file above `rows` rows of `width` floats is refused by name before anything is read;
// with no width (a meta "h" below 1) nothing is read.
std::vector<float> read_f32(const std::string& path, int64_t rows, int64_t width) {
  std::vector<float> out;
  // With no width nothing is read, so the empty result fails the size check in build.
  if (width < 1) return out;
  // The byte limit is rows × width × 4 + 3. For the position table with h = 256, that is 1048576 ×
  // 256 × 4 + 3 bytes.
  const ka::files::Read r = ka::files::readBounded(path, uint64_t(rows) * uint64_t(width) * 4 + 3, out);
  if (r.status == ka::files::Read::kTooLarge) tooLarge(path, r.size, rows, width);
  return out;
}

// Logs only on the first call in the process, so later engines with other thread counts log
// nothing.
void a2x_say_cadence(int threads) {
  static std::once_flag once;
  std::call_once(once, [threads] {
    ka::log::write("[ka_a2x] live cadence: block-%d (one trunk window per %d frames), push-size invariant, threads=%d\n",
                   320, 8, threads);
  });
}

[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

// Both bounds are inclusive, and the message names the meta key, the value found and the range
// allowed.
void checkRange(const char* key, int64_t v, int64_t lo, int64_t hi) {
  if (v < lo || v > hi)
    fail("a2x_meta.json \"" + std::string(key) + "\" is " + std::to_string(v) + ", expected " + std::to_string(lo) +
         " to " + std::to_string(hi));
}

// Saturates a 64-bit count at the int32 limits instead of wrapping.
int32_t clampInt(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

void resetState(ka_a2x* e, int start, int dir, int wrap) {
  // A negative start continues from where the old walk would go next. For example, with start 10,
  // dir 1, pulled 5 and wrap on, this is walk(15). It must run before the counters below are
  // zeroed, since it reads the old pulled, start, dir and wrap.
  if (start < 0) start = walk(e, int64_t(e->start) + int64_t(e->dir) * e->pulled, e->wrap);
  e->audio.clear();
  e->feat.clear();
  e->ctx.clear();
  e->deltas.clear();
  e->wn.clear();
  // With every buffer emptied and every counter zeroed, the next extend rebuilds features, context
  // and deltas from frame 0 of the new audio.
  e->pulled = e->decoded = e->encoded = e->win_next = e->feat_frames = 0;
  e->finished = false;
  e->utt_failures = 0;
  e->utt_failure.clear();
  // The primed state is used only when priming succeeded, which leaves both vectors filled.
  // Otherwise the decoder starts from 63 zeros of prev and h zeros of state.
  if (!e->primed_prev.empty() && !e->primed_h.empty()) {
    e->ar_prev = e->primed_prev;
    e->ar_h = e->primed_h;
  } else {
    e->ar_prev.assign(63, 0.0f);
    e->ar_h.assign(size_t(e->h), 0.0f);
  }
  e->start = start;
  e->wrap = wrap;
  // Any negative dir becomes -1 and anything else becomes 1. walk treats any nonzero wrap as
  // cyclic.
  e->dir = dir < 0 ? -1 : 1;
}

// Any failure throws. The unique_ptr frees a partly built engine, and the C entry point turns the
// exception into the error text.
std::unique_ptr<ka_a2x> build(const char* dirArg, int threads) {
  auto e = std::make_unique<ka_a2x>();
  e->env = std::make_unique<Ort::Env>(ka::ort::makeEnv("ka_a2x"));
  e->mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  threads = ka::ort::withinPool(threads);
  a2x_say_cadence(threads);
  buildOptions(e->opts, threads, "enc/dec");
  if (!dirArg) fail("NULL directory");
  const std::string dir = ka::resolveBundlePath(dirArg);

  std::string meta;
  if (!ka::files::readText(dir + "/a2x_meta.json", meta) || meta.empty()) fail("a2x_meta.json missing in " + dir);
  // h defaults to 256 when absent. window and left default to -1, which marks them as absent.
  e->h = json_int(meta, "h", 256);
  e->window = json_int(meta, "window", -1);
  e->left = json_int(meta, "left", -1);
  if (e->window < 0 || e->left < 0) fail("meta lacks causal window/left (not a streaming a2x)");
  // A negative h fails the table test, with its text.
  if (e->h < 0) fail("pos/norm/xs_target read failed");
  checkRange("h", e->h, 1, kMaxH);
  checkRange("window", e->window, 0, kMaxFrames);
  checkRange("left", e->left, 0, kMaxFrames);
  const int32_t layers = json_int(meta, "layers", 6);
  checkRange("layers", layers, 0, kMaxFrames);
  // The products are checked in 64-bit before the 32-bit multiplications below, so those cannot
  // overflow. For example, left 4 with 6 layers gives left_span 24.
  checkRange("left", int64_t(e->left) * layers, 0, kMaxFrames);
  checkRange("window", int64_t(e->window) * layers, 0, kMaxFrames);
  e->left_span = e->left * layers;
  e->window_span = e->window * layers;

  int64_t right = 12;
  // The environment value overrides the default of 12. Non-numeric text parses as 0, and the
  // result is clamped to 0 … kMaxFrames.
  if (std::optional<std::string> v = ka::env::str("KA_A2X_W2V_RIGHT")) right = std::strtol(v->c_str(), nullptr, 10);
  e->right = int32_t(std::clamp<int64_t>(right, 0, kMaxFrames));

  // A positional row per frame and a target row per source frame, up to the frame cap; of
  // the norm table only the values used are read.
  e->pos = read_f32(dir + "/a2x_pos.f32", kMaxFrames, e->h);
  std::vector<float> norm(126);
  // Exactly 126 floats must be readable: 63 means, then 63 deviations. On a short read the vector
  // is emptied, which fails the check below.
  if (!ka::files::readExact(dir + "/a2x_norm.f32", norm.size() * 4, norm.data())) norm.clear();
  ka::XsTarget xs = ka::readXsTarget(dir, uint64_t(kMaxFrames) * 63, ka::XsFit::kUpTo);
  if (xs.read.status == ka::files::Read::kTooLarge) tooLarge(xs.path, xs.read.size, kMaxFrames, 63);
  e->xs_target = std::move(xs.values);
  // Needs two position rows, the full norm table and at least one target row of 63 values.
  if (e->pos.size() < size_t(2) * size_t(e->h) || norm.size() < 126 || e->xs_target.size() < 63)
    fail("pos/norm/xs_target read failed");
  e->norm_mean.assign(norm.begin(), norm.begin() + 63);
  e->norm_std.assign(norm.begin() + 63, norm.begin() + 126);
  // Only whole 63-value rows count; any trailing partial row is ignored by the integer division.
  e->nt = clampInt(int64_t(e->xs_target.size() / 63));

  std::optional<std::string> w2vPath = ka::env::str("W2V_ONNX");
  if (!w2vPath) fail("$W2V_ONNX not set");
  // The session is shared and held only by pointer; the engine does not release it.
  e->w2v = &get_shared_w2v(*w2vPath, threads);
  // When the short-window pair is present, right_cfg keeps the configured look-ahead used to place
  // each block's end. right grows by 8 frames, one block, for the cadence and hold-back. For
  // example, 12 gives right_cfg 12 and right 20.
  if (get_shared_w2v_win(threads, *w2vPath)) {
    e->short_win = true;
    e->right_cfg = e->right;
    e->right = e->right + 8;
  }

  e->enc.reset(openPlain(*e->env, ka::resolveMember(dir, "a2x_enc_stream.onnx"), e->opts));
  Ort::AllocatorWithDefaultOptions alloc;
  const size_t outs = e->enc->GetOutputCount();
  if (outs < 1) fail("a2x_enc_stream.onnx declares no output");
  // The names are copied into std::string before the allocated name is freed at the end of the
  // statement. Output 0 is always the context, and a second output, if declared, is wn.
  e->enc_ctx_name = e->enc->GetOutputNameAllocated(0, alloc).get();
  if (outs > 1) {
    e->enc_wn_name = e->enc->GetOutputNameAllocated(1, alloc).get();
    e->has_wn = true;
  }
  // A disagreement only logs a warning; the declared output count alone decides has_wn.
  const bool width = json_flag(meta, "width");
  if (width != e->has_wn)
    ka::log::write(
        "[ka_a2x] WARNING: a2x_meta width=%d but the encoder declares %zu output(s) " KA_EM_DASH " serving the GRAPH "
        "(width=%d). Repackage this bundle.\n",
        width ? 1 : 0, outs, e->has_wn ? 1 : 0);
  e->dec.reset(openPlain(*e->env, ka::resolveMember(dir, "a2x_dec.onnx"), e->opts));

  // The meta value can be overridden from the environment. Values above kWinFrames are capped, and
  // 0 or below skips priming.
  int64_t prime = json_int(meta, "silence_prime", 0);
  if (std::optional<std::string> v = ka::env::str("KA_A2X_SILENCE_PRIME")) prime = std::strtol(v->c_str(), nullptr, 10);
  if (prime > 0) prime_silence(e.get(), int(std::min<int64_t>(prime, kWinFrames)));
  // Must follow priming, so that the reset copies the primed state into ar_prev and ar_h. The walk
  // starts at source frame 0, forward and cyclic.
  resetState(e.get(), 0, 1, 1);
  return e;
}

// Copies up to max frames of the walk; decodes only when nothing is ready.
int ka_a2x_pull_core(ka_a2x* e, int* index, float* base, float* driving, float* wn, int max) {
  // Decodes only when every decoded frame has already been pulled, and no further than pulled +
  // max or the cadence target. extend records any failure itself instead of throwing.
  if (e->pulled >= e->decoded) extend(e, std::min<int64_t>(readiness(e).T, int64_t(e->pulled) + max));
  // Frames from pulled up to this limit are ready to copy; the second readiness gives the same T,
  // since no audio arrives in between.
  const int64_t limit = std::min<int64_t>(readiness(e).T, e->decoded);
  if (limit <= e->pulled || max < 1) return 0;
  int j = 0;
  for (;;) {
    const int32_t k = e->pulled;
    // Output position k maps to a source frame. base gets that target row, and driving gets the
    // target row plus the decoded delta of frame k.
    const int32_t i = walk(e, int64_t(e->start) + int64_t(e->dir) * k, e->wrap);
    index[j] = i;
    const float* row = e->xs_target.data() + size_t(i) * 63;
    const float* d = e->deltas.data() + size_t(k) * 63;
    float* b = base + size_t(j) * 63;
    float* dr = driving + size_t(j) * 63;
    for (int c = 0; c < 63; ++c) {
      b[c] = row[c];
      dr[c] = row[c] + d[c];
    }
    // wn is written only when the caller passed a buffer. It holds 0 when the encoder has no wn
    // output or frame k has no value.
    if (wn) wn[j] = (e->has_wn && size_t(k) < e->wn.size()) ? e->wn[size_t(k)] : 0.0f;
    e->pulled = k + 1;
    // Stops at the ready limit or after max frames. For example, with pulled 3, limit 10 and max
    // 4, it copies k = 3 … 6, returns 4 and leaves pulled at 7.
    if (e->pulled >= limit || j + 1 >= max) break;
    ++j;
  }
  return j + 1;
}

}  // namespace

void setError(std::string_view text) noexcept { ka::textout::store(tlsError, text); }

void setError(const char* fn, std::string_view reason) noexcept { ka::textout::store(tlsError, fn, reason); }

Readiness readiness(const ka_a2x* e) {
  Readiness r;
  r.S = int64_t(e->audio.size());
  if (e->finished) {
    // Once finished, every sample counts, including a partial last frame of 640. For example, 1000
    // samples give 2 frames, and nothing is held back.
    r.R = (r.S + 639) / 640;
    r.T = r.R;
    r.Sw = r.S;
  } else {
    // While streaming, frames are released in blocks of 8, each 5120 samples. T holds back the
    // larger of the encoder look-ahead and right. For example, 10000 samples give 2 blocks and R =
    // 16; with window_span 24, T is 0.
    const int64_t blocks = (r.S + 639) / 5120;
    r.R = 8 * blocks;
    r.T = std::max<int64_t>(0, r.R - std::max(e->window_span, e->right));
    r.Sw = std::min(5120 * blocks, r.S);
  }
  // Frame counters are 32-bit; an utterance that long is capped rather than wrapped.
  r.R = std::min<int64_t>(r.R, INT32_MAX);
  r.T = std::min<int64_t>(r.T, INT32_MAX);
  return r;
}

// Fewer than two source frames always maps to 0.
int32_t walk(const ka_a2x* e, int64_t p, int32_t wrap) {
  const int64_t nt = e->nt;
  if (nt < 2) return 0;
  // Cyclic walk, valid for negative p. For example, with nt 5, p = -1 gives 4.
  if (wrap) return int32_t(((p % nt) + nt) % nt);
  // Ping-pong walk with period 2(nt - 1). For example, with nt 5 and L 8, p = 6 gives 2 and p = -1
  // gives 1.
  const int64_t L = 2 * (nt - 1);
  const int64_t q = ((p % L) + L) % L;
  return int32_t(q <= nt - 1 ? q : L - q);
}

// NULL gives 0 failures and an empty reason.
int32_t utteranceFailures(const ka_a2x* e) { return e ? e->utt_failures : 0; }
std::string utteranceFailure(const ka_a2x* e) { return e ? e->utt_failure : std::string(); }

}  // namespace ka::a2x

using namespace ka::a2x;
using ka::textout::guard;
using ka::textout::into;

extern "C" {

KA_CAPI ka_a2x* ka_a2x_create(const char* dir, int threads) {
  // On an exception this returns NULL with the reason stored under the function name. On success,
  // ownership passes to the caller, to be ended with ka_a2x_destroy.
  return guard<ka_a2x*>(nullptr, into(tlsError, "ka_a2x_create"), [&] {
    return build(dir, threads).release();
  });
}

// Deleting NULL does nothing.
KA_CAPI void ka_a2x_destroy(ka_a2x* engine) { delete engine; }

// The pointer stays valid until this thread stores its next error.
KA_CAPI const char* ka_a2x_last_error(void) { return tlsError.c_str(); }

KA_CAPI int ka_a2x_nt(const ka_a2x* engine) { return engine ? engine->nt : 0; }

// 1 only when the encoder graph declares a second (wn) output.
KA_CAPI int ka_a2x_width(const ka_a2x* engine) { return engine && engine->has_wn ? 1 : 0; }

KA_CAPI void ka_a2x_set_eager(ka_a2x* engine, int mode) {}

KA_CAPI void ka_a2x_reset(ka_a2x* engine, int start, int dir, int wrap) {
  // NULL is ignored; any exception from resetState is reported under this function's name.
  if (!engine) return;
  guard(into(tlsError, "ka_a2x_reset"), [&] {
    resetState(engine, start, dir, wrap);
  });
}

KA_CAPI int ka_a2x_push(ka_a2x* engine, const float* samples, int count) {
  // A count below 1 needs no samples pointer and succeeds without appending anything.
  if (!engine || (count >= 1 && !samples)) {
    setError("ka_a2x_push: bad args");
    return 0;
  }
  if (count < 1) return 1;
  // One NaN or infinity would spread through the window normalisation and the decoder
  // state to every later frame of the utterance.
  return guard<int>(0, into(tlsError, "ka_a2x_push"), [&] {
    // The whole push is scanned before anything is appended, so one bad sample rejects all of this
    // call's samples.
    for (int i = 0; i < count; ++i)
      if (!std::isfinite(samples[i])) {
        setError("ka_a2x_push", "sample " + std::to_string(i) + " is not finite");
        return 0;
      }
    engine->audio.append(samples, size_t(count));
    return 1;
  });
}

// Once finished, readiness counts the partial last frame and holds nothing back. It stays set
// until the next reset.
KA_CAPI void ka_a2x_finish(ka_a2x* engine) {
  if (engine) engine->finished = true;
}

KA_CAPI int ka_a2x_total(ka_a2x* engine) {
  if (!engine) return 0;
  if (!engine->finished) return -1;
  // The whole utterance rounded up to frames of 640 samples. For example, 16000 samples give 25
  // frames, capped at INT32_MAX.
  return int(std::min<int64_t>((int64_t(engine->audio.size()) + 639) / 640, INT32_MAX));
}

// Each call decodes at most 8 frames with the short-window pair, or 64 otherwise, toward the
// cadence target. It returns decoded minus pulled. For example, with decoded 0 and T 100, one call
// decodes up to 64 frames.
KA_CAPI int ka_a2x_avail(ka_a2x* engine) {
  if (!engine) return 0;
  const int64_t T = readiness(engine).T;
  const int64_t step = engine->short_win ? 8 : 64;
  if (engine->decoded < T) extend(engine, std::min<int64_t>(engine->decoded + step, T));
  return std::max(0, engine->decoded - engine->pulled);
}

KA_CAPI int ka_a2x_pull(ka_a2x* engine, int* index, float* base, float* driving, int max) {
  if (!engine || !index || !base || !driving) {
    setError("ka_a2x_pull: bad args");
    return 0;
  }
  // No wn buffer is passed, so pull_core skips wn.
  return ka_a2x_pull_core(engine, index, base, driving, nullptr, max);
}

// Same as ka_a2x_pull, but wn may be NULL, in which case no wn values are written.
KA_CAPI int ka_a2x_pull_wn(ka_a2x* engine, int* index, float* base, float* driving, float* wn, int max) {
  if (!engine || !index || !base || !driving) {
    setError("ka_a2x_pull: bad args");
    return 0;
  }
  return ka_a2x_pull_core(engine, index, base, driving, wn, max);
}

KA_CAPI int ka_a2x_preload_w2v(const char* path) {
  return guard<int>(0, into(tlsError, "ka_a2x_preload_w2v"), [&] {
    std::string p;
    // A NULL or empty path falls back to $W2V_ONNX, and with neither this returns 0. The session
    // is requested with the pool's thread count.
    if (path && *path) {
      p = path;
    } else if (std::optional<std::string> v = ka::env::str("W2V_ONNX")) {
      p = *v;
    } else {
      setError("ka_a2x_preload_w2v: no path and $W2V_ONNX unset");
      return 0;
    }
    get_shared_w2v(p, ka::pool::threads());
    return 1;
  });
}

}  // extern "C"
