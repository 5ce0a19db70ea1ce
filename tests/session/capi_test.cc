// The engine context through its C interface, as a host links and calls it.
#include "ka/ka.h"

#include <dirent.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ka_test_util.h"

namespace {

using ka_test::fixture;
using ka_test::mappingsUnder;
using ka_test::TempDir;
using testing::HasSubstr;
using testing::StartsWith;

// Geometry of the capi fixture bundle as the tests below check it: ka_crop gives S, ka_nt gives
// NT, ka_width and ka_height give W and H, and X0, Y0 locate the pasted box in the frame.
constexpr int S = 16, NT = 4, W = 64, H = 48, X0 = 8, Y0 = 4;
constexpr float kHeadScale[3] = {1.0f, 0.5f, 2.0f};
constexpr float kKpGain = 0.5f;

// A bundle directory under the capi fixtures; "ok" by default.
std::string bundle(const char* name = "ok") { return fixture("capi") + "/" + name; }

// The plain test director: rgb[c] = scale[c] * (P[c] + mean(pooled) + gain * (kd[0].x - ks[0].x)),
// on a bundle whose frame k is flat (k + 1) / 16 + c / 64 with pooled features (k + 1) / 32.
float expected(int si, int c, float dx) {
  // Worked value: si = 2, c = 0, dx = 0.2 gives 1 * (3/16 + 0 + 3/32 + 0.1) = 0.38125.
  return kHeadScale[c] * ((si + 1) / 16.0f + c / 64.0f + (si + 1) / 32.0f + kKpGain * dx);
}

// Owns one context made with one thread and an empty last argument; the destructor runs even after
// a failed ASSERT, and ka_destroy accepts null, so a failed creation is also released cleanly.
struct Ctx {
  ka_ctx* c;
  explicit Ctx(const std::string& dir, const char* model = "plain") : c(ka_create(dir.c_str(), model, 1, "")) {}
  ~Ctx() { ka_destroy(c); }
};

TEST(CapiContext, CreatesOnDirectoryAndContainerWithGeometry) {
  TempDir tmp;
  // A copy of the container file in a temporary directory, so the same geometry can be checked on
  // a directory and on a container.
  const std::string zeb = tmp / "ok.zeb";
  ka_test::writeBytes(zeb, ka_test::readBytes(fixture("capi") + "/ok.zeb"));
  for (const std::string& path : {bundle(), zeb}) {
    SCOPED_TRACE(path);
    // Output written to stderr during creation is captured so it does not clutter the test log.
    ka_test::StderrCapture quiet;
    Ctx ctx(path);
    ASSERT_NE(ctx.c, nullptr) << ka_last_error();
    EXPECT_STREQ(ka_last_error(), "");
    EXPECT_EQ(ka_nt(ctx.c), NT);
    EXPECT_EQ(ka_width(ctx.c), W);
    EXPECT_EQ(ka_height(ctx.c), H);
    EXPECT_EQ(ka_crop(ctx.c), S);
    EXPECT_EQ(ka_drive_frames(ctx.c), 6);
  }
  // The keypoint rows need no context; the 63-float keypoint arrays used below are 21 rows of 3.
  EXPECT_EQ(ka_host_kp_rows(), 21);
  // Every geometry getter returns 0 for a null context.
  EXPECT_EQ(ka_nt(nullptr), 0);
  EXPECT_EQ(ka_width(nullptr), 0);
  EXPECT_EQ(ka_height(nullptr), 0);
  EXPECT_EQ(ka_crop(nullptr), 0);
  EXPECT_EQ(ka_drive_frames(nullptr), 0);
}

// Threads of this process, from /proc.
int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST(CapiContext, DestroyReleasesThreadsAndMappings) {
  ka_test::StderrCapture quiet;
  {  // a first context warms up what lives for the process (ONNX Runtime's environment)
    Ctx warm(bundle());
    ASSERT_NE(warm.c, nullptr) << ka_last_error();
  }
  // Taken after the warm-up context so the baseline already includes threads that stay for the
  // whole process.
  const int threads = threadCount();
  ka_ctx* c = ka_create(bundle().c_str(), "plain", 2, "");
  ASSERT_NE(c, nullptr) << ka_last_error();
  float kp[63] = {};
  ASSERT_NE(ka_render_kp_crop(c, 1, kp, kp), nullptr);
  ASSERT_NE(ka_paste_last(c, 1), nullptr);
  EXPECT_GT(threadCount(), threads);     // the idle-loop cursor's decode thread at least
  EXPECT_GT(mappingsUnder(bundle()), 0);  // the identity arrays
  ka_destroy(c);
  // After destroy, both the thread count and the mappings under the bundle go back to where they
  // were.
  EXPECT_EQ(threadCount(), threads);
  EXPECT_EQ(mappingsUnder(bundle()), 0);
}

// A host's thread count reaches ONNX Runtime capped at the machine's hardware threads.
TEST(CapiContext, HostThreadCountIsCapped) {
  ka_test::StderrCapture quiet;
  {
    Ctx warm(bundle());
    ASSERT_NE(warm.c, nullptr) << ka_last_error();
  }
  const int before = threadCount();
  // Both asked counts are far above any hardware thread count.
  const int hw = int(std::thread::hardware_concurrency());
  for (int asked : {40000, 1000000}) {
    SCOPED_TRACE(asked);
    ka_ctx* c = ka_create(bundle().c_str(), "plain", asked, "");
    ASSERT_NE(c, nullptr) << ka_last_error();
    // ONNX Runtime's intra-op pool (hw - 1 threads) and the idle-loop decode thread.
    EXPECT_LE(threadCount() - before, hw + 2);
    float kp[63] = {};
    // Rendering still works with the capped pool.
    EXPECT_NE(ka_render_kp_crop(c, 1, kp, kp), nullptr) << ka_last_error();
    ka_destroy(c);
  }
}

TEST(CapiContext, CreationFailuresReportAndLeakNothing) {
  struct Case {
    std::string dir;
    const char* model;
    std::string message;
  } table[] = {
      {bundle("shortmask"), "plain", "ka_create: mask read failed"},
      {bundle("nomodel"), "plain", "ka_create: Renderer: cannot open " + bundle("nomodel") + "/model_plain.onnx"},
      {bundle(), "broken", "ka_create: onnx: "},
      {bundle(), "nosuch", "ka_create: Renderer: cannot open " + bundle() + "/model_nosuch.onnx"},
      {fixture("capi") + "/missing", "plain", "ka_create: cannot open " + fixture("capi") + "/missing/manifest.json"},
  };
  // Repeated, so that a leak per failed creation shows under the sanitizer build.
  for (int round = 0; round < 3; ++round) {
    // Each creation fails with null, and the last error starts with the case's message; a null
    // last argument is accepted here as well as "".
    for (const Case& c : table) {
      SCOPED_TRACE(c.dir + " " + c.model);
      ka_test::StderrCapture quiet;
      EXPECT_EQ(ka_create(c.dir.c_str(), c.model, 1, nullptr), nullptr);
      EXPECT_THAT(ka_last_error(), StartsWith(c.message));
    }
  }
  // A null directory and a null model key give the same message.
  EXPECT_EQ(ka_create(nullptr, "plain", 1, ""), nullptr);
  EXPECT_STREQ(ka_last_error(), "ka_create: NULL bundle_dir/model_key");
  EXPECT_EQ(ka_create(bundle().c_str(), nullptr, 1, ""), nullptr);
  EXPECT_STREQ(ka_last_error(), "ka_create: NULL bundle_dir/model_key");
}

TEST(CapiRender, CropAndPastedPixelsFollowTheDirector) {
  Ctx ctx(bundle());
  ASSERT_NE(ctx.c, nullptr) << ka_last_error();
  float xs[63] = {}, xd[63] = {};
  xd[0] = 0.2f;
  const int si = 2;
  // Source frame 2 with the first keypoint's x moved by 0.2 between xs and xd, so dx is 0.2.
  const float* crop = ka_render_kp_crop(ctx.c, si, xs, xd);
  ASSERT_NE(crop, nullptr) << ka_last_error();
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    // The crop is channel-major S x S planes; this index reads the centre pixel of channel c.
    EXPECT_NEAR(crop[c * S * S + (S / 2) * S + S / 2], expected(si, c, 0.2f), 1e-5);
  }
  // The target frame is copied before pasting so the later comparison uses its contents from
  // before the paste.
  std::vector<uint8_t> target(ka_target_frame(ctx.c, si), ka_target_frame(ctx.c, si) + W * H * 3);
  const uint8_t* frame = ka_paste_last(ctx.c, si);
  ASSERT_NE(frame, nullptr) << ka_last_error();
  // Inside the pasted box the crop's value (x 255); outside it the target frame untouched.
  for (int c = 0; c < 3; ++c) {
    // The frame is interleaved RGB bytes; this reads the centre of the pasted box, expected about
    // 255 * 0.38125 = 97 for channel 0, with a tolerance of 1 for rounding.
    const int v = frame[((Y0 + S / 2) * W + X0 + S / 2) * 3 + c];
    EXPECT_NEAR(v, std::min(255.0f, 255.0f * expected(si, c, 0.2f)), 1.0) << "channel " << c;
  }
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      // The box and a one-pixel ring around it (X0 - 1 .. X0 + S, Y0 - 1 .. Y0 + S) are skipped;
      // every other pixel must match the target frame.
      if (x >= X0 - 1 && x <= X0 + S && y >= Y0 - 1 && y <= Y0 + S) continue;
      for (int c = 0; c < 3; ++c) ASSERT_EQ(frame[(y * W + x) * 3 + c], target[(y * W + x) * 3 + c]) << x << "," << y;
    }
  }
  // ka_paste_crop does the same into the caller's buffer.
  std::vector<uint8_t> out(W * H * 3);
  // Returns 1 on success and writes W * H * 3 bytes.
  ASSERT_EQ(ka_paste_crop(ctx.c, si, crop, out.data(), out.size()), 1) << ka_last_error();
  EXPECT_EQ(0, std::memcmp(out.data(), frame, out.size()));
}

