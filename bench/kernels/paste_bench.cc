// Paste compositor against OpenCV doing the same job, and JPEG decoding through the
// image helpers against libjpeg-turbo. Each pool size runs in a child process because
// the pool's thread budget is fixed once per process.
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "kernels/ka_image.h"
#include "kernels/ka_paste.h"
#include "kernels/ka_pool.h"

namespace {

constexpr int kS = 512, kW = 1920, kH = 1080;
// The same unsharp parameters go to ka::Unsharp and to the OpenCV chain, so both sides do the same
// work; kKsize is the Gaussian kernel width.
constexpr float kAmount = 1.3f, kSigma = 2.0f;
constexpr int kKsize = 13;
// Index m names one interpolation on both sides. m is also the KA_PASTE_FAST value set before each
// ka::Paste is built, so these two arrays must stay in the same order.
const char* const kModeName[3] = {"lanczos8", "bicubic", "bilinear"};
const int kCvInterp[3] = {cv::INTER_LANCZOS4, cv::INTER_CUBIC, cv::INTER_LINEAR};

// Keeps each benchmark's mean real time (ms) by name.
class Collect : public benchmark::ConsoleReporter {
 public:
  // Keyed by function name. Each value is the run's mean adjusted real time in the benchmark's
  // unit, which is milliseconds for every benchmark registered here.
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) ms[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

struct Scene {
  std::vector<float> crop;    // 3 planes in [0, 1]
  std::vector<uint8_t> mask;  // feathered ellipse
  std::vector<uint8_t> frame;
  // Forward 2x3 affine, row-major, mapping a crop pixel to a frame pixel.
  float M[6];
  Scene() : crop(size_t(3) * kS * kS), mask(size_t(kS) * kS), frame(size_t(kW) * kH * 3) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> noise(-0.04f, 0.04f);
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < kS; ++y)
        for (int x = 0; x < kS; ++x)
          crop[(size_t(c) * kS + y) * kS + x] =
              std::clamp(0.5f + 0.3f * std::sin(x * 0.03f + c) * std::cos(y * 0.021f) + noise(rng), 0.0f, 1.0f);
    for (int y = 0; y < kS; ++y)
      for (int x = 0; x < kS; ++x) {
        // r is the elliptical radius around the crop centre, with semi-axes 230 and 250 px.
        const double r = std::hypot((x - 255.5) / 230.0, (y - 255.5) / 250.0);
        // The mask is 255 for r up to 0.88 and falls linearly to 0 at r=1. For example, r=0.94
        // gives (0.06/0.12)*255, which is 127.
        mask[size_t(y) * kS + x] = uint8_t(std::clamp((1.0 - r) / 0.12, 0.0, 1.0) * 255.0);
      }
    // A fixed pattern, so both compositors start from identical pixels.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t((i * 7) ^ (i >> 11));
    // Scale 0.8, rotation 5 degrees, crop centre on the frame centre.
    const double t = 5.0 * M_PI / 180.0, s = 0.8, a = s * std::cos(t), b = -s * std::sin(t), h = (kS - 1) / 2.0;
    const double fx = (kW - 1) / 2.0, fy = (kH - 1) / 2.0;
    // The translation sends the crop centre (h,h) to the frame centre: a*h + b*h + (fx - (a*h +
    // b*h)) = fx, and likewise fy. With h=255.5 that centre lands on (959.5, 539.5).
    const double m[6] = {a, b, fx - (a * h + b * h), -b, a, fy - (-b * h + a * h)};
    for (int i = 0; i < 6; ++i) M[i] = float(m[i]);
  }
};

// OpenCV doing the compositor's job: unsharp mask on the interleaved float crop,
// inverse-mapped warp of the crop and the mask into the destination box, mask blend.
struct CvPaste {
  int interp;
  cv::Mat mask;
  cv::Mat inv;  // frame box -> crop
  cv::Rect box;
  cv::Mat img, blur, sharp, warped, wmask, alpha, beta, framef, out;

