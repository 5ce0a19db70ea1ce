// Bank track decoder: permuted banks decoded byte for byte into donor order (plain,
// faststart, odd sizes, Matroska, MPEG-TS, raw H.264), every refusal with its exact
// message, the memory reader.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include "ka_test_util.h"
#include "teeth/ka_bankdec_ff.h"

namespace {

using ka::tessera::decodeBankTrack;

// Resolves a file in the teeth-members fixture's banks folder; bank("") gives the folder itself
// with a trailing slash, which RefusalTable changes into.
std::string bank(const std::string& name) { return ka_test::fixture("teeth-members") + "/banks/" + name; }

// Reads the whole bank file and decodes it as n donors of h rows by w columns, with order as the
// track_order that maps each track frame to a donor slot.
std::vector<uint8_t> decodeFile(const std::string& name, int n, int h, int w, const std::vector<int>& order) {
  const std::string bytes = ka_test::readBytes(bank(name));
  return decodeBankTrack(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), n, h, w, order);
}

TEST(BankDecoder, DecodesIntoDonorOrder) {
  struct Case {
    const char* file;
    int h, w;
    std::vector<int> order;
    const char* expect;  // donor-order pixels written by the builder
  } cases[] = {
      {"perm3_160x128.mp4", 128, 160, {2, 0, 1}, "perm3_160x128.rgb"},
      {"perm3_160x128_faststart.mp4", 128, 160, {2, 0, 1}, "perm3_160x128.rgb"},
      {"perm3_161x127.mp4", 127, 161, {2, 0, 1}, "perm3_161x127.rgb"},
      // Frames in donor order already, in another container the idle loop also accepts.
      {"perm3_160x128.mkv", 128, 160, {0, 1, 2}, "perm3_160x128.rgb"},
  };
  // Each case compares the decoded bytes with a stored donor-order RGB file. The plain, faststart
  // and odd-size mp4s share the permutation {2, 0, 1}; the mkv holds its frames in donor order, so
  // it takes the identity.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<uint8_t> got = decodeFile(c.file, 3, c.h, c.w, c.order);
    const std::string want = ka_test::readBytes(bank(c.expect));
    // Size is checked first so a length mismatch stops the case. The bytes are then compared as
    // strings, so a failure gives one message instead of one per byte.
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(std::string(got.begin(), got.end()) == want);
  }
}

// The remaining containers of the idle-loop source's list, remuxed from the mp4 bank by the
// ffmpeg tool (the same H.264 stream, so the same pixels).
TEST(BankDecoder, DecodesTheIdleLoopsOtherContainers) {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/ka_bankdec_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string tmp = tmpl;
  const std::string want = ka_test::readBytes(bank("perm3_160x128.rgb"));
  struct Case {
    const char* file;
    const char* muxer;
  } cases[] = {{"perm3.ts", "mpegts"}, {"perm3.h264", "h264"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.muxer);
    const std::string out = tmp + "/" + c.file;
    // A stream copy keeps the H.264 packets unchanged, so both outputs must decode to the mp4's
    // donor-order file byte for byte.
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -i '" + bank("perm3_160x128.mp4") +
                            "' -c copy -f " + c.muxer + " '" + out + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string bytes = ka_test::readBytes(out);
    std::vector<uint8_t> got;
    // errorOf captures any refusal message; an empty string means decodeBankTrack returned
    // normally.
    const std::string err = ka_test::errorOf([&] {
      got = decodeBankTrack(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 3, 128, 160, {2, 0, 1});
    });
    EXPECT_EQ(err, "");
    EXPECT_TRUE(std::string(got.begin(), got.end()) == want);
    ::unlink(out.c_str());
  }
  ::rmdir(tmp.c_str());
}

