// JPEG directory source: order, end, rewind, seeks, per-frame failures.
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bundle/ka_driver_jpg.h"
#include "kernels/ka_image.h"
#include "ka_test_util.h"

namespace {

const std::string kDash = "\xE2\x80\x94";
// The fixture sequences are four 64x48 frames, and every source here is opened with exactly this
// geometry, so a frame is 64 * 48 * 3 = 9216 bytes.
constexpr int kW = 64, kH = 48, kNT = 4;

std::string fx(const std::string& name) { return ka_test::fixture("media-jpg") + "/" + name; }

// Builds the expected file name without the driver's help: "%06d" zero-pads to six digits and
// grows past them, so frame 7 gives "/frame_000007.jpg".
std::string frameFile(const std::string& dir, int f) {
  char b[32];
  std::snprintf(b, sizeof b, "/frame_%06d.jpg", f);
  return dir + b;
}

// The frame file's own decode, and its flat colour from the fixture (JPEG keeps it within a few levels).
void expectFrame(const std::vector<uint8_t>& got, const std::string& dir, int f) {
  int w = 0, h = 0;
  // Decodes the file directly with the same loader, so the comparison below must be byte-exact
  // rather than approximate.
  std::vector<uint8_t> want = ka::loadImageRGB(frameFile(dir, f), &w, &h);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "frame " << f << " differs from " << frameFile(dir, f);
  const std::string cols = ka_test::readBytes(fx("seq/colours.u8"));
  // Samples every 97th byte, and since 97 is not a multiple of 3 the samples cycle through all
  // three channels. colours.u8 holds three bytes per frame, so for f = 2 and i = 97 the channel is
  // 97 % 3 = 1 and the expected value is cols[7].
  for (size_t i = 0; i < got.size(); i += 97)
    ASSERT_NEAR(int(got[i]), int(uint8_t(cols[f * 3 + i % 3])), 4) << "frame " << f << " byte " << i;
}

// Returns the exception text, or an empty string when next() does not throw, so a missing failure
// shows up as a mismatched message; the bool result is discarded.
std::string nextError(ka::driver::Source& s, std::vector<uint8_t>& buf) {
  try {
    s.next(buf.data());
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(JpgDirSource, PlaysInOrderThenEnds) {
  const std::string dir = fx("seq");
  auto src = ka::driver::openJpgDir(dir, kNT, kW, kH);
  EXPECT_EQ(src->NT(), kNT);
  EXPECT_EQ(src->W(), kW);
  EXPECT_EQ(src->H(), kH);
  EXPECT_EQ(src->frameBytes(), size_t(kW) * kH * 3);
  EXPECT_EQ(src->name(), "jpg/stb");
  // A directory source decodes on demand and holds no frames of its own.
  EXPECT_EQ(src->residentBytes(), 0u);
  std::vector<uint8_t> buf(src->frameBytes());
  for (int f = 0; f < kNT; ++f) {
    ASSERT_TRUE(src->next(buf.data()));
    expectFrame(buf, dir, f);
  }
  // A buffer filled with a marker proves that next() at the end writes nothing; asking twice shows
  // the end persists until rewind().
  std::vector<uint8_t> marked(buf.size(), 0xA5);
  EXPECT_FALSE(src->next(marked.data()));
  EXPECT_FALSE(src->next(marked.data()));
  EXPECT_EQ(marked, std::vector<uint8_t>(buf.size(), 0xA5));  // untouched at the end
  src->rewind();
  ASSERT_TRUE(src->next(buf.data()));
  expectFrame(buf, dir, 0);
}

TEST(JpgDirSource, Seeks) {
  const std::string dir = fx("seq");
  auto src = ka::driver::openJpgDir(dir, kNT, kW, kH);
  std::vector<uint8_t> buf(src->frameBytes());
  struct Case {
    int target;
    bool ok;
  };
  // Valid targets run from 0 to kNT - 1 = 3, while kNT and -1 are refused. A refused case expects
  // the previous good target: after seeking to 3, the refused seek(4) still plays frame 3.
  const Case cases[] = {{kNT - 1, true}, {kNT, false}, {-1, false}, {1, true}, {0, true}, {2, true}};
  int expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    if (c.ok) {
      src->seek(c.target);
      expected = c.target;
    } else {
      try {
        src->seek(c.target);
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "ka_driver: seek outside the member");
      }
    }
    // A refused seek leaves the position where it was.
    ASSERT_TRUE(src->next(buf.data()));
    expectFrame(buf, dir, expected);
    // next() advanced the position, so seeking back restores it for the next case's refusal check.
    src->seek(expected);
  }
}

TEST(JpgDirSource, MissingMiddleFrameFailsOnlyThere) {
  const std::string dir = fx("gap");
  auto src = ka::driver::openJpgDir(dir, kNT, kW, kH);
  std::vector<uint8_t> buf(src->frameBytes());
  ASSERT_TRUE(src->next(buf.data()));
  ASSERT_TRUE(src->next(buf.data()));
  // The failed next() does not advance, so a repeat names the same file, and seek(3) steps past
  // the bad frame to a good one.
  EXPECT_EQ(nextError(*src, buf), "decode failed: " + dir + "/frame_000002.jpg");
  EXPECT_EQ(nextError(*src, buf), "decode failed: " + dir + "/frame_000002.jpg");  // position stays
  src->seek(3);
  ASSERT_TRUE(src->next(buf.data()));
  expectFrame(buf, dir, 3);
}

TEST(JpgDirSource, WrongFrameSize) {
  const std::string dir = fx("wrongsize");
  auto src = ka::driver::openJpgDir(dir, kNT, kW, kH);
  std::vector<uint8_t> buf(src->frameBytes(), 0x11);
  ASSERT_TRUE(src->next(buf.data()));
  std::vector<uint8_t> before = buf;
  // Frame 0 has the right size, but frame 1 decodes at 32x24 and is refused.
  const std::string msg = "ka_driver: " + dir + "/frame_000001.jpg is 32x24, the manifest says 64x48 " + kDash + " refusing";
  EXPECT_EQ(nextError(*src, buf), msg);
  // The size check comes before any copy, so the caller's buffer keeps its 0x11 fill.
  EXPECT_EQ(buf, before);  // nothing copied
  EXPECT_EQ(nextError(*src, buf), msg);
}

TEST(JpgDirSource, FrameFileNames) {
  struct Case {
    int f;
    const char* file;
  };
  // Six digits is only a minimum width: 1000000 and INT_MAX keep all their digits.
  const Case cases[] = {{0, "frame_000000.jpg"}, {123, "frame_000123.jpg"}, {999999, "frame_999999.jpg"},
                        {1000000, "frame_1000000.jpg"}, {2147483647, "frame_2147483647.jpg"}};
  const std::string longDir(3000, 'd');  // longer than any fixed path buffer
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(ka::driver::jpgFramePath("a/b", c.f), std::string("a/b/") + c.file);
    EXPECT_EQ(ka::driver::jpgFramePath(longDir, c.f), longDir + "/" + c.file);
  }
  // A seven-digit frame is read from its seven-digit file.
  const std::string dir = fx("big");
  // NT = 1000001 makes frame 1000000 the last one, so the following next() reports the end.
  auto src = ka::driver::openJpgDir(dir, 1000001, kW, kH);
  std::vector<uint8_t> buf(src->frameBytes());
  src->seek(1000000);
  ASSERT_TRUE(src->next(buf.data()));
  int w, h;
  EXPECT_TRUE(buf == ka::loadImageRGB(dir + "/frame_1000000.jpg", &w, &h));
  EXPECT_FALSE(src->next(buf.data()));
}

}  // namespace
