// Which member and source the bundle cursor factories pick, what they print, and what
// the chosen cursor plays.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundle/ka_bundle.h"
#include "bundle/ka_driver.h"
#include "media_check.h"

using namespace ka_test;

namespace {

const char* const kDash = "\u2014";

// Expected stderr line when the cursor picks the JPEG directory; nt is the frame count it reports.
std::string jpgLine(const std::string& dir, int nt) {
  return "[ka-driver] " + dir + "/ (raw jpg, " + std::to_string(nt) + " frames) " + kDash + " read one frame per pull";
}
// Expected line for the mp4 choice. name is the cursor's own source name, and la and hi are the
// values after clamping.
std::string mp4Line(const std::string& member, const std::string& name, int la, int hi) {
  return "[ka-driver] " + member + " decoded IN PLACE (" + name + ", 24 frames 64x48, look-ahead " + std::to_string(la) +
         ", history " + std::to_string(hi) + ") " + kDash + " no frame of the driver is expanded ahead of the paste";
}
// Printed before the mp4 line when the environment switch sends a bundle that also has JPEG frames
// to its mp4 member.
std::string preferLine(const std::string& dir, const std::string& member) {
  return std::string("[ka-driver] KA_DRIVER_PREFER_MP4=1 ") + kDash + " " + dir +
         "/ is populated and NOT used; " + member + " is the member this consumer reads";
}

enum class Kind { Jpg, Mp4 };

TEST(DriverCursorOpen, ChoosesTheMemberAndSaysSo) {
  struct Case {
    const char* bundle;
    const char* prefer;  // KA_DRIVER_PREFER_MP4, nullptr: unset
    Kind kind;
    // Builds the expected stderr lines from the chosen cursor's name, because the mp4 name carries
    // the decoder actually in use.
    std::vector<std::string> (*expect)(const std::string& name);
  };
  using L = std::vector<std::string>;
  // Only the exact value "1" switches to mp4: "true" and "01" keep the JPEG choice. A bundle with
  // no mp4 member ignores the switch and prints no prefer line. The named_* bundles exercise a
  // manifest-named member, and named_empty and named_number end up on target_frames.
  Case cases[] = {
      {"both", nullptr, Kind::Jpg, [](const std::string&) { return L{jpgLine("target_frames", 24)}; }},
      {"both", "1", Kind::Mp4,
       [](const std::string& n) {
         return L{preferLine("target_frames", "target_frames.mp4"), mp4Line("target_frames.mp4", n, 2, 11)};
       }},
      {"both", "true", Kind::Jpg, [](const std::string&) { return L{jpgLine("target_frames", 24)}; }},
      {"both", "01", Kind::Jpg, [](const std::string&) { return L{jpgLine("target_frames", 24)}; }},
      {"jpg_only", "1", Kind::Jpg, [](const std::string&) { return L{jpgLine("target_frames", 24)}; }},
      {"mp4_only", nullptr, Kind::Mp4, [](const std::string& n) { return L{mp4Line("target_frames.mp4", n, 2, 11)}; }},
      {"mp4_only", "1", Kind::Mp4, [](const std::string& n) { return L{mp4Line("target_frames.mp4", n, 2, 11)}; }},
      {"last_missing", nullptr, Kind::Mp4,
       [](const std::string& n) { return L{mp4Line("target_frames.mp4", n, 2, 11)}; }},
      {"named_v2", nullptr, Kind::Jpg, [](const std::string&) { return L{jpgLine("frames_v2", 24)}; }},
      {"named_empty", nullptr, Kind::Jpg, [](const std::string&) { return L{jpgLine("target_frames", 24)}; }},
      {"named_number", nullptr, Kind::Jpg, [](const std::string&) { return L{jpgLine("target_frames", 24)}; }},
      {"named_mp4", nullptr, Kind::Mp4, [](const std::string& n) { return L{mp4Line("loop.mp4", n, 2, 11)}; }},
  };
  // KA_DRIVER_HWDEC is held at "0" for every case.
  EnvVar hw("KA_DRIVER_HWDEC", "0");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bundle) + " prefer=" + (c.prefer ? c.prefer : "(unset)"));
    // A nullptr value leaves the variable unset for that case, and each EnvVar lasts one
    // iteration.
    EnvVar prefer("KA_DRIVER_PREFER_MP4", c.prefer);
    ka::Manifest m = ka::loadManifest(media() + "/" + c.bundle);
    // Capture starts after loading, so only what open() prints is compared.
    StderrCapture err;
    auto cur = ka::DriverCursor::open(m, 2, 11);
    std::vector<std::string> got = lines(err.take());
    ASSERT_TRUE(cur);
    if (c.kind == Kind::Jpg) {
      EXPECT_EQ(cur->name, "jpg/stb");
    } else {
      // rfind at position 0 is a prefix test: the name must start with "mp4/libavcodec ".
      EXPECT_EQ(cur->name.rfind("mp4/libavcodec ", 0), 0u) << cur->name;
    }
    EXPECT_EQ(got, c.expect(cur->name));
    EXPECT_EQ(cur->NT, 24);
    EXPECT_EQ(cur->W, 64);
    EXPECT_EQ(cur->H, 48);
    EXPECT_EQ(cur->frameBytes, size_t(64 * 48 * 3));
    // The loop plays every frame in order and wraps.
    for (int i = 0; i < 24 + 3; ++i) {
      int f = -1;
      const uint8_t* p = cur->pull(&f);
      ASSERT_EQ(f, i % 24);
      ASSERT_LE(rgbError(p, 64 * 48, f), 4) << "frame " << f;
    }
    EXPECT_EQ(cur->seeks(), 0u);
  }
}

