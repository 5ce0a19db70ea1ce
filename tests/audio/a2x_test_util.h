#pragma once
// Helpers of the audio-to-expression tests: fixture folders, engines that free
// themselves, speech-like signals, draining an utterance, and scalar references of the
// fixture models' arithmetic.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ka/ka_a2x.h"
#include "ka_test_util.h"

namespace a2xt {

inline std::string fx(const std::string& name) { return ka_test::fixture("a2x") + "/" + name; }
inline std::string w2v(const std::string& folder) { return fx(folder) + "/w2v.onnx"; }

struct EngineFree {
  void operator()(ka_a2x* e) const { ka_a2x_destroy(e); }
};
using Engine = std::unique_ptr<ka_a2x, EngineFree>;

inline Engine make(const std::string& dir, int threads = 1) { return Engine(ka_a2x_create(dir.c_str(), threads)); }

// Noise bursts whose loudness follows a slow envelope: frames differ in power, and some
// stretches are silent.
inline std::vector<float> speech(size_t n, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double env = 0.5 + 0.5 * std::sin(double(i) / 1800.0);
    x[i] = float(env * env) * 0.5f * u(rng);
  }
  return x;
}

struct Triples {
  std::vector<int> index;
  std::vector<float> base, driving, wn;
  int frames() const { return int(index.size()); }
  // Delta value k of frame f.
  float delta(int f, int k) const { return driving[size_t(f) * 63 + k] - base[size_t(f) * 63 + k]; }
};

// Pulls whatever is ready, up to `max` a call, appending to t; returns frames pulled.
inline int pullSome(ka_a2x* e, Triples& t, int max, bool wn = false) {
  std::vector<int> idx(size_t(std::max(max, 1)));
  std::vector<float> b(size_t(std::max(max, 1)) * 63), d(b.size()), w(idx.size());
  const int n = wn ? ka_a2x_pull_wn(e, idx.data(), b.data(), d.data(), w.data(), max)
                   : ka_a2x_pull(e, idx.data(), b.data(), d.data(), max);
  for (int j = 0; j < n; ++j) {
    t.index.push_back(idx[size_t(j)]);
    t.base.insert(t.base.end(), b.begin() + j * 63, b.begin() + (j + 1) * 63);
    t.driving.insert(t.driving.end(), d.begin() + j * 63, d.begin() + (j + 1) * 63);
    t.wn.push_back(w[size_t(j)]);
  }
  return n;
}

// Avail then pull until nothing more comes.
inline void drain(ka_a2x* e, Triples& t, bool wn = false) {
  for (int guard = 0; guard < 100000; ++guard) {
    const int a = ka_a2x_avail(e);
    if (a < 1) return;
    pullSome(e, t, a, wn);
  }
}

// Pushes x in pieces of `piece` samples, draining after each, then finishes and drains.
inline Triples stream(ka_a2x* e, const std::vector<float>& x, size_t piece, bool wn = false) {
  Triples t;
  for (size_t i = 0; i < x.size(); i += piece) {
    ka_a2x_push(e, x.data() + i, int(std::min(piece, x.size() - i)));
    drain(e, t, wn);
  }
  ka_a2x_finish(e);
  drain(e, t, wn);
  return t;
}

// binary16 rounding by a scalar route independent of the library's kernels.
inline float half(float v) {
  if (v == 0.0f || !std::isfinite(v)) return v;
  int ex;
  std::frexp(v, &ex);  // v = m * 2^ex, 0.5 <= |m| < 1
  const int e = std::max(ex - 1, -14);
  const double ulp = std::ldexp(1.0, e - 10);
  return float(std::nearbyint(double(v) / ulp) * ulp);
}

// The window normalisation of the engine, written out again.
inline std::vector<double> normalized(const std::vector<float>& w) {
  double s = 0;
  for (float v : w) s += v;
  const double mean = s / double(w.size());
  double var = 0;
  for (float v : w) var += (v - mean) * (v - mean);
  var /= double(w.size());
  const float inv = 1.0f / std::sqrt(float(var) + 1e-7f);
  std::vector<double> out(w.size());
  for (size_t i = 0; i < w.size(); ++i) out[i] = float((double(w[i]) - mean) * double(inv));
  return out;
}

// The legacy fixture encoder's channel 0 of layer 0 for frame j of the window at frame W
// over `avail` samples of x: the frame's power / 16, rounded to binary16.
inline float legacyPower(const std::vector<float>& x, size_t avail, int W, int j) {
  std::vector<float> win(128000, 0.0f);
  for (size_t i = 0; i < 128000 && size_t(W) * 640 + i < avail; ++i) win[i] = x[size_t(W) * 640 + i];
  const std::vector<double> n = normalized(win);
  double p = 0;
  for (int i = 0; i < 640; ++i) p += n[size_t(j) * 640 + i] * n[size_t(j) * 640 + i];
  return half(float(p / 640.0) / 16.0f);
}

// Runs body in a child (a fresh process for process-wide state) and expects exit code 0;
// the body returns 0, or prints why and returns non-zero.
#define A2X_CHILD(body) EXPECT_EXIT(std::_Exit((body)()), ::testing::ExitedWithCode(0), "")

// Prints to the child's standard error so that a failing child shows why.
inline int why(const std::string& text) {
  std::fprintf(stderr, "CHILD CHECK FAILED: %s\n", text.c_str());
  return 1;
}

// Lines of a captured standard error, minus ONNX Runtime's own logging.
inline std::vector<std::string> ownLines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    if (!line.empty() && line.rfind("[E:onnxruntime", 0) != 0 && line.rfind("[W:onnxruntime", 0) != 0)
      out.push_back(line);
    at = nl + 1;
  }
  return out;
}

inline int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace a2xt
