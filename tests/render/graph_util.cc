/*
 * Support code for the render-graph tests: it locates fixture files through an environment
 * variable, reads and writes raw model bytes, and hands out per-test temporary paths. It asks an
 * external Python script to describe model files and runs models in memory on ONNX Runtime. Every
 * session shares one lazily built `Ort::Env`, and every `tempPath` call shares one atomic counter,
 * so file names stay distinct within a process. `describe` and the conv tests write models through
 * `writeBytes` into `tempPath` files before anything reads them back.
 */
#include "graph_util.h"
#include "ka_ort_options.h"

#include "render/gridsample_fast.h"

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace kat {
namespace fs = std::filesystem;

// Falls back to `dflt` both when the variable is unset and when it is set to the empty string.
static std::string env(const char* k, const char* dflt) {
  const char* v = std::getenv(k);
  return v && *v ? v : dflt;
}

// An empty `name` yields the render-graphs directory itself, which the conv test uses as its
// "directory" case.
std::string fixture(const std::string& name) {
  return env("KA_FIXTURES", "fixtures") + "/render-graphs/" + name;
}

// On an unopenable path this records a non-fatal failure and still returns, giving an empty vector
// because the stream yields no characters.
std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << "cannot open " << path;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // `ASSERT_TRUE` inside a void helper returns only from this helper; the calling test keeps
  // running.
  ASSERT_TRUE(f.good()) << "cannot write " << path;
}

// Paths are grouped per process id and test name. The shared counter prefixes each file, so two
// calls with the same name, e.g. "m.onnx", give "0_m.onnx" and "1_m.onnx".
std::string tempPath(const std::string& name) {
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir = fs::temp_directory_path() /
                 ("ka_render_graph_" + std::to_string(::getpid()) + "_" +
                  (info ? std::string(info->name()) : std::string("x")));
  fs::create_directories(dir);
  return (dir / (std::to_string(counter++) + "_" + name)).string();
}

Description describe(const std::vector<std::vector<uint8_t>>& models, std::vector<std::string>* paths) {
  std::vector<std::string> files;
  std::string cmd = env("KA_PYTHON", "/usr/bin/python3") + " " + SOURCE_DIR "/describe.py";
  for (const auto& m : models) {
    files.push_back(tempPath("m.onnx"));
    writeBytes(files.back(), m);
    cmd += " '" + files.back() + "'";
  }
  if (paths) *paths = files;
  // Stderr is merged into the captured text, so a refusal message reaches the failure report
  // below.
  cmd += " 2>&1";
  Description d;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << cmd;
    return d;
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int rc = ::pclose(p);
  // A non-zero exit discards any partial output and returns an empty description.
  if (rc != 0) {
    ADD_FAILURE() << "python3-onnx refused a model:\n" << text;
    return {};
  }
  std::istringstream in(text);
  std::string line, file;
  // Each line is "key value". A "file" line switches the current file, and every later key is
  // filed under it; keys before any "file" line land under the empty name.
  while (std::getline(in, line)) {
    const auto sp = line.find(' ');
    const std::string key = line.substr(0, sp);
    const std::string val = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (key == "file") file = val;
    else d[file][key] = val;
  }
  return d;
}

// The shape's product sets the element count, so an empty shape gives one value. The same seed
// always gives the same data.
Tensor randomTensor(const std::string& name, std::vector<int64_t> shape, uint32_t seed) {
  Tensor t{name, std::move(shape), {}};
  size_t n = 1;
  for (int64_t s : t.shape) n *= static_cast<size_t>(s);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  t.data.resize(n);
  for (auto& v : t.data) v = u(rng);
  return t;
}

// Built on first use and shared by every session created here.
static Ort::Env& ortEnv() {
  static Ort::Env e(ORT_LOGGING_LEVEL_ERROR, "ka-test");
  return e;
}

static Ort::SessionOptions options(int threads) { return ka_test::ortOptions(threads); }

std::vector<Tensor> ortRun(const std::vector<uint8_t>& model, const std::vector<Tensor>& inputs,
                           const std::vector<std::string>& outputs, int threads, bool pelloran) {
  Ort::SessionOptions o = options(threads);
  if (pelloran) ka::registerGridSampleFast(o);
  Ort::Session s(ortEnv(), model.data(), model.size(), o);
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> in;
  std::vector<const char*> inNames, outNames;
  for (const auto& t : inputs) {
    // The input values wrap the callers' vectors rather than copying them, so `inputs` must stay
    // alive through `Run`; `const_cast` only satisfies `CreateTensor`'s non-const parameter.
    in.push_back(Ort::Value::CreateTensor<float>(mem, const_cast<float*>(t.data.data()), t.data.size(),
                                                 t.shape.data(), t.shape.size()));
    inNames.push_back(t.name.c_str());
  }
  for (const auto& o : outputs) outNames.push_back(o.c_str());
  auto res = s.Run(Ort::RunOptions{nullptr}, inNames.data(), in.data(), in.size(), outNames.data(),
                   outNames.size());
  std::vector<Tensor> out;
  // Outputs come back in the order of `outputs`, and each is read as float data with its reported
  // shape.
  for (size_t i = 0; i < res.size(); ++i) {
    auto info = res[i].GetTensorTypeAndShapeInfo();
    Tensor t{outputs[i], info.GetShape(), {}};
    const float* p = res[i].GetTensorData<float>();
    t.data.assign(p, p + info.GetElementCount());
    out.push_back(std::move(t));
  }
  return out;
}

// Builds a one-thread session only to read each output's declared shape; no inference runs.
std::vector<std::vector<int64_t>> ortOutputShapes(const std::vector<uint8_t>& model) {
  Ort::Session s(ortEnv(), model.data(), model.size(), options(1));
  std::vector<std::vector<int64_t>> shapes;
  for (size_t i = 0; i < s.GetOutputCount(); ++i)
    shapes.push_back(s.GetOutputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape());
  return shapes;
}

float maxAbsDiff(const std::vector<float>& a, const std::vector<float>& b) {
  // A size mismatch or any NaN difference returns infinity, so it can never pass a tolerance
  // check.
  if (a.size() != b.size()) return INFINITY;
  float m = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const float d = std::fabs(a[i] - b[i]);
    if (std::isnan(d)) return INFINITY;
    m = std::fmax(m, d);
  }
  return m;
}

}  // namespace kat