TEST(DriverCursorOpen, LongBundlePathKeepsItsJpegFrames) {
  // Deeper than any fixed path buffer: the populated JPEG directory must still be found.
  TempDir tmp;
  std::string dir = tmp.path();
  // Six 200-character components add 6 * 201 = 1206 characters below the temporary directory.
  for (int i = 0; i < 6; ++i) dir += "/" + std::string(200, char('a' + i));
  // Copies the jpg_only bundle with a shell command, with single quotes keeping each path intact.
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "' && cp -r '" + media() + "/jpg_only/.' '" + dir + "/'").c_str()), 0);
  StderrCapture err;
  auto cur = ka::DriverCursor::open(ka::loadManifest(dir), 2, 11);
  // Exactly one line is printed, and it names the member relative to the bundle, not the long
  // path.
  EXPECT_EQ(err.take(), jpgLine("target_frames", 24) + "\n");
  std::vector<uint8_t> frame(cur->frameBytes);
  // pullAt returns the index it served.
  EXPECT_EQ(cur->pullAt(3, frame.data()), 3);
}

TEST(DriverCursorOpen, RefusesWhatItCannotPlay) {
  struct Case {
    const char* bundle;
    std::string (*message)(const ka::Manifest& m);
  } cases[] = {
      {"neither",
       [](const ka::Manifest& m) {
         // The message embeds the manifest's directory, so it is built from the loaded manifest.
         return "this bundle carries neither a populated target_frames/ nor target_frames.mp4 (" + m.dir +
                "/target_frames.mp4) " + kDash + " there is no driver video to play. REFUSING to create a session.";
       }},
      {"unsafe_name",
       [](const ka::Manifest&) {
         return std::string("manifest: unsafe member name for target_frames: '../both/target_frames' (must be a "
                            "relative path inside the bundle)");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle);
    ka::Manifest m = ka::loadManifest(media() + "/" + c.bundle);
    StderrCapture err;
    try {
      ka::DriverCursor::open(m, 2, 11);
      ADD_FAILURE() << "no refusal";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message(m));
    }
    // A refusal prints nothing, and the reason travels only in the exception.
    EXPECT_EQ(err.take(), "");
  }
  ka::Manifest m = ka::loadManifest(media() + "/dup_key");
  try {
    ka::DriverCursor::open(m, 2, 11);
    ADD_FAILURE() << "duplicated key accepted";
  } catch (const std::runtime_error& e) {
    // Only the start of the ambiguity message is pinned.
    EXPECT_EQ(std::string(e.what()).rfind("manifest: key \"target_frames\" is AMBIGUOUS", 0), 0u) << e.what();
  }
}

TEST(DriverCursorOpen, ClampsLookAheadAndHistory) {
  struct Case {
    int la, hi, slots;
  } cases[] = {{0, -5, 2}, {2, 11, 14}, {5, 7, 13}};
  EnvVar hw("KA_DRIVER_HWDEC", "0");
  EnvVar prefer("KA_DRIVER_PREFER_MP4", nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE("la=" + std::to_string(c.la) + " hi=" + std::to_string(c.hi));
    {
      StderrCapture err;
      auto cur = ka::DriverCursor::open(ka::loadManifest(media() + "/jpg_only"), c.la, c.hi);
      // The JPEG source keeps nothing of its own: the ring is all there is.
      EXPECT_EQ(cur->residentBytes(), size_t(c.slots) * 64 * 48 * 3);
    }
    StderrCapture err;
    auto cur = ka::DriverCursor::open(ka::loadManifest(media() + "/mp4_only"), c.la, c.hi);
    // Mirrors the clamping so the printed look-ahead and history can be checked: la = 0 prints 1
    // and hi = -5 prints 0.
    int la = c.la < 1 ? 1 : c.la, hi = c.hi < 0 ? 0 : c.hi;
    EXPECT_EQ(lines(err.take()), std::vector<std::string>{mp4Line("target_frames.mp4", cur->name, la, hi)});
    // The mp4 source may hold memory of its own on top of the ring, so only a lower bound holds.
    EXPECT_GE(cur->residentBytes(), size_t(c.slots) * 64 * 48 * 3);
  }
}

