// The decoding step of the audio-to-expression engine: speech features from the shared
// encoders (8-second legacy windows or 8-frame short-window blocks), the engine's
// streaming encoder in chunks with a banded mask, and the autoregressive decoder.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "audio/ka_a2x.h"
#include "kernels/ka_simd.h"
#include "kernels/ka_text_out.h"

namespace ka::a2x {
namespace {

// The largest number of output frames one streaming encoder run produces.
constexpr int kChunk = 64;

const char* typeName(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "float64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    default: return "another type";
  }
}

// The output must be a float32 tensor of at least `want` values; its data otherwise.
const float* floatOutput(const Ort::Value& v, const char* model, const std::string& name, int64_t want,
                         const char* expected) {
  // Checks that the value is a tensor, then its element type and count. A larger output is
  // accepted, since only the first `want` values are read.
  if (!v.IsTensor()) throw std::runtime_error(std::string(model) + ": output " + name + " is not a tensor");
  auto info = v.GetTensorTypeAndShapeInfo();
  const int64_t n = int64_t(info.GetElementCount());
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || n < want)
    throw std::runtime_error(std::string(model) + ": output " + name + " is " + typeName(info.GetElementType()) +
                             " with " + std::to_string(n) + " values, expected float32 " + expected);
  return v.GetTensorData<float>();
}

// The tensor refers to the caller's buffer, so the buffer must stay alive and unmoved until the
// run returns.
Ort::Value tensor(const Ort::MemoryInfo& mem, float* data, size_t n, std::initializer_list<int64_t> shape) {
  return Ort::Value::CreateTensor<float>(mem, data, n, shape.begin(), shape.size());
}

}  // namespace

void legacyWindow(const float* audio, int64_t avail, int64_t W, float* win) {
  const int64_t from = 640 * W;
  // Takes samples from 640 × W up to `avail`, at most one window's worth. For example, with avail
  // 100000 and W 100 it copies 36000 samples, and the rest become zeros.
  const int64_t n = std::clamp<int64_t>(avail - from, 0, kWinSamples);
  if (n > 0) std::memcpy(win, audio + from, size_t(n) * sizeof(float));
  std::fill(win + n, win + kWinSamples, 0.0f);
  normalizeWindow(win, kWinSamples);
}

const float* runLegacy(ka_a2x* e, float* win, std::vector<Ort::Value>& keep) {
  const int64_t shape[2] = {1, kWinSamples};
  Ort::Value in = Ort::Value::CreateTensor<float>(e->mem, win, kWinSamples, shape, 2);
  const char* inName = "input_values";
  const char* outName = "audio_emb";
  beforeRun("w2v");
  // The returned pointer is into `keep`, so the next call with the same vector replaces it.
  keep = e->w2v->Run(e->run_opts, &inName, &in, 1, &outName, 1);
  return floatOutput(keep.at(0), "w2v", "audio_emb", kEmbValues, "with at least 12 x 200 x 768 values");
}

void roundHalf(float* x, size_t n) {
  uint16_t tmp[1024];
  // Works through a 1024-value stack buffer. Each value becomes its binary16 rounding, widened
  // back to float.
  for (size_t i = 0; i < n; i += 1024) {
    const size_t m = std::min<size_t>(1024, n - i);
    ka::simd::f32ToF16(x + i, tmp, m);
    ka::simd::f16ToF32(tmp, x + i, m);
  }
}

void normalizeWindow(float* x, size_t n) {
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += double(x[i]);
  const double mean = sum / double(n);
  double var = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double d = double(x[i]) - mean;
    var += d * d;
  }
  var /= double(n);
  // The 1e-7 keeps an all-zero window finite: the variance is 0, the inverse is about 3162, and
  // the zeros stay zero.
  const float inv = 1.0f / std::sqrt(float(var) + 1e-7f);
  for (size_t i = 0; i < n; ++i) x[i] = float((double(x[i]) - mean) * double(inv));
}

