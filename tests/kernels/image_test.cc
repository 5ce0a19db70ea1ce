// JPEG and PNG decoding to packed RGB, PNG writing.
#include "kernels/ka_image.h"

#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ka_test_util.h"

namespace {

using ka_test::fixture;
using ka_test::readBytes;
using ka_test::TempDir;

constexpr int kW = 37, kH = 23;  // the fixture images' size

std::string img(const std::string& name) { return fixture("paste-images") + "/" + name; }

std::string decodeError(const std::string& path) {
  int w = -1, h = -1;
  try {
    ka::loadImageRGB(path, &w, &h);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(ImageLoad, DecodesEveryLayoutToRgb) {
  struct Case {
    const char* file;
    const char* expected;  // raw RGB bytes the decode must give
    int tolerance;         // largest channel difference (JPEG is lossy)
  };
  const Case cases[] = {
      {"rgb.png", "rgb.raw", 0},    {"rgba.png", "rgb.raw", 0}, {"grey.png", "grey.raw", 0},
      {"rgb16.png", "rgb.raw", 0},  {"rgb.jpg", "rgb.raw", 6},  {"grey.jpg", "grey.raw", 3},
      {"progressive.jpg", "rgb.raw", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    int w = 0, h = 0;
    std::vector<uint8_t> px = ka::loadImageRGB(img(c.file), &w, &h);
    ASSERT_EQ(w, kW);
    ASSERT_EQ(h, kH);
    const std::string want = readBytes(img(c.expected));
    ASSERT_EQ(px.size(), want.size());
    int worst = 0;
    for (size_t i = 0; i < px.size(); ++i) worst = std::max(worst, std::abs(int(px[i]) - int(uint8_t(want[i]))));
    EXPECT_LE(worst, c.tolerance);
  }
}

TEST(ImageDecode, HandsOutTheBytesLoadReturns) {
  struct Case {
    const char* file;
  };
  const Case cases[] = {{"rgb.png"}, {"rgba.png"}, {"grey.png"}, {"rgb16.png"},
                        {"rgb.jpg"}, {"grey.jpg"}, {"progressive.jpg"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    int w = 0, h = 0;
    const std::vector<uint8_t> want = ka::loadImageRGB(img(c.file), &w, &h);
    for (int round = 0; round < 2; ++round) {  // the second from the thread's kept blocks
      std::vector<uint8_t> got;
      int gw = 0, gh = 0;
      ka::decodeImageRGB(img(c.file), [&](const uint8_t* rgb, int iw, int ih) {
        got.assign(rgb, rgb + size_t(iw) * size_t(ih) * 3);
        gw = iw;
        gh = ih;
      });
      EXPECT_EQ(gw, w);
      EXPECT_EQ(gh, h);
      EXPECT_EQ(got, want);
    }
  }
}

TEST(ImageDecode, ErrorsFromTheUserPassThrough) {
  int calls = 0;
  auto refuse = [&](const uint8_t*, int, int) {
    ++calls;
    throw std::runtime_error("not this size");
  };
  EXPECT_THROW(ka::decodeImageRGB(img("rgb.jpg"), refuse), std::runtime_error);
  EXPECT_THROW(ka::decodeImageRGB(img("rgb.jpg"), refuse), std::runtime_error);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(decodeError(img("missing.png")), "decode failed: " + img("missing.png"));
}

long threadFaults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

// A thread decoding frame after frame of one size (a frame source's decode thread) takes
// the decoder's buffers from blocks it keeps: after the first, a decode faults in no fresh
// pages. (The test runs with glibc's mmap threshold fixed low, so a buffer of a frame's
// size freed and taken again is mapped afresh, as glibc does for the first ones.)
TEST(ImageDecode, ARepeatOnOneThreadTakesNoFreshPages) {
  constexpr int W = 1280, H = 720;  // 2.7 MB of pixels, about 675 pages
  std::vector<uint8_t> rgb(size_t(W) * H * 3);
  uint32_t x = 12345;
  for (size_t i = 0; i < rgb.size(); ++i) {
    x = x * 1103515245u + 12345u;
    rgb[i] = uint8_t((i % 251) ^ (x >> 27));
  }
  TempDir dir;
  const std::string path = dir / "frame.png";
  ka::writePNG(path, rgb.data(), W, H);
  size_t same = 0;
  auto check = [&](const uint8_t* px, int w, int h) {
    ASSERT_EQ(w, W);
    ASSERT_EQ(h, H);
    same = 0;
    for (size_t i = 0; i < rgb.size(); ++i) same += px[i] == rgb[i];
  };
  ka::decodeImageRGB(path, check);
  EXPECT_EQ(same, rgb.size());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const long before = threadFaults();
    ka::decodeImageRGB(path, check);
    const long faults = threadFaults() - before;
    EXPECT_EQ(same, rgb.size());
    EXPECT_LT(faults, 64);
  }
}

TEST(ImageLoad, GreyJpegHasEqualChannels) {
  int w = 0, h = 0;
  std::vector<uint8_t> px = ka::loadImageRGB(img("grey.jpg"), &w, &h);
  ASSERT_EQ(px.size(), size_t(w) * h * 3);
  for (size_t i = 0; i < px.size(); i += 3) {
    ASSERT_EQ(px[i], px[i + 1]) << "pixel " << i / 3;
    ASSERT_EQ(px[i], px[i + 2]) << "pixel " << i / 3;
  }
}

TEST(ImageLoad, BadFilesFailWithThePath) {
  TempDir dir;
  const std::string cases[] = {img("missing.png"), img("truncated.png"), img("truncated.jpg"),
                               img("notimage.txt"), img("empty.png"),    dir.path(),
                               // more than 256 Huffman codes: the decoder would write out
                               // of bounds (the sanitizer builds catch that)
                               img("badhuffman.jpg"), img("badhuffman_fill.jpg"),
                               // a scan naming Huffman tables that were never defined
                               img("undefined_table.jpg")};
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(decodeError(path), "decode failed: " + path);
  }
}

TEST(ImageLoad, HugeHeadersAreRefusedBeforeDecoding) {
  for (const char* name : {"huge.png", "huge.jpg"}) {
    SCOPED_TRACE(name);
    const std::string msg = decodeError(img(name));
    EXPECT_EQ(msg, "decode failed: " + img(name));
  }
}

TEST(ImageWrite, RoundTrips) {
  struct Case {
    const char* name;
    int w, h;
  };
  const Case cases[] = {{"one", 1, 1}, {"wide", 19, 3}, {"tall", 2, 17}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> rgb(size_t(c.w) * c.h * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 37 + 11);
    const std::string path = dir / (std::string(c.name) + ".png");
    ka::writePNG(path, rgb.data(), c.w, c.h);
    ka::writePNG(path, rgb.data(), c.w, c.h);  // replaces the file
    int w = 0, h = 0;
    EXPECT_EQ(ka::loadImageRGB(path, &w, &h), rgb);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
  }
}

TEST(ImageWrite, RefusalsNameThePath) {
  struct Case {
    const char* name;
    const char* file;
    int w, h;
  };
  const Case cases[] = {
      {"missing folder", "no/such/folder/out.png", 1, 1},
      {"zero width", "zero_w.png", 0, 1},
      {"negative height", "neg_h.png", 1, -1},
      {"beyond the writer's int sizes", "huge.png", 60000, 60000},
  };
  TempDir dir;
  const uint8_t px[3] = {1, 2, 3};  // never read past: every case is refused first
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.file;
    try {
      ka::writePNG(path, px, c.w, c.h);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "png write failed: " + path);
    }
    EXPECT_FALSE(ka_test::exists(path));
  }
}

}  // namespace
