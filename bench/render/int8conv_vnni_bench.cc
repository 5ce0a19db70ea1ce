// Int8ConvVNNI (VNNI tile and generic path) against ONNX Runtime's
// DynamicQuantizeLinear + ConvInteger, QLinearConv with static scales, and float Conv,
// 3x3 pad 1. ONNX Runtime gets as many intra-op threads as the worker pool has.
#include <memory>

#include "bench_util.h"
#include "kernels/ka_pool.h"
#include "render/int8conv_vnni.h"

namespace {

std::string g_dir;

// Registers one benchmark per variant under a group name such as "96x144 128x128 t4", where the
// thread count comes from the worker pool, and each label is appended after "|".
void add(const char* conv, int cin, int size) {
  const int threads = ka::pool::threads();
  const std::string group = std::string(conv) + " " + std::to_string(size) + "x" + std::to_string(size) + " t" +
                            std::to_string(threads);
  struct Variant {
    const char* kind;
    const char* label;
    bool generic;
  };
  const Variant vs[] = {{"float", "float Conv", false},
                        {"dql", "DQL + ConvInteger", false},
                        {"qlinear", "QLinearConv static", false},
                        {"int8", "Int8ConvVNNI (VNNI)", false},
                        {"int8", "Int8ConvVNNI (generic)", true}};
  for (const Variant& v : vs) {
    // The VNNI variant is skipped when the CPU lacks VNNI. The generic int8 variant and the ONNX
    // Runtime variants are always registered.
    if (std::string(v.kind) == "int8" && !v.generic && !ka::int8ConvHasVnni()) continue;
    auto so = std::make_shared<Ort::SessionOptions>(ka_bench::options(threads));
    ka::registerInt8ConvVNNI(*so);
    // The generic flag is set only while the Runner is built, then cleared, so the next variant
    // starts from the VNNI default.
    ka::int8ConvForceGeneric(v.generic);
    // The input X is 1 x cin x size x size; for 96 channels at 128 that is 96*128*128 = 1572864
    // random floats.
    auto r = std::make_shared<ka_bench::Runner>(
        g_dir + "/bench_" + v.kind + "_" + conv + ".onnx", *so, std::vector<std::string>{"X"},
        std::vector<std::vector<int64_t>>{{1, cin, size, size}},
        std::vector<std::vector<float>>{ka_bench::random(size_t(cin) * size * size, -1.5f, 2.5f, 5)});
    ka::int8ConvForceGeneric(false);
    // The lambda holds r and so, keeping the session and its options alive after add returns.
    benchmark::RegisterBenchmark((group + "|" + v.label).c_str(), [r, so](benchmark::State& st) {
      for (auto _ : st) r->run();
    })->Unit(benchmark::kMillisecond)->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_dir = ka_bench::fixtures("render-int8-bench");
  for (int size : {128, 256}) {
    add("96x96", 96, size);
    add("96x144", 96, size);
    add("144x192", 144, size);
  }
  add("7x24", 7, 256);
  return ka_bench::runAll(argc, argv);
}
