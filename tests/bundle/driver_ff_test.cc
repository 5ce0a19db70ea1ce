// FFmpeg sources: open-time and first-frame refusals, exact pixels against the YUV
// formulas, seeking, the decoder choice, and members that are really playlists.
#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version.h>
}

#include "bundle/ka_driver_ff.h"
#include "bundle/ka_moviedec_ff.h"
#include "ka_test_util.h"

namespace {

using ka_test::EnvVar;
using ka_test::StderrCapture;
using testing::HasSubstr;

// Byte sequence that every expected error and log message places between its clauses. Tests build
// messages with it so the comparisons are exact.
const std::string kDash = "\xE2\x80\x94";
// Idle-loop frames are kW x kH, which is 64x48. Members are opened with kNT frames unless a case
// says otherwise. Warp priors are cropped to kCrop x kCrop, which is 32x32.
constexpr int kW = 64, kH = 48, kNT = 4, kCrop = 32;

// Video fixtures come from media-video. fxi reaches into the separate media-identity fixture set.
std::string fx(const std::string& name) { return ka_test::fixture("media-video") + "/" + name; }
std::string fxi(const std::string& name) { return ka_test::fixture("media-identity") + "/" + name; }

std::vector<uint8_t> bytes(const std::string& path) {
  std::string s = ka_test::readBytes(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Saturates an integer channel to 0..255, so overshoot from the colour formulas clips instead of
// wrapping.
uint8_t clamp8(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Packed RGB of one planar 4:2:0 frame by the limited-range BT.601 integer formula.
std::vector<uint8_t> rgbOf420(const uint8_t* frame, int w, int h) {
  const uint8_t* Y = frame;
  // Planes are contiguous: w*h luma bytes, then two quarter-size chroma planes. For 64x48 that is
  // 3072 + 768 + 768 = 4608 bytes per frame.
  const uint8_t* U = Y + w * h;
  const uint8_t* V = U + (w / 2) * (h / 2);
  std::vector<uint8_t> out(size_t(w) * h * 3);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) {
      const int c = 298 * Y[r * w + x] - 4640;
      // Each chroma sample covers a 2x2 block, so row r/2 and column x/2 index it. d and e are
      // chroma centred on zero.
      const int d = U[(r / 2) * (w / 2) + x / 2] - 128, e = V[(r / 2) * (w / 2) + x / 2] - 128;
      uint8_t* p = &out[(size_t(r) * w + x) * 3];
      p[0] = clamp8((c + 409 * e) >> 8);
      p[1] = clamp8((c - 100 * d - 208 * e) >> 8);
      p[2] = clamp8((c + 516 * d) >> 8);
    }
  return out;
}

// Half-float planes of one 4:4:4 frame by the 16.16 formula and numpy's table.
std::vector<uint8_t> halfOf444(const uint8_t* frame, int n, const std::vector<uint16_t>& lut) {
  std::vector<uint16_t> out(size_t(n) * n * 3);
  const int px = n * n;
  for (int i = 0; i < px; ++i) {
    const int Y = frame[i], U = frame[px + i], V = frame[2 * px + i];
    const int c = (Y - 16) * 76312 + 32768;
    out[i] = lut[clamp8((c + (V - 128) * 104600) >> 16)];
    out[px + i] = lut[clamp8((c - (U - 128) * 25672 - (V - 128) * 53280) >> 16)];
    out[2 * px + i] = lut[clamp8((c + (U - 128) * 132200) >> 16)];
  }
  // Returns the halves as raw bytes in host order, so the result compares directly with the
  // source's frame buffer.
  std::vector<uint8_t> b(out.size() * 2);
  std::memcpy(b.data(), out.data(), b.size());
  return b;
}

std::vector<uint16_t> numpyLut() {
  std::vector<uint8_t> b = bytes(fx("lut.u16"));
  std::vector<uint16_t> l(256);
  std::memcpy(l.data(), b.data(), 512);
  return l;
}

using ka_test::errorOf;

TEST(FfSource, OpenRefusals) {
  struct Case {
    const char* name;
    std::string path;
    // Kind 0 opens through openMp4 at kW x kH. Kind 1 opens a warp prior through openPriorHevc
    // with a crop of side.
    int kind, NT, side;  // side: kind 1 crop; kind 0 uses kW x kH
    std::string tail;
  };
  const Case cases[] = {
      {"not a container", fx("notvideo.mp4"), 0, kNT, 0, " is not a readable container"},
      {"missing", fx("absent.mp4"), 0, kNT, 0, " is not a readable container"},
      {"audio only", fx("audio.mkv"), 0, kNT, 0, " has no video stream"},
      {"smaller video", fx("prior420.avi"), 0, kNT, 0,
       " is 32x32, the manifest says 64x48 " + kDash + " refusing to rescale the driver"},
      {"prior of another crop", fx("prior444.mov"), 1, kNT, 64,
       " is 32x32, the manifest says 64x64 " + kDash + " refusing to rescale the driver"},
      {"avi count", fx("yuv420p.avi"), 0, 5, 0,
       " carries 4 frames, the manifest says NT=5 " + kDash + " member/manifest mismatch, refusing"},
      {"mp4 count", fx("h264.mp4"), 0, 10, 0,
       " carries 12 frames, the manifest says NT=10 " + kDash + " member/manifest mismatch, refusing"},
      {"hls playlist", fx("playlist/target_frames.mp4"), 0, kNT, 0, " is not a readable container"},
      {"concat script", fx("playlist/concat.mp4"), 0, kNT, 0, " is not a readable container"},
      {"identity member", fxi("full/M.f32"), 0, kNT, 0, " is not a readable container"},
  };
  // With KA_DRIVER_HWDEC=0 the software decoder is used, as DecoderChoiceLines shows. That keeps
  // expected messages and pixels the same on every machine.
  EnvVar hw("KA_DRIVER_HWDEC", "0");
  StderrCapture quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err = errorOf([&] {
      // Every refusal here must come from opening itself. The message must be exactly the prefix,
      // the path and the case's tail.
      if (c.kind == 0) ka::driver::openMp4(c.path, c.NT, kW, kH);
      else ka::driver::openPriorHevc(c.path, c.NT, c.side);
    });
    EXPECT_EQ(err, "ka_driver: " + c.path + c.tail);
  }
}

// A stream that declares no frame count opens whatever NT says; the cursor finds a short member.
TEST(FfSource, UndeclaredCountAccepted) {
  EnvVar hw("KA_DRIVER_HWDEC", "0");
  StderrCapture quiet;
  // NT of 99 exceeds the 12 frames this member holds. SeekPastTheEnd shows the shortfall surfacing
  // later, while seeking.
  auto src = ka::driver::openMp4(fx("h264.mkv"), 99, kW, kH);
  EXPECT_EQ(src->NT(), 99);
}

// A playlist or concat script passed off as a member must not make FFmpeg open the file it names.
TEST(FfSource, PlaylistOpensNothingItNames) {
  const std::string secret = fx("playlist/secret.avi");
  // The descriptor is non-blocking, so opened() can drain pending events and return false at once
  // when none arrived.
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(inotify_add_watch(fd, secret.c_str(), IN_OPEN), 0);
  auto opened = [fd] {
    char buf[4096];
    bool any = false;
    while (::read(fd, buf, sizeof buf) > 0) any = true;
    return any;
  };
  EnvVar hw("KA_DRIVER_HWDEC", "0");
  StderrCapture quiet;
  // Each fake member must be refused as unreadable. The watched file must also show no open event
  // between iterations.
  for (const char* member : {"playlist/target_frames.mp4", "playlist/concat.mp4"}) {
    SCOPED_TRACE(member);
    EXPECT_THAT(errorOf([&] { ka::driver::openMp4(fx(member), kNT, kW, kH); }), HasSubstr("not a readable container"));
    EXPECT_FALSE(opened());
  }
  // The watch does see an open: the named file itself plays.
  ka::driver::openMp4(secret, kNT, kW, kH);
  // This acts as a positive control: without it, a watch that never fires would make both earlier
  // checks pass vacuously.
  EXPECT_TRUE(opened());
  ::close(fd);
}

// Both members open fine. The refusal appears only when next decodes the first frame and sees its
// pixel format.
TEST(FfSource, FirstFrameRefusals) {
  struct Case {
    const char* name;
    std::string path;
    int kind, NT;
    std::string tail;
  };
  const Case cases[] = {
      {"4:2:2 idle loop", fx("yuv422p.avi"), 0, 2,
       " decoded to yuv422p, not the 4:2:0 layout the canvas conversion is written for (yuv420p / nv12) " + kDash +
           " refusing rather than pasting onto a different pixel domain"},
      {"4:2:0 prior", fx("prior420.avi"), 1, kNT,
       " decoded to yuv420p, not the yuv444p a warp prior is authored in " + kDash +
           " a subsampled prior is a different mouth, refusing"},
  };
  EnvVar hw("KA_DRIVER_HWDEC", "0");
  StderrCapture quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Idle-loop members are checked against kW x kH and priors against kCrop.
    auto src = c.kind == 0 ? ka::driver::openMp4(c.path, c.NT, kW, kH) : ka::driver::openPriorHevc(c.path, c.NT, kCrop);
    std::vector<uint8_t> buf(src->frameBytes());
    EXPECT_EQ(errorOf([&] { src->next(buf.data()); }), "ka_driver: " + c.path + c.tail);
  }
}

TEST(FfSource, SizeChangeMidStream) {
  EnvVar hw("KA_DRIVER_HWDEC", "0");
  StderrCapture quiet;
  const std::string path = fx("resize.mkv");
  auto src = ka::driver::openMp4(path, 42, kW, kH);
  std::vector<uint8_t> buf(src->frameBytes());
  int frames = 0;
  std::string err = errorOf([&] {
    while (src->next(buf.data())) ++frames;
  });
  // Forty frames decode at the original size. The first frame at the new size raises the error
  // instead of returning false, even though NT is 42.
  EXPECT_EQ(frames, 40);
  EXPECT_EQ(err, "ka_driver: " + path + " changed size mid-stream " + kDash + " refusing");
}

TEST(FfSource, IdleLoopPixelsMatchFormula) {
  struct Case {
    const char* video;
    const char* raw;  // planar 4:2:0 samples the video was made from
    int frames;
  };
  const Case cases[] = {
      {"yuv420p.avi", "yuv420p.yuv", kNT},
      {"nv12.avi", "yuv420p.yuv", kNT},  // same samples, interleaved chroma
      {"h264.mp4", "seq12.yuv", 12},     // lossless
      {"h264.mkv", "seq12.yuv", 12},
  };
  EnvVar hw("KA_DRIVER_HWDEC", "0");
  StderrCapture quiet;
  // Each raw fixture frame takes 64*48*3/2 = 4608 bytes, while the decoded RGB frame takes 9216.
  const size_t yuvBytes = size_t(kW) * kH * 3 / 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.video);
    std::vector<uint8_t> raw = bytes(fx(c.raw));
    // The raw file must hold exactly c.frames frames; otherwise the per-frame offsets below would
    // read past it.
    ASSERT_EQ(raw.size(), yuvBytes * c.frames);
    auto src = ka::driver::openMp4(fx(c.video), c.frames, kW, kH);
    EXPECT_EQ(src->frameBytes(), size_t(kW) * kH * 3);
    std::vector<uint8_t> buf(src->frameBytes());
    for (int f = 0; f < c.frames; ++f) {
      ASSERT_TRUE(src->next(buf.data())) << "frame " << f;
      ASSERT_TRUE(buf == rgbOf420(raw.data() + f * yuvBytes, kW, kH)) << "frame " << f;
    }
    // next is called twice past the end, and both calls must return false, so the end state holds.
    EXPECT_FALSE(src->next(buf.data()));
    EXPECT_FALSE(src->next(buf.data()));
  }
}

