// Frames per second of next() at 1920x1080 for a JPEG directory and an H.264 .mp4,
// against `ffmpeg -threads 4 -i <file> -pix_fmt rgb24 -f null -` on the same file; and
// milliseconds per first touch of a source frame's identity rows, memory-mapped against
// pread into a buffer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bundle/ka_bundle.h"
#include "bundle/ka_driver_ff.h"
#include "bundle/ka_driver_jpg.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kW = 1920, kH = 1080, kFrames = 120;
constexpr int kNT = 48, kCrop = 512;  // identity rows: 128 KiB pooled + 1.5 MiB prior per frame

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// Test media made once per run with the ffmpeg tool, removed at exit.
struct Media {
  std::string dir, mp4, jpgDir, bundle;
  Media() {
    char tmpl[] = "/tmp/ka_media_bench.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    mp4 = dir + "/target_frames.mp4";
    jpgDir = dir + "/target_frames";
    const std::string src = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " +
                            std::to_string(kFrames);
    run(src + " -c:v libx264 -preset medium -crf 20 -pix_fmt yuv420p " + mp4);
    run("mkdir -p " + jpgDir);
    run(src + " -q:v 3 -start_number 0 " + jpgDir + "/frame_%06d.jpg");
    bundle = dir + "/bundle";
    run("mkdir -p " + bundle);
    writeFile(bundle + "/manifest.json",
              "{\"format\": \"ka-bundle-v0\", \"agent\": \"bench\", \"NT\": " + std::to_string(kNT) +
                  ", \"H\": 1080, \"W\": 1920, \"M_src_w\": 1920, \"M_src_h\": 1080, \"crop\": " + std::to_string(kCrop) +
                  ", \"amount\": 1.3, \"sigma\": 2.0, \"ksize\": 13, \"frames\": 0}");
    writeFile(bundle + "/pooled64.f16", pattern(size_t(kNT) * 131072));
    writeFile(bundle + "/P.f16", pattern(size_t(kNT) * kCrop * kCrop * 6));
    writeFile(bundle + "/M.f32", std::string(size_t(kNT) * 24, '\0'));
  }
  ~Media() { std::system(("rm -rf '" + dir + "'").c_str()); }
  static std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 2654435761u) >> 13);
    return s;
  }
  static void writeFile(const std::string& path, const std::string& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size()) throw std::runtime_error("write " + path);
    std::fclose(f);
  }
};

Media& media() {
  static Media m;
  return m;
}

// Best of three runs of the peer command, in frames per second.
double ffmpegFps(const std::string& input, int frames) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    run("ffmpeg -nostdin -loglevel error -threads 4 " + input + " -pix_fmt rgb24 -f null -");
    best = std::min(best, secondsSince(t0));
  }
  return frames / best;
}

// Best of three passes over every frame of a fresh source, in frames per second.
template <class Open>
double sourceFps(Open&& open) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    std::unique_ptr<ka::driver::Source> src = open();
    std::vector<uint8_t> buf(src->frameBytes());
    int n = 0;
    while (src->next(buf.data())) ++n;
    if (n != kFrames) throw std::runtime_error("short member");
    benchmark::DoNotOptimize(buf.data());
    best = std::min(best, secondsSince(t0));
  }
  return kFrames / best;
}

void report(benchmark::State& st, double ours, double peer) {
  st.counters["ka_fps"] = ours;
  st.counters["ffmpeg_fps"] = peer;
  st.counters["ratio_ka_over_ffmpeg"] = ours / peer;
}

void BM_NextFps_JpegDir(benchmark::State& st) {
  Media& m = media();
  double ours = 0, peer = 0;
  for (auto _ : st) {
    ours = sourceFps([&] { return ka::driver::openJpgDir(m.jpgDir, kFrames, kW, kH); });
    peer = ffmpegFps("-start_number 0 -i " + m.jpgDir + "/frame_%06d.jpg", kFrames);
  }
  report(st, ours, peer);
}
BENCHMARK(BM_NextFps_JpegDir)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NextFps_H264Mp4(benchmark::State& st) {
  Media& m = media();
  setenv("KA_DRIVER_HWDEC", "0", 1);
  double ours = 0, peer = 0;
  for (auto _ : st) {
    ours = sourceFps([&] { return ka::driver::openMp4(m.mp4, kFrames, kW, kH); });
    peer = ffmpegFps("-i " + m.mp4, kFrames);
  }
  report(st, ours, peer);
}
BENCHMARK(BM_NextFps_H264Mp4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Drops the page cache of the bundle's own files, for the cold variant.
void dropCache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// One byte a page, summed, so every page of the frame's rows is brought in once.
uint64_t touch(const uint8_t* p, size_t n) {
  uint64_t s = 0;
  for (size_t i = 0; i < n; i += 4096) s += p[i];
  return s + p[n - 1];
}

struct TouchMs {
  double mapped = 0, pread = 0;
};

TouchMs firstTouch(bool cold) {
  Media& m = media();
  const size_t pooled = 131072, prior = size_t(kCrop) * kCrop * 6;
  const std::string pooledPath = m.bundle + "/pooled64.f16", priorPath = m.bundle + "/P.f16";
  const ka::Manifest man = ka::loadManifest(m.bundle);
  TouchMs best{1e30, 1e30};
  uint64_t sink = 0;
  for (int rep = 0; rep < 5; ++rep) {
    if (cold) dropCache(pooledPath), dropCache(priorPath);
    auto t0 = Clock::now();
    {
      ka::Identity id(man);  // fresh mapping: every page is a first touch
      for (int si = 0; si < kNT; ++si) {
        sink += touch(reinterpret_cast<const uint8_t*>(id.pooled64(si)), pooled);
        sink += touch(reinterpret_cast<const uint8_t*>(id.P(si)), prior);
      }
    }
    best.mapped = std::min(best.mapped, secondsSince(t0) * 1e3 / kNT);

    if (cold) dropCache(pooledPath), dropCache(priorPath);
    t0 = Clock::now();
    {
      int fp = ::open(pooledPath.c_str(), O_RDONLY), fq = ::open(priorPath.c_str(), O_RDONLY);
      std::vector<uint8_t> a(pooled), b(prior);
      for (int si = 0; si < kNT; ++si) {
        if (::pread(fp, a.data(), pooled, off_t(si) * off_t(pooled)) != ssize_t(pooled) ||
            ::pread(fq, b.data(), prior, off_t(si) * off_t(prior)) != ssize_t(prior))
          throw std::runtime_error("pread");
        sink += touch(a.data(), pooled) + touch(b.data(), prior);
      }
      ::close(fp);
      ::close(fq);
    }
    best.pread = std::min(best.pread, secondsSince(t0) * 1e3 / kNT);
  }
  benchmark::DoNotOptimize(sink);
  return best;
}

void BM_FirstTouchMs(benchmark::State& st) {
  TouchMs t;
  for (auto _ : st) t = firstTouch(st.range(0) != 0);
  st.counters["mmap_ms_per_frame"] = t.mapped;
  st.counters["pread_ms_per_frame"] = t.pread;
  st.counters["ratio_mmap_over_pread"] = t.mapped / t.pread;
}
// Arg 0: files in the page cache; arg 1: their pages dropped before each pass.
BENCHMARK(BM_FirstTouchMs)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