TEST(DriverCursorOpen, MissingJpegFailsWhenReachedAndStays) {
  // In the hole bundle, frame 9 of target_frames fails to decode.
  ka::Manifest m = ka::loadManifest(media() + "/hole");
  StderrCapture err;
  auto cur = ka::DriverCursor::open(m, 2, 11);
  const std::string msg = "ka_driver: decode failed: " + m.dir + "/target_frames/frame_000009.jpg";
  int good = 0;
  std::string first;
  std::vector<uint8_t> buf(cur->frameBytes);
  for (;;) {
    try {
      // Loops until the first error, bounded by the assertion below. Frames before 9 must arrive
      // in order and close to their expected colours.
      int f = cur->pull(buf.data());
      ASSERT_EQ(f, good);
      ASSERT_LE(rgbError(buf.data(), 64 * 48, f), 4);
      ++good;
    } catch (const std::runtime_error& e) {
      first = e.what();
      break;
    }
    ASSERT_LT(good, 10);
  }
  EXPECT_EQ(first, msg);
  // The failure can surface while the decode thread is still ahead of the consumer, so at least 9
  // - 3 = 6 good frames are required rather than all 9.
  EXPECT_GE(good, 9 - 3);
  // After the first failure every pull fails with the same text, for frame 0 as well as for frame
  // 20 past the hole.
  EXPECT_EQ((errorOf([&] { cur->pullAt(0, buf.data()); })), msg);
  EXPECT_EQ((errorOf([&] { cur->pullAt(20, buf.data()); })), msg);
}

TEST(DriverCursorOpenPrior, PlaysTheWarpPriorVideo) {
  struct Case {
    const char* bundle;
    const char* member;
  } cases[] = {{"prior", "P_hevc.mov"}, {"prior_canonical", "P_hevc.mov"}, {"prior_named", "prior.mov"}};
  EnvVar hw("KA_DRIVER_HWDEC", "0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle);
    ka::Manifest m = ka::loadManifest(media() + "/" + c.bundle);
    StderrCapture err;
    // A look-ahead of 0 is clamped to 1, which the expected line below reports.
    auto cur = ka::DriverCursor::openPrior(m, 0, 3);
    EXPECT_EQ(cur->name.rfind("hevc444/libavcodec ", 0), 0u) << cur->name;
    EXPECT_EQ(lines(err.take()),
              std::vector<std::string>{std::string("[ka-prior] ") + c.member + " decoded IN PLACE (" + cur->name +
                                       ", 24 frames 32x32 f16 CHW, look-ahead 1, history 3) " + kDash +
                                       " no P.f16 is expanded or mapped"});
    // 32 * 32 pixels at 6 bytes each, matching the f16 CHW format named in the line.
    EXPECT_EQ(cur->frameBytes, size_t(32 * 32 * 6));
    // Forward steps, a jump to the end, a step back and a return to 0 must each serve exactly the
    // requested frame, with zero errors counted.
    for (int si : {0, 1, 2, 23, 22, 5, 0}) {
      int f = -1;
      const uint8_t* p = cur->pullAt(si, &f);
      ASSERT_EQ(f, si);
      EXPECT_EQ(priorErrors(reinterpret_cast<const uint16_t*>(p), 32, si), 0u) << "frame " << si;
    }
  }
}

TEST(DriverCursorOpenPrior, RefusesABundleWithoutOne) {
  ka::Manifest m = ka::loadManifest(media() + "/no_prior");
  StderrCapture err;
  try {
    ka::DriverCursor::openPrior(m, 2, 11);
    ADD_FAILURE() << "no refusal";
  } catch (const std::runtime_error& e) {
    // Only the manifest directory varies in the message, and nothing is printed before the
    // refusal.
    EXPECT_EQ(e.what(), "this bundle carries neither a raw P.f16 nor P_hevc.mov (" + m.dir + "/P_hevc.mov) " +
                            kDash + " there is no warp prior to play. REFUSING to create a session.");
  }
  EXPECT_EQ(err.take(), "");
}

}  // namespace