const float* posRow(const ka_a2x* e, int64_t t) {
  const int64_t h = e->h;
  // P is the table's row count. For example, with P 10, t 10 maps to row 5, t 14 to row 9, and t
  // 15 to row 5 again.
  const int64_t P = int64_t(e->pos.size()) / h;
  int64_t row = t;
  if (t >= P) {
    const int64_t P2 = P / 2;
    row = P2 + (t - P) % (P - P2);
  }
  return e->pos.data() + size_t(row) * size_t(h);
}

void bandMask(float* m, int64_t L, int32_t left, int32_t window) {
  const float ninf = -std::numeric_limits<float>::infinity();
  for (int64_t r = 0; r < L; ++r)
    for (int64_t c = 0; c < L; ++c) m[r * L + c] = (c >= r - left && c <= r + window) ? 0.0f : ninf;
}

EncRun runEncoder(ka_a2x* e, float* feat, float* pos, float* mask, int64_t L, bool withWn) {
  const size_t l = size_t(L), h = size_t(e->h);
  Ort::Value in[3] = {
      tensor(e->mem, feat, l * kFeat, {1, L, kLayers, kChannels}),
      tensor(e->mem, pos, l * h, {1, L, int64_t(h)}),
      tensor(e->mem, mask, l * l, {1, 1, L, L}),
  };
  const char* inNames[3] = {"feat", "pos_window", "attn"};
  // The wn name is read only when two outputs are asked for. The returned pointers point into
  // r.out and live as long as the EncRun.
  const char* outNames[2] = {e->enc_ctx_name.c_str(), e->enc_wn_name.c_str()};
  beforeRun("enc");
  EncRun r;
  r.out = e->enc->Run(e->run_opts, inNames, in, 3, outNames, withWn ? 2 : 1);
  r.ctx = floatOutput(r.out.at(0), "enc", e->enc_ctx_name, int64_t(l * h), "[1, L, h]");
  if (withWn) r.wn = floatOutput(r.out.at(1), "enc", e->enc_wn_name, L, "with L values");
  return r;
}

void runDecoder(ka_a2x* e, float* ctxRow, float* prev, float* state, float* m63) {
  const int64_t h = e->h;
  Ort::Value in[3] = {
      tensor(e->mem, ctxRow, size_t(h), {1, h}),
      tensor(e->mem, prev, 63, {1, 63}),
      tensor(e->mem, state, size_t(h), {1, 1, h}),
  };
  const char* inNames[3] = {"ctx_t", "prev", "h"};
  const char* outNames[2] = {"m", "h_out"};
  beforeRun("dec");
  std::vector<Ort::Value> out = e->dec->Run(e->run_opts, inNames, in, 3, outNames, 2);
  // Both outputs are checked before anything is copied, so a bad run leaves state unchanged. prev
  // is not updated here; the caller feeds m back.
  const float* m = floatOutput(out.at(0), "dec", "m", 63, "with 63 values");
  const float* hOut = floatOutput(out.at(1), "dec", "h_out", h, "with h values");
  // Both outputs are checked before the state moves.
  std::memcpy(m63, m, 63 * sizeof(float));
  std::memcpy(state, hOut, size_t(h) * sizeof(float));
}

