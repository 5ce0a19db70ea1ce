// Consumer wait per pull when frames are consumed every 40 ms: the cursor's decode
// thread against decoding each frame on demand on the consumer's thread.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bundle/ka_driver.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPeriod = std::chrono::milliseconds(40);
constexpr int kPulls = 40;

// A 1080p packed-RGB source whose every frame costs `cost` (a stand-in for a decoder).
class PacedSource : public ka::driver::Source {
 public:
  PacedSource(std::chrono::milliseconds cost, int NT) : cost_(cost), NT_(NT) {}
  int NT() const override { return NT_; }
  int W() const override { return 1920; }
  int H() const override { return 1080; }
  bool next(uint8_t* dst) override {
    if (pos_ >= NT_) return false;
    auto until = Clock::now() + cost_;
    std::memset(dst, pos_ & 0xFF, frameBytes());
    std::this_thread::sleep_until(until);
    ++pos_;
    return true;
  }
  void rewind() override { pos_ = 0; }
  void seek(int f) override { pos_ = f; }
  std::string name() const override { return "paced"; }
  size_t residentBytes() const override { return 0; }

 private:
  std::chrono::milliseconds cost_;
  int NT_;
  int pos_ = 0;
};

struct Waits {
  double p50 = 0, p99 = 0;
};

// Calls pullOne every period and times how long each call blocks. The first pull is
// the cold start of both ways and is left out.
Waits consume(const std::function<void()>& pullOne) {
  std::vector<double> ms;
  pullOne();
  auto tick = Clock::now();
  for (int i = 0; i < kPulls; ++i) {
    tick += kPeriod;
    std::this_thread::sleep_until(tick);
    auto t0 = Clock::now();
    pullOne();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
  return {at(0.50), at(0.99)};
}

void report(benchmark::State& st, const Waits& cursor, const Waits& demand) {
  st.counters["cursor_p50_ms"] = cursor.p50;
  st.counters["cursor_p99_ms"] = cursor.p99;
  st.counters["ondemand_p50_ms"] = demand.p50;
  st.counters["ondemand_p99_ms"] = demand.p99;
  // How many times longer the consumer blocks without the decode thread.
  st.counters["p50_ratio"] = demand.p50 / std::max(cursor.p50, 1e-3);
  st.counters["p99_ratio"] = demand.p99 / std::max(cursor.p99, 1e-3);
}

void compare(benchmark::State& st, const std::function<std::unique_ptr<ka::driver::Source>()>& make) {
  for (auto _ : st) {
    auto cur = ka::DriverCursor::over(make(), 2, 11);
    std::vector<uint8_t> buf(cur->frameBytes);
    Waits c = consume([&] { cur->pull(buf.data()); });
    cur.reset();
    auto src = make();
    Waits d = consume([&] {
      if (!src->next(buf.data())) {
        src->rewind();
        src->next(buf.data());
      }
    });
    st.SetIterationTime(1);
    report(st, c, d);
  }
}

void BM_PacedSource(benchmark::State& st) {
  auto cost = std::chrono::milliseconds(st.range(0));
  compare(st, [&] { return std::make_unique<PacedSource>(cost, 1000); });
}
BENCHMARK(BM_PacedSource)->Arg(5)->Arg(20)->Arg(35)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