  CvPaste(int interp, const Scene& sc) : interp(interp) {
    // Cloned, so the Mat owns its pixels instead of pointing into the Scene.
    mask = cv::Mat(kS, kS, CV_8UC1, const_cast<uint8_t*>(sc.mask.data())).clone();
    cv::Mat fwd = (cv::Mat_<double>(2, 3) << sc.M[0], sc.M[1], sc.M[2], sc.M[3], sc.M[4], sc.M[5]);
    cv::Mat full;
    cv::invertAffineTransform(fwd, full);
    // The corners reach 4 px past the crop on every side, so the box also covers interpolation
    // taps at the edges. The box is then clipped to the frame.
    std::vector<cv::Point2f> pts = {{-4, -4}, {kS + 3.f, -4}, {-4, kS + 3.f}, {kS + 3.f, kS + 3.f}};
    std::vector<cv::Point2f> mapped;
    cv::transform(pts, mapped, fwd);
    cv::Rect r = cv::boundingRect(mapped) & cv::Rect(0, 0, kW, kH);
    box = r;
    inv = full.clone();  // shift so the warp writes only the box
    // Folds the box offset into the translation, so box-local (u,v) maps to the crop point of
    // frame pixel (u+box.x, v+box.y).
    inv.at<double>(0, 2) += full.at<double>(0, 0) * box.x + full.at<double>(0, 1) * box.y;
    inv.at<double>(1, 2) += full.at<double>(1, 0) * box.x + full.at<double>(1, 1) * box.y;
  }

  void run(const float* crop, uint8_t* frame) {
    // Wraps the three planar crop planes without copying them. merge then interleaves them into
    // one 3-channel image.
    std::vector<cv::Mat> ch = {cv::Mat(kS, kS, CV_32F, const_cast<float*>(crop)),
                               cv::Mat(kS, kS, CV_32F, const_cast<float*>(crop) + kS * kS),
                               cv::Mat(kS, kS, CV_32F, const_cast<float*>(crop) + 2 * kS * kS)};
    cv::merge(ch, img);
    // Brings the crop to the 0..255 scale, matching the 255.0f that ka::Paste::composite is given.
    img *= 255.0;
    cv::GaussianBlur(img, blur, cv::Size(kKsize, kKsize), kSigma, kSigma, cv::BORDER_REFLECT_101);
    // Computes sharp = (1+amount)*img - amount*blur. The next two lines clamp it to [0, 255].
    cv::addWeighted(img, 1.0 + kAmount, blur, -kAmount, 0.0, sharp);
    cv::threshold(sharp, sharp, 255.0, 255.0, cv::THRESH_TRUNC);
    cv::max(sharp, 0.0, sharp);
    // Allocated and zeroed once. With BORDER_TRANSPARENT, destination pixels that map outside the
    // crop keep whatever warped already held.
    if (warped.empty()) warped = cv::Mat::zeros(box.size(), CV_32FC3);
    cv::warpAffine(sharp, warped, inv, box.size(), interp | cv::WARP_INVERSE_MAP, cv::BORDER_TRANSPARENT);
    // The mask is warped with a constant 0 border, so alpha is 0 outside the crop and the frame
    // pixel passes through unchanged.
    cv::warpAffine(mask, wmask, inv, box.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0);
    wmask.convertTo(alpha, CV_32F, 1.0 / 255.0);
    cv::subtract(1.0, alpha, beta);
    // roi is a view into the caller's frame, so the final convertTo writes the blend back in
    // place, rounding and saturating to 8 bits.
    cv::Mat roi = cv::Mat(kH, kW, CV_8UC3, frame)(box);
    roi.convertTo(framef, CV_32F);
    // Computes out = warped*alpha + framef*beta for each element.
    cv::blendLinear(warped, framef, alpha, beta, out);
    out.convertTo(roi, CV_8U);
  }
};

// Returns the largest absolute byte difference. The two vectors are expected to be the same size.
int maxDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int d = 0;
  for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(int(a[i]) - int(b[i])));
  return d;
}

