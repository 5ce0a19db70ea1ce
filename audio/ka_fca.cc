// The whole-clip delta model and its exported C functions.
#include "audio/ka_fca.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "ka/ka.h"
#include "kernels/ka_text_out.h"
#include "render/ka_ort.h"

namespace ka::fca {
namespace {

// Orders NaN above every number, so sorting and the heaps stay well defined on any input.
bool before(float a, float b) { return a < b || (std::isnan(b) && !std::isnan(a)); }
// Reverses before, so the std heap functions, which keep the largest element by their comparator
// on top, keep the smallest value on top of high_.
bool after(float a, float b) { return before(b, a); }

// lo and hi of frame f's percentile, both from the same q.
struct Rank {
  size_t lo, hi;
  float t;
};
// For f = 7: q = 1.4, so lo = 1, hi = 2 and t = 0.4; when q is whole, as for f = 0 or f = 5, lo
// equals hi and t is 0.
Rank rankOf(size_t f) {
  const double q = double(f) * 0.2;
  const double lo = std::floor(q);
  return {size_t(lo), size_t(std::ceil(q)), float(q - lo)};
}

// Written as a step from slo, so t = 0 returns slo exactly; slo = 2, shi = 4, t = 0.4 gives 2.8.
float interpolate(float slo, float shi, float t) { return (shi - slo) * t + slo; }

// Read through the file kit, so a FIFO or folder under the model's name is refused, not opened.
std::unique_ptr<Ort::Session> openModel(Ort::Env& env, const std::string& path, const Ort::SessionOptions& so,
                                        const char* role) {
  const std::string what = std::string(role) + " model " + path;
  return ka::ort::openModel(env, path, so, ka::ort::From::Bytes, "cannot open " + what, "short read of " + what);
}

// Throws on the first wanted name the session lacks; the fixed names that deltas passes to Run are
// checked here once, at construction, instead of on the first run.
void requireNames(Ort::Session& s, const std::string& path, bool inputs, std::initializer_list<const char*> names) {
  Ort::AllocatorWithDefaultOptions alloc;
  const size_t n = inputs ? s.GetInputCount() : s.GetOutputCount();
  for (const char* want : names) {
    bool found = false;
    for (size_t i = 0; i < n && !found; ++i) {
      auto got = inputs ? s.GetInputNameAllocated(i, alloc) : s.GetOutputNameAllocated(i, alloc);
      found = std::strcmp(got.get(), want) == 0;
    }
    if (!found)
      throw std::runtime_error(path + " has no " + (inputs ? "input" : "output") + " \"" + want + "\"");
  }
}

// A float tensor of at least `need` values, or a message naming the output.
const float* floats(Ort::Value& v, const char* name, size_t need) {
  // Checks run in the order tensor, element type, count, so the message names the first mismatch;
  // the returned pointer lives only as long as v.
  if (!v.IsTensor()) throw std::runtime_error(std::string("output \"") + name + "\" is not a tensor");
  auto info = v.GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    throw std::runtime_error(std::string("output \"") + name + "\" is not a float tensor");
  const size_t have = info.GetElementCount();
  if (have < need)
    throw std::runtime_error(std::string("output \"") + name + "\" holds " + std::to_string(have) +
                             " floats, expected at least " + std::to_string(need));
  return v.GetTensorData<float>();
}

}  // namespace

// Takes the values by copy, so the caller's order is untouched, and needs at least one. Example
// {5, 1, 3}: sorted {1, 3, 5}, f = 2, q = 0.4, result 1 + (3 - 1) x 0.4 = 1.8.
float percentileBySort(std::vector<float> e) {
  std::sort(e.begin(), e.end(), before);
  const Rank r = rankOf(e.size() - 1);
  return interpolate(e[r.lo], e[r.hi], r.t);
}

void RunningPercentile::push(float e) {
  // Every value in low_ stays at or below every value in high_; a value below low_'s top must go
  // to low_ to keep that, anything else starts in high_ and the loops below rebalance.
  if (!low_.empty() && before(e, low_.front())) {
    low_.push_back(e);
    std::push_heap(low_.begin(), low_.end(), before);
  } else {
    high_.push_back(e);
    std::push_heap(high_.begin(), high_.end(), after);
  }
  // low_ must hold exactly lo + 1 values so that its top is s[lo]. After six pushes f = 5, q =
  // 1.0, lo = 1, so low_ keeps the two smallest.
  const size_t want = rankOf(count() - 1).lo + 1;
  while (low_.size() > want) {
    std::pop_heap(low_.begin(), low_.end(), before);
    high_.push_back(low_.back());
    low_.pop_back();
    std::push_heap(high_.begin(), high_.end(), after);
  }
  while (low_.size() < want) {
    std::pop_heap(high_.begin(), high_.end(), after);
    low_.push_back(high_.back());
    high_.pop_back();
    std::push_heap(low_.begin(), low_.end(), before);
  }
}

// Needs count() >= 1. When q is whole, hi equals lo and high_ may be empty, so s[lo] serves for
// both ends; otherwise hi = lo + 1 and s[hi] is high_'s top.
float RunningPercentile::threshold() const {
  const Rank r = rankOf(count() - 1);
  const float slo = low_.front();
  return interpolate(slo, r.hi == r.lo ? slo : high_.front(), r.t);
}

// Members are destroyed in reverse order, so both sessions go before the options and the Env they
// were created with.
struct Model::Impl {
  Ort::Env env;
  Ort::SessionOptions opts;
  std::unique_ptr<Ort::Session> enc;
  std::unique_ptr<Ort::Session> dec;
  Ort::MemoryInfo mem;

