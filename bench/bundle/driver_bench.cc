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
#include "bundle/ka_driver_ff.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPeriod = std::chrono::milliseconds(40);
constexpr int kPulls = 100;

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

void report(benchmark::State& st, const Waits& copy, const Waits& ptr, const Waits& demand) {
  st.counters["cursor_copy_p50_ms"] = copy.p50;
  st.counters["cursor_copy_p99_ms"] = copy.p99;
  st.counters["cursor_ptr_p50_ms"] = ptr.p50;
  st.counters["cursor_ptr_p99_ms"] = ptr.p99;
  st.counters["ondemand_p50_ms"] = demand.p50;
  st.counters["ondemand_p99_ms"] = demand.p99;
  // How many times longer the consumer blocks without the decode thread.
  st.counters["x_p50_copy"] = demand.p50 / std::max(copy.p50, 1e-3);
  st.counters["x_p99_copy"] = demand.p99 / std::max(copy.p99, 1e-3);
  st.counters["x_p99_ptr"] = demand.p99 / std::max(ptr.p99, 1e-3);
}

// The same consumer three ways: copying pulls and ring-pointer pulls from a cursor with
// look-ahead 2 and history 11, and next() on a bare source.
void compare(benchmark::State& st, const std::function<std::unique_ptr<ka::driver::Source>()>& make) {
  for (auto _ : st) {
    auto cur = ka::DriverCursor::over(make(), 2, 11);
    std::vector<uint8_t> buf(cur->frameBytes);
    Waits c = consume([&] { cur->pull(buf.data()); });
    cur = ka::DriverCursor::over(make(), 2, 11);
    volatile uint8_t sink = 0;
    Waits p = consume([&] {
      int got;
      sink = *cur->pull(&got);
    });
    cur.reset();
    auto src = make();
    Waits d = consume([&] {
      if (!src->next(buf.data())) {
        src->rewind();
        src->next(buf.data());
      }
    });
    st.SetIterationTime(1);
    report(st, c, p, d);
  }
}

void BM_PacedSource(benchmark::State& st) {
  auto cost = std::chrono::milliseconds(st.range(0));
  compare(st, [&] { return std::make_unique<PacedSource>(cost, 1000); });
}
BENCHMARK(BM_PacedSource)->Arg(5)->Arg(20)->Arg(35)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A real 1080p H.264 idle loop (testsrc2, 125 frames, x264 defaults), made once with the
// ffmpeg tool into a temporary folder.
std::string idleLoop1080p() {
  static std::string path;
  if (!path.empty()) return path;
  char tmpl[] = "/tmp/ka_cursor_bench.XXXXXX";
  if (!::mkdtemp(tmpl)) return "";
  std::string p = std::string(tmpl) + "/target_frames.mp4";
  std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 125 "
                    "-c:v libx264 -pix_fmt yuv420p '" + p + "'";
  static std::string folder = tmpl;
  std::atexit([] { std::system(("rm -rf '" + folder + "'").c_str()); });
  if (std::system(cmd.c_str()) != 0) return "";
  path = p;
  return path;
}

void BM_H264_1080p(benchmark::State& st) {
  std::string p = idleLoop1080p();
  if (p.empty()) {
    st.SkipWithError("ffmpeg could not make the 1080p idle loop");
    return;
  }
  ::setenv("KA_DRIVER_HWDEC", "0", 1);
  compare(st, [&] { return ka::driver::openMp4(p, 125, 1920, 1080); });
}
BENCHMARK(BM_H264_1080p)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