TEST(BankDecoder, RefusalTable) {
  // D is the separator that every refusal message places between its cause and its verdict.
  const std::string D = " \xE2\x80\x94 ";
  struct Case {
    const char* name;
    const char* file;  // nullptr: no data at all
    int n, h, w;
    std::vector<int> order;
    std::string message;
  } cases[] = {
      {"no data", nullptr, 3, 128, 160, {2, 0, 1}, "reference bank track is empty" + D + "refusing to serve"},
      {"empty file", "empty.mp4", 3, 128, 160, {2, 0, 1}, "reference bank track is empty" + D + "refusing to serve"},
      {"zero height", "perm3_160x128.mp4", 3, 0, 160, {2, 0, 1},
       "reference bank geometry is not positive" + D + "refusing to serve"},
      {"zero donors", "perm3_160x128.mp4", 0, 128, 160, {}, "reference bank geometry is not positive" + D + "refusing to serve"},
      {"order length", "perm3_160x128.mp4", 3, 128, 160, {2, 0},
       "reference bank sidecar track_order has 2 entries, expected 3" + D + "sidecar/track mismatch, refusing to serve"},
      {"not a container", "garbage.bin", 3, 128, 160, {2, 0, 1},
       "reference bank track is not a readable container" + D + "refusing to serve"},
      // A playlist naming a real bank beside it (the test runs in that folder).
      {"concat script", "concat.ffconcat", 3, 128, 160, {2, 0, 1},
       "reference bank track is not a readable container" + D + "refusing to serve"},
      {"size", "perm3_160x120.mp4", 3, 128, 160, {2, 0, 1},
       "reference bank track is 160x120, the geometry stamp says 160x128" + D + "geometry mismatch, refusing to serve"},
      {"more frames", "frames4_160x128.mp4", 3, 128, 160, {2, 0, 1},
       "bank track carries more frames than the sidecar's n_donors" + D + "sidecar/track mismatch, refusing to serve"},
      {"fewer frames", "frames2_160x128.mp4", 3, 128, 160, {2, 0, 1},
       "bank track decoded to 2 frames, expected 3" + D + "geometry/N mismatch, refusing to serve"},
      // Checked before any packet: decoding this track would have refused its frame count.
      {"repeated order", "frames4_160x128.mp4", 3, 128, 160, {0, 0, 1},
       "reference bank track_order is not a permutation" + D + "refusing to serve"},
      {"order out of range", "frames4_160x128.mp4", 3, 128, 160, {0, 3, 1},
       "reference bank track_order is out of range" + D + "refusing to serve"},
      {"negative order", "frames4_160x128.mp4", 3, 128, 160, {-1, 0, 1},
       "reference bank track_order is out of range" + D + "refusing to serve"},
      {"pixel format change", "pixfmt_change.mp4", 3, 128, 160, {0, 1, 2},
       "reference bank frame changed pixel format mid-track" + D + "refusing to serve"},
  };
  // The test changes into the banks folder so the concat playlist's relative entry resolves to a
  // real bank, and it restores the working directory afterwards.
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(::chdir(bank("").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the no-data case, bytes stays empty, so a null pointer and size 0 reach the decoder
    // together.
    const std::string bytes = c.file ? ka_test::readBytes(bank(c.file)) : std::string();
    const auto* p = c.file ? reinterpret_cast<const uint8_t*>(bytes.data()) : nullptr;
    EXPECT_EQ(ka_test::errorOf([&] { decodeBankTrack(p, bytes.size(), c.n, c.h, c.w, c.order); }), c.message);
  }
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST(BankDecoder, MemoryReader) {
  using namespace ka::tessera::bankio;
  std::vector<uint8_t> buf(100);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i);
  // The reader covers the 100 bytes buf[i] == i and starts at position 50.
  MemReader r{buf.data(), 100, 50};
  struct Case {
    const char* name;
    int64_t offset;
    int whence;
    int64_t want, posAfter;
  } cases[] = {
      {"size", 0, AVSEEK_SIZE, 100, 50},
      {"to the end exactly", 100, SEEK_SET, 100, 100},
      {"beyond the end", 101, SEEK_SET, -1, 100},
      {"before the start", -1, SEEK_SET, -1, 100},
      {"from the end", -10, SEEK_END, 90, 90},
      {"past the end from the end", 1, SEEK_END, -1, 90},
      {"relative", 5, SEEK_CUR, 95, 95},
      {"relative overflow", INT64_MAX, SEEK_CUR, -1, 95},
      {"relative underflow", INT64_MIN, SEEK_CUR, -1, 95},
      {"other whence acts as set", 7, 12345, 7, 7},
  };
  // All cases share r, so a refused seek must leave pos where the previous case put it. For
  // example, "beyond the end" keeps 100 from "to the end exactly", and both overflow cases keep 95
  // from "relative" (90 + 5).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // AVSEEK_SIZE reports the size without moving, which is checked by resetting pos to 50 and
    // expecting 50 afterwards.
    if (c.whence == AVSEEK_SIZE) r.pos = 50;
    EXPECT_EQ(memSeek(&r, c.offset, c.whence), c.want);
    EXPECT_EQ(r.pos, c.posAfter);
  }
  uint8_t out[16] = {};
  // From position 95 only 5 of the 16 requested bytes remain, so out holds 95 through 99. The next
  // read, at the end, returns AVERROR_EOF rather than 0.
  r.pos = 95;
  EXPECT_EQ(memRead(&r, out, 16), 5);
  EXPECT_EQ(out[0], 95);
  EXPECT_EQ(out[4], 99);
  EXPECT_EQ(memRead(&r, out, 16), AVERROR_EOF);
}

TEST(BankDecoder, BuildReport) {
  // The expected report is the linked libavcodec version triple, then " / ", then its
  // configuration string.
  const std::string want = "libavcodec " + std::to_string(LIBAVCODEC_VERSION_MAJOR) + "." +
                           std::to_string(LIBAVCODEC_VERSION_MINOR) + "." + std::to_string(LIBAVCODEC_VERSION_MICRO) +
                           " / " + avcodec_configuration();
  EXPECT_EQ(ka::tessera::bankDecoderBuild(), want);
}

}  // namespace
