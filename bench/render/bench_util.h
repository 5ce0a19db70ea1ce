#pragma once
// Shared pieces of the custom-operator benchmarks: the fixture graphs (built into a
// scratch folder by the fixture builder), sessions, and a reporter that prints every
// variant of a group as milliseconds and as a ratio to the group's peer (its first).
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ka_bench_fixtures.h"
#include "ka_ort_options.h"

namespace ka_bench {

inline std::string fixtures(const char* profile) { return fixture(profile); }

inline Ort::Env& env() {
  static Ort::Env e(ORT_LOGGING_LEVEL_WARNING, "ka");
  return e;
}

inline Ort::SessionOptions options(int threads) { return ka_test::ortOptions(threads); }

inline std::vector<float> random(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// A warp-like grid [1, H, W, 2]: the identity plus a smooth displacement of a few
// percent of the image, reaching a little past the borders.
inline std::vector<float> warpGrid(int H, int W) {
  std::vector<float> g(size_t(H) * W * 2);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const float u = float(2 * x + 1) / float(W) - 1.0f, v = float(2 * y + 1) / float(H) - 1.0f;
      g[(size_t(y) * W + x) * 2] = u * 1.03f + 0.04f * std::sin(3.1f * v + 0.7f);
      g[(size_t(y) * W + x) * 2 + 1] = v * 1.03f + 0.04f * std::cos(2.3f * u);
    }
  return g;
}

// A session with its float inputs bound once; run() is one inference.
struct Runner {
  Ort::Session session{nullptr};
  std::vector<std::vector<float>> data;
  std::vector<std::vector<int64_t>> shapes;
  std::vector<std::string> names;
  std::vector<Ort::Value> values;
  std::string out;

  Runner(const std::string& model, Ort::SessionOptions& so, std::vector<std::string> inNames,
         std::vector<std::vector<int64_t>> inShapes, std::vector<std::vector<float>> inData)
      : session(env(), model.c_str(), so), data(std::move(inData)), shapes(std::move(inShapes)),
        names(std::move(inNames)) {
    Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    for (size_t i = 0; i < names.size(); ++i)
      values.push_back(Ort::Value::CreateTensor<float>(mem, data[i].data(), data[i].size(), shapes[i].data(),
                                                       shapes[i].size()));
    Ort::AllocatorWithDefaultOptions alloc;
    out = session.GetOutputNameAllocated(0, alloc).get();
  }
  void run() {
    std::vector<const char*> in;
    for (auto& n : names) in.push_back(n.c_str());
    const char* o[] = {out.c_str()};
    auto r = session.Run(Ort::RunOptions{nullptr}, in.data(), values.data(), values.size(), o, 1);
    benchmark::DoNotOptimize(r[0].GetTensorData<float>());
  }
};

// Benchmarks are named "<group>|<variant>"; the first variant run in a group is the peer.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      const std::string name = r.benchmark_name();
      const size_t bar = name.find('|');
      if (bar == std::string::npos) continue;
      std::string group = name.substr(0, bar), variant = name.substr(bar + 1);
      const size_t slash = variant.find('/');
      if (slash != std::string::npos) variant = variant.substr(0, slash);  // "/real_time" and the like
      const double ms = r.GetAdjustedRealTime() * 1e3 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      auto& g = groups_[group];
      if (g.empty()) order_.push_back(group);
      g.push_back({variant, ms});
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-44s %-28s %10s %13s\n", "group", "variant", "ms", "peer/variant");
    for (const std::string& name : order_) {
      const auto& g = groups_[name];
      for (const auto& [variant, ms] : g)
        std::printf("%-44s %-28s %10.3f %12.2fx\n", name.c_str(), variant.c_str(), ms, g.front().second / ms);
    }
    // Each of the engine's variants against each peer of its group (above 1: ours is faster).
    std::printf("\n%-44s %-28s %-28s %9s\n", "group", "ours", "peer", "speed-up");
    for (const std::string& name : order_) {
      const auto& g = groups_[name];
      for (const auto& [ours, oms] : g) {
        if (!isOurs(ours)) continue;
        for (const auto& [peer, pms] : g)
          if (!isOurs(peer)) std::printf("%-44s %-28s %-28s %8.2fx\n", name.c_str(), ours.c_str(), peer.c_str(), pms / oms);
      }
    }
    std::fflush(stdout);
  }

 private:
  static bool isOurs(const std::string& v) {
    for (const char* k : {"GridSampleFast", "WarpDirector", "Int8ConvVNNI"})
      if (v.find(k) != std::string::npos && v.find("unfused, ORT") == std::string::npos) return true;
    return false;
  }
  std::map<std::string, std::vector<std::pair<std::string, double>>> groups_;
  std::vector<std::string> order_;
};

inline int runAll(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  return 0;
}

}  // namespace ka_bench
