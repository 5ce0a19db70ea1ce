// The teeth JSON reader against nlohmann-json and RapidJSON (DOM parse of a 1024-donor
// sidecar and of a 1 MiB document), and the head checkpoint reader beside a plain copy of
// the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>

#include "teeth/ka_tessera.h"
#include "teeth/ka_tessera_json.h"

namespace {

// Shares the teeth-bench fixture directory, which main fills on first run.
std::string fixtures() { return std::string(KA_BENCH_FIXTURES) + "/teeth-bench"; }

// Reads the whole file in 64 KiB chunks; a file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::string s;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return s;
  char buf[1 << 16];
  for (size_t k; (k = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, k);
  std::fclose(f);
  return s;
}

// Each fixture is read from disk once and kept for the life of the process, so file reads stay
// outside the timed loops. The returned references stay valid because std::map nodes do not move
// when later names are inserted.
const std::string& doc(const std::string& name) {
  static std::map<std::string, std::string> cache;
  auto it = cache.find(name);
  if (it == cache.end()) it = cache.emplace(name, slurp(fixtures() + "/" + name)).first;
  return it->second;
}

// Set after the loop, when iterations() holds the final count. The library then reports iterations
// times document size per second.
void setBytes(benchmark::State& st, size_t n) { st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n)); }

void BM_Teeth(benchmark::State& st, const char* name) {
  const std::string& t = doc(name);
  for (auto _ : st) {
    ka::tessera::json::JVal v = ka::tessera::json::parse(t);
    // Keeping v.obj.data() alive stops the parse from being optimised away.
    benchmark::DoNotOptimize(v.obj.data());
  }
  setBytes(st, t.size());
}

void BM_Nlohmann(benchmark::State& st, const char* name) {
  const std::string& t = doc(name);
  for (auto _ : st) {
    nlohmann::json v = nlohmann::json::parse(t);
    benchmark::DoNotOptimize(v.size());
  }
  setBytes(st, t.size());
}

void BM_Rapid(benchmark::State& st, const char* name) {
  const std::string& t = doc(name);
  for (auto _ : st) {
    rapidjson::Document d;
    // The explicit length bounds the parse by the string's size.
    d.Parse(t.c_str(), t.size());
    benchmark::DoNotOptimize(d.IsObject());
  }
  setBytes(st, t.size());
}

// loadHeadPt takes bytes, so the cached string is copied once into a byte vector outside the timed
// loop.
std::vector<uint8_t> bytes(const char* name) {
  const std::string& s = doc(name);
  return std::vector<uint8_t>(s.begin(), s.end());
}

void BM_HeadLoad(benchmark::State& st, const char* name) {
  const std::vector<uint8_t> b = bytes(name);
  for (auto _ : st) {
    ka::tessera::HeadWeights h = ka::tessera::loadHeadPt(b);
    benchmark::DoNotOptimize(h.cand0_w.data());
  }
  setBytes(st, b.size());
}

// The baseline is one allocation and copy of the same bytes, so the load/copy ratio shows how far
// the checkpoint load costs above a plain copy.
void BM_PlainCopy(benchmark::State& st, const char* name) {
  const std::vector<uint8_t> b = bytes(name);
  for (auto _ : st) {
    std::vector<uint8_t> c(b);
    benchmark::DoNotOptimize(c.data());
  }
  setBytes(st, b.size());
}

// Each capture names its run, for example "BM_Teeth/sidecar", and main looks its times up by those
// names.
BENCHMARK_CAPTURE(BM_Teeth, sidecar, "sidecar1024.json");
BENCHMARK_CAPTURE(BM_Nlohmann, sidecar, "sidecar1024.json");
BENCHMARK_CAPTURE(BM_Rapid, sidecar, "sidecar1024.json");
BENCHMARK_CAPTURE(BM_Teeth, doc1m, "doc1m.json");
BENCHMARK_CAPTURE(BM_Nlohmann, doc1m, "doc1m.json");
BENCHMARK_CAPTURE(BM_Rapid, doc1m, "doc1m.json");
BENCHMARK_CAPTURE(BM_HeadLoad, head, "head10.pt");
BENCHMARK_CAPTURE(BM_PlainCopy, head, "head10.pt");
BENCHMARK_CAPTURE(BM_HeadLoad, big20m, "big20m.pt");
BENCHMARK_CAPTURE(BM_PlainCopy, big20m, "big20m.pt");

class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        sec[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
  }
  std::map<std::string, double> sec;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string make = std::string("/usr/bin/python3 ") + KA_BENCH_FIXTURE_TOOL + " teeth-bench --out " + fixtures();
  // big20m.pt is the file checked for: the builder runs only when it is missing, and a failed
  // build returns 1.
  if (std::system(("test -f " + fixtures() + "/big20m.pt || " + make).c_str()) != 0) return 1;
  benchmark::Initialize(&argc, argv);
  Summary s;
  benchmark::RunSpecifiedBenchmarks(&s);
  auto mbs = [&](const std::string& bench, const char* file) {
    const double t = s.sec[bench];
    // Gives MB/s as bytes, divided by seconds, divided by 1e6. A 1 MiB document (1048576 bytes)
    // parsed in 2 ms gives about 524 MB/s. A missing run reads as 0 s and yields 0.
    return t > 0 ? double(doc(file).size()) / t / 1e6 : 0.0;
  };
  for (const char* which : {"sidecar", "doc1m"}) {
    // Maps each capture name back to the file it parsed, so the byte count matches the one used in
    // that run.
    const char* file = std::string(which) == "sidecar" ? "sidecar1024.json" : "doc1m.json";
    const double ours = mbs(std::string("BM_Teeth/") + which, file);
    const double nl = mbs(std::string("BM_Nlohmann/") + which, file);
    const double rj = mbs(std::string("BM_Rapid/") + which, file);
    std::printf("json %-8s teeth %.0f MB/s, nlohmann %.0f MB/s (ratio %.2f), RapidJSON %.0f MB/s (ratio %.2f)\n",
                which, ours, nl, nl > 0 ? ours / nl : 0.0, rj, rj > 0 ? ours / rj : 0.0);
  }
  for (const char* which : {"head", "big20m"}) {
    const double load = s.sec[std::string("BM_HeadLoad/") + which], copy = s.sec[std::string("BM_PlainCopy/") + which];
    // A ratio above 1 means loading takes longer than copying the same bytes.
    std::printf("checkpoint %-7s load %.3f ms, plain copy %.3f ms (ratio %.2f)\n", which, load * 1e3, copy * 1e3,
                copy > 0 ? load / copy : 0.0);
  }
  return 0;
}