// One pool size: both compositors in every mode.
void pasteChild(int threads) {
  const std::string t = std::to_string(threads);
  // Set in this forked child before any pool call. cv::setNumThreads gives OpenCV the same budget.
  setenv("KA_CORE_THREADS", t.c_str(), 1);
  cv::setNumThreads(threads);
  Scene sc;
  std::unique_ptr<ka::Paste> paste[3];
  std::unique_ptr<CvPaste> cvp[3];
  int diff[3];
  for (int m = 0; m < 3; ++m) {
    // Must be set before the Paste for mode m is constructed.
    setenv("KA_PASTE_FAST", std::to_string(m).c_str(), 1);
    paste[m] = std::make_unique<ka::Paste>(sc.mask, kS, ka::Unsharp{kAmount, kSigma, kKsize});
    cvp[m] = std::make_unique<CvPaste>(kCvInterp[m], sc);
    // Each side composites once onto its own fresh copy of the frame, so diff compares single
    // composites.
    std::vector<uint8_t> a = sc.frame, b = sc.frame;
    paste[m]->composite(sc.crop.data(), 255.0f, sc.M, a.data(), kW, kH);
    cvp[m]->run(sc.crop.data(), b.data());
    diff[m] = maxDiff(a, b);
  }
  // The timed loops keep compositing onto this one frame. Its contents are not checked.
  std::vector<uint8_t> frame = sc.frame;
  for (int m = 0; m < 3; ++m) {
    // m is captured by value, because the loop variable moves on. The other locals are captured by
    // reference; they outlive the runs, which finish inside this function.
    benchmark::RegisterBenchmark((std::string("ka/") + kModeName[m]).c_str(), [&, m](benchmark::State& st) {
      for (auto _ : st) paste[m]->composite(sc.crop.data(), 255.0f, sc.M, frame.data(), kW, kH);
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
    benchmark::RegisterBenchmark((std::string("opencv/") + kModeName[m]).c_str(), [&, m](benchmark::State& st) {
      for (auto _ : st) cvp[m]->run(sc.crop.data(), frame.data());
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
  }
  Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\ncomposite of a 512 crop into 1920x1080 (scale 0.8, rotation 5, centred), pool threads %d "
              "(ka::pool::threads() = %d, OpenCV threads %d)\n",
              threads, ka::pool::threads(), cv::getNumThreads());
  std::printf("  %-9s %10s %10s %12s %9s\n", "mode", "ka ms", "opencv ms", "opencv/ka", "max diff");
  for (int m = 0; m < 3; ++m) {
    const double k = rep.ms[std::string("ka/") + kModeName[m]], o = rep.ms[std::string("opencv/") + kModeName[m]];
    std::printf("  %-9s %10.3f %10.3f %11.2fx %9d\n", kModeName[m], k, o, o / k, diff[m]);
  }
  std::fflush(stdout);
}

// 1080p JPEG files: a smooth image with texture, encoded by libjpeg-turbo (4:2:0, q 90).
std::vector<std::string> makeJpegs(const std::string& dir) {
  std::vector<std::string> paths;
  tjhandle tj = tjInitCompress();
  std::vector<uint8_t> rgb(size_t(kW) * kH * 3);
  std::mt19937 rng(7);
  for (int f = 0; f < 3; ++f) {
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        for (int c = 0; c < 3; ++c)
          rgb[(size_t(y) * kW + x) * 3 + c] =
              uint8_t(std::clamp(128 + 90 * std::sin(x * 0.01 * (c + 1) + f) * std::cos(y * 0.013) + int(rng() % 24) - 12, 0.0, 255.0));
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // A pitch of 0 means tightly packed rows of kW*3 bytes. The parameters TJSAMP_420 and 90 set
    // the subsampling and quality.
    if (tjCompress2(tj, rgb.data(), kW, 0, kH, TJPF_RGB, &buf, &size, TJSAMP_420, 90, 0) != 0) {
      std::fprintf(stderr, "tjCompress2: %s\n", tjGetErrorStr2(tj));
      std::exit(1);
    }
    paths.push_back(dir + "/frame" + std::to_string(f) + ".jpg");
    // The temporary ofstream writes and closes within this statement, before buf is freed.
    std::ofstream(paths.back(), std::ios::binary).write(reinterpret_cast<char*>(buf), std::streamsize(size));
    tjFree(buf);
  }
  tjDestroy(tj);
  return paths;
}

void jpegBench() {
  char tmpl[] = "/tmp/ka_bench_jpeg.XXXXXX";
  // mkdtemp creates a new directory and writes its name over the XXXXXX in tmpl.
  const std::string dir = mkdtemp(tmpl);
  const std::vector<std::string> files = makeJpegs(dir);
  tjhandle tj = tjInitDecompress();
  std::vector<uint8_t> out(size_t(kW) * kH * 3);
  int diff = 0;
  // A correctness check over every file before timing: the largest byte difference between the two
  // decoders.
  for (const auto& p : files) {
    int w, h;
    std::vector<uint8_t> a = ka::loadImageRGB(p, &w, &h);
    std::ifstream f(p, std::ios::binary);
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(f)), {});
    tjDecompress2(tj, data.data(), data.size(), out.data(), kW, 0, kH, TJPF_RGB, 0);
    diff = std::max(diff, maxDiff(a, out));
  }
  benchmark::RegisterBenchmark("jpeg/ka::loadImageRGB", [&](benchmark::State& st) {
    size_t i = 0;
    for (auto _ : st) {
      int w, h;
      benchmark::DoNotOptimize(ka::loadImageRGB(files[i++ % files.size()], &w, &h));
    }
  })->Unit(benchmark::kMillisecond)->MinTime(0.5);
  benchmark::RegisterBenchmark("jpeg/libjpeg-turbo", [&](benchmark::State& st) {
    size_t i = 0;
    for (auto _ : st) {
      // Same job: read the file, decode to packed RGB.
      std::ifstream f(files[i++ % files.size()], std::ios::binary);
      std::vector<unsigned char> data((std::istreambuf_iterator<char>(f)), {});
      tjDecompress2(tj, data.data(), data.size(), out.data(), kW, 0, kH, TJPF_RGB, 0);
      benchmark::DoNotOptimize(out.data());
    }
  })->Unit(benchmark::kMillisecond)->MinTime(0.5);
  Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Above 1, k/t means ka::loadImageRGB is slower; both timed loops include reading the file.
  const double k = rep.ms["jpeg/ka::loadImageRGB"], t = rep.ms["jpeg/libjpeg-turbo"];
  std::printf("\n1080p JPEG decode (4:2:0, q 90): ka::loadImageRGB %.3f ms, libjpeg-turbo %.3f ms, "
              "ka/turbo %.2fx slower, max diff %d\n", k, t, k / t, diff);
  tjDestroy(tj);
  // Removes the files and then the now-empty directory.
  for (const auto& p : files) std::remove(p.c_str());
  rmdir(dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // KA_BENCH_THREADS="1" (for example) limits the pool sizes; "0" skips the compositor.
  std::vector<int> sizes = {1, 2, 4};
  // A single pool size from the variable. A value below 1 is skipped at the next check, so no
  // compositor child runs.
  if (const char* e = std::getenv("KA_BENCH_THREADS")) sizes = {std::atoi(e)};
  for (int threads : sizes) {
    if (threads < 1) continue;
    std::fflush(stdout);
    // Each pool size gets a fresh process, so the thread budget and the variables set in
    // pasteChild start anew. stdout is flushed just before the fork, so buffered text is not
    // printed twice.
    const pid_t pid = fork();
    if (pid == 0) {
      pasteChild(threads);
      // _Exit skips exit handlers and the stdio flush; pasteChild flushes its own output before
      // returning.
      std::_Exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that fails or crashes ends the whole run with status 1, before the JPEG part.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "benchmark child for %d threads failed\n", threads);
      return 1;
    }
  }
  // The JPEG comparison runs once, in the parent, after every pool-size child has finished.
  if (!std::getenv("KA_BENCH_NO_JPEG")) jpegBench();
  return 0;
}