TEST(CapiRender, FailedRenderKeepsTheLastCrop) {
  Ctx ctx(bundle());
  ASSERT_NE(ctx.c, nullptr) << ka_last_error();
  float kp[63] = {};
  ASSERT_NE(ka_render_kp_crop(ctx.c, 2, kp, kp), nullptr);
  std::vector<uint8_t> want(ka_paste_last(ctx.c, 2), ka_paste_last(ctx.c, 2) + W * H * 3);
  // NT is one past the last source, so this render fails.
  EXPECT_EQ(ka_render_kp_crop(ctx.c, NT, kp, kp), nullptr);
  const uint8_t* again = ka_paste_last(ctx.c, 2);
  ASSERT_NE(again, nullptr) << ka_last_error();
  // The failed render leaves the earlier paste's result unchanged.
  EXPECT_EQ(0, std::memcmp(again, want.data(), want.size()));
}

TEST(CapiRender, NextRenderReusesTheCropBuffer) {
  Ctx ctx(bundle());
  ASSERT_NE(ctx.c, nullptr) << ka_last_error();
  float kp[63] = {};
  const float* first = ka_render_kp_crop(ctx.c, 0, kp, kp);
  ASSERT_NE(first, nullptr);
  const float before = first[0];
  // Source 3 gives different flat values, so the first pointer's content visibly changes.
  const float* second = ka_render_kp_crop(ctx.c, 3, kp, kp);
  ASSERT_NE(second, nullptr);
  // The earlier pointer now shows the later render: hosts must copy what they keep.
  EXPECT_EQ(second, first);
  EXPECT_NE(first[0], before);
  EXPECT_NEAR(first[0], expected(3, 0, 0), 1e-5);
}