TEST(FfSource, PriorPixelsMatchHalfTable) {
  EnvVar hw("KA_DRIVER_HWDEC", "0");
  StderrCapture quiet;
  const std::vector<uint16_t> lut = numpyLut();
  // Every table entry is checked before the frames are compared, so a pixel mismatch points at the
  // conversion and not at the table.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(ka::f32ToF16(float(i) / 255.0f), lut[i]) << i;
  // A 4:4:4 raw frame is 32*32*3 = 3072 bytes. The decoded frame is 6144 bytes because each of its
  // three planes holds 2-byte halves.
  const size_t yuvBytes = size_t(kCrop) * kCrop * 3;
  for (const char* name : {"prior444", "corners444"}) {
    SCOPED_TRACE(name);
    const bool corners = std::string(name) == "corners444";
    std::vector<uint8_t> raw = bytes(fx(std::string(name) + ".yuv"));
    auto src = ka::driver::openPriorHevc(fx(std::string(name) + (corners ? ".mkv" : ".mov")), kNT, kCrop);
    EXPECT_EQ(src->W(), kCrop);
    EXPECT_EQ(src->H(), kCrop);
    EXPECT_EQ(src->frameBytes(), size_t(kCrop) * kCrop * 6);
    std::vector<uint8_t> buf(src->frameBytes());
    for (int f = 0; f < kNT; ++f) {
      ASSERT_TRUE(src->next(buf.data())) << "frame " << f;
      ASSERT_TRUE(buf == halfOf444(raw.data() + f * yuvBytes, kCrop, lut)) << "frame " << f;
      if (corners) {
        // Y 235 gives white, Y 16 black, all-zero samples clamp R and B and leave G = lut[136].
        const uint16_t want[3][3] = {{0x3C00, 0x3C00, 0x3C00}, {0, 0, 0}, {0, 0x3844, 0}};
        if (f < 3)
          for (int p = 0; p < 3; ++p) {
            uint16_t v;
            // Reads sample 77, which is row 2, column 13, from plane p. Each plane is kCrop*kCrop
            // halves, so plane p starts at byte p*2048.
            std::memcpy(&v, buf.data() + (size_t(p) * kCrop * kCrop + 77) * 2, 2);
            EXPECT_EQ(v, want[f][p]) << "frame " << f << " plane " << p;
          }
      }
    }
    EXPECT_FALSE(src->next(buf.data()));
  }
}

