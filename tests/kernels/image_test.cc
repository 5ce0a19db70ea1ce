// JPEG and PNG decoding to packed RGB, PNG writing.
#include "kernels/ka_image.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ka_test_util.h"

// The JPEG writer for the test's own images (the library writes only PNG).
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

#ifdef KA_SANITIZED
#include <sanitizer/allocator_interface.h>
#endif

// ThreadSanitizer writes the shadow of a block the decoder gives back, and those pages
// count as the thread's faults: there the blocks of the sizes before age out first.
#if defined(__SANITIZE_THREAD__)
constexpr int kWarmUpDecodes = 8;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kWarmUpDecodes = 8;
#else
constexpr int kWarmUpDecodes = 1;
#endif
#else
constexpr int kWarmUpDecodes = 1;
#endif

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

#ifdef KA_SANITIZED
// The sanitizers' shadow memory and the freed blocks they hold back count in the resident
// size; there the bytes allocated and not yet freed stand in for it.
long footprintBytes() { return long(__sanitizer_get_current_allocated_bytes()); }
#else
// Resident bytes of the whole process.
long footprintBytes() {
  long size = 0, pages = 0;
  std::ifstream("/proc/self/statm") >> size >> pages;
  return pages * sysconf(_SC_PAGESIZE);
}
#endif

// A w x h picture: gradients under noise of noiseBits (at most 8) bits a channel.
std::vector<uint8_t> picture(int w, int h, int noiseBits) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  uint32_t x = 12345;
  uint8_t* p = rgb.data();
  for (int y = 0; y < h; ++y) {
    for (int col = 0; col < w; ++col) {
      const int base = col * 255 / w + y * 127 / h;
      for (int c = 0; c < 3; ++c) {
        x = x * 1103515245u + 12345u;
        *p++ = uint8_t(base + c * 40 + (noiseBits ? x >> (32 - noiseBits) : 0));
      }
    }
  }
  return rgb;
}

void writeImage(const std::string& path, const std::vector<uint8_t>& rgb, int w, int h, bool jpeg) {
  if (!jpeg) return ka::writePNG(path, rgb.data(), w, h);
  if (!stbi_write_jpg(path.c_str(), w, h, 3, rgb.data(), 85)) throw std::runtime_error("jpeg write failed");
}

// A thread decoding frame after frame of one size (a frame source's decode thread) takes
// the decoder's buffers from blocks it keeps: after the first, a decode faults in no fresh
// pages. (The test runs with glibc's mmap threshold fixed low, so a buffer of a frame's
// size freed and taken again is mapped afresh, as glibc does for the first ones.) The
// sizes run one after another on this thread: the blocks of one size must not stand in
// the way of the next.
TEST(ImageDecode, ARepeatOnOneThreadTakesNoFreshPages) {
  struct Case {
    const char* name;
    int w, h;  // 720p is 2.7 MB of pixels, about 675 pages
    bool jpeg;
  };
  const Case cases[] = {{"720p png", 1280, 720, false},  {"1080p png", 1920, 1080, false},
                        {"4K png", 3840, 2160, false},   {"1080p png after 4K", 1920, 1080, false},
                        {"1080p jpeg", 1920, 1080, true}, {"4K jpeg", 3840, 2160, true}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> rgb = picture(c.w, c.h, 5);
    const std::string path = dir / (c.jpeg ? "frame.jpg" : "frame.png");
    writeImage(path, rgb, c.w, c.h, c.jpeg);
    // PNG is lossless; a JPEG repeat must give what its first decode gave.
    std::vector<uint8_t> want = rgb;
    size_t same = 0;
    auto check = [&](const uint8_t* px, int w, int h) {
      ASSERT_EQ(w, c.w);
      ASSERT_EQ(h, c.h);
      same = 0;
      for (size_t i = 0; i < want.size(); ++i) same += px[i] == want[i];
    };
    if (c.jpeg) ka::decodeImageRGB(path, [&](const uint8_t* px, int, int) { want.assign(px, px + want.size()); });
    for (int warmUp = 0; warmUp < kWarmUpDecodes; ++warmUp) {
      ka::decodeImageRGB(path, check);
      EXPECT_EQ(same, want.size());
    }
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      const long before = threadFaults();
      ka::decodeImageRGB(path, check);
      const long faults = threadFaults() - before;
      EXPECT_EQ(same, want.size());
      EXPECT_LT(faults, 64);
    }
  }
}

// A thread that decoded one huge image and then frames keeps about what one that decoded
// only the frames keeps: the huge image's blocks and file bytes are given back once the
// frames no longer need them. Both threads stay alive (their blocks with them) while the
// footprint is read.
TEST(ImageDecode, AHugeImageIsNotKeptForTheFramesAfterIt) {
  struct Case {
    const char* name;
    bool jpeg;
    int hugeNoiseBits;  // noise makes the JPEG file large; the PNG writer is slow on it
  };
  const Case cases[] = {{"jpeg", true, 5}, {"png", false, 0}};
  constexpr int kFrameW = 1920, kFrameH = 1080, kHugeW = 8000, kHugeH = 4000, kFrames = 20;
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ext = c.jpeg ? ".jpg" : ".png";
    const std::string frame = dir / ("frame" + ext), huge = dir / ("huge" + ext);
    writeImage(frame, picture(kFrameW, kFrameH, 5), kFrameW, kFrameH, c.jpeg);
    writeImage(huge, picture(kHugeW, kHugeH, c.hugeNoiseBits), kHugeW, kHugeH, c.jpeg);

    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> decoded{0};
    // Decodes the files on a thread of its own, which then waits for `released`.
    auto start = [&](std::vector<std::string> files) {
      std::promise<void> done;
      std::future<void> finished = done.get_future();
      std::thread t([&, files, done = std::move(done)]() mutable {
        for (const std::string& f : files) {
          try {
            ka::decodeImageRGB(f, [&](const uint8_t*, int w, int h) { decoded += w > 0 && h > 0; });
          } catch (const std::runtime_error&) {
          }
        }
        done.set_value();
        released.wait();
      });
      finished.wait();
      return t;
    };
    const std::vector<std::string> frames(kFrames, frame);
    std::vector<std::string> hugeThenFrames = frames;
    hugeThenFrames.insert(hugeThenFrames.begin(), huge);

    const long r0 = footprintBytes();
    std::thread framesOnly = start(frames);
    const long r1 = footprintBytes();
    std::thread hugeFirst = start(hugeThenFrames);
    const long r2 = footprintBytes();
    release.set_value();
    framesOnly.join();
    hugeFirst.join();
    EXPECT_EQ(decoded, 2 * kFrames + 1);
    const long extra = (r2 - r1) - (r1 - r0);
    EXPECT_LE(extra, long(64) << 20) << "extra MiB kept: " << extra / (1 << 20);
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