  Impl() : env(ka::ort::makeEnv("ka_fca")), mem(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault)) {}
};

Model::Model(const std::string& encoder, const std::string& decoder, int threads, Spin spin)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  ka::ort::Settings s;
  s.threads = ka::ort::belowOneIsPool(threads);
  s.spin = spin != Spin::Off;
  m.opts = ka::ort::sessionOptions(s);
  m.enc = openModel(m.env, encoder, m.opts, "encoder");
  requireNames(*m.enc, encoder, true, {"input_values"});
  requireNames(*m.enc, encoder, false, {"audio_emb"});
  m.dec = openModel(m.env, decoder, m.opts, "decoder");
  requireNames(*m.dec, decoder, true, {"cond", "prev", "h"});
  requireNames(*m.dec, decoder, false, {"m", "hn"});
}

Model::~Model() = default;

void Model::deltas(const float* pcm, int64_t n, float* out) {
  Impl& m = *impl_;
  const int64_t N = framesOf(n);
  const size_t nf = size_t(N);
  std::vector<float> feat(nf * kFeat);
  // Marks rows already written, so each frame's feature is taken from the first window that
  // reaches it.
  std::vector<uint8_t> filled(nf, 0);

  // Features: windows every 100 frames; a later window keeps its first 50 frames for the
  // previous one, so each frame comes from the window where it has the most context.
  std::vector<float> window(kWindowSamples);
  const int64_t inShape[2] = {1, kWindowSamples};
  // The tensor wraps window's own storage, so refilling window before each Run changes the
  // encoder's input without a new tensor.
  Ort::Value in = Ort::Value::CreateTensor<float>(m.mem, window.data(), window.size(), inShape, 2);
  const char* encIn[] = {"input_values"};
  const char* encOut[] = {"audio_emb"};
  for (int64_t W = 0; W < N; W += kHopFrames) {
    const int64_t start = W * kFrameSamples;
    // Samples past the clip are zero: for n = 130000 and W = 100, start = 64000, have = 66000 and
    // the last 62000 samples are zero.
    const int64_t have = std::clamp<int64_t>(n - start, 0, kWindowSamples);
    std::copy(pcm + start, pcm + start + have, window.begin());
    std::fill(window.begin() + have, window.end(), 0.0f);
    // Zero mean and unit variance over the whole window, padding included, summed in double; the
    // 1e-7 keeps an all-zero window finite and leaves it zero.
    double sum = 0;
    for (float v : window) sum += v;
    const double mean = sum / kWindowSamples;
    double sq = 0;
    for (float v : window) sq += (double(v) - mean) * (double(v) - mean);
    const float inv = 1.0f / std::sqrt(float(sq / kWindowSamples) + 1e-7f);
    for (float& v : window) v = float((double(v) - mean) * double(inv));

    auto outs = m.enc->Run(Ort::RunOptions{nullptr}, encIn, &in, 1, encOut, 1);
    // Laid out layer, then frame, then channel, 12 x 200 x 768 floats, as the indexing below reads
    // it.
    const float* emb = floats(outs[0], "audio_emb", size_t(kLayers) * kWindowFrames * kFeat);
    // Trace for a long clip: window 0 writes frames 0 to 199; window 100 starts at j = 50, frame
    // 150, skips 150 to 199 as filled and writes 200 to 299.
    for (int j = W > 0 ? kHopFrames / 2 : 0; j < kWindowFrames; ++j) {
      const int64_t f = W + j;
      if (f >= N) break;
      if (filled[size_t(f)]) continue;
      const float* L[6];
      // Pointers to frame j in each of the six layers listed in kLayerSet; the row is their
      // channel-wise mean.
      for (int i = 0; i < 6; ++i) L[i] = emb + (size_t(kLayerSet[i]) * kWindowFrames + size_t(j)) * kFeat;
      float* dst = feat.data() + size_t(f) * kFeat;
      for (int c = 0; c < kFeat; ++c) {
        float s = 0.0f;
        for (int i = 0; i < 6; ++i) s += L[i][c];
        dst[c] = s / 6.0f;
      }
      filled[size_t(f)] = 1;
    }
  }

  // Centring by the running mean of the voiced frames, in place: frame f's centred row
  // needs only its own feature and the frames before it.
  std::vector<float> A(kFeat, 0.0f);
  int64_t V = 0;
  RunningPercentile pct;
  for (size_t f = 0; f < nf; ++f) {
    float* row = feat.data() + f * kFeat;
    double e2 = 0;
    for (int c = 0; c < kFeat; ++c) e2 += double(row[c]) * double(row[c]);
    const float e = float(std::sqrt(e2));
    pct.push(e);
    // For frames 0 to 6 any nonzero energy counts as voiced; from frame 7 on, a frame must exceed
    // the 20th percentile of all energies so far, its own included.
    const bool voiced = f <= 6 ? e > 0.0f : e > pct.threshold();
    if (voiced) {
      for (int c = 0; c < kFeat; ++c) A[size_t(c)] += row[c];
      ++V;
    }
    // V is 0 only while no frame has been voiced; A is then all zero, so max(V, 1) leaves the row
    // unchanged instead of dividing by zero.
    const float inv = 1.0f / float(std::max<int64_t>(V, 1));
    for (int c = 0; c < kFeat; ++c) row[c] = row[c] - A[size_t(c)] * inv;
  }

  // Decoder, once per frame; each condition row is built just before its run.
  std::vector<float> cond(kCond), prev(kOut, 0.0f), h(kHidden, 0.0f);
  const int64_t condShape[2] = {1, kCond}, prevShape[2] = {1, kOut}, hShape[3] = {1, 1, kHidden};
  Ort::Value decIn[3] = {Ort::Value::CreateTensor<float>(m.mem, cond.data(), cond.size(), condShape, 2),
                         Ort::Value::CreateTensor<float>(m.mem, prev.data(), prev.size(), prevShape, 2),
                         Ort::Value::CreateTensor<float>(m.mem, h.data(), h.size(), hShape, 3)};
  const char* decInNames[] = {"cond", "prev", "h"};
  const char* decOutNames[] = {"m", "hn"};
  // Frames run strictly in order: the tensors wrap cond, prev and h, and frame i's prev and h are
  // frame i - 1's outputs, zero for frame 0.
  for (int64_t i = 0; i < N; ++i) {
    for (int o = 0; o < 7; ++o) {
      // Offsets -1 to 5 are clamped to the clip: for N = 3 and i = 2 the seven rows are frames 1,
      // 2, 2, 2, 2, 2, 2; for i = 0, offset -1 reads frame 0.
      const int64_t fr = std::clamp<int64_t>(i + kOffsets[o], 0, N - 1);
      std::memcpy(cond.data() + size_t(o) * kFeat, feat.data() + size_t(fr) * kFeat, sizeof(float) * kFeat);
    }
    auto outs = m.dec->Run(Ort::RunOptions{nullptr}, decInNames, decIn, 3, decOutNames, 2);
    const float* mo = floats(outs[0], "m", kOut);
    const float* hn = floats(outs[1], "hn", kHidden);
    std::memcpy(out + size_t(i) * kOut, mo, sizeof(float) * kOut);
    std::memcpy(prev.data(), mo, sizeof(float) * kOut);
    std::memcpy(h.data(), hn, sizeof(float) * kHidden);
  }
}

}  // namespace ka::fca

