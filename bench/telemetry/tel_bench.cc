// Snapshot and upload-body building beside nlohmann-json serialising the same objects,
// and the latency of ka_tel_record while a slow upload is in flight. The record is
// process-wide and never shrinks, so the runs go in registration order: 0, 100 and
// 1,000 recorded keys, then the 256-snapshot body, then the latency run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "ka/ka.h"
#include "telemetry/ka_telemetry.h"

namespace {

using Clock = std::chrono::steady_clock;
using ordered = nlohmann::ordered_json;

// Number of keys recorded so far. The record only grows, so recordUpTo adds just the keys still
// missing.
int gRecorded = 0;

// Adds keys from gRecorded up to n - 1, so a call with a smaller n does nothing. Odd keys get
// doubles (metric_0003 is 1.11) and even keys get a string.
void recordUpTo(int n) {
  for (; gRecorded < n; ++gRecorded) {
    char k[32];
    std::snprintf(k, sizeof k, "metric_%04d", gRecorded);
    if (gRecorded % 2) {
      ka_tel_record(k, gRecorded * 0.37);
    } else {
      ka_tel_record_str(k, "value of some length");
    }
  }
}

void BM_Snapshot(benchmark::State& st) {
  recordUpTo(int(st.range(0)));
  size_t bytes = 0;
  for (auto _ : st) {
    std::string s = ka::tel::snapshot_json();
    bytes = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  // Reports the size of the last snapshot built.
  st.counters["bytes"] = double(bytes);
}

// The same object parsed once, then serialised by nlohmann-json each iteration.
void BM_SnapshotNlohmann(benchmark::State& st) {
  recordUpTo(int(st.range(0)));
  // Parsed once, outside the loop. ordered_json keeps key order, so each dump has the same shape
  // as the library's snapshot.
  const ordered j = ordered::parse(ka::tel::snapshot_json());
  for (auto _ : st) {
    std::string s = j.dump();
    benchmark::DoNotOptimize(s.data());
  }
}

// Every call returns 500, so each flush fails and its snapshots stay queued.
int failTransport(void*, const char*, const char*, const char* body, char*, size_t) {
  benchmark::DoNotOptimize(body);
  return 500;
}

// Each flush keeps 256 snapshots queued (oldest dropped) and builds their body.
void BM_FlushBody256(benchmark::State& st) {
  // The transport stub replaces the network, so the endpoint and token are never contacted.
  ka_tel_configure(1, "http://bench", "token", "bench");
  ka_tel_set_transport(&failTransport, nullptr);
  // 256 flushes before timing fill the queue, so every timed flush works on a full queue.
  for (int i = 0; i < 256; ++i) ka_tel_flush();
  for (auto _ : st) benchmark::DoNotOptimize(ka_tel_flush());
}

void BM_FlushBody256Nlohmann(benchmark::State& st) {
  ordered body;
  body["token"] = "token";
  body["batch"] = ordered::array();
  // Runs after the 1,000-key benchmarks, so each of the 256 copies carries the same keys as the
  // library's own body.
  const ordered snap = ordered::parse(ka::tel::snapshot_json());
  for (int i = 0; i < 256; ++i) body["batch"].push_back(snap);
  for (auto _ : st) {
    std::string s = body.dump();
    benchmark::DoNotOptimize(s.data());
  }
}

// Written by the flusher thread inside slowTransport and read by the timing loop.
std::atomic<bool> gUploading{false};

int slowTransport(void*, const char*, const char*, const char*, char*, size_t) {
  gUploading = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gUploading = false;
  return 500;
}

// ka_tel_record while another thread is inside a 50 ms upload.
void BM_RecordDuringUpload(benchmark::State& st) {
  ka_tel_configure(1, "http://bench", "token", "bench");
  ka_tel_set_transport(&slowTransport, nullptr);
  std::atomic<bool> stop{false};
  // Keeps flushing until stop; each flush blocks for 50 ms inside slowTransport.
  std::thread flusher([&] {
    while (!stop) ka_tel_flush();
  });
  while (!gUploading) std::this_thread::yield();
  double worst = 0;
  long during = 0;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    ka_tel_record("fps_ema", 30.0);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    // A call counts only if the flag is still set when it returns, so a call that straddles the
    // end of an upload is not counted.
    if (gUploading) {
      ++during;
      worst = std::max(worst, us);
    }
  }
  stop = true;
  flusher.join();
  st.counters["max_us_during_upload"] = worst;
  st.counters["calls_during_upload"] = double(during);
}

BENCHMARK(BM_Snapshot)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotNlohmann)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Snapshot)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotNlohmann)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Snapshot)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotNlohmann)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlushBody256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlushBody256Nlohmann)->Unit(benchmark::kMicrosecond);
// 0.3 s of minimum time spans several 50 ms uploads.
BENCHMARK(BM_RecordDuringUpload)->MinTime(0.3);

class Ratios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        us_[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e6;
  }
  std::map<std::string, double> us_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Ratios rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto ratio = [&](const char* ours, const char* peer) {
    // Prints only when both runs succeeded, so the operator[] calls below never insert zeros.
    if (rep.us_.count(ours) && rep.us_.count(peer))
      std::printf("%-28s %10.2f us   nlohmann %10.2f us   ratio %.2f\n", ours, rep.us_[ours], rep.us_[peer],
                  rep.us_[ours] / rep.us_[peer]);
  };
  ratio("BM_Snapshot/0", "BM_SnapshotNlohmann/0");
  ratio("BM_Snapshot/100", "BM_SnapshotNlohmann/100");
  ratio("BM_Snapshot/1000", "BM_SnapshotNlohmann/1000");
  ratio("BM_FlushBody256", "BM_FlushBody256Nlohmann");
  benchmark::Shutdown();
  return 0;
}