TEST(FfSource, SeekAndRewind) {
  EnvVar hw("KA_DRIVER_HWDEC", "0");
  StderrCapture quiet;
  const size_t yuvBytes = size_t(kW) * kH * 3 / 2;
  const std::vector<uint8_t> raw = bytes(fx("seq12.yuv"));
  const int nt = 12;
  for (const char* video : {"h264.mp4", "h264.mkv"}) {
    SCOPED_TRACE(video);
    auto src = ka::driver::openMp4(fx(video), nt, kW, kH);
    std::vector<uint8_t> buf(src->frameBytes());
    auto expectNext = [&](int f) {
      ASSERT_TRUE(src->next(buf.data())) << "frame " << f;
      ASSERT_TRUE(buf == rgbOf420(raw.data() + f * yuvBytes, kW, kH)) << "frame " << f;
    };
    // Reads frames 0 through 10 in order, leaving frame 11 unread before the seeks start.
    for (int f = 0; f <= 10; ++f) expectNext(f);
    src->seek(0);  // backward: rewinds, decodes nothing
    expectNext(0);
    src->seek(5);
    expectNext(5);
    src->seek(9);
    expectNext(9);
    src->seek(3);
    expectNext(3);
    expectNext(4);
    // After frames 3 and 4 were read, the cursor already sits at 5. Seeking there must still yield
    // frame 5 next.
    src->seek(5);  // the current position
    expectNext(5);
    src->seek(nt - 1);
    expectNext(nt - 1);
    // Frame nt-1 was the last one, so the member is exhausted here.
    EXPECT_FALSE(src->next(buf.data()));
    src->rewind();
    expectNext(0);
    src->seek(nt - 1);
    expectNext(nt - 1);
    // Both nt (one past the last frame) and -1 lie outside 0..nt-1 and must raise the same error.
    for (int bad : {nt, -1}) {
      EXPECT_EQ(errorOf([&] { src->seek(bad); }), "ka_driver: seek outside the member");
    }
    EXPECT_FALSE(src->next(buf.data()));  // the refused seeks moved nothing
    src->seek(2);
    expectNext(2);
  }
}