void fill_feat_win(ka_a2x* e, int64_t frames) {
  // One readiness snapshot for the whole call, so audio pushed during the loop waits for the next
  // call.
  const Readiness rd = readiness(e);
  Ort::Session* trunk = w2vwinTrunk();
  Ort::Session* head = w2vwinHead();
  if (!trunk || !head) throw std::runtime_error("w2v_win: short-window pair not loaded");
  const std::string& trunkOut = w2vwinTrunkOut();
  // Every value of these is written before it is read, for each block.
  std::vector<float>& win = e->win_buf;
  std::vector<float>& x = e->head_buf;
  std::vector<float>& wide = e->wide_buf;
  std::vector<uint16_t>& raw = e->raw_buf;
  win.resize(kTrunkSamples);
  x.resize(size_t(kBlock) * kTrunkChannels);
  wide.resize(2 * kTrunkChannels);
  raw.resize(2 * kTrunkChannels);
  e->feat.reserve(size_t(std::max<int64_t>(frames, 0)) * kFeat);
  while (e->feat_frames < frames) {
    const int64_t B = e->win_next;
    // A block of 8 frames starting at B ends at sample E, which includes right_cfg frames of
    // look-ahead. The trunk window is the kTrunkSamples samples ending there. For example, with B
    // 0 and right_cfg 12, E is 12800.
    const int64_t E = (B + kBlock + e->right_cfg) * 640;
    const int64_t s0 = E - kTrunkSamples;
    // While streaming, a block whose end is not yet readable stops the loop, and feat_frames stays
    // short.
    if (!e->finished && E > rd.Sw) break;
    const int64_t to = std::min(E, rd.Sw);
    for (int64_t i = 0; i < kTrunkSamples; ++i) {
      const int64_t s = s0 + i;
      // Samples before 0 or at or past the readable end become zeros.
      win[size_t(i)] = (s >= 0 && s < to) ? e->audio[size_t(s)] : 0.0f;
    }
    normalizeWindow(win.data(), win.size());

    const int64_t tshape[2] = {1, kTrunkSamples};
    Ort::Value tin = Ort::Value::CreateTensor<float>(e->mem, win.data(), win.size(), tshape, 2);
    const char* tinName = "input_values";
    const char* toutName = trunkOut.c_str();
    beforeRun("trunk");
    std::vector<Ort::Value> tout = trunk->Run(e->run_opts, &tinName, &tin, 1, &toutName, 1);
    auto tinfo = tout.at(0).GetTensorTypeAndShapeInfo();
    const std::vector<int64_t> shape = tinfo.GetShape();
    if (tinfo.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 || shape.size() != 3 || shape[0] != 1 ||
        shape[1] != kTrunkChannels || shape[2] < 1 || shape[2] > INT32_MAX)
      throw std::runtime_error("w2v_win: trunk output " + trunkOut + " is not float16 [1, 640, LT]");
    std::atomic<int32_t>& ltRef = w2vwinLT();
    int32_t expectLT = 0;
    // The first trunk length seen is stored once for all engines; every later output must match
    // it.
    ltRef.compare_exchange_strong(expectLT, int32_t(shape[2]));
    const int64_t LT = ltRef.load();
    if (shape[2] != LT)
      throw std::runtime_error("w2v_win: trunk output length " + std::to_string(shape[2]) + ", expected LT " +
                               std::to_string(LT));
    // The half values are read as raw bits and widened in bulk below.
    const uint16_t* tv = reinterpret_cast<const uint16_t*>(tout[0].GetTensorData<Ort::Float16_t>());

    for (int j = 0; j < kBlock; ++j) {
      const int64_t f = B + j;
      // Frames up to 199 are placed from base 0, and later frames from (f/100 - 1) × 100. For
      // example, frame 250 uses base 100. xpos then converts the base's sample offset within the
      // window to trunk columns and adds the per-frame step.
      const int64_t base = f > 199 ? (f / 100 - 1) * 100 : 0;
      const double xpos = (640.0 * double(base) - double(s0)) / 80.0 + double(f - base) * 1598.0 / 199.0;
      const double p0d = std::floor(xpos);
      // The negated test also refuses a NaN position.
      if (!(p0d >= 0.0) || p0d >= double(LT)) throw std::runtime_error("w2v_win: trunk pos out of range");
      const int64_t p0 = int64_t(p0d);
      // The right column is clamped to the last one; `a` is the fraction toward it.
      const int64_t p1 = std::min(p0 + 1, LT - 1);
      const double a = xpos - double(p0);
      // Gather both columns, widen them in one call, then blend in double.
      for (int c = 0; c < kTrunkChannels; ++c) {
        // The trunk output is channel-major, so column p of channel c is at c × LT + p.
        raw[size_t(c)] = tv[c * LT + p0];
        raw[size_t(kTrunkChannels + c)] = tv[c * LT + p1];
      }
      ka::simd::f16ToF32(raw.data(), wide.data(), raw.size());
      float* row = x.data() + size_t(j) * kTrunkChannels;
      for (int c = 0; c < kTrunkChannels; ++c)
        row[c] = float(double(wide[size_t(c)]) * (1.0 - a) + double(wide[size_t(kTrunkChannels + c)]) * a);
    }
    roundHalf(x.data(), x.size());

    const int64_t hshape[2] = {kBlock, kTrunkChannels};
    Ort::Value hin = Ort::Value::CreateTensor<float>(e->mem, x.data(), x.size(), hshape, 2);
    const char* hinName = "x";
    const char* houtName = "emb";
    beforeRun("head");
    std::vector<Ort::Value> hout = head->Run(e->run_opts, &hinName, &hin, 1, &houtName, 1);
    const float* emb = floatOutput(hout.at(0), "head", "emb", int64_t(kBlock) * kFeat, "[8, 9216]");
    // Any rows before B not yet present become zeros. The block's rows are then added and
    // overwritten.
    e->feat.growZero(size_t(B) * kFeat);
    e->feat.growUnset(size_t(B + kBlock) * kFeat);  // the block's rows, written just below
    float* dst = e->feat.data() + size_t(B) * kFeat;
    std::memcpy(dst, emb, size_t(kBlock) * kFeat * sizeof(float));
    roundHalf(dst, size_t(kBlock) * kFeat);
    // Both counters advance together, one block at a time.
    e->win_next = e->feat_frames = int32_t(B + kBlock);
  }
  // Rows no block has filled yet are read as zeros by the encoder's look-ahead.
  e->feat.growZero(size_t(std::max<int64_t>(frames, 0)) * kFeat);
}