TEST(CapiRender, DriveTrackRowsAndRgba) {
  Ctx ctx(bundle());
  ASSERT_NE(ctx.c, nullptr) << ka_last_error();
  // Track row 5 shows source 1 with row 0 moved by 0.5.
  const float* crop = ka_render_drive_crop(ctx.c, 5);
  ASSERT_NE(crop, nullptr) << ka_last_error();
  EXPECT_NEAR(crop[0], expected(1, 0, 0.5f), 1e-5);
  // The bundle has 6 drive frames, so index 6 is one past the end.
  EXPECT_EQ(ka_render_drive_crop(ctx.c, 6), nullptr);
  EXPECT_STREQ(ka_last_error(), "ka_render_drive_crop: bad frame index");

  std::vector<uint8_t> rgba(W * H * 4);
  // A buffer sized for three bytes per pixel is refused; four are needed.
  EXPECT_EQ(ka_render_drive_rgba(ctx.c, 2, rgba.data(), W * H * 3), 0);
  EXPECT_STREQ(ka_last_error(), "ka_render_*_rgba: out buffer too small");
  const uint8_t* rgb = ka_paste_last(ctx.c, 2);  // the crop rendered before the refusal
  ASSERT_NE(rgb, nullptr) << ka_last_error();
  std::vector<uint8_t> want(rgb, rgb + W * H * 3);
  // RGBA output is the pasted RGB frame with alpha 255 in every pixel.
  ASSERT_EQ(ka_render_drive_rgba(ctx.c, 2, rgba.data(), rgba.size()), 1) << ka_last_error();
  for (int i = 0; i < W * H; ++i) {
    ASSERT_EQ(rgba[4 * i + 0], want[3 * i + 0]);
    ASSERT_EQ(rgba[4 * i + 1], want[3 * i + 1]);
    ASSERT_EQ(rgba[4 * i + 2], want[3 * i + 2]);
    ASSERT_EQ(rgba[4 * i + 3], 255);
  }
  float kp[63] = {};
  ASSERT_EQ(ka_render_kp_rgba(ctx.c, 1, kp, kp, rgba.data(), rgba.size()), 1) << ka_last_error();
  // A null buffer is reported with the same message as a short one.
  EXPECT_EQ(ka_render_kp_rgba(ctx.c, 1, kp, kp, nullptr, rgba.size()), 0);
  EXPECT_STREQ(ka_last_error(), "ka_render_*_rgba: out buffer too small");
  // A null context also returns 0.
  EXPECT_EQ(ka_render_kp_rgba(nullptr, 1, kp, kp, rgba.data(), rgba.size()), 0);
}

