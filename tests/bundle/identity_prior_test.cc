// The identity's warp prior played from its video member: lazy opening, frame order,
// the reporting accessors, retries and the closing line.
#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bundle/ka_bundle.h"
#include "bundle/ka_driver.h"
#include "media_check.h"

using namespace ka_test;
namespace fs = std::filesystem;

namespace {

const char* const kDash = "\u2014";
constexpr int kCrop = 32;

// An identity with the manifest it refers to; both go when the last pointer does.
struct Held {
  explicit Held(const std::string& dir) : manifest(ka::loadManifest(dir)), id(manifest) {}
  ka::Manifest manifest;
  ka::Identity id;
};

std::shared_ptr<ka::Identity> identity(const std::string& dir) {
  auto held = std::make_shared<Held>(dir);
  return std::shared_ptr<ka::Identity>(held, &held->id);
}

std::string closingLine(uint64_t seeks, const std::string& name) {
  return "[ka-prior] closed: " + std::to_string(seeks) + " source seek(s) over the session (" + name + ")";
}

TEST(IdentityPrior, MappedPriorNeedsNoCursor) {
  StderrCapture err;
  auto id = identity(media() + "/mode1");
  EXPECT_EQ(id->priorBackend(), "mmap P.f16");
  id->walkP(3);
  EXPECT_EQ(id->priorSeeks(), 0u);
  EXPECT_EQ(id->priorResidentBytes(), 0u);
  EXPECT_EQ(id->P(2), reinterpret_cast<const uint16_t*>(id->pMap.data() + size_t(2) * kCrop * kCrop * 6));
  std::vector<uint16_t> copy(3 * kCrop * kCrop, 0xFFFF);
  id->copyP(2, copy.data());
  EXPECT_EQ(copy, std::vector<uint16_t>(copy.size(), 0));  // the member is zero-filled
  EXPECT_FALSE(id->priorCursor);
  id.reset();
  EXPECT_EQ(err.take(), "");
}

TEST(IdentityPrior, VideoPriorPlaysInOrderBackwardsAndRepeated) {
  EnvVar hw("KA_DRIVER_HWDEC", "0");
  StderrCapture err;
  auto id = identity(media() + "/prior");
  ASSERT_FALSE(id->priorPath.empty());
  EXPECT_FALSE(id->priorCursor);
  const std::string backend = id->priorBackend();  // opens the cursor
  ASSERT_TRUE(id->priorCursor);
  EXPECT_EQ(backend, id->priorCursor->name);
  EXPECT_EQ(backend.rfind("hevc444/libavcodec ", 0), 0u) << backend;
  EXPECT_EQ(id->priorResidentBytes(), id->priorCursor->residentBytes());
  EXPECT_GE(id->priorResidentBytes(), size_t(14) * kCrop * kCrop * 6);

  std::vector<int> order;
  for (int si = 0; si < 24; ++si) order.push_back(si);   // in order: no seek
  for (int si = 23; si >= 0; --si) order.push_back(si);  // backwards: 11 steps from the ring
  for (int k = 0; k < 3; ++k) order.push_back(0);        // repeated: the ring again
  for (size_t k = 0; k < order.size(); ++k) {
    const int si = order[k];
    ASSERT_EQ(priorErrors(id->P(si), kCrop, si), 0u) << "pull " << k << " si=" << si;
    if (k == 23) {
      EXPECT_EQ(id->priorSeeks(), 0u);
    }
  }
  // Going back, the ring serves frames 22 to 12 (ten or eleven of them, as far as the
  // decode thread had run ahead) and every frame below needs its own source seek.
  const uint64_t seeks = id->priorSeeks();
  EXPECT_GE(seeks, 10u);
  EXPECT_LE(seeks, 12u);
  // walkP keeps the cursor in step without handing anything out.
  id->walkP(7);
  EXPECT_EQ(id->priorCursor->position(), 8);
  const uint64_t total = id->priorSeeks();
  const std::string name = id->priorCursor->name;
  id.reset();
  std::vector<std::string> got = lines(err.take());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), closingLine(total, name));
}