struct ka_fca {
  std::unique_ptr<ka::fca::Model> model;
};

namespace {

using ka::textout::guard;
using ka::textout::into;

thread_local std::string tlsError;

void setError(const char* fn, const char* reason) noexcept { ka::textout::store(tlsError, fn, reason); }

}  // namespace

extern "C" {

ka_fca* ka_fca_create(const char* encoder_path, const char* decoder_path, int threads) {
  if (!encoder_path || !decoder_path) {
    setError("ka_fca_create", "NULL encoder/decoder path");
    return nullptr;
  }
  return guard<ka_fca*>(nullptr, into(tlsError, "ka_fca_create"), [&] {
    // The unique_ptr frees the handle if Model's constructor throws; release hands it to the
    // caller only on success.
    auto f = std::make_unique<ka_fca>();
    f->model = std::make_unique<ka::fca::Model>(encoder_path, decoder_path, threads);
    return f.release();
  });
}

int ka_fca_deltas(ka_fca* fca, const float* pcm, int n, float* out, int max_frames) {
  if (n < 1) return 0;
  if (!fca) {
    setError("ka_fca_deltas", "NULL handle");
    return -1;
  }
  if (!pcm) {
    setError("ka_fca_deltas", "NULL samples");
    return -1;
  }
  const int64_t N = ka::fca::framesOf(n);
  if (N > max_frames) return -1;
  if (!out) {
    setError("ka_fca_deltas", "NULL output");
    return -1;
  }
  // Any exception from deltas becomes -1 with its text stored; rows already written stay in out.
  // int(N) cannot overflow, as N <= max_frames.
  return guard<int>(-1, into(tlsError, "ka_fca_deltas"), [&] {
    fca->model->deltas(pcm, n, out);
    return int(N);
  });
}

void ka_fca_destroy(ka_fca* fca) {
  // Deleting null does nothing; guard with ignore keeps any exception from the teardown from
  // crossing the C boundary.
  guard(ka::textout::ignore, [&] { delete fca; });
}

// The calling thread's last stored message; the pointer stays valid until that thread stores
// another.
const char* ka_fca_last_error(void) { return tlsError.c_str(); }

}  // extern "C"
