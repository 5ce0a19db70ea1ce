#pragma once
// Shared helpers of the director tests: fixture bundles, keypoints, a plain ONNX Runtime
// reference run of a model file, and the closed form of the test directors.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "bundle/ka_bundle.h"
#include "ka_ort_options.h"
#include "ka_test_util.h"
#include "render/ka_renderer.h"

namespace director_test {

constexpr int kS = 16;
constexpr int kNT = 4;
constexpr float kKpGain = 0.5f;
constexpr float kHeadScale[3] = {1.0f, 0.5f, 2.0f};
constexpr size_t kKp = 63;

inline std::string bundleDir(const std::string& name, const std::string& profile = "directors") {
  return ka_test::fixture(profile) + "/" + name;
}

// Manifest and identity of one fixture bundle. Not copied or moved: the identity refers
// to the manifest beside it.
struct Bundle {
  explicit Bundle(const std::string& name, const std::string& profile = "directors")
      : manifest(ka::loadManifest(bundleDir(name, profile))), identity(std::make_unique<ka::Identity>(manifest)) {}
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;
  ka::Manifest manifest;
  std::unique_ptr<ka::Identity> identity;
};

// Random keypoints for n items: source rows, and driving rows that move row 0 by dx, dy.
struct Keypoints {
  std::vector<float> src, drv;
  Keypoints(int n, uint32_t seed, float dx, float dy) : src(size_t(n) * kKp), drv(size_t(n) * kKp) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    for (auto& v : src) v = u(rng);
    drv = src;
    for (int i = 0; i < n; ++i) {
      drv[size_t(i) * kKp + 0] += dx;
      drv[size_t(i) * kKp + 1] += dy;
    }
  }
};

inline float flatP(int k, int c) { return float(k + 1) / 16.f + float(c) / 64.f; }
inline float flatPooled(int k) { return float(k + 1) / 32.f; }

// Closed form of the mini/plain directors on the flat bundle.
inline float expectedFlat(int k, int c, float dx) { return kHeadScale[c] * (flatP(k, c) + flatPooled(k) + kKpGain * dx); }

inline float half(uint16_t h) {
  float f;
  ka::halfToFloat(&h, &f, 1);
  return f;
}

// Runs a model file on plain ONNX Runtime (no custom domains, no rewrites) for one item.
class Reference {
 public:
  explicit Reference(const std::string& path) : env_(ORT_LOGGING_LEVEL_WARNING, "ka-ref") {
    Ort::SessionOptions so = ka_test::ortOptions(1);
    session_ = std::make_unique<Ort::Session>(env_, path.c_str(), so);
  }
  std::vector<float> run(const ka::Identity& id, int si, const float* ks, const float* kd) {
    const int64_t S = id.crop();
    std::vector<float> pooled(65536), P(size_t(3 * S * S)), kpS(ks, ks + kKp), kpD(kd, kd + kKp);
    ka::halfToFloat(id.pooled64(si), pooled.data(), pooled.size());
    id.floatP(si, P.data());  // the prefetch thread may pull the same prior cursor
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> in;
    const int64_t dp[] = {1, 64, 32, 32}, dP[] = {1, 3, S, S}, dk[] = {1, 21, 3};
    in.push_back(Ort::Value::CreateTensor<float>(mem, pooled.data(), pooled.size(), dp, 4));
    in.push_back(Ort::Value::CreateTensor<float>(mem, P.data(), P.size(), dP, 4));
    in.push_back(Ort::Value::CreateTensor<float>(mem, kpD.data(), kpD.size(), dk, 3));
    in.push_back(Ort::Value::CreateTensor<float>(mem, kpS.data(), kpS.size(), dk, 3));
    const char* names[] = {"pooled64", "P_rgb", "kp_driving", "kp_source"};
    const char* out[] = {"rgb"};
    auto r = session_->Run(Ort::RunOptions{nullptr}, names, in.data(), 4, out, 1);
    const float* y = r[0].GetTensorData<float>();
    return std::vector<float>(y, y + 3 * S * S);
  }

  // Every input the model declares, filled for its declared batch (items past n repeat
  // the last one, as the renderer pads), from the identity's own arrays; the whole output.
  std::vector<float> runBatch(const ka::Identity& id, const int* si, int n, const float* ks, const float* kd) {
    Ort::AllocatorWithDefaultOptions alloc;
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<std::string> names;
    std::vector<std::vector<float>> bufs;
    std::vector<Ort::Value> in;
    for (size_t i = 0; i < session_->GetInputCount(); ++i) {
      names.push_back(session_->GetInputNameAllocated(i, alloc).get());
      std::vector<int64_t> dims = session_->GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape();
      if (dims[0] < 1) dims[0] = n;
      const std::string& nm = names.back();
      size_t per = 1;
      for (size_t k = 1; k < dims.size(); ++k) per *= size_t(dims[k]);
      std::vector<float> buf(size_t(dims[0]) * per);
      for (int64_t b = 0; b < dims[0]; ++b) {
        const int k = b < n ? int(b) : n - 1;
        float* dst = buf.data() + size_t(b) * per;
        if (nm == "pooled64" || nm == "pooled") ka::halfToFloat(id.pooled64(si[k]), dst, per);
        else if (nm == "fs_red") ka::halfToFloat(id.fsRed(si[k]), dst, per);
        else if (nm == "P_rgb") id.floatP(si[k], dst);
        else if (nm == "kp_driving" || nm == "kd") std::memcpy(dst, kd + size_t(k) * kKp, per * sizeof(float));
        else if (nm == "kp_source" || nm == "ks") std::memcpy(dst, ks + size_t(k) * kKp, per * sizeof(float));
        else throw std::runtime_error("reference: unknown input " + nm);
      }
      bufs.push_back(std::move(buf));
      in.push_back(Ort::Value::CreateTensor<float>(mem, bufs.back().data(), bufs.back().size(), dims.data(),
                                                   dims.size()));
    }
    std::vector<const char*> cnames;
    for (const auto& s : names) cnames.push_back(s.c_str());
    const char* out[] = {"rgb"};
    auto r = session_->Run(Ort::RunOptions{nullptr}, cnames.data(), in.data(), in.size(), out, 1);
    const auto shape = r[0].GetTensorTypeAndShapeInfo();
    const float* y = r[0].GetTensorData<float>();
    return std::vector<float>(y, y + shape.GetElementCount());
  }

 private:
  Ort::Env env_;
  std::unique_ptr<Ort::Session> session_;
};

inline float maxAbsDiff(const float* a, const float* b, size_t n) {
  float m = 0;
  for (size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

}  // namespace director_test
