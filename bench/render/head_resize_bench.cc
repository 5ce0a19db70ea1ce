// The head's cubic x2 Resize + Conv in ONNX Runtime against the rewritten chain
// (Pad + depthwise 5x5 + DepthToSpace) + the same Conv, and the load-time cost of the
// whole rewrite chain on a 200 MB synthetic model. Prints ms per run and the ratios.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <onnxruntime_cxx_api.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "ka_ort_options.h"
#include "render/ka_onnx_wire.h"
#include "render/ka_rewrites.h"

// Heap accounting for the load-time figure: bytes live and their peak.
static std::atomic<size_t> gLive{0}, gPeak{0};
// Adds a block to the live total and raises the peak to match when the total exceeds it.
static void noteAlloc(void* p) {
  if (!p) return;
  // Counts malloc's usable size, which can exceed the requested size. The delete operator
  // subtracts the same measure, so the two stay balanced.
  const size_t now = gLive += malloc_usable_size(p);
  size_t peak = gPeak.load();
  // On failure, compare_exchange_weak reloads peak. The loop ends when the store succeeds or
  // another thread has already recorded a higher peak.
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
}
// Replacing global new counts every allocation made through operator new in the process. Memory
// taken with malloc directly is not counted.
void* operator new(size_t n) {
  // A zero-byte request still gets a distinct non-null block, as operator new requires.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
// Subtracts the same usable size that noteAlloc added, before the block is freed.
void operator delete(void* p) noexcept {
  if (p) gLive -= malloc_usable_size(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
// Sized deletes ignore the size hint and go through the unsized path, so the accounting is the
// same.
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

using Bytes = std::vector<uint8_t>;

// Writes a protobuf varint field. The tag is the field number shifted left by 3, with wire type 0.
void putVarintField(Bytes& b, uint32_t field, uint64_t v) {
  ka::gsPutVarint(b, uint64_t{field} << 3);
  ka::gsPutVarint(b, v);
}

// ValueInfoProto of a FLOAT tensor with static dims.
Bytes valueInfo(const std::string& name, const std::vector<int64_t>& dims) {
  // Builds the nested ONNX messages from the inside out. Each dim_value goes in a Dimension, then
  // a shape, then a tensor type, then a type, then the ValueInfoProto.
  Bytes shape, tensor, type, vi;
  for (int64_t d : dims) {
    Bytes dim;
    putVarintField(dim, 1, static_cast<uint64_t>(d));
    ka::gsPutBytes(shape, 1, dim.data(), dim.size());
  }
  // Sets elem_type to 1, which is FLOAT in ONNX's TensorProto data types.
  putVarintField(tensor, 1, 1);
  ka::gsPutBytes(tensor, 2, shape.data(), shape.size());
  ka::gsPutBytes(type, 1, tensor.data(), tensor.size());
  ka::gsPutBytes(vi, 1, name.data(), name.size());
  ka::gsPutBytes(vi, 2, type.data(), type.size());
  return vi;
}

Bytes modelOf(const Bytes& graph) {
  Bytes m, opset;
  // Writes the ModelProto fields: ir_version is field 1, graph is field 7 and opset_import is
  // field 8.
  putVarintField(m, 1, 8);  // ir_version
  ka::gsPutBytes(m, 7, graph.data(), graph.size());
  // The opset entry gives only version 17, with no domain, so it applies to the default ONNX
  // domain.
  putVarintField(opset, 2, 17);
  ka::gsPutBytes(m, 8, opset.data(), opset.size());
  return m;
}

std::vector<float> ramp(size_t n, float scale) {
  std::vector<float> v(n);
  // Despite its name, this draws uniform values in [-scale, scale). Seed 11 makes every call with
  // the same n return the same vector.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-scale, scale);
  for (auto& x : v) x = u(rng);
  return v;
}

// X [1,C,S,S] -> Resize(cubic, half_pixel, x2) -> Y -> Conv 3x3 (C -> 3) -> Z.
void appendHead(Bytes& g, int64_t c, const std::string& x, const std::string& z) {
  // Scales of 1, 1, 2, 2 double only H and W.
  const float scales[4] = {1, 1, 2, 2};
  ka::hcInit(g, "scales", 1, {4}, scales, sizeof scales);
  // Generates 3*c*9 weights for a [3, c, 3, 3] kernel. For c = 64, that is 1728 floats, or 6912
  // bytes.
  const auto w = ramp(static_cast<size_t>(3 * c * 9), 0.1f);
  ka::hcInit(g, "Wc", 1, {3, c, 3, 3}, w.data(), w.size() * 4);
  Bytes at;
  ka::hcAttrS(at, "mode", "cubic");
  ka::hcAttrS(at, "coordinate_transformation_mode", "half_pixel");
  // The empty name fills Resize's roi slot, so that scales stays the third input.
  ka::hcNode(g, "Resize", {x, "", "scales"}, "Y", "/head/Resize", at);
  at.clear();
  const int64_t pads[4] = {1, 1, 1, 1};
  // A padding of 1 on each side keeps the 3x3 Conv's output at the Resize size. For side 256, the
  // output stays 512x512.
  ka::hcAttrIs(at, "pads", pads, 4);
  ka::hcNode(g, "Conv", {"Y", "Wc"}, z, "/head/conv", at);
}

Bytes headModel(int64_t c, int64_t side) {
  Bytes g;
  appendHead(g, c, "X", "Z");
  const Bytes in = valueInfo("X", {1, c, side, side});
  // Graph field 11 holds the inputs and field 12 holds the outputs.
  ka::gsPutBytes(g, 11, in.data(), in.size());
  const Bytes out = valueInfo("Z", {1, 3, 2 * side, 2 * side});
  ka::gsPutBytes(g, 12, out.data(), out.size());
  return modelOf(g);
}

Ort::Env& env() {
  static Ort::Env e(ORT_LOGGING_LEVEL_ERROR, "ka-bench");
  return e;
}

struct Runner {
  Ort::Session session;
  std::vector<float> x;
  std::vector<int64_t> shape;
  // The session is built from the serialized bytes in memory, so no model file is written.
  Runner(const Bytes& model, int threads, int64_t c, int64_t side)
      : session(env(), model.data(), model.size(), ka_test::ortOptions(threads)),
        x(ramp(static_cast<size_t>(c * side * side), 1.f)),
        shape{1, c, side, side} {}
  void run() {
    // The input tensor is recreated on each run from the stored x and shape.
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value in = Ort::Value::CreateTensor<float>(mem, x.data(), x.size(), shape.data(), shape.size());
    const char* inName = "X";
    const char* outName = "Z";
    auto out = session.Run(Ort::RunOptions{nullptr}, &inName, &in, 1, &outName, 1);
    benchmark::DoNotOptimize(out[0].GetTensorData<float>());
  }
};

void BM_Head(benchmark::State& state) {
  const int64_t c = state.range(0);
  const int threads = static_cast<int>(state.range(1));
  const bool rewritten = state.range(2) != 0;
  Bytes model = headModel(c, 256);
  // The rewritten variant needs the rewrite to report exactly 1. Any other count skips the run
  // with an error instead of timing the unrewritten graph.
  if (rewritten && ka::rewriteHeadCubicResize(model) != 1) {
    state.SkipWithError("rewrite did not apply");
    return;
  }
  Runner r(model, threads, c, 256);
  // The first run happens before the timed loop.
  r.run();  // warm-up
  for (auto _ : state) r.run();
}

// --- load-time chain ----------------------------------------------------------

// ~200 MB: 50 initializers of 4 MB, a GridSample, the student blend, the head and a
// P_rgb cone, in the director's shape.
Bytes bigModel() {
  Bytes g;
  // Reserves about 205 MiB up front, enough for the 200 MiB of blocks plus the nodes. This keeps
  // appends from reallocating and copying the graph.
  g.reserve(size_t{205} << 20);
  // The block holds 1<<20 floats, which is 4 MiB per initializer.
  const std::vector<float> block(size_t{1} << 20, 0.5f);
  for (int i = 0; i < 50; ++i) ka::hcInit(g, "big" + std::to_string(i), 1, {1024, 1024}, block.data(), block.size() * 4);
  Bytes at;
  // Relu is added while at is still empty. The axis attribute is added only afterwards, for
  // Concat.
  ka::hcNode(g, "Relu", {"P_rgb"}, "pr", "cone/relu", at);
  ka::hcAttrI(at, "axis", 1);
  ka::hcNode(g, "Concat", {"P_rgb", "pr"}, "bnd", "cone/cat", at);
  at.clear();
  ka::hcAttrS(at, "mode", "bilinear");
  ka::hcAttrS(at, "padding_mode", "border");
  ka::hcNode(g, "GridSample", {"bnd", "grid"}, "warped", "gs", at);
  at.clear();
  ka::hcNode(g, "MatMul", {"A", "B2"}, "blend", "/s2/blend", at);
  const std::vector<float> b2(64 * 64, 0.1f);
  ka::hcInit(g, "B2", 1, {64, 64}, b2.data(), b2.size() * 4);
  appendHead(g, 64, "warped", "Z");
  for (const auto& [name, dims] : std::vector<std::pair<std::string, std::vector<int64_t>>>{
           {"P_rgb", {1, 3, 64, 64}}, {"grid", {1, 64, 64, 2}}, {"A", {64, 64}}}) {
    const Bytes in = valueInfo(name, dims);
    ka::gsPutBytes(g, 11, in.data(), in.size());
  }
  for (const char* o : {"Z", "blend"}) {
    const Bytes out = valueInfo(o, {1});
    ka::gsPutBytes(g, 12, out.data(), out.size());
  }
  return modelOf(g);
}

// Records the time, peak and size figures, plus the counts returned by the three rewrite calls, in
// call order.
struct ChainCost {
  double ms = 0;
  size_t peakBytes = 0, modelBytes = 0;
  size_t counts[3] = {};
};

ChainCost runChain() {
  Bytes model = bigModel();
  ChainCost c;
  c.modelBytes = model.size();
  // Resetting the peak to the live total makes the later peak measure only what the chain adds on
  // top of the model.
  gPeak = gLive.load();
  const size_t base = gLive.load();
  const auto t0 = std::chrono::steady_clock::now();
  c.counts[0] = ka::rewriteGridSampleToFast(model);
  c.counts[1] = ka::normaliseStudentBlend(model);
  c.counts[2] = ka::rewriteHeadCubicResize(model);
  std::string boundary, err;
  Bytes prep, frame;
  const int64_t dims[] = {1, 6, 64, 64};
  // The per-frame cone graph is built only when exactly one boundary is found and the prep graph
  // succeeds.
  if (ka::findSourceConeBoundary(model, boundary) == 1 && ka::buildSourceConePrep(model, boundary, prep, err))
    ka::buildSourceConePerFrame(model, boundary, dims, 4, frame, err);
  c.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // The model was already allocated before base, so this is the extra heap the chain used beyond
  // the model.
  c.peakBytes = gPeak.load() - base;
  return c;
}

void BM_LoadChain(benchmark::State& state) {
  for (auto _ : state) {
    const ChainCost c = runChain();
    // Manual time counts only the chain. Building bigModel and freeing it stay outside the
    // reported time.
    state.SetIterationTime(c.ms / 1000.0);
    // The counters are overwritten on each iteration, so the last run's figures are reported.
    state.counters["peak_MB"] = static_cast<double>(c.peakBytes) / (1 << 20);
    state.counters["model_MB"] = static_cast<double>(c.modelBytes) / (1 << 20);
  }
}

// Collects each run's time per iteration for the ratio table.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  std::map<std::string, double> peak, size;
  // Time of the first run whose name starts with prefix + "/" (or is prefix); 0 if none.
  double find(const std::string& prefix) const {
    // std::map iterates in name order, so "first" means the alphabetically first match.
    for (const auto& [name, t] : ms)
      if (name == prefix || name.rfind(prefix + "/", 0) == 0) return t;
    return 0;
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Skips aggregate rows and runs with no iterations, such as a BM_Head case skipped with an
      // error.
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      // GetAdjustedRealTime is in the run's own unit, which is milliseconds for every benchmark
      // registered here.
      ms[r.benchmark_name()] = r.GetAdjustedRealTime();  // every benchmark here reports ms
      const auto p = r.counters.find("peak_MB");
      if (p != r.counters.end()) peak[r.benchmark_name()] = p->second;
      const auto s = r.counters.find("model_MB");
      if (s != r.counters.end()) size[r.benchmark_name()] = s->second;
    }
  }
};

}  // namespace

