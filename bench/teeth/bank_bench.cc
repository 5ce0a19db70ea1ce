// decodeBankTrack on a 1024-donor 160 x 120 bank beside the ffmpeg tool decoding the same
// file to rgb24 rawvideo with one thread (process start included), and
// loadTesseraMembers on a bundle around that bank. Inputs come from the fixture builder's
// teeth-members-bench profile, made on first run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "teeth/ka_bankdec_ff.h"
#include "teeth/ka_bundle_tessera.h"

namespace {

// Every input sits under the fixture root fixed at build time in KA_BENCH_FIXTURES, in the
// directory that the fixture builder's teeth-members-bench profile writes.
std::string fixtures() { return std::string(KA_BENCH_FIXTURES) + "/teeth-members-bench"; }

// Reads the whole file in 64 KiB chunks. A file that cannot be opened gives an empty string rather
// than an error, so the benchmark then works on empty input.
std::string readAll(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "";
  std::string s;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

void BM_DecodeBankTrack(benchmark::State& st) {
  // Both files are read before the timed loop, so the loop measures decoding only and no file I/O.
  const std::string bytes = readAll(fixtures() + "/bank1024.mp4");
  std::vector<int> order;
  std::istringstream in(readAll(fixtures() + "/order1024.txt"));
  // The order file is read as whitespace-separated integers until the first token that is not one.
  for (int v; in >> v;) order.push_back(v);
  for (auto _ : st) {
    // The numbers 1024, 120 and 160 match the 1024-donor 160 x 120 bank that the fixture builder
    // makes.
    auto out = ka::tessera::decodeBankTrack(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 1024, 120,
                                            160, order);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_FfmpegTool(benchmark::State& st) {
  // Each -threads 1 flag holds ffmpeg to one thread, and the frames go to /dev/null, so the time
  // is process start, decoding and rgb24 conversion.
  const std::string cmd = "ffmpeg -nostdin -loglevel error -threads 1 -i " + fixtures() +
                          "/bank1024.mp4 -threads 1 -f rawvideo -pix_fmt rgb24 -y /dev/null";
  for (auto _ : st)
    if (std::system(cmd.c_str()) != 0) st.SkipWithError("ffmpeg failed");
}

void BM_LoadTesseraMembers(benchmark::State& st) {
  const std::string dir = fixtures() + "/bundle1024";
  for (auto _ : st) {
    auto m = ka::loadTesseraMembers(dir);
    benchmark::DoNotOptimize(m.track_order.data());
  }
}

// Real time is needed here because ffmpeg's work runs in a child process, whose CPU time this
// process does not count.
BENCHMARK(BM_DecodeBankTrack)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_FfmpegTool)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_LoadTesseraMembers)->Unit(benchmark::kMillisecond);

class Times : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        ms[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e3;
  }
  std::map<std::string, double> ms;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string make =
      std::string("/usr/bin/python3 ") + KA_BENCH_FIXTURE_TOOL + " teeth-members-bench --out " + fixtures();
  // The shell's || runs the fixture builder only when order1024.txt is missing. If the build
  // fails, the program returns 1 before any benchmark runs.
  if (std::system(("test -f " + fixtures() + "/order1024.txt || " + make).c_str()) != 0) return 1;
  benchmark::Initialize(&argc, argv);
  Times rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const auto find = [&](const char* prefix) {
    for (const auto& [k, v] : rep.ms)
      if (k.rfind(prefix, 0) == 0) return v;
    return -1.0;
  };
  const double ours = find("BM_DecodeBankTrack"), peer = find("BM_FfmpegTool");
  // The comparison prints only when both runs finished without error.
  if (ours > 0 && peer > 0)
    std::printf("decodeBankTrack 1024 x 160x120: %.2f ms   ffmpeg -threads 1 to rgb24: %.2f ms   ratio %.2f\n", ours,
                peer, ours / peer);
  const double load = find("BM_LoadTesseraMembers");
  if (load > 0) std::printf("loadTesseraMembers, 1024 donors: %.3f ms\n", load);
  benchmark::Shutdown();
  return 0;
}
