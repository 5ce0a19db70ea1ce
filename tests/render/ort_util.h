/*
 * Shared helpers for running the fixture graphs through ONNX Runtime in the custom-operator tests.
 * One process-wide environment serves every session, whether built from a file path or from bytes
 * in memory. options() starts from the shared session settings and can add the GridSampleFast
 * registration; run() wraps the caller's float tensors as inputs, runs one output and copies it
 * back into a Tensor. randomTensor gives seeded uniform inputs, and maxAbsDiff compares two
 * outputs.
 */
#pragma once
// ONNX Runtime helpers for the custom-operator tests: one environment, sessions from
// the fixture graphs with or without the engine's domains, runs on named float inputs.
#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ka_ort_options.h"
#include "ka_test_util.h"
#include "render/gridsample_fast.h"

namespace ka_test {

inline Ort::Env& ortEnv() {
  // A function-local static, built once on first use even under concurrent calls, and shared by
  // every session.
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "ka");
  return env;
}

struct Tensor {
  std::vector<int64_t> shape;
  std::vector<float> data;
};

inline size_t count(const std::vector<int64_t>& s) {
  size_t n = 1;
  // An empty shape gives 1, the element count of a scalar.
  for (int64_t d : s) n *= size_t(d);
  return n;
}

inline Tensor randomTensor(std::vector<int64_t> shape, float lo, float hi, uint32_t seed) {
  // The same seed always gives the same values, so failing cases can be rerun.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  Tensor t{std::move(shape), {}};
  t.data.resize(count(t.shape));
  for (float& v : t.data) v = u(rng);
  return t;
}

inline Ort::SessionOptions options(int threads, bool pelloran) {
  Ort::SessionOptions so = ortOptions(threads);
  if (pelloran) ka::registerGridSampleFast(so);
  return so;
}

inline Ort::Session session(const std::string& path, Ort::SessionOptions& so) {
  return Ort::Session(ortEnv(), path.c_str(), so);
}

inline Ort::Session sessionFromBytes(const std::vector<uint8_t>& bytes, Ort::SessionOptions& so) {
  return Ort::Session(ortEnv(), bytes.data(), bytes.size(), so);
}

// Runs a one-output session on float inputs named in order.
inline Tensor run(Ort::Session& s, const std::vector<std::pair<const char*, Tensor*>>& in,
                  const char* out = nullptr) {
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> values;
  std::vector<const char*> names;
  for (auto& [name, t] : in) {
    names.push_back(name);
    // The ORT value wraps the Tensor's own buffer without copying, so each input Tensor must stay
    // alive and unchanged until Run returns.
    values.push_back(Ort::Value::CreateTensor<float>(mem, t->data.data(), t->data.size(), t->shape.data(),
                                                     t->shape.size()));
  }
  Ort::AllocatorWithDefaultOptions alloc;
  // With no output name given, the session's first output is used.
  std::string outName = out ? std::string(out) : std::string(s.GetOutputNameAllocated(0, alloc).get());
  const char* outs[] = {outName.c_str()};
  auto r = s.Run(Ort::RunOptions{nullptr}, names.data(), values.data(), values.size(), outs, 1);
  Tensor t;
  t.shape = r[0].GetTensorTypeAndShapeInfo().GetShape();
  const float* p = r[0].GetTensorData<float>();
  // The result is copied out before r is destroyed, since p points into ORT-owned memory.
  t.data.assign(p, p + count(t.shape));
  return t;
}

inline float maxAbsDiff(const std::vector<float>& a, const std::vector<float>& b) {
  float m = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    float d = std::fabs(a[i] - b[i]);
    // Written as !(d <= m) so a NaN difference replaces m and then stays, as no later comparison
    // with NaN is true.
    if (!(d <= m)) m = d;  // NaN wins
  }
  // Vectors of unequal length report infinity even when their common prefix matches.
  return a.size() == b.size() ? m : INFINITY;
}

}  // namespace ka_test
