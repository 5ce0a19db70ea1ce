// Example host: drives the engine through its C interface only.
//
//   ka_demo <bundle dir or .zeb> [out dir] [frames]
//
// Creates an engine context, renders the bundle's own idle track with the mouth opening
// and closing on a slow sine, pastes every crop into its target frame and writes
// <out>/demo.mp4 (through the ffmpeg tool) and <out>/demo.png (one frame).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ka/ka.h"

namespace {

// Reads a bundle member that the host interprets itself (the idle track).
template <typename T>
bool readMember(const char* bundle, const char* member, std::vector<T>* out) {
  char path[4096];
  if (ka_bundle_resolve_member(bundle, member, path, sizeof path) != 1) return false;
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::fseek(f, 0, SEEK_END);
  long n = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  out->resize(size_t(n) / sizeof(T));
  bool ok = std::fread(out->data(), sizeof(T), out->size(), f) == out->size();
  std::fclose(f);
  return ok;
}

int fail(const char* what) {
  std::fprintf(stderr, "ka_demo: %s: %s\n", what, ka_last_error());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <bundle directory or .zeb container> [out dir] [frames]\n", argv[0]);
    return 2;
  }
  const std::string outDir = argc > 2 ? argv[2] : "out";
  const int total = argc > 3 ? std::atoi(argv[3]) : 150;

  char dir[4096];
  if (ka_bundle_resolve_handle(argv[1], dir, sizeof dir) != 1) return fail("resolve");
  ka_ctx* ctx = ka_create(dir, "b1", 0, "");
  if (!ctx) return fail("create");
  const int W = ka_width(ctx), H = ka_height(ctx), S = ka_crop(ctx), n = ka_drive_frames(ctx);
  std::printf("bundle   %s\ncanvas   %dx%d, crop %d, %d source frames, idle track of %d\n", dir, W, H, S, ka_nt(ctx), n);

  if (n < 1 || total < 1) {
    std::fprintf(stderr, "ka_demo: nothing to render (idle track of %d frames, %d frames asked)\n", n, total);
    ka_destroy(ctx);
    return 1;
  }
  std::vector<float> xs, xd;
  std::vector<int32_t> si;
  if (!readMember(dir, "drive/xs.f32", &xs) || !readMember(dir, "drive/xd.f32", &xd) ||
      !readMember(dir, "drive/si.i32", &si) || int(si.size()) != n || xs.size() != size_t(n) * 63 ||
      xd.size() != size_t(n) * 63) {
    std::fprintf(stderr, "ka_demo: cannot read the idle track of %s\n", dir);
    ka_destroy(ctx);
    return 1;
  }

  const std::string mp4 = outDir + "/demo.mp4";
  const std::string cmd = "ffmpeg -loglevel error -y -f rawvideo -pix_fmt rgb24 -s " + std::to_string(W) + "x" +
                          std::to_string(H) + " -r 25 -i - -c:v libx264 -pix_fmt yuv420p -crf 18 '" + mp4 + "'";
  std::signal(SIGPIPE, SIG_IGN);  // a failing ffmpeg shows up as a failed write, not a dead host
  FILE* enc = ::popen(cmd.c_str(), "w");
  if (!enc) {
    std::fprintf(stderr, "ka_demo: cannot start ffmpeg\n");
    ka_destroy(ctx);
    return 1;
  }
  std::vector<uint8_t> still;
  double engineMs = 0;
  int rc = 0;
  for (int k = 0; k < total; ++k) {
    const int i = k % n;
    // Keypoint rows 16-18 are the upper lip, 19-20 the lower one (y is the second float).
    std::vector<float> drive(xd.begin() + size_t(i) * 63, xd.begin() + size_t(i + 1) * 63);
    const float open = 0.06f * float(0.5 - 0.5 * std::cos(2 * M_PI * k / 20.0));
    for (int r : {16, 17, 18}) drive[size_t(r) * 3 + 1] -= open;
    for (int r : {19, 20}) drive[size_t(r) * 3 + 1] += open;
    auto t0 = std::chrono::steady_clock::now();
    const float* crop = ka_render_kp_crop(ctx, si[size_t(i)], xs.data() + size_t(i) * 63, drive.data());
    const uint8_t* frame = crop ? ka_paste_last(ctx, si[size_t(i)]) : nullptr;
    engineMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!frame) {
      rc = fail("render");
      break;
    }
    if (k == std::min(5, total - 1)) still.assign(frame, frame + size_t(W) * H * 3);
    if (std::fwrite(frame, 1, size_t(W) * H * 3, enc) != size_t(W) * H * 3) {
      std::fprintf(stderr, "ka_demo: ffmpeg stopped reading frames\n");
      rc = 1;
      break;
    }
  }
  if (::pclose(enc) != 0 && rc == 0) {
    std::fprintf(stderr, "ka_demo: ffmpeg failed writing %s\n", mp4.c_str());
    rc = 1;
  }
  if (rc == 0 && !still.empty()) {
    const std::string png = outDir + "/demo.png";
    const std::string pcmd = "ffmpeg -loglevel error -y -f rawvideo -pix_fmt rgb24 -s " + std::to_string(W) + "x" +
                             std::to_string(H) + " -i - -frames:v 1 '" + png + "'";
    if (FILE* p = ::popen(pcmd.c_str(), "w")) {
      std::fwrite(still.data(), 1, still.size(), p);
      ::pclose(p);
    }
    std::printf("wrote    %s (%d frames) and %s\n", mp4.c_str(), total, png.c_str());
    std::printf("speed    %.1f frames/s (render + paste, %.2f ms a frame)\n", total * 1000.0 / engineMs,
                engineMs / total);
  }
  ka_destroy(ctx);
  return rc;
}