namespace {

// Runs one legacy window per 100 frames, starting at win_next. Each later window contributes rows
// from W + 50 on, and only rows not yet filled.
void legacyFeatures(ka_a2x* e, const Readiness& rd, int64_t F) {
  e->feat.reserve(size_t(std::max<int64_t>(F, 0)) * kFeat);
  std::vector<float>& win = e->win_buf;  // every sample is written for each window
  std::vector<Ort::Value> keep;
  while (e->feat_frames < F) {
    const int64_t W = e->win_next;
    if (win.size() < size_t(kWinSamples)) win.resize(kWinSamples);
    legacyWindow(e->audio.data(), rd.Sw, W, win.data());
    const float* emb = runLegacy(e, win.data(), keep);
    const int64_t fillLimit =
        e->finished ? W + kWinFrames : std::min<int64_t>(W + kWinFrames, std::max<int64_t>(0, rd.R - e->right));
    const int64_t o = W > 0 ? 50 : 0;
    const int64_t first = std::max<int64_t>(W + o, e->feat_frames);
    if (first < fillLimit) {
      e->feat.growZero(size_t(first) * kFeat);
      e->feat.growUnset(size_t(fillLimit) * kFeat);  // rows first .. fillLimit - 1, written just below
    }
    for (int64_t f = first; f < fillLimit; ++f) {
      float* row = e->feat.data() + size_t(f) * kFeat;
      for (int l = 0; l < kLayers; ++l)
        std::memcpy(row + l * kChannels, emb + (size_t(l) * kWinFrames + size_t(f - W)) * kChannels,
                    kChannels * sizeof(float));
      roundHalf(row, kFeat);
    }
    e->feat_frames = int32_t(std::max<int64_t>(e->feat_frames, fillLimit));
    // A partial window ends the call without advancing win_next, so the same window runs again
    // once more audio has arrived.
    if (!e->finished && fillLimit < W + kWinFrames) break;
    e->win_next = int32_t(W + 100);
  }
  // Rows no window has filled yet are read as zeros by the encoder's look-ahead.
  e->feat.growZero(size_t(std::max<int64_t>(F, 0)) * kFeat);
}

void encodeStage(ka_a2x* e, const Readiness& rd, int64_t limit) {
  const size_t h = size_t(e->h);
  // Rows encoded .. limit - 1 are written by the chunks below; none is read before.
  e->ctx.growUnset(size_t(limit) * h);
  if (e->has_wn) e->wn.growUnset(size_t(limit));
  const int64_t P = int64_t(e->pos.size()) / int64_t(h);
  std::vector<float>& pos = e->pos_buf;
  std::vector<float>& mask = e->mask_buf;
  // Each run covers up to 64 output frames plus left_span frames of context before and window_span
  // after. The trailing context is clipped to the ready count.
  for (int64_t c0 = e->encoded; c0 < limit;) {
    int64_t c1 = std::min<int64_t>(c0 + kChunk, limit);
    const int64_t lo = std::max<int64_t>(c0 - e->left_span, 0);
    int64_t hi = std::min<int64_t>(c1 + e->window_span, rd.R);
    // While inside the position table, a run stops at its end P, so the rows past P start a new
    // run. For example, with P 100 and c0 64, c1 and hi both become 100.
    if (c0 < P) {
      c1 = std::min(c1, P);
      hi = std::min(hi, P);
    }
    const int64_t L = hi - lo;
    pos.resize(size_t(L) * h);
    for (int64_t t = lo; t < hi; ++t) std::memcpy(pos.data() + size_t(t - lo) * h, posRow(e, t), h * sizeof(float));
    mask.resize(size_t(L) * size_t(L));
    bandMask(mask.data(), L, e->left, e->window);
    EncRun r = runEncoder(e, e->feat.data() + size_t(lo) * kFeat, pos.data(), mask.data(), L, e->has_wn);
    std::memcpy(e->ctx.data() + size_t(c0) * h, r.ctx + size_t(c0 - lo) * h, size_t(c1 - c0) * h * sizeof(float));
    if (e->has_wn) std::memcpy(e->wn.data() + c0, r.wn + (c0 - lo), size_t(c1 - c0) * sizeof(float));
    c0 = c1;
  }
  // Reached only when every chunk has run; a throw leaves encoded unchanged.
  e->encoded = int32_t(limit);
}

void decodeStage(ka_a2x* e, int64_t limit) {
  const size_t h = size_t(e->h);
  e->deltas.growUnset(size_t(limit) * 63);  // frames decoded .. limit - 1 are written below
  float m[63];
  for (int64_t t = e->decoded; t < limit; ++t) {
    // Autoregressive: each step takes the previous raw m as prev and updates ar_h in place.
    runDecoder(e, e->ctx.data() + size_t(t) * h, e->ar_prev.data(), e->ar_h.data(), m);
    float* d = e->deltas.data() + size_t(t) * 63;
    for (int k = 0; k < 63; ++k) {
      e->ar_prev[size_t(k)] = m[k];
      const float scaled = m[k] * e->norm_std[size_t(k)];
      d[k] = scaled + e->norm_mean[size_t(k)];
    }
    // Each step counts once it has moved the state, so a later failure never repeats it.
    e->decoded = int32_t(t + 1);
  }
}

}  // namespace

void extend(ka_a2x* e, int64_t target) {
  try {
    const Readiness rd = readiness(e);
    // Decoding never passes the cadence target, whatever the caller asks for.
    const int64_t limit = std::min(target, rd.T);
    if (limit <= e->decoded) return;
    // The encoder needs window_span frames of features past the last decoded frame, capped at the
    // ready count. For example, limit 16, window_span 24 and R 48 give 40.
    const int64_t F = std::min<int64_t>(limit + e->window_span, rd.R);
    if (e->short_win)
      fill_feat_win(e, F);
    else
      legacyFeatures(e, rd, F);
    // Encoding is skipped when earlier calls already produced context up to the limit.
    if (limit > e->encoded) encodeStage(e, rd, limit);
    decodeStage(e, limit);
  } catch (const std::exception& ex) {
    // A failure counts toward the utterance, is stored as both this thread's error and the
    // engine's last reason, and keeps whatever the stages completed.
    e->utt_failures += 1;
    setError("ka_a2x extend", ex.what());
    ka::textout::store(e->utt_failure, ex.what());
  }
}

}  // namespace ka::a2x