TEST(IdentityPrior, ReducedFeaturesOpenTheVideoOnlyForP) {
  EnvVar hw("KA_DRIVER_HWDEC", "0");
  {
    StderrCapture err;
    auto id = identity(media() + "/mode2_video");
    EXPECT_TRUE(id->priorPath.empty());
    EXPECT_EQ(id->priorBackend(), "none");
    EXPECT_EQ(id->priorSeeks(), 0u);
    EXPECT_EQ(id->priorResidentBytes(), 0u);
    id->walkP(1);
    EXPECT_FALSE(id->priorCursor);
    for (int si : {0, 3, 1}) EXPECT_EQ(priorErrors(id->P(si), kCrop, si), 0u) << si;
    ASSERT_TRUE(id->priorCursor);
    EXPECT_EQ(id->priorBackend(), "none");
    const std::string name = id->priorCursor->name;
    const uint64_t seeks = id->priorCursor->seeks();
    id.reset();
    EXPECT_EQ(lines(err.take()).back(), closingLine(seeks, name));
  }
  auto id = identity(media() + "/mode2");
  EXPECT_EQ(errorOf([&] { id->P(0); }),
            "this bundle carries neither a raw P.f16 nor P_hevc.mov (" + id->manifest.dir + "/P_hevc.mov) " + kDash +
                " there is no warp prior to play. REFUSING to create a session.");
  EXPECT_FALSE(id->priorCursor);
}

// A first opening that fails stores nothing; the next call opens the member once it can
// be played.
TEST(IdentityPrior, RetriesAfterAFailedFirstOpen) {
  struct Case {
    const char* bundle;
    bool video;  // mode 3: the member exists at construction and goes away
  } cases[] = {{"prior", true}, {"mode2", false}};
  EnvVar hw("KA_DRIVER_HWDEC", "0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle);
    TempDir tmp;
    const std::string dir = tmp / "b";
    fs::copy(media() + "/" + c.bundle, dir, fs::copy_options::recursive);
    auto id = identity(dir);
    const std::string member = dir + "/P_hevc.mov";
    const std::string aside = tmp / "aside.mov";
    if (c.video) fs::rename(member, aside);
    else fs::copy_file(media() + "/prior_small.mov", aside);
    StderrCapture err;
    const std::string refusal = "this bundle carries neither a raw P.f16 nor P_hevc.mov (" + id->manifest.dir +
                                "/P_hevc.mov) " + kDash + " there is no warp prior to play. REFUSING to create a session.";
    EXPECT_EQ(errorOf([&] { id->P(1); }), refusal);
    EXPECT_EQ(errorOf([&] { id->prior(); }), refusal);
    EXPECT_FALSE(id->priorCursor);
    fs::rename(aside, member);
    ASSERT_NE(id->prior(), nullptr);
    EXPECT_EQ(priorErrors(id->P(1), kCrop, 1), 0u);
    ka::DriverCursor* first = id->priorCursor.get();
    EXPECT_EQ(id->prior(), first);  // opened once
  }
}

// The director's prefetch thread and the runtime pull the prior at once; the copying
// accessors hold the cursor while they copy, so no frame is torn.
TEST(IdentityPrior, TwoThreadsCopyThePriorAtOnce) {
  EnvVar hw("KA_DRIVER_HWDEC", "0");
  StderrCapture err;
  auto id = identity(media() + "/prior");
  std::atomic<int> bad{0};
  const std::vector<uint8_t> ys = expectBytes("expect_y.bin");
  auto worker = [&](unsigned seed, bool asFloat) {
    std::mt19937 rng(seed);
    std::vector<uint16_t> half(3 * kCrop * kCrop);
    std::vector<float> wide(half.size());
    int si = int(seed % 24);
    for (int k = 0; k < 150; ++k) {
      si = rng() % 4 == 0 ? int(rng() % 24) : (si + 1) % 24;
      if (asFloat) {
        id->floatP(si, wide.data());
        const float want = _cvtsh_ss(priorHalf(ys[si]));
        for (float v : wide) bad += v != want;
      } else {
        id->copyP(si, half.data());
        bad += int(priorErrors(half.data(), kCrop, si));
      }
      if (k % 10 == 0) id->walkP((si + 1) % 24);
    }
  };
  std::atomic<bool> done{false};
  std::thread a(worker, 1u, false), b(worker, 13u, true);
  // A host's report reads the figures while the pulls run.
  std::thread report([&] {
    while (!done) {
      if (id->priorResidentBytes() < size_t(14) * kCrop * kCrop * 6) bad++;
      (void)id->priorSeeks();
      std::this_thread::yield();
    }
  });
  a.join();
  b.join();
  done = true;
  report.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