TEST(CapiRender, ErrorTable) {
  Ctx ctx(bundle());
  ASSERT_NE(ctx.c, nullptr) << ka_last_error();
  float kp[63] = {};
  std::vector<uint8_t> out(W * H * 3);
  // Pasting before any render has happened fails.
  EXPECT_EQ(ka_paste_last(ctx.c, 0), nullptr);
  EXPECT_STREQ(ka_last_error(), "ka_paste_last: bad args / no prior render");
  struct Case {
    const char* name;
    // Returns true when the call reports failure by returning null or 0.
    std::function<bool()> fails;
    const char* message;
  } table[] = {
      {"render NULL ctx", [&] { return !ka_render_kp_crop(nullptr, 0, kp, kp); }, "ka_render_kp_crop: bad args"},
      {"render NULL xs", [&] { return !ka_render_kp_crop(ctx.c, 0, nullptr, kp); }, "ka_render_kp_crop: bad args"},
      {"render si NT", [&] { return !ka_render_kp_crop(ctx.c, NT, kp, kp); }, "ka_render_kp_crop: bad args"},
      {"render si -1", [&] { return !ka_render_kp_crop(ctx.c, -1, kp, kp); }, "ka_render_kp_crop: bad args"},
      {"drive -1", [&] { return !ka_render_drive_crop(ctx.c, -1); }, "ka_render_drive_crop: bad frame index"},
      {"paste small", [&] { return !ka_paste_crop(ctx.c, 0, kp, out.data(), out.size() - 1); },
       "ka_paste_crop: bad args / out too small"},
      {"paste NULL crop", [&] { return !ka_paste_crop(ctx.c, 0, nullptr, out.data(), out.size()); },
       "ka_paste_crop: bad args / out too small"},
      {"paste si NT", [&] { return !ka_paste_crop(ctx.c, NT, kp, out.data(), out.size()); },
       "ka_paste_crop: bad args / out too small"},
      {"target NT", [&] { return !ka_target_frame(ctx.c, NT); }, "ka_target_frame: bad args"},
      {"target NULL", [&] { return !ka_target_frame(nullptr, 0); }, "ka_target_frame: bad args"},
      {"paste_last NULL", [&] { return !ka_paste_last(nullptr, 0); }, "ka_paste_last: bad args / no prior render"},
      {"prior NULL", [&] { return !ka_prior_open(nullptr, 2, 11); }, "ka_prior_open: NULL bundle_dir"},
      {"prior row NULL", [&] { return !ka_prior_row(nullptr, 0, out.data(), out.size()); },
       "ka_prior_row: NULL prior/out"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.fails());
    EXPECT_STREQ(ka_last_error(), c.message);
  }
  // A negative source index fails as NT does.
  EXPECT_EQ(ka_target_frame(ctx.c, -1), nullptr);
  // A getter leaves the message; a call that empties on entry clears it on success.
  EXPECT_EQ(ka_nt(ctx.c), NT);
  EXPECT_STREQ(ka_last_error(), "ka_target_frame: bad args");
  // A successful call clears the message left by the failed one.
  EXPECT_NE(ka_target_frame(ctx.c, 1), nullptr);
  EXPECT_STREQ(ka_last_error(), "");
  // The release and query calls accept null: nothing happens, and the queries return 0 and "".
  ka_destroy(nullptr);
  ka_prior_close(nullptr);
  EXPECT_EQ(ka_prior_row_bytes(nullptr), 0u);
  EXPECT_STREQ(ka_prior_backend(nullptr), "");
}