// ArgsProduct gives 3 x 3 x 2 = 18 runs, each named like "BM_Head/C:16/threads:1/rewritten:0".
BENCHMARK(BM_Head)
    ->ArgNames({"C", "threads", "rewritten"})
    ->ArgsProduct({{16, 32, 64}, {1, 2, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);
// Three fixed iterations bound the cost of building and rewriting the 200 MB model.
BENCHMARK(BM_LoadChain)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\nhead cubic x2 Resize + Conv, 256x256 -> 512x512 (ms per run)\n");
  std::printf("%4s %8s %14s %14s %8s\n", "C", "threads", "Resize+Conv", "rewritten", "ratio");
  for (int c : {16, 32, 64})
    for (int t : {1, 2, 8}) {
      // The base name matches the ArgNames format. find accepts the suffixes the library appends,
      // such as "/min_time:0.500/real_time".
      const std::string base = "BM_Head/C:" + std::to_string(c) + "/threads:" + std::to_string(t) + "/rewritten:";
      const double a = rep.find(base + "0"), b = rep.find(base + "1");
      if (a <= 0 || b <= 0) continue;
      // A ratio above 1 means the rewritten chain ran faster.
      std::printf("%4d %8d %14.3f %14.3f %7.2fx\n", c, t, a, b, a / b);
    }
  for (const auto& [name, ms] : rep.ms) {
    if (name.rfind("BM_LoadChain", 0) != 0) continue;
    // The last figure is the peak extra heap divided by the model size. For example, 100 MB of
    // extra heap on a 200 MB model gives 0.50x.
    std::printf("\nload-time rewrite chain on a %.1f MB model: %.1f ms, peak heap above the model %.1f MB (%.2fx the model)\n",
                rep.size[name], ms, rep.peak[name], rep.peak[name] / rep.size[name]);
  }
  benchmark::Shutdown();
  return 0;
}
