// One 3x3 convolution layer (N 1, 32 -> 32 channels, 64x64) on the worker pool against
// ONNX Runtime's Conv on the same layer with the same thread count.
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_report.h"
#include "ka_ort_options.h"
#include "kernels/ka_pool.h"
#include "kernels/ka_simd.h"

namespace ka::bench {
namespace {

constexpr int kC = 32, kH = 64, kW = 64;

struct LayerData {
  std::vector<float> in, w, bias;
  // The weight layout is output channel, input channel, 3x3, matching the {kC, kC, 3, 3} W
  // initializer. The fixed seed gives both sides the same data.
  LayerData() : in(kC * kH * kW), w(kC * kC * 9), bias(kC) {
    std::mt19937 g(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (auto& v : in) v = u(g);
    for (auto& v : w) v = u(g) * 0.1f;
    for (auto& v : bias) v = u(g);
  }
};

// Built once on first use and shared by runKa, the model's initializers and the ONNX Runtime
// input.
const LayerData& layer() {
  static const LayerData d;
  return d;
}

// Minimal protobuf writer for the one-node ONNX model.
struct Pb {
  std::string b;
  // Emits 7 bits per byte, low bits first, with the high bit marking that more bytes follow. For
  // example, 300 becomes 0xAC 0x02.
  void varint(uint64_t v) {
    while (v >= 0x80) {
      b.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    b.push_back(static_cast<char>(v));
  }
  // The key is field << 3 | wire type: 0 for varints, 2 for length-prefixed bytes. For example,
  // field 5 with wire 2 gives 0x2A.
  void tag(int field, int wire) { varint(static_cast<uint64_t>(field) << 3 | wire); }
  void integer(int field, uint64_t v) {
    tag(field, 0);
    varint(v);
  }
  void bytes(int field, const std::string& s) {
    tag(field, 2);
    varint(s.size());
    b += s;
  }
};

// Nests each dimension (field 1) in the shape, puts the shape with element type 1 into the tensor
// type, and wraps that in field 1 of the outer message.
std::string tensorType(const std::vector<int64_t>& dims) {
  Pb shape;
  for (int64_t d : dims) {
    Pb dim;
    dim.integer(1, static_cast<uint64_t>(d));
    shape.bytes(1, dim.b);
  }
  Pb tensor;
  tensor.integer(1, 1);  // FLOAT
  tensor.bytes(2, shape.b);
  Pb type;
  type.bytes(1, tensor.b);
  return type.b;
}

std::string valueInfo(const std::string& name, const std::vector<int64_t>& dims) {
  Pb v;
  v.bytes(1, name);
  v.bytes(2, tensorType(dims));
  return v.b;
}

std::string initializer(const std::string& name, const std::vector<int64_t>& dims, const std::vector<float>& data) {
  Pb t;
  for (int64_t d : dims) t.integer(1, static_cast<uint64_t>(d));
  t.integer(2, 1);  // FLOAT
  t.bytes(8, name);
  // The floats are copied as raw bytes in host byte order.
  t.bytes(9, std::string(reinterpret_cast<const char*>(data.data()), data.size() * sizeof(float)));
  return t.b;
}

// Builds one Conv node with inputs X, W and B and output Y, and pads of 1 on all four sides, so
// the output stays 64x64. W and B are initializers, so only X is fed at run time.
std::string convModel() {
  Pb pads;
  pads.bytes(1, "pads");
  for (int i = 0; i < 4; ++i) pads.integer(8, 1);
  // Attribute type 7 marks the value as a list of ints.
  pads.integer(20, 7);  // INTS
  Pb node;
  node.bytes(1, "X");
  node.bytes(1, "W");
  node.bytes(1, "B");
  node.bytes(2, "Y");
  node.bytes(4, "Conv");
  node.bytes(5, pads.b);
  Pb graph;
  graph.bytes(1, node.b);
  graph.bytes(2, "conv3x3");
  graph.bytes(5, initializer("W", {kC, kC, 3, 3}, layer().w));
  graph.bytes(5, initializer("B", {kC}, layer().bias));
  graph.bytes(11, valueInfo("X", {1, kC, kH, kW}));
  graph.bytes(12, valueInfo("Y", {1, kC, kH, kW}));
  Pb opset;
  // An empty domain with opset version 13.
  opset.bytes(1, "");
  opset.integer(2, 13);
  Pb model;
  model.integer(1, 8);  // IR version
  model.bytes(8, opset.b);
  model.bytes(7, graph.b);
  return model.b;
}

// The pool splits the 32 output channels into ranges. Each call computes channels [begin, end)
// over all 64x64 pixels.
void runKa(float* out) {
  const LayerData& d = layer();
  pool::parallelRange(kC, 1, [&](size_t begin, size_t end) {
    simd::conv3x3Range(d.in.data(), 1, kC, kH, kW, d.w.data(), d.bias.data(), kC, out, static_cast<int>(begin),
                       static_cast<int>(end));
  });
}

struct OrtConv {
  Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "ka_bench"};
  std::unique_ptr<Ort::Session> session;
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  OrtConv() {
    // ONNX Runtime gets the same thread count as the worker pool.
    Ort::SessionOptions so = ka_test::ortOptions(pool::threads(), true);
    const std::string model = convModel();
    session = std::make_unique<Ort::Session>(env, model.data(), model.size(), so);
  }
  void run(float* out) {
    const int64_t shape[4] = {1, kC, kH, kW};
    // Both tensors wrap existing memory, so Run writes its result straight into out.
    Ort::Value x = Ort::Value::CreateTensor<float>(mem, const_cast<float*>(layer().in.data()), layer().in.size(), shape, 4);
    Ort::Value y = Ort::Value::CreateTensor<float>(mem, out, static_cast<size_t>(kC) * kH * kW, shape, 4);
    const char* inNames[] = {"X"};
    const char* outNames[] = {"Y"};
    session->Run(Ort::RunOptions{nullptr}, inNames, &x, 1, outNames, &y, 1);
  }
};

// Built once. The session is created by whichever benchmark reaches it first: BM_conv_ka reaches
// it only after its timed loop, and BM_conv_ort does so in its warm-up.
OrtConv& ort() {
  static OrtConv o;
  return o;
}

void BM_conv_ka(benchmark::State& s) {
  std::vector<float> out(static_cast<size_t>(kC) * kH * kW);
  for (auto _ : s) {
    runKa(out.data());
    benchmark::DoNotOptimize(out.data());
  }
  // After timing, ONNX Runtime computes the same layer. The largest absolute difference is kept in
  // notes() for the summary.
  std::vector<float> ref(out.size());
  ort().run(ref.data());
  double diff = 0;
  for (size_t i = 0; i < out.size(); ++i) diff = std::max(diff, static_cast<double>(std::fabs(out[i] - ref[i])));
  char line[128];
  std::snprintf(line, sizeof line, "largest difference from ONNX Runtime: %.3g", diff);
  notes()["conv"] = line;
}

void BM_conv_ort(benchmark::State& s) {
  std::vector<float> out(static_cast<size_t>(kC) * kH * kW);
  ort().run(out.data());  // warm-up: session set-up and pre-packing stay out of the timing
  for (auto _ : s) {
    ort().run(out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_conv_ka)->Name("conv3x3Range/ka/32x64x64")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_conv_ort)->Name("conv3x3Range/onnxruntime/32x64x64")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

void printConvSummary(const RatioReporter& r) {
  const double ka = r.seconds("conv3x3Range/ka/32x64x64");
  const double ox = r.seconds("conv3x3Range/onnxruntime/32x64x64");
  // seconds() is negative for a benchmark that did not run, so the summary needs both.
  if (ka <= 0 || ox <= 0) return;
  // The speed figure is ORT time over ka time, so 0.6 ms against 0.4 ms prints 1.50.
  std::printf("\nconv3x3Range 1x32x64x64 -> 32, %d threads: ka %.3f ms, ONNX Runtime %.3f ms, ka/ORT speed %.2f\n",
              pool::threads(), ka * 1e3, ox * 1e3, ox / ka);
  std::printf("%s\n", notes()["conv"].c_str());
}

}  // namespace ka::bench