TEST(CapiBundle, MemberAndHandlePaths) {
  const std::string dir = bundle();
  const std::string want = dir + "/M.f32";
  std::vector<char> buf(want.size() + 1, 'x');
  // A capacity equal to the path's length leaves no room for the terminating zero, so it returns
  // -1 and writes an empty string.
  EXPECT_EQ(ka_bundle_resolve_member(dir.c_str(), "M.f32", buf.data(), want.size()), -1);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(ka_bundle_resolve_member(dir.c_str(), "M.f32", buf.data(), buf.size()), 1);
  EXPECT_EQ(std::string(buf.data()), want);
  char big[4096];
  // 0 for this name, yet the buffer still holds the joined path.
  EXPECT_EQ(ka_bundle_resolve_member(dir.c_str(), "xs_target.bin", big, sizeof big), 0);
  EXPECT_EQ(std::string(big), dir + "/xs_target.bin");
  // A null directory or zero capacity returns -1.
  EXPECT_EQ(ka_bundle_resolve_member(nullptr, "M.f32", big, sizeof big), -1);
  EXPECT_EQ(ka_bundle_resolve_member(dir.c_str(), "M.f32", big, 0), -1);

  // For a directory the handle resolves to the directory's own path.
  EXPECT_EQ(ka_bundle_resolve_handle(dir.c_str(), big, sizeof big), 1);
  EXPECT_EQ(std::string(big), dir);
  EXPECT_STREQ(ka_last_error(), "");
  // Again no room for the terminating zero: -1, an empty buffer and a message.
  EXPECT_EQ(ka_bundle_resolve_handle(dir.c_str(), big, dir.size()), -1);
  EXPECT_EQ(big[0], 0);
  EXPECT_STREQ(ka_last_error(), "ka_bundle_resolve_handle: buffer too small");
  EXPECT_EQ(ka_bundle_resolve_handle(nullptr, big, sizeof big), -1);
}