// A member that holds fewer frames than it declares is found out while seeking.
TEST(FfSource, SeekPastTheEnd) {
  EnvVar hw("KA_DRIVER_HWDEC", "0");
  StderrCapture quiet;
  // NT of 20 is accepted because this container declares no count. The member really holds 12
  // frames.
  auto src = ka::driver::openMp4(fx("h264.mkv"), 20, kW, kH);
  EXPECT_EQ(errorOf([&] { src->seek(15); }), "ka_driver: " + fx("h264.mkv") + " ended at frame 12 while seeking to 15");
}

TEST(FfSource, DecoderChoiceLines) {
  const std::string notAttempted =
      "[ka-driver] KA_DRIVER_HWDEC=0 " + kDash +
      " h264_cuvid not attempted; the software decoder is the one decoder on this fleet (same samples)\n";
  // Whether h264_cuvid exists depends on how libavcodec was built, so the expected lines branch on
  // it.
  const bool hasCuvid = avcodec_find_decoder_by_name("h264_cuvid") != nullptr;
  const std::string ver = std::to_string(LIBAVCODEC_VERSION_MAJOR) + "." + std::to_string(LIBAVCODEC_VERSION_MINOR) +
                          "." + std::to_string(LIBAVCODEC_VERSION_MICRO);
  struct Case {
    const char* env;  // nullptr: unset
    const char* video;
    int kind;
    const char* decoder;  // software decoder the name ends with
  };
  const Case cases[] = {
      {"0", "h264.mp4", 0, "h264"},        {"0", "yuv420p.avi", 0, "rawvideo"}, {"0", "prior444.mov", 1, "hevc"},
      {nullptr, "h264.mp4", 0, "h264"},    {"1", "h264.mkv", 0, "h264"},       {"false", "h264.mp4", 0, "h264"},
      {nullptr, "yuv420p.avi", 0, "rawvideo"}, {nullptr, "prior444.mov", 1, "hevc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "unset") + " " + c.video);
    EnvVar hw("KA_DRIVER_HWDEC", c.env);
    const std::string path = fx(c.video);
    StderrCapture cap;
    // yuv420p.avi carries 4 frames, so it is opened with kNT. Every other mp4-kind fixture is
    // opened with 12 to match its count.
    auto src = c.kind == 0 ? ka::driver::openMp4(path, c.kind == 0 && std::string(c.video) == "yuv420p.avi" ? kNT : 12, kW, kH)
                           : ka::driver::openPriorHevc(path, kNT, kCrop);
    std::string err = cap.take();
    // Only our own lines: FFmpeg may log too.
    std::string ours;
    // Collects each line that starts at a "[ka-driver]" tag, newline included. Lines FFmpeg writes
    // to the same stream are dropped.
    for (size_t p = err.find("[ka-driver]"); p != std::string::npos; p = err.find("[ka-driver]", p + 1))
      ours += err.substr(p, err.find('\n', p) + 1 - p);
    const std::string prefix = std::string(c.kind == 1 ? "hevc444/libavcodec " : "mp4/libavcodec ") + ver + " ";
    const bool h264 = std::string(c.decoder) == "h264";
    // There are three outcomes. Env "0" always logs the not-attempted line. An h264 stream with
    // cuvid available but not chosen logs the fallback line. No cuvid, or a non-h264 stream, logs
    // nothing. A run where h264_cuvid was picked is not checked.
    if (c.env && std::string(c.env) == "0") {
      EXPECT_EQ(ours, notAttempted);
      EXPECT_EQ(src->name(), prefix + c.decoder);
    } else if (h264 && hasCuvid && src->name() != prefix + "h264_cuvid") {
      EXPECT_EQ(ours, "[ka-driver] h264_cuvid refused " + path + " " + kDash +
                          " falling back to the software h264 decoder (same samples, more CPU)\n");
      EXPECT_EQ(src->name(), prefix + c.decoder);
    } else if (!h264 || !hasCuvid) {
      EXPECT_EQ(ours, "");
      EXPECT_EQ(src->name(), prefix + c.decoder);
    }
  }
}

TEST(FfSource, ResidentBytesCountsLargestPacket) {
  EnvVar hw("KA_DRIVER_HWDEC", "0");
  StderrCapture quiet;
  auto src = ka::driver::openMp4(fx("yuv420p.avi"), kNT, kW, kH);
  const size_t frame = size_t(kW) * kH * 3 / 2;
  const size_t before = src->residentBytes();
  // The figure counts whole frames of 4608 bytes, and at least six of them are resident right
  // after opening.
  EXPECT_EQ(before % frame, 0u);
  EXPECT_GE(before / frame, 6u);
  // Another thread reads the figure while the frames decode.
  std::atomic<bool> done{false};
  // Polls residentBytes while the main thread decodes, rewinds and seeks, so the figure can be
  // read from another thread while the source changes.
  std::thread reader([&] {
    while (!done.load()) (void)src->residentBytes();
  });
  std::vector<uint8_t> buf(src->frameBytes());
  while (src->next(buf.data())) {
  }
  src->rewind();
  src->seek(3);
  done = true;
  reader.join();
  // After one full pass plus a rewind and seek, the figure grows by exactly one frame. Each
  // rawvideo packet is one whole frame, and the growth follows the largest packet.
  EXPECT_EQ(src->residentBytes(), before + frame);  // rawvideo packets are whole frames
}

TEST(F32ToF16, MatchesNumpyForFiniteValues) {
  std::vector<uint8_t> fb = bytes(fxi("halves/f32.f32"));
  std::vector<uint8_t> hb = bytes(fxi("halves/f32.u16"));
  // The fixture pairs each float with its expected half code. The u16 file must hold exactly two
  // bytes per float.
  const size_t n = fb.size() / 4;
  ASSERT_EQ(hb.size(), n * 2);
  for (size_t i = 0; i < n; ++i) {
    float x;
    uint16_t want;
    std::memcpy(&x, &fb[i * 4], 4);
    std::memcpy(&want, &hb[i * 2], 2);
    ASSERT_EQ(ka::f32ToF16(x), want) << "value " << x << " (index " << i << ")";
  }
}

TEST(F32ToF16, EdgeValues) {
  struct Case {
    float x;
    uint16_t h;
  };
  // 65504 is the largest finite half, and 65520 rounds up to infinity. 2^-24 is the smallest
  // subnormal, while 2^-25 rounds to zero. 2^-14 is the smallest normal. Per this table, NaN maps
  // to infinity and keeps its sign.
  const Case cases[] = {
      {1.0f, 0x3C00},       {65504.0f, 0x7BFF},          {65520.0f, 0x7C00},   {std::ldexp(1.0f, -24), 0x0001},
      {std::ldexp(1.0f, -25), 0x0000}, {-0.0f, 0x8000},  {INFINITY, 0x7C00},   {-INFINITY, 0xFC00},
      {NAN, 0x7C00},        {-NAN, 0xFC00},              {std::ldexp(1.0f, -14), 0x0400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(ka::f32ToF16(c.x), c.h);
  }
}

TEST(MovieDecoderBuild, NamesVersionAndConfiguration) {
  const std::string ver = std::to_string(LIBAVCODEC_VERSION_MAJOR) + "." + std::to_string(LIBAVCODEC_VERSION_MINOR) +
                          "." + std::to_string(LIBAVCODEC_VERSION_MICRO);
  // The build string is "libavcodec", the runtime-independent compile-time version, a separator,
  // then the library's configuration string.
  EXPECT_EQ(ka::movieDecoderBuild(), "libavcodec " + ver + " / " + avcodec_configuration());
}

}  // namespace
