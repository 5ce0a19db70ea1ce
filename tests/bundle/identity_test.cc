// Identity arrays, their prior modes and refusals, paste-transform rescaling, tracks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bundle/ka_bundle.h"
#include "ka_test_util.h"

namespace {

namespace fs = std::filesystem;
using ka_test::mappingsUnder;
using ka_test::readBytes;
using ka_test::TempDir;
using testing::HasSubstr;

// The dash spliced between clauses of the expected refusal texts below.
const std::string kDash = "\xE2\x80\x94";

std::string fx(const std::string& name) { return ka_test::fixture("media-identity") + "/" + name; }

// Builds the manifest and the Identity and returns the runtime_error text from either step, or ""
// when construction succeeds. Other exception types pass through.
std::string identityError(const std::string& dir) {
  try {
    const ka::Manifest m = ka::loadManifest(dir);
    ka::Identity id(m);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Reinterprets a file as an array of T, dropping any trailing bytes that make no whole element: a
// 14-byte file read as float gives 3 values.
template <class T>
std::vector<T> readArray(const std::string& path) {
  std::string b = readBytes(path);
  std::vector<T> v(b.size() / sizeof(T));
  std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
  return v;
}

TEST(Identity, PriorModes) {
  struct Case {
    const char* dir;
    int mode;  // 1 mapped prior, 2 reduced only, 3 video prior
    const char* video;  // expected priorPath member in mode 3
  };
  const Case cases[] = {
      {"full", 1, ""},
      {"canonical", 1, ""},
      {"red_only", 2, ""},
      {"hevc", 3, "prior.mov"},
      {"hevc_canonical", 3, "source_frames.hevc"},
      {"raw_unreadable_video", 3, "P_hevc.mov"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string dir = fx(c.dir);
    ka::Manifest m = ka::loadManifest(dir);
    ka::Identity id(m);
    EXPECT_EQ(id.NT, m.NT);
    EXPECT_EQ(id.crop(), m.crop);
    EXPECT_EQ(id.manifest.dir, m.dir);
    ASSERT_NE(id.pooledMap.data(), nullptr);
    // The pooled array is mapped in every mode, at 131072 bytes per source frame.
    EXPECT_EQ(id.pooledMap.size(), size_t(m.NT) * 131072);
    // pMap is mapped only in mode 1 and fsRedMap in modes 1 and 2. Mode 3 records priorPath
    // instead, and construction never opens the cursor.
    EXPECT_EQ(id.pMap.data() != nullptr, c.mode == 1);
    EXPECT_EQ(id.fsRedMap.data() != nullptr, c.mode != 3);
    EXPECT_EQ(id.priorPath, c.mode == 3 ? dir + "/" + c.video : "");
    EXPECT_EQ(id.priorCursor, nullptr);
    EXPECT_EQ(id.transforms.size(), size_t(m.NT) * 6);
  }
}

// The mapped arrays hold the members' bytes at the offsets of their source frames.
TEST(Identity, MappedRowsMatchMemberBytes) {
  struct Case {
    const char* dir;
    const char* pooled;
    const char* raw;
    const char* red;
  };
  const Case cases[] = {
      {"full", "pooled64.f16", "P.f16", "fs_red.f16"},
      {"canonical", "pooled_features.f16", "source_frames.f16", "feature_synth.f16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string dir = fx(c.dir);
    const ka::Manifest m = ka::loadManifest(dir);
    ka::Identity id(m);
    const std::string pooled = readBytes(dir + "/" + c.pooled);
    const std::string raw = readBytes(dir + "/" + c.raw);
    const std::string red = readBytes(dir + "/" + c.red);
    // There are six bytes per pixel, three 16-bit values: at crop 32 a frame is 32*32*6 = 6144
    // bytes.
    const size_t pBytes = size_t(id.crop()) * id.crop() * 6;
    for (int si = 0; si < id.NT; ++si) {
      SCOPED_TRACE(si);
      // Per-frame strides are 131072 bytes for the pooled features and 524288 for fs_red.
      EXPECT_EQ(0, std::memcmp(id.pooled64(si), pooled.data() + si * 131072, 131072));
      EXPECT_EQ(0, std::memcmp(id.fsRed(si), red.data() + si * 524288, 524288));
      EXPECT_EQ(0, std::memcmp(id.P(si), raw.data() + si * pBytes, pBytes));
      // P(si) points straight into the mapping at the frame's offset; it is not a copy.
      EXPECT_EQ(reinterpret_cast<const uint8_t*>(id.P(si)), id.pMap.data() + si * pBytes);
    }
  }
}

TEST(Identity, RefusalTexts) {
  // The clause shared by every refusal where the renderer would otherwise get no prior.
  const std::string none = " the renderer has no warp prior and ka::Identity would hand it a null pointer. ";
  struct Case {
    const char* dir;
    std::string message;
  };
  const Case cases[] = {
      {"nothing", "this bundle carries neither P.f16 nor fs_red.f16, and its manifest names no P_hevc member to play "
                  "one from " + kDash + none + "REFUSING to create a session."},
      {"rgb_named_absent", "this bundle carries neither prior_rgb.f16 nor fs_red.f16, and its manifest names no "
                           "P_hevc member to play one from " + kDash + none + "REFUSING to create a session."},
      {"hevc_absent", "this bundle's manifest names P_hevc 'prior.mov' and the file is not there (" +
                          fx("hevc_absent") + "/prior.mov) " + kDash +
                          " the renderer has no warp prior. REFUSING to create a session."},
      {"rgb_named", "this bundle's manifest names its raw warp prior 'prior_rgb.f16' (P_rgb) but ka::Identity maps "
                    "the welded name P.f16 and would find nothing " + kDash +
                        " it maps NOTHING silently and Identity::P(si) is then an offset from a null pointer. "
                        "REFUSING rather than rendering off a prior nothing will read."},
      {"unsafe_hevc", "manifest: unsafe member name for P_hevc: '../outside.mov' (must be a relative path inside the "
                      "bundle)"},
      {"unsafe_rgb", "manifest: unsafe member name for P_rgb: '/etc/passwd' (must be a relative path inside the "
                     "bundle)"},
      {"raw_unreadable", "this bundle's warp prior does not open: neither " + fx("raw_unreadable") + "/P.f16 nor " +
                             fx("raw_unreadable") + "/fs_red.f16 is readable and its P_hevc member 'P_hevc.mov' "
                             "cannot be opened (" + fx("raw_unreadable") + "/P_hevc.mov) " + kDash + none +
                             "REFUSING to create a session."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(identityError(fx(c.dir)), c.message);
    // Every refusal leaves nothing mapped under the bundle's folder.
    EXPECT_EQ(mappingsUnder(fx(c.dir)), 0);
  }
  // The check alone gives the same answers for the cases it owns.
  for (const char* dir : {"nothing", "hevc_absent", "rgb_named"}) {
    SCOPED_TRACE(dir);
    try {
      // The check on its own must throw the same text that full construction gives for these three
      // bundles; returning normally is a failure.
      ka::ensureIdentityMembers(ka::loadManifest(fx(dir)));
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), identityError(fx(dir)));
    }
  }
}

// Each member one byte short and one byte long; nothing stays mapped after the refusal.
TEST(Identity, ExactMemberSizes) {
  const char* members[] = {"pooled64.f16", "P.f16", "fs_red.f16", "M.f32"};
  for (const char* member : members) {
    for (int delta : {-1, 1}) {
      SCOPED_TRACE(std::string(member) + (delta < 0 ? " short" : " long"));
      TempDir tmp;
      fs::copy(fx("full"), tmp.path(), fs::copy_options::recursive);
      const std::string path = tmp / member;
      // A single byte either way must be refused with the member's full path.
      fs::resize_file(path, fs::file_size(path) + delta);
      EXPECT_EQ(identityError(tmp.path()), "size mismatch " + path);
      EXPECT_EQ(mappingsUnder(tmp.path()), 0);
    }
  }
}

TEST(Identity, MissingPooledFeatures) {
  TempDir tmp;
  fs::copy(fx("full"), tmp.path(), fs::copy_options::recursive);
  fs::remove(tmp / "pooled64.f16");
  // A missing member is reported as "cannot open" with its path, not as a size mismatch.
  EXPECT_EQ(identityError(tmp.path()), "cannot open " + tmp / "pooled64.f16");
  EXPECT_EQ(mappingsUnder(tmp.path()), 0);
}

TEST(Identity, ReleasesEveryMapping) {
  const std::string dir = fx("full");
  {
    const ka::Manifest m = ka::loadManifest(dir);
    ka::Identity id(m);
    // While the identity lives, exactly three mappings are held under the bundle, and the count
    // drops to zero once it is destroyed.
    EXPECT_EQ(mappingsUnder(dir), 3);
  }
  EXPECT_EQ(mappingsUnder(dir), 0);
}

TEST(Identity, RescalesTransformsToCanvas) {
  struct Case {
    const char* dir;
    const char* expected;  // numpy's float32(float64(M) * scale), or the member itself
  };
  const Case cases[] = {
      {"stamp", "M_expected.f32"},
      {"stamp_odd", "M_expected.f32"},
      {"full", "M.f32"},  // stamp equal to the canvas: bit for bit unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const ka::Manifest m = ka::loadManifest(fx(c.dir));
    ka::Identity id(m);
    std::vector<uint32_t> want = readArray<uint32_t>(fx(c.dir) + "/" + c.expected);
    ASSERT_EQ(want.size(), size_t(id.NT) * 6);
    for (int si = 0; si < id.NT; ++si)
      for (int j = 0; j < 6; ++j) {
        uint32_t got;
        // Entries are compared as bit patterns, so a sign of zero or a last-bit rounding
        // difference from the expected array counts as a failure.
        std::memcpy(&got, id.M(si) + j, 4);
        EXPECT_EQ(got, want[si * 6 + j]) << "frame " << si << " entry " << j;
      }
  }
}

TEST(Identity, RescaleWithoutStamp) {
  ka::Manifest m = ka::loadManifest(fx("full"));
  ka::Identity id(m);
  // The manifest is altered only after construction, so the stamp check is reached through
  // rescaleM alone.
  m.M_src_w = 0;
  try {
    id.rescaleM(m);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "ka::Identity: manifest carries no paste-space stamp (M_src_w/M_src_h) " + kDash +
                  " refusing to paste M without knowing the space it was authored in");
  }
}

TEST(Identity, NonFiniteTransformsRefused) {
  for (const char* dir : {"m_nan", "m_inf"}) {
    SCOPED_TRACE(dir);
    // A NaN or an infinity in one frame's transform refuses the whole identity, naming the member
    // and the frame index.
    EXPECT_EQ(identityError(fx(dir)), "ka::Identity: " + fx(dir) +
                                          "/M.f32 carries a paste transform that is not finite for source frame 2 " +
                                          kDash + " refusing to paste with it");
    EXPECT_EQ(mappingsUnder(fx(dir)), 0);
  }
}

// A prior beyond 4 GiB, on sparse files: the last frame is reached through 64-bit offsets.
TEST(Identity, SixtyFourBitOffsets) {
  TempDir tmp;
  const int nt = 1400, crop = 512;
  ka_test::writeBytes(tmp / "manifest.json",
                      R"({"format": "ka-bundle-v0", "agent": "big", "NT": 1400, "H": 48, "W": 64, "M_src_w": 64,
                          "M_src_h": 48, "crop": 512, "amount": 1.3, "sigma": 2.0, "ksize": 13, "frames": 0})");
  // frame = 512*512*6 = 1572864 bytes, and total = 1572864*1400 = 2202009600, which is past 2^31
  // so a 32-bit signed offset could not reach the last frame.
  const uint64_t frame = uint64_t(crop) * crop * 6;
  const uint64_t total = frame * nt;
  ASSERT_GT(total, uint64_t(1) << 31);
  // The file is grown to size with ftruncate and a 2-byte marker is written at the offset given;
  // every other byte reads as zero.
  auto sparse = [&](const std::string& path, uint64_t size, uint64_t at, uint16_t marker) {
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
    ASSERT_EQ(::pwrite(fd, &marker, 2, off_t(at)), 2);
    ::close(fd);
  };
  // The marker sits at the last two bytes of the last frame, which is element 3*crop*crop-1 of
  // P(nt-1), as the check below reads.
  sparse(tmp / "P.f16", total, frame * (nt - 1) + frame - 2, 0x3C00);
  sparse(tmp / "pooled64.f16", uint64_t(nt) * 131072, uint64_t(nt - 1) * 131072, 0x4000);
  // Six zero floats, 24 bytes, for each frame's transform.
  ka_test::writeBytes(tmp / "M.f32", std::string(size_t(nt) * 24, '\0'));
  const ka::Manifest m = ka::loadManifest(tmp.path());
  ka::Identity id(m);
  EXPECT_EQ(id.P(nt - 1)[3 * crop * crop - 1], 0x3C00);
  EXPECT_EQ(id.P(nt - 1)[0], 0);
  EXPECT_EQ(id.pooled64(nt - 1)[0], 0x4000);
  // The mapping covers the whole prior, all 2202009600 bytes.
  EXPECT_EQ(id.pMap.size(), total);
}

// A crop whose prior size overflows 64 bits is refused by name, not wrapped into a small size.
TEST(Identity, PriorSizeBeyondSixtyFourBits) {
  TempDir tmp;
  ka_test::writeBytes(tmp / "manifest.json",
                      R"({"format": "ka-bundle-v0", "agent": "huge", "NT": 1, "H": 48, "W": 64, "M_src_w": 64,
                          "M_src_h": 48, "crop": 2147483647, "amount": 1.3, "sigma": 2.0, "ksize": 13, "frames": 0})");
  ka_test::writeBytes(tmp / "pooled64.f16", std::string(131072, '\0'));
  ka_test::writeBytes(tmp / "P.f16", std::string(6, '\0'));
  ka_test::writeBytes(tmp / "M.f32", std::string(24, '\0'));
  EXPECT_EQ(identityError(tmp.path()),
            "ka::Identity: the size of P.f16 for NT=1 at crop 2147483647 does not fit 64 bits " + kDash + " refusing");
  EXPECT_EQ(mappingsUnder(tmp.path()), 0);
}

TEST(Drive, ReadsTracks) {
  for (const char* dir : {"full", "canonical"}) {
    SCOPED_TRACE(dir);
    // The two fixtures spell the same tracks under different folder and file names.
    const bool canon = std::string(dir) == "canonical";
    const std::string d = fx(dir) + (canon ? "/idle_loop/" : "/drive/");
    ka::Manifest m = ka::loadManifest(fx(dir));
    ka::Drive drv = ka::loadDrive(m);
    EXPECT_EQ(drv.frames, m.frames);
    EXPECT_EQ(drv.xs, readArray<float>(d + (canon ? "source_keypoints.f32" : "xs.f32")));
    EXPECT_EQ(drv.xd, readArray<float>(d + (canon ? "driven_keypoints.f32" : "xd.f32")));
    EXPECT_EQ(drv.si, readArray<int32_t>(d + (canon ? "source_index.i32" : "si.i32")));
    // Each frame holds 63 source keypoint floats.
    EXPECT_EQ(drv.xs.size(), size_t(m.frames) * 63);
  }
}

TEST(Drive, Refusals) {
  struct Case {
    const char* dir;
    std::string message;
  };
  const Case cases[] = {
      {"si_neg", "drive: si out of range"},
      {"si_nt", "drive: si out of range"},
      {"frames_neg", "drive: the manifest says frames=-3; an idle-loop track cannot have a negative length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    try {
      ka::loadDrive(ka::loadManifest(fx(c.dir)));
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A zero-length track loads without error and with all three arrays empty.
  ka::Drive empty = ka::loadDrive(ka::loadManifest(fx("frames0")));
  EXPECT_EQ(empty.frames, 0);
  EXPECT_TRUE(empty.xs.empty() && empty.xd.empty() && empty.si.empty());
}

TEST(Drive, ExactTrackSizes) {
  // Each track one byte short or long is refused with its path. A removed track is then reported
  // as "cannot open".
  for (const char* member : {"drive/xs.f32", "drive/xd.f32", "drive/si.i32"}) {
    for (int delta : {-1, 1}) {
      SCOPED_TRACE(std::string(member) + (delta < 0 ? " short" : " long"));
      TempDir tmp;
      fs::copy(fx("full"), tmp.path(), fs::copy_options::recursive);
      const std::string path = tmp / member;
      fs::resize_file(path, fs::file_size(path) + delta);
      try {
        ka::loadDrive(ka::loadManifest(tmp.path()));
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "size mismatch " + path);
      }
    }
  }
  TempDir tmp;
  fs::copy(fx("full"), tmp.path(), fs::copy_options::recursive);
  fs::remove(tmp / "drive/xd.f32");
  try {
    ka::loadDrive(ka::loadManifest(tmp.path()));
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open " + tmp / "drive/xd.f32");
  }
}

// Every binary16 pattern against numpy's widening; NaNs keep their sign.
TEST(HalfToFloat, EveryPatternMatchesNumpy) {
  std::vector<uint16_t> h = readArray<uint16_t>(fx("halves/all.u16"));
  std::vector<float> want = readArray<float>(fx("halves/all.f32"));
  ASSERT_EQ(h.size(), 65536u);
  // One extra slot holds a sentinel, so a write past n values would show.
  std::vector<float> got(h.size() + 1, 12345.0f);
  ka::halfToFloat(h.data(), got.data(), h.size());
  EXPECT_EQ(got.back(), 12345.0f);  // writes n values, no more
  for (size_t i = 0; i < h.size(); ++i) {
    // NaN payload bits are not compared, only NaN-ness and sign.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << std::hex << i;
      EXPECT_EQ(std::signbit(got[i]), std::signbit(want[i])) << std::hex << i;
      continue;
    }
    // Every other value must match bit for bit, so signed zeros and subnormals are checked
    // exactly.
    uint32_t a, b;
    std::memcpy(&a, &got[i], 4);
    std::memcpy(&b, &want[i], 4);
    ASSERT_EQ(a, b) << "pattern 0x" << std::hex << i;
  }
  float untouched = 7.0f;
  // With n of 0, nothing is written, even through a one-float destination.
  ka::halfToFloat(h.data(), &untouched, 0);
  EXPECT_EQ(untouched, 7.0f);
}

}  // namespace