// A FIFO or folder under a member's name is not a member: nothing blocks on it.
TEST(CapiBundle, NonRegularMembersAreRefusedWithoutBlocking) {
  ka_test::TempDir tmp;
  const std::string dir = tmp / "b";
  // The bundle is copied with a shell command so the copy can be altered without touching the
  // fixture.
  ASSERT_EQ(std::system(("cp -r '" + bundle() + "' '" + dir + "'").c_str()), 0);
  ASSERT_EQ(::unlink((dir + "/mask_512.u8").c_str()), 0);
  // The mask file is replaced by a FIFO, and a FIFO and a directory take the names of other
  // members.
  ka_test::FifoWatch mask(dir + "/mask_512.u8");
  ka_test::FifoWatch member(dir + "/extra.bin");
  ::mkdir((dir + "/folder.bin").c_str(), 0755);
  ka_test::StderrCapture quiet;
  EXPECT_EQ(ka_create(dir.c_str(), "plain", 1, nullptr), nullptr);
  EXPECT_STREQ(ka_last_error(), "ka_create: mask read failed");
  char big[4096];
  // A FIFO and a directory both resolve as 0, the answer for a name that is not a regular member.
  EXPECT_EQ(ka_bundle_resolve_member(dir.c_str(), "extra.bin", big, sizeof big), 0);
  EXPECT_EQ(ka_bundle_resolve_member(dir.c_str(), "folder.bin", big, sizeof big), 0);
  // blocked() is false for both FIFOs after creation and resolution have been tried.
  EXPECT_FALSE(mask.blocked());
  EXPECT_FALSE(member.blocked());
}

TEST(CapiPrior, RowsOfTheWarpPriorVideo) {
  const std::string dir = fixture("cursor-media") + "/prior";
  ka_test::StderrCapture quiet;
  // Opened with 0 and -1 as its last two arguments; the failing open below passes 2 and 11.
  void* p = ka_prior_open(dir.c_str(), 0, -1);
  ASSERT_NE(p, nullptr) << ka_last_error();
  const size_t bytes = ka_prior_row_bytes(p);
  // 3 * 32 * 32 * 2 = 6144 bytes per row.
  EXPECT_EQ(bytes, 3u * 32 * 32 * 2);
  EXPECT_STRNE(ka_prior_backend(p), "");
  std::vector<uint8_t> a(bytes), b(bytes), again(bytes);
  // One byte short is refused; the message names both numbers, "cap 6143 < row bytes 6144".
  EXPECT_EQ(ka_prior_row(p, 0, a.data(), bytes - 1), 0);
  EXPECT_EQ(std::string(ka_last_error()),
            "ka_prior_row: cap " + std::to_string(bytes - 1) + " < row bytes " + std::to_string(bytes));
  ASSERT_EQ(ka_prior_row(p, 3, a.data(), bytes), 1) << ka_last_error();
  EXPECT_STREQ(ka_last_error(), "");
  ASSERT_EQ(ka_prior_row(p, 7, b.data(), bytes), 1) << ka_last_error();
  // Reading row 3 again after row 7 must give the same bytes as the first read.
  ASSERT_EQ(ka_prior_row(p, 3, again.data(), bytes), 1) << ka_last_error();
  EXPECT_NE(a, b);   // frames of other grey levels
  EXPECT_EQ(a, again);
  // Row 24 is refused; only the message's prefix is checked.
  EXPECT_EQ(ka_prior_row(p, 24, a.data(), bytes), 0);
  EXPECT_THAT(ka_last_error(), StartsWith("ka_prior_row: "));
  ka_prior_close(p);

  EXPECT_EQ(ka_prior_open((fixture("cursor-media") + "/no_prior").c_str(), 2, 11), nullptr);
  EXPECT_THAT(ka_last_error(), StartsWith("ka_prior_open: "));
}

}  // namespace
