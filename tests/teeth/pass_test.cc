// Teeth pass: retrieval and blend against the fixture builder's numpy oracle, the hold
// protocol, the candidate list and selection rules, the refusals, the offline run and
// byte identity across worker counts.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ka/ka.h"
#include "kernels/ka_simd.h"
#include "ka_test_util.h"
#include "teeth/ka_tessera.h"

namespace {

using namespace ka::tessera;
using ka_test::errorOf;
using ka_test::readBytes;

std::string fx(const std::string& rel) { return ka_test::fixture("teeth-pass") + "/" + rel; }

// Copies a whole file as native-endian elements of T; trailing bytes short of a whole element are
// dropped.
template <class T>
std::vector<T> readArray(const std::string& path) {
  const std::string s = readBytes(path);
  std::vector<T> v(s.size() / sizeof(T));
  std::memcpy(v.data(), s.data(), v.size() * sizeof(T));
  return v;
}

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Holds one fixture directory: bank, head, configuration, frames, masks and optional per-frame
// shift overrides.
struct Case {
  BankData bank;
  HeadWeights head;
  ServeConfig config;
  std::string headPt, headJson;
  std::vector<uint8_t> frames, pis;
  std::vector<int32_t> shifts;
  int nFrames = 0;
  // Canvas pixel count. Frames are packed one after another at three bytes a pixel, and masks at
  // one byte a pixel.
  size_t px() const { return size_t(bank.stamp.canvas_w) * size_t(bank.stamp.canvas_h); }
  const uint8_t* rgb(int i) const { return frames.data() + size_t(i) * px() * 3; }
  const uint8_t* pi(int i) const { return pis.data() + size_t(i) * px(); }
  // Shifts are stored as (dy, dx) pairs, one per frame. A pair whose first value is -10000, or no
  // shifts file at all, means no override.
  const int32_t* shift(int i) const {
    return shifts.empty() || shifts[2 * size_t(i)] == -10000 ? nullptr : &shifts[2 * size_t(i)];
  }
};

Case loadCase(const std::string& name) {
  Case c;
  const std::string d = fx(name) + "/";
  const auto stamp = readArray<int32_t>(d + "stamp.i32");
  // The stamp file is twelve int32 values copied raw into the struct.
  std::memcpy(&c.bank.stamp, stamp.data(), sizeof c.bank.stamp);
  c.bank.track = readArray<uint8_t>(d + "track.u8");
  c.bank.cent = readArray<double>(d + "cent.f64");
  c.bank.aperture = readArray<double>(d + "aperture.f64");
  const auto canon = readArray<double>(d + "canon.f64");
  c.bank.c_canon[0] = canon[0];
  c.bank.c_canon[1] = canon[1];
  // The donor count follows the aperture array, one value per donor.
  c.bank.n_donors = int32_t(c.bank.aperture.size());
  c.headPt = readBytes(d + "head.pt");
  c.headJson = readBytes(d + "config.json");
  // The head and configuration go through loadHeadPt and fromHeadMemberJson, so a bad fixture
  // throws here.
  c.head = loadHeadPt(std::vector<uint8_t>(c.headPt.begin(), c.headPt.end()));
  c.config = ServeConfig::fromHeadMemberJson(c.headJson);
  c.frames = readArray<uint8_t>(d + "frames.u8");
  c.pis = readArray<uint8_t>(d + "pi.u8");
  if (ka_test::exists(d + "shifts.i32")) c.shifts = readArray<int32_t>(d + "shifts.i32");
  // The frame count follows the mask file, one canvas of bytes per frame.
  c.nFrames = int(c.pis.size() / c.px());
  return c;
}

// Checks each stage of retrieval against the oracle's dumps bit for bit. The stages are shift
// derivation, the prepared map and divisors, the pooled query and weights, and the per-donor
// coarse and exact terms, followed by the final selection.
TEST(TeethPassOracle, IndexPreparationExactTermsAndSelection) {
  for (const char* name : {"planted", "seq", "ties"}) {
    SCOPED_TRACE(name);
    const Case c = loadCase(name);
    // prep takes the stage-by-stage calls and full takes the whole retrieve, each on its own pass,
    // so neither sees frames prepared by the other.
    TeethPass prep(c.bank, c.head, c.config);
    TeethPass full(c.bank, c.head, c.config);
    if (ka_test::exists(fx(name) + "/index.f16")) {
      EXPECT_EQ(prep.index, readArray<uint16_t>(fx(name) + "/index.f16"));
    }
    // Q is the number of pooled cells per channel. Each donor's pooled index holds three planes of
    // Q halves, hence the offset d * 3 * Q.
    const size_t Q = size_t(prep.Hq) * size_t(prep.Wq);
    for (int i = 0; i < c.nFrames; ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const std::string f = fx(name) + "/frame" + std::to_string(i) + "/";
      // Sentinels that show whether a failing derivation wrote its outputs.
      int32_t dy = 99, dx = 99;
      std::string reason;
      const bool ok = prep.deriveShift(c.pi(i), c.shift(i), &dy, &dx, &reason);
      if (ka_test::exists(f + "reason.txt")) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(reason, readBytes(f + "reason.txt"));
        EXPECT_EQ(dy, 99);  // outputs untouched on failure
        continue;
      }
      ASSERT_TRUE(ok) << reason;
      EXPECT_EQ(std::vector<int32_t>({dy, dx}), readArray<int32_t>(f + "shift.i32"));
      TeethPass::RetrieveWork w;
      prep.retrievePrepare(c.rgb(i), c.pi(i), dy, dx, &w);
      const auto map = readArray<float>(f + "map.f32");
      ASSERT_EQ(w.map.size(), map.size());
      EXPECT_EQ(std::memcmp(w.map.data(), map.data(), map.size() * 4), 0);
      const auto divs = readArray<float>(f + "divs.f32");
      EXPECT_EQ(bits(w.exactDiv), bits(divs[0]));
      EXPECT_EQ(bits(w.coarseDiv), bits(divs[1]));
      EXPECT_EQ(std::vector<int32_t>({w.rowLo, w.rowHi}), readArray<int32_t>(f + "rows.i32"));
      EXPECT_EQ(w.pooledQuery, readArray<uint16_t>(f + "pq.f16"));
      EXPECT_EQ(w.pooledWeights, readArray<uint16_t>(f + "pw.f16"));
      const auto coarse = readArray<float>(f + "coarse.f32");
      const auto exact = readArray<float>(f + "exact.f32");
      for (int d = 0; d < prep.n; ++d) {
        SCOPED_TRACE("donor " + std::to_string(d));
        // The raw pooled term is rounded to half precision and back, then divided by coarseDiv;
        // the oracle's coarse term must equal that bit for bit.
        float raw = ka::simd::retrieveTermPooled(prep.index.data() + size_t(d) * 3 * Q, w.pooledQuery.data(),
                                                 w.pooledWeights.data(), Q);
        uint16_t hb;
        ka::simd::f32ToF16(&raw, &hb, 1);
        float hr;
        ka::simd::f16ToF32(&hb, &hr, 1);
        EXPECT_EQ(bits(hr / w.coarseDiv), bits(coarse[size_t(d)]));
        // The exact term is read from the band rows [rowLo, rowHi) of the window at the prepared
        // origin.
        EXPECT_EQ(bits(prep.exactTermFromBand(d, c.rgb(i), w.rowOrigin, w.colOrigin, c.bank.stamp.canvas_w,
                                              w.map.data(), w.rowLo, w.rowHi)),
                  bits(exact[size_t(d)]));
      }
      // The full retrieve, given the shift and frame, must give the oracle's selection list.
      EXPECT_EQ(full.retrieve(c.rgb(i), c.pi(i), dy, dx), readArray<int32_t>(f + "sel.i32"));
    }
  }
}

// The oracle's first pick for frame 0 must be the planted donor. Each frame served alone must
// match the oracle's blended window within one level.
TEST(TeethPassOracle, PlantedDonorRanksFirstAndThePickerBlendMatches) {
  const Case c = loadCase("planted");
  const int planted = std::stoi(readBytes(fx("planted/planted.txt")));
  for (int i = 0; i < c.nFrames; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const std::string f = fx("planted") + "/frame" + std::to_string(i) + "/";
    if (i == 0) {
      EXPECT_EQ(readArray<int32_t>(f + "sel.i32").at(0), planted);
    }
    // Uses a fresh pass per frame: push only holds the frame and returns false, and flush emits it
    // alone, with no carry-over from earlier frames.
    TeethPass pass(c.bank, c.head, c.config);
    FrameResult r;
    EXPECT_FALSE(pass.push(0, c.rgb(i), c.pi(i), nullptr, &r));
    ASSERT_TRUE(pass.flush(&r));
    ASSERT_FALSE(r.skipped);
    EXPECT_EQ(r.count, c.config.K);
    EXPECT_EQ(r.mean, 0.0f);
    EXPECT_EQ(r.max, 0.0f);
    const auto want = readArray<uint8_t>(f + "window.u8");
    ASSERT_EQ(r.rgb.size(), want.size());
    int worst = 0;
    // Largest per-byte difference; one level allows for rounding in the blend.
    for (size_t k = 0; k < want.size(); ++k) worst = std::max(worst, std::abs(int(r.rgb[k]) - int(want[k])));
    EXPECT_LE(worst, 1);
  }
}

// With the identity fixture, the served window must equal the canvas's own bytes within one level.
TEST(TeethPassOracle, IdentityBankReproducesTheWindow) {
  const Case c = loadCase("identity");
  TeethPass pass(c.bank, c.head, c.config);
  FrameResult r;
  pass.push(7, c.rgb(0), c.pi(0), nullptr, &r);
  ASSERT_TRUE(pass.flush(&r));
  ASSERT_FALSE(r.skipped);
  const GeometryStamp& s = c.bank.stamp;
  int worst = 0;
  for (int y = 0; y < s.window_h; ++y)
    for (int x = 0; x < s.window_w; ++x)
      for (int ch = 0; ch < 3; ++ch) {
        // Window bytes are row-major, window_w pixels a row. The matching canvas byte is offset by
        // window_y0 rows and window_x0 columns.
        const int got = r.rgb[(size_t(y) * size_t(s.window_w) + size_t(x)) * 3 + size_t(ch)];
        const int own = c.rgb(0)[((size_t(s.window_y0 + y)) * size_t(s.canvas_w) + size_t(s.window_x0 + x)) * 3 + size_t(ch)];
        worst = std::max(worst, std::abs(got - own));
      }
  EXPECT_LE(worst, 1);
  EXPECT_EQ(pass.statFrames, 1u);
  EXPECT_GT(pass.statPixels, 0u);
}

// A small bank built in the test: stamp of the fixtures, n donors of flat colours.
struct Small {
  BankData bank;
  HeadWeights head;
  ServeConfig config;
  std::vector<uint8_t> rgb, pi;
  Small(int n = 6) {
    // Canvas 64x64, a 32x24 window at column 16 and row 20, pad 4 and shift_margin 2; the refusal
    // messages below quote these sizes.
    const int32_t st[12] = {64, 64, 16, 20, 32, 24, 4, 6, 18, 4, 28, 2};
    std::memcpy(&bank.stamp, st, sizeof st);
    // For this stamp a patch is 1344 bytes, so six donors need 8064 track bytes, the figure the
    // track-size refusal quotes.
    const size_t patch = size_t(bank.stamp.storedH() * bank.stamp.storedW() * 3);
    bank.n_donors = n;
    for (int d = 0; d < n; ++d) {
      // Donor d is the single flat colour 20 + 30 * d, so six donors run from 20 to 170 in steps
      // of 30.
      bank.track.insert(bank.track.end(), patch, uint8_t(20 + 30 * d));
      // Every centre equals c_canon, so no donor brings an offset of its own.
      bank.cent.push_back(30.0);
      bank.cent.push_back(32.0);
      bank.aperture.push_back(5.0);
    }
    bank.c_canon[0] = 30.0;
    bank.c_canon[1] = 32.0;
    const std::string pt = readBytes(fx("identity/head.pt"));  // the zero head
    head = loadHeadPt(std::vector<uint8_t>(pt.begin(), pt.end()));
    config.K = 4;
    // kshort equals the donor count, so every donor reaches the shortlist.
    config.kshort = n;
    // A hysteresis this large keeps carried donors in the list, which CandidateListTable relies
    // on.
    config.hysteresis = 1024;
    config.lookahead = 8;
    // A grey 200 canvas with a 12x12 mask square at rows 26 to 37 and columns 24 to 35. The square
    // lies inside the window's rows 20 to 43 and columns 16 to 47.
    rgb.assign(64 * 64 * 3, 200);
    pi.assign(64 * 64, 0);
    for (int y = 26; y < 38; ++y)
      for (int x = 24; x < 36; ++x) pi[size_t(y) * 64 + size_t(x)] = 255;
  }
};

// Each push emits the frame held from the previous push, and flush emits the last one.
TEST(TeethPassHold, OneFrameLaterAndFlushReturnsTheLast) {
  Small s;
  TeethPass pass(s.bank, s.head, s.config);
  FrameResult r;
  // A sentinel count that shows whether the first push wrote the result.
  r.count = -7;
  EXPECT_FALSE(pass.push(0, s.rgb.data(), s.pi.data(), nullptr, &r));
  EXPECT_EQ(r.count, -7);  // untouched
  // Frame 1 gets an empty mask, which shows up as a skip when it is emitted at push 2.
  std::vector<uint8_t> empty(64 * 64, 0);
  EXPECT_TRUE(pass.push(1, s.rgb.data(), empty.data(), nullptr, &r));  // frame 0 comes out
  EXPECT_FALSE(r.skipped);
  EXPECT_EQ(r.count, 4);
  EXPECT_EQ(pass.keptFrame, 0);
  // The carry-over written when frame 0 was emitted, kept to check that a skip leaves it alone.
  const std::vector<int32_t> keptAfter0 = pass.kept;
  EXPECT_TRUE(pass.push(2, s.rgb.data(), s.pi.data(), nullptr, &r));  // frame 1: skipped
  EXPECT_TRUE(r.skipped);
  EXPECT_EQ(r.reason, "empty-pi");
  EXPECT_EQ(r.count, 0);
  EXPECT_TRUE(r.rgb.empty());
  EXPECT_EQ(pass.keptFrame, 0);  // a skipped frame leaves the carry-over alone
  EXPECT_EQ(pass.kept, keptAfter0);
  const int32_t out[2] = {0, 5};
  // Carry-over applies only when kept belongs to the frame just before. Frame 2 follows the
  // skipped frame 1, so it starts fresh. The override given here, dx 5, goes with frame 3 and lies
  // beyond pad 4.
  EXPECT_TRUE(pass.push(3, s.rgb.data(), s.pi.data(), out, &r));  // frame 2: no carry-over (kept is of frame 0)
  EXPECT_FALSE(r.skipped);
  EXPECT_EQ(pass.keptFrame, 2);
  EXPECT_TRUE(pass.flush(&r));  // frame 3: shift override beyond pad
  EXPECT_TRUE(r.skipped);
  EXPECT_EQ(r.reason, "shift-out-of-range");
  // With nothing held, a second flush returns false.
  EXPECT_FALSE(pass.flush(&r));
  EXPECT_FALSE(pass.push(4, s.rgb.data(), s.pi.data(), nullptr, &r));  // a new hold
  EXPECT_TRUE(pass.flush(&r));
}

TEST(TeethPassHold, CandidateListTable) {
  // The zero head weighs every candidate alike, so with a large hysteresis the carry-over
  // after an emit is the candidate list itself, in order.
  struct Row {
    const char* name;
    std::vector<int32_t> kept;
    int keptFrame;
    std::vector<int32_t> sel, la;
    bool withLa;
    int K, lookahead;
    bool useLookahead;
    std::vector<int32_t> want;
  } rows[] = {
      {"fresh: look-ahead then own", {}, -2, {0, 1, 2, 3}, {3, 4}, true, 4, 8, true, {3, 4, 0, 1}},
      {"own entries already in la dropped, repeats kept", {}, -2, {1, 1, 2, 2}, {2, 5}, true, 6, 8, true, {2, 5, 1, 1}},
      {"carry-over first", {5, 4}, 9, {0, 4, 1, 2}, {1, 3}, true, 6, 8, true, {5, 4, 1, 3, 0, 2}},
      {"carry-over of an older frame ignored", {5, 4}, 8, {0, 4, 1, 2}, {1, 3}, true, 6, 8, true, {1, 3, 0, 4, 2}},
      {"look-ahead 0", {5}, 9, {0, 1, 2, 3}, {3, 4}, true, 4, 0, true, {5, 0, 1, 2}},
      {"look-ahead switched off", {5}, 9, {0, 1, 2, 3}, {3, 4}, true, 4, 8, false, {5, 0, 1, 2}},
      {"no look-ahead given", {}, -2, {2, 0, 1, 3}, {}, false, 4, 8, true, {2, 0, 1, 3}},
      {"cut to K keeps carried and look-ahead donors", {5, 4}, 9, {0, 1, 2, 3}, {3, 2}, true, 3, 8, true, {5, 4, 3}},
      {"look-ahead limited to lookahead entries", {}, -2, {0, 1, 2, 3}, {5, 4, 3}, true, 4, 1, true, {5, 0, 1, 2}},
      {"own selection cut to K first", {}, -2, {0, 1, 2, 3}, {}, false, 2, 8, true, {0, 1}},
  };
  // The rows show the order emit builds. Carried donors come first, when keptFrame is the frame
  // just before. Then come at most lookahead look-ahead donors, when useLookahead is set. Last is
  // the own selection cut to K, minus entries already placed but keeping its own repeats, and the
  // whole list is cut to K. In "carry-over first", 5 and 4 are carried and 1 and 3 come from
  // look-ahead; own 0,4,1,2 loses 4 and 1, giving 5,4,1,3,0,2.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Small s;
    s.config.K = r.K;
    s.config.lookahead = r.lookahead;
    s.config.useLookahead = r.useLookahead;
    TeethPass pass(s.bank, s.head, s.config);
    pass.kept = r.kept;
    pass.keptFrame = r.keptFrame;
    // A held frame built by hand, so emit is driven without push or retrieval.
    TeethPass::Pending p;
    p.frame = 10;
    p.rgb = s.rgb;
    p.pi = s.pi;
    p.sel = r.sel;
    p.ok = true;
    FrameResult out;
    pass.emit(p, r.withLa ? &r.la : nullptr, &out);
    EXPECT_EQ(out.count, int(r.want.size()));
    EXPECT_EQ(pass.kept, r.want);
    // keptFrame becomes the emitted frame whatever the list held.
    EXPECT_EQ(pass.keptFrame, 10);
  }
}

// With hysteresis 0 nothing is carried, though keptFrame still moves to the emitted frame 0.
TEST(TeethPassHold, HysteresisZeroCarriesNothing) {
  Small s;
  s.config.hysteresis = 0;
  TeethPass pass(s.bank, s.head, s.config);
  FrameResult r;
  pass.push(0, s.rgb.data(), s.pi.data(), nullptr, &r);
  pass.push(1, s.rgb.data(), s.pi.data(), nullptr, &r);
  EXPECT_TRUE(pass.kept.empty());
  EXPECT_EQ(pass.keptFrame, 0);
}

TEST(TeethPassRetrieval, SelectionTable) {
  struct Row {
    const char* name;
    std::vector<double> aperture;
    std::vector<float> coarse, exact;
    int kshort, cut, K;
    double tol;
    std::vector<int32_t> want;
  } rows[] = {
      {"exact rank within the shortlist", {5, 5, 5, 5}, {0.4f, 0.1f, 0.2f, 0.3f}, {0.1f, 0.4f, 0.3f, 0.2f}, 4, 4, 4, 0.3, {0, 3, 2, 1}},
      {"shortlist by coarse rank", {5, 5, 5, 5}, {0.4f, 0.1f, 0.2f, 0.3f}, {0.0f, 0.4f, 0.3f, 0.2f}, 2, 4, 2, 0.3, {2, 1}},
      {"coarse ties by donor index", {5, 5, 5, 5}, {0.2f, 0.2f, 0.2f, 0.1f}, {0.5f, 0.5f, 0.5f, 0.5f}, 4, 4, 4, 0.3, {3, 0, 1, 2}},
      {"exact ties keep coarse order", {5, 5, 5}, {0.3f, 0.1f, 0.2f}, {0.7f, 0.7f, 0.7f}, 3, 3, 3, 0.3, {1, 2, 0}},
      {"aperture tolerance 0 pads with repeats", {5, 6, 5, 5.0001}, {0.1f, 0.2f, 0.3f, 0.4f}, {0.1f, 0.2f, 0.3f, 0.4f}, 4, 4, 4, 0.0, {0, 2, 2, 2}},
      {"tolerance relative to the best", {10, 12.9, 13.1, 7}, {0.1f, 0.2f, 0.3f, 0.4f}, {0.1f, 0.2f, 0.3f, 0.4f}, 4, 4, 4, 0.3, {0, 1, 3, 3}},
      {"tiny aperture uses 1e-6", {0, 1e-7, 2e-6, 0}, {0.1f, 0.2f, 0.3f, 0.4f}, {0.1f, 0.2f, 0.3f, 0.4f}, 4, 4, 4, 1.0, {0, 1, 3, 3}},
      {"cut 0 gives the best alone", {5, 5, 5}, {0.3f, 0.1f, 0.2f}, {0.1f, 0.9f, 0.5f}, 3, 0, 3, 0.3, {0, 0, 0}},
      {"cut limits the scan", {5, 5, 5, 5}, {0.1f, 0.2f, 0.3f, 0.4f}, {0.1f, 0.2f, 0.3f, 0.4f}, 4, 2, 4, 0.3, {0, 1, 1, 1}},
      {"stops at K", {5, 5, 5, 5}, {0.1f, 0.2f, 0.3f, 0.4f}, {0.1f, 0.2f, 0.3f, 0.4f}, 4, 4, 2, 0.3, {0, 1}},
  };
  // The rows show the rule. The shortlist is the kshort lowest coarse terms, ties by donor index,
  // ordered by exact term with ties keeping coarse order. The first is best, and later ranks below
  // cut are accepted if their aperture is within tol of the best's, relative to it with a divisor
  // of at least 1e-6. Repeats of the last accepted pad the list, which stops at K. With apertures
  // 10, 12.9, 13.1 and 7 and tol 0.3, 13.1 is 31% off and dropped, giving 0, 1, 3, 3.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Small s(int(r.aperture.size()));
    s.bank.aperture = r.aperture;
    s.config.kshort = r.kshort;
    s.config.cut = r.cut;
    s.config.K = r.K;
    s.config.aperture_tol = r.tol;
    TeethPass pass(s.bank, s.head, s.config);
    // retrieveSelect takes the coarse and exact terms directly, skipping the image stages.
    EXPECT_EQ(pass.retrieveSelect(r.coarse, r.exact), r.want);
  }
}

TEST(TeethPassRetrieval, ShiftTable) {
  Small s;
  // c_canon[0] is compared with the mask's column mean and c_canon[1] with its row mean, as the
  // rows' numbers show.
  s.bank.c_canon[0] = 30.4;
  s.bank.c_canon[1] = 31.5;
  TeethPass pass(s.bank, s.head, s.config);
  struct Row {
    const char* name;
    std::vector<std::pair<int, uint8_t>> pixels;  // canvas index, mask byte
    std::vector<int32_t> shift;
    bool ok;
    int dy, dx;
    const char* reason;
  } rows[] = {
      {"empty mask", {}, {}, false, 0, 0, "empty-pi"},
      {"127 does not count", {{33 * 64 + 30, 127}}, {}, false, 0, 0, "empty-pi"},
      {"128 counts", {{33 * 64 + 30, 128}}, {}, true, 2, 0, ""},
      {"mean of two, ties to even", {{31 * 64 + 29, 255}, {32 * 64 + 32, 200}}, {}, true, 0, 0, ""},  // dy 0.0, dx 0.1
      {"2.5 rounds to 2", {{34 * 64 + 30, 255}}, {}, true, 2, 0, ""},
      {"-2.5 rounds to -2", {{29 * 64 + 30, 255}}, {}, true, -2, 0, ""},
      {"1.0 and 0.6", {{32 * 64 + 31, 255}, {33 * 64 + 31, 255}}, {}, true, 1, 1, ""},
      {"mouth beyond pad", {{40 * 64 + 30, 255}}, {}, false, 0, 0, "shift-out-of-range"},
      {"override inside pad skips the mask", {}, {-4, 4}, true, -4, 4, ""},
      {"override beyond pad", {{33 * 64 + 30, 255}}, {0, 5}, false, 0, 0, "shift-out-of-range"},
      {"override INT32_MIN", {}, {INT32_MIN, 0}, false, 0, 0, "shift-out-of-range"},
  };
  // The shift is the mean row and column of mask bytes of 128 or more, minus c_canon, rounded half
  // to even. One pixel at row 33 and column 30 gives 33 - 31.5 = 1.5, rounded to 2, and 30 - 30.4
  // = -0.4, rounded to 0. A shift beyond pad 4 on either axis is refused, and a given override
  // replaces the mask.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> pi(64 * 64, 0);
    for (auto [at, v] : r.pixels) pi[size_t(at)] = v;
    // Sentinels: a refused derivation must leave both untouched.
    int32_t dy = 77, dx = 77;
    std::string reason;
    const bool ok = pass.deriveShift(pi.data(), r.shift.empty() ? nullptr : r.shift.data(), &dy, &dx, &reason);
    EXPECT_EQ(ok, r.ok);
    EXPECT_EQ(reason, r.reason);
    EXPECT_EQ(dy, ok ? r.dy : 77);
    EXPECT_EQ(dx, ok ? r.dx : 77);
  }
}

TEST(TeethPassRetrieval, EmptyWindowWithoutAndWithAPreviousMap) {
  Small s;
  TeethPass pass(s.bank, s.head, s.config);
  std::vector<uint8_t> none(64 * 64, 0);
  TeethPass::RetrieveWork w;
  pass.retrievePrepare(s.rgb.data(), none.data(), 0, 0, &w);
  // An empty window gives exactDiv 1 and coarseDiv 1e-4, and the band spans every window row.
  EXPECT_EQ(w.exactDiv, 1.0f);
  EXPECT_EQ(w.coarseDiv, 1e-4f);
  EXPECT_EQ(w.rowLo, 0);
  EXPECT_EQ(w.rowHi, pass.H);
  // rowLo equal to rowHi is an empty band, whose sum is 0.
  EXPECT_EQ(pass.exactTermFromBand(0, s.rgb.data(), w.rowOrigin, w.colOrigin, 64, w.map.data(), 3, 3), 0.0f);
  // Grey 200 is teeth inside the mask: a full map, then an empty window decays it by 0.6.
  pass.retrievePrepare(s.rgb.data(), s.pi.data(), 0, 0, &w);
  const std::vector<float> first = w.map;
  pass.retrievePrepare(s.rgb.data(), none.data(), 0, 0, &w);
  // Each map value must be exactly 0.6 times the earlier one.
  for (size_t i = 0; i < first.size(); ++i) ASSERT_EQ(w.map[i], 0.6f * first[i]);
}

// The exact term from exactTermFromBand must equal, bit for bit, the SIMD range kernel run on a
// half-precision query and donor window built separately.
TEST(TeethPassRetrieval, TableAndSimdExactTermsAgree) {
  const Case c = loadCase("planted");
  TeethPass pass(c.bank, c.head, c.config);
  const GeometryStamp& s = c.bank.stamp;
  const size_t HW = size_t(pass.H) * size_t(pass.W);
  for (int i = 0; i < c.nFrames; ++i) {
    int32_t dy, dx;
    std::string reason;
    ASSERT_TRUE(pass.deriveShift(c.pi(i), nullptr, &dy, &dx, &reason));
    TeethPass::RetrieveWork w;
    pass.retrievePrepare(c.rgb(i), c.pi(i), dy, dx, &w);
    std::vector<uint16_t> query(3 * HW);
    // Each window row of the canvas, starting at the prepared origin, becomes one row of three
    // planes, with HW halves between planes.
    for (int r = 0; r < pass.H; ++r)
      ka::simd::rgb8ToPlanarF16(c.rgb(i) + (size_t(w.rowOrigin + r) * size_t(s.canvas_w) + size_t(w.colOrigin)) * 3,
                                query.data() + size_t(r) * size_t(pass.W), HW, size_t(pass.W));
    // Filled with 0xFFFF, a NaN half, so any row the kernel read but canonicalWindowF16Rows did
    // not write would show in the sum.
    std::vector<uint16_t> win(3 * HW, 0xFFFF);
    for (int d = 0; d < pass.n; ++d) {
      SCOPED_TRACE("frame " + std::to_string(i) + " donor " + std::to_string(d));
      pass.canonicalWindowF16Rows(d, win.data(), w.rowLo, w.rowHi);
      // The kernel's range is given in elements, rows times W.
      const float simd = ka::simd::retrieveTermExactRange(win.data(), query.data(), w.map.data(), HW,
                                                          size_t(w.rowLo) * size_t(pass.W),
                                                          size_t(w.rowHi) * size_t(pass.W));
      const float table = pass.exactTermFromBand(d, c.rgb(i), w.rowOrigin, w.colOrigin, s.canvas_w, w.map.data(),
                                                 w.rowLo, w.rowHi);
      EXPECT_EQ(bits(simd), bits(table));
    }
  }
}

TEST(TeethPassBlend, OverflowingLogitsGiveBlackNotUndefinedBytes) {
  Small s;
  s.head.cand0_b.assign(16, 1e30f);
  s.head.cand2_w.assign(s.head.cand2_w.size(), 1e30f);
  s.head.cand4_w.assign(s.head.cand4_w.size(), 1e30f);
  TeethPass pass(s.bank, s.head, s.config);
  FrameResult r;
  pass.push(0, s.rgb.data(), s.pi.data(), nullptr, &r);
  ASSERT_TRUE(pass.flush(&r));
  ASSERT_FALSE(r.skipped);
  // Inside the band and the mask the mix is NaN: the byte is 0.
  const int y = 8, x = 10;  // window pixel inside band and mask (canvas 28, 26)
  EXPECT_EQ(r.rgb[(size_t(y) * 32 + size_t(x)) * 3], 0);
  // Outside the mask the frame's own bytes stay.
  EXPECT_EQ(r.rgb[0], 200);
}

// A refusal case: one change to a fresh Small and the constructor's exact message.
struct Refusal {
  const char* name;
  std::function<void(Small&)> change;
  std::string message;
};

// The messages quote these limits: K 1 to 1024, kshort 1 to 65536, cut at most 65536, and
// hysteresis and lookahead 0 to 1024. The full head is 1008 + 16 + 2304 + 16 + 144 + 1 = 3489
// floats, so dropping one gives 3488. window_x0 3 minus pad 4 leaves the canvas. cent[3] is the
// second value of donor 1.
std::vector<Refusal> refusals() {
  return {
      {"no donor", [](Small& s) { s.bank.n_donors = 0; s.bank.track.clear(); s.bank.cent.clear(); s.bank.aperture.clear(); },
       "teeth: the bank holds no donor"},
      {"track size", [](Small& s) { s.bank.track.pop_back(); },
       "teeth: reference track is 8063 bytes, the stamp requires 8064 (n * stored_h * stored_w * 3) \xE2\x80\x94 a "
       "decoder that delivered a different pixel format would land here"},
      {"sidecar counts", [](Small& s) { s.bank.aperture.pop_back(); }, "teeth: bank sidecar arrays disagree with n_donors"},
      {"empty head", [](Small& s) { s.head = HeadWeights(); },
       "teeth: head weights hold 0 floats, not the BlendHead(16) candidate network"},
      {"short head", [](Small& s) { s.head.cand2_w.pop_back(); },
       "teeth: head weights hold 3488 floats, not the BlendHead(16) candidate network"},
      {"stamp", [](Small& s) { s.bank.stamp.pad = 0; },
       "teeth: GeometryStamp incoherent: pad/shift_margin must be positive;"},
      {"odd window", [](Small& s) { s.bank.stamp.window_w = 31; },
       "teeth: window 31x24 has an odd side; the blend head works at half resolution"},
      {"padded window leaves the canvas", [](Small& s) { s.bank.stamp.window_x0 = 3; },
       "teeth: window grown by pad 4 leaves the 64x64 canvas; shifted windows are read from the canvas"},
      {"huge canvas", [](Small& s) { s.bank.stamp.canvas_w = 20000; },
       "teeth: canvas 20000x64 exceeds 16384 pixels a side"},
      {"K 0", [](Small& s) { s.config.K = 0; }, "teeth: serve configuration K is 0, the pass serves 1 to 1024"},
      {"K too large", [](Small& s) { s.config.K = 1025; }, "teeth: serve configuration K is 1025, the pass serves 1 to 1024"},
      {"kshort 0", [](Small& s) { s.config.kshort = 0; }, "teeth: serve configuration kshort is 0, the pass serves 1 to 65536"},
      {"cut too large", [](Small& s) { s.config.cut = 70000; }, "teeth: serve configuration cut is 70000, the pass serves at most 65536"},
      {"negative hysteresis", [](Small& s) { s.config.hysteresis = -1; },
       "teeth: serve configuration hysteresis is -1, the pass serves 0 to 1024"},
      {"negative lookahead", [](Small& s) { s.config.lookahead = -3; },
       "teeth: serve configuration lookahead is -3, the pass serves 0 to 1024"},
      {"NaN centre", [](Small& s) { s.bank.cent[3] = NAN; }, "teeth: cent of donor 1 is not finite"},
      {"infinite canon", [](Small& s) { s.bank.c_canon[1] = INFINITY; }, "teeth: c_canon is not finite"},
      {"NaN aperture", [](Small& s) { s.bank.aperture[2] = NAN; }, "teeth: aperture of donor 2 is not finite"},
  };
}

// Each case starts from an unchanged Small, so exactly one thing is wrong at a time.
TEST(TeethPassConstruct, RefusalTable) {
  for (const Refusal& r : refusals()) {
    SCOPED_TRACE(r.name);
    Small s;
    r.change(s);
    EXPECT_EQ(errorOf([&] { TeethPass p(s.bank, s.head, s.config); }), r.message);
  }
}

// Centres of ±1e300 are held at ±2^30 in the pass's offsets rather than converted, and the pass
// still serves a frame; cent[0] lands in dx and cent[1] in dy.
TEST(TeethPassConstruct, HugeCentresAreClampedNotConverted) {
  Small s;
  s.bank.cent[0] = 1e300;
  s.bank.cent[1] = -1e300;
  TeethPass pass(s.bank, s.head, s.config);
  EXPECT_EQ(pass.dx[0], 1 << 30);
  EXPECT_EQ(pass.dy[0], -(1 << 30));
  FrameResult r;
  pass.push(0, s.rgb.data(), s.pi.data(), nullptr, &r);
  EXPECT_TRUE(pass.flush(&r));
}

// ---- Offline run

struct Batch {
  std::vector<uint8_t> track, frames, pi, out;
  std::vector<double> cent, canon, aperture;
  std::vector<int32_t> stamp, status, shifts;
  std::string pt, json;
  int n = 0, nFrames = 0;
  size_t winBytes = 0;
  // Copies a fixture into the flat arrays the C entry points take.
  explicit Batch(const Case& c) {
    track = c.bank.track;
    cent = c.bank.cent;
    canon = {c.bank.c_canon[0], c.bank.c_canon[1]};
    aperture = c.bank.aperture;
    stamp.resize(12);
    // The 48 bytes are the twelve int32 stamp values.
    std::memcpy(stamp.data(), &c.bank.stamp, 48);
    pt = c.headPt;
    json = c.headJson;
    frames = c.frames;
    pi = c.pis;
    n = c.bank.n_donors;
    nFrames = c.nFrames;
    winBytes = size_t(c.bank.stamp.window_w) * size_t(c.bank.stamp.window_h) * 3;
    // Output slots start as 0xAB and statuses as 42, so any slot or status the run never writes
    // stays visible.
    out.assign(winBytes * size_t(nFrames), 0xAB);
    status.assign(size_t(nFrames), 42);
  }
  // frames_ left at INT_MIN passes the fixture's own frame count; any other value, even 0 or
  // negative, is passed as given.
  int go(char* err, int cap, const int32_t* sh = nullptr, int frames_ = INT_MIN) {
    return ka_tessera_run_shift(track.data(), n, cent.data(), canon.data(), aperture.data(), stamp.data(),
                                reinterpret_cast<const uint8_t*>(pt.data()), int(pt.size()), json.c_str(),
                                frames.data(), pi.data(), sh, frames_ == INT_MIN ? nFrames : frames_, out.data(),
                                status.data(), err, cap);
  }
};

// The batch run must give, slot by slot, the windows a pass emits for the same frames, with every
// status 0.
TEST(TeethRun, MatchesThePassAndReportsStatus) {
  const Case c = loadCase("planted");
  Batch run(c);
  char err[64];
  ASSERT_EQ(run.go(err, sizeof err), 0);
  TeethPass pass(c.bank, c.head, c.config);
  FrameResult r;
  int k = 0;
  for (int i = 0; i < c.nFrames; ++i)
    if (pass.push(i, c.rgb(i), c.pi(i), nullptr, &r)) {
      ASSERT_FALSE(r.skipped);
      // All frames succeed, so the k-th emitted window fills slot k.
      EXPECT_EQ(std::memcmp(run.out.data() + size_t(k++) * run.winBytes, r.rgb.data(), run.winBytes), 0);
    }
  ASSERT_TRUE(pass.flush(&r));
  EXPECT_EQ(std::memcmp(run.out.data() + size_t(k) * run.winBytes, r.rgb.data(), run.winBytes), 0);
  EXPECT_EQ(run.status, std::vector<int32_t>(size_t(c.nFrames), 0));
  // Through ka_tessera_run too.
  Batch plain(c);
  EXPECT_EQ(ka_tessera_run(plain.track.data(), plain.n, plain.cent.data(), plain.canon.data(), plain.aperture.data(),
                           plain.stamp.data(), reinterpret_cast<const uint8_t*>(plain.pt.data()), int(plain.pt.size()),
                           plain.json.c_str(), plain.frames.data(), plain.pi.data(), plain.nFrames, plain.out.data(),
                           plain.status.data(), err, sizeof err),
            0);
  EXPECT_EQ(plain.out, run.out);
}

TEST(TeethRun, ShiftsSentinelAndSkippedSlots) {
  const Case c = loadCase("planted");
  Batch base(c);
  char err[64];
  ASSERT_EQ(base.go(err, sizeof err), 0);
  Batch run(c);
  const int32_t sh[8] = {-10000, 5, -1, 2, 0, 5, -10000, -3};  // frame 2: beyond pad
  ASSERT_EQ(run.go(err, sizeof err, sh), 0);
  // Only frame 2, whose override dx 5 exceeds the pad, fails, with status 1.
  EXPECT_EQ(run.status, std::vector<int32_t>({0, 0, 1, 0}));
  // Frame 0 is served as with its derived shift (-1, 2), the dx 5 of the sentinel ignored
  // (its look-ahead, frame 1 overridden to the same shift, is unchanged); frame 2's slot is
  // left as the caller had it.
  EXPECT_EQ(std::memcmp(run.out.data(), base.out.data(), run.winBytes), 0);
  EXPECT_EQ(std::vector<uint8_t>(run.out.begin() + std::ptrdiff_t(2 * run.winBytes),
                                 run.out.begin() + std::ptrdiff_t(3 * run.winBytes)),
            std::vector<uint8_t>(run.winBytes, 0xAB));
}

// Each row calls an entry point on a fresh batch with a message buffer of capacity cap. It expects
// return 1 and the message cut to cap - 1 bytes, zero-filled up to cap; "no frames" expects
// success instead.
TEST(TeethRun, FailureTable) {
  const Case c = loadCase("planted");
  struct Row {
    const char* name;
    std::function<int(Batch&, char*, int)> call;
    int cap;
    std::string message;
  } rows[] = {
      {"no frames", [](Batch& r, char* e, int cap) { return r.go(e, cap, nullptr, 0); }, 64, ""},
      {"negative frame count", [](Batch& r, char* e, int cap) { return r.go(e, cap, nullptr, -3); }, 64,
       "teeth: emitted 0 of -3 frames"},
      {"invalid stamp before the track is read",
       [](Batch& r, char* e, int cap) {
         // window_w becomes 0, with the track freed and most other pointers null. The expected
         // message is the stamp refusal, so the stamp is checked before these arrays are touched.
         r.stamp[4] = 0;
         r.track.clear();
         r.track.shrink_to_fit();
         return ka_tessera_run(nullptr, r.n, r.cent.data(), r.canon.data(), r.aperture.data(), r.stamp.data(), nullptr,
                               0, nullptr, nullptr, nullptr, r.nFrames, nullptr, nullptr, e, cap);
       },
       64, "teeth: GeometryStamp incoherent: window dims must be positive; band cols escape window; stored band cols "
           "escape patch;"},
      {"message cut to the buffer", [](Batch& r, char* e, int cap) { r.stamp[4] = 0; return r.go(e, cap); }, 20,
       "teeth: GeometryStam"},
      {"err_cap 1", [](Batch& r, char* e, int cap) { r.stamp[4] = 0; return r.go(e, cap); }, 1, ""},
      {"null json",
       [](Batch& r, char* e, int cap) {
         // This row and the next expect the standard library's own exception text, passed through
         // unchanged.
         return ka_tessera_run(r.track.data(), r.n, r.cent.data(), r.canon.data(), r.aperture.data(), r.stamp.data(),
                               nullptr, 0, nullptr, r.frames.data(), r.pi.data(), r.nFrames, r.out.data(),
                               r.status.data(), e, cap);
       },
       64, "basic_string: construction from null is not valid"},
      {"negative head length",
       [](Batch& r, char* e, int cap) {
         return ka_tessera_run(r.track.data(), r.n, r.cent.data(), r.canon.data(), r.aperture.data(), r.stamp.data(),
                               nullptr, -1, r.json.c_str(), r.frames.data(), r.pi.data(), r.nFrames, r.out.data(),
                               r.status.data(), e, cap);
       },
       64, "cannot create std::vector larger than max_size()"},
      {"n_donors 0",
       [](Batch& r, char* e, int cap) { r.n = 0; return r.go(e, cap); }, 80,
       "teeth: n_donors is 0, the pass needs at least one donor"},
      {"null bank array",
       [](Batch& r, char* e, int cap) {
         return ka_tessera_run(r.track.data(), r.n, nullptr, r.canon.data(), r.aperture.data(), r.stamp.data(),
                               nullptr, 0, r.json.c_str(), r.frames.data(), r.pi.data(), r.nFrames, r.out.data(),
                               r.status.data(), e, cap);
       },
       80, "teeth: a bank array (track, cent, c_canon or aperture) is null"},
      {"null frames",
       [](Batch& r, char* e, int cap) {
         return ka_tessera_run(r.track.data(), r.n, r.cent.data(), r.canon.data(), r.aperture.data(), r.stamp.data(),
                               reinterpret_cast<const uint8_t*>(r.pt.data()), int(r.pt.size()), r.json.c_str(),
                               nullptr, r.pi.data(), r.nFrames, r.out.data(), r.status.data(), e, cap);
       },
       80, "teeth: a frame or output array is null"},
      {"bad checkpoint",
       [](Batch& r, char* e, int cap) { r.pt = "tiny"; return r.go(e, cap); }, 80, "teeth: head .pt is not a zip"},
      // Valid as a stamp, but the stored patch it implies is 2^31 rows: refused before the copy.
      {"pad and shift_margin 2^30",
       [](Batch& r, char* e, int cap) {
         // stamp[6] is pad and stamp[11] is shift_margin, both set to 2^30.
         r.stamp[6] = r.stamp[11] = 1 << 30;
         return r.go(e, cap);
       },
       200,
       "teeth: window grown by pad 1073741824 leaves the " + std::to_string(c.bank.stamp.canvas_w) + "x" +
           std::to_string(c.bank.stamp.canvas_h) + " canvas; shifted windows are read from the canvas"},
      {"bad configuration",
       [](Batch& r, char* e, int cap) { r.json = "{}"; return r.go(e, cap); }, 200,
       "teeth: tessera_head.v1 config lacks the retrieval/temporal blocks of the v1 schema \xE2\x80\x94 refusing to "
       "serve defaults (W3-01)"},
      {"pass refusal",
       [](Batch& r, char* e, int cap) { r.json = "{\"retrieval\":{\"kshort\":9,\"aperture_tol\":0,\"cut\":3,\"K\":0},"
                                                "\"temporal\":{\"hysteresis\":1,\"lookahead\":1}}";
                                      return r.go(e, cap); }, 200,
       "teeth: serve configuration K is 0, the pass serves 1 to 1024"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Batch r(c);
    // cap + 8 bytes of 'Z' with a 'Q' at cap - 1. The checks below then see whether the last byte
    // inside the capacity is zeroed and the byte at cap left alone.
    std::vector<char> err(size_t(row.cap) + 8, 'Z');
    err[size_t(row.cap) - 1] = 'Q';
    const int rc = row.call(r, err.data(), row.cap);
    if (row.message.empty() && std::string(row.name) == "no frames") {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(err[0], 'Z');  // the buffer is not touched on success
      continue;
    }
    EXPECT_EQ(rc, 1);
    const std::string got(err.data());
    // A capacity of 20 keeps 19 characters, "teeth: GeometryStam", and a capacity of 1 keeps only
    // the terminator.
    EXPECT_EQ(got, row.message.substr(0, std::min(row.message.size(), size_t(row.cap) - 1)));
    for (size_t k = got.size(); k < size_t(row.cap); ++k) ASSERT_EQ(err[k], 0) << k;  // no stale bytes
    EXPECT_EQ(err[size_t(row.cap)], 'Z');  // nothing past the capacity
  }
  Batch r(c);
  r.stamp[4] = 0;
  // With a null buffer the failure still returns 1.
  EXPECT_EQ(r.go(nullptr, 64), 1);  // a null message buffer receives nothing
}

// Digest of every window of the planted case run through ka_tessera_run.
uint64_t runDigest() {
  const Case c = loadCase("planted");
  Batch run(c);
  char err[128];
  if (run.go(err, sizeof err) != 0) return 0;
  // Each output byte is xored in and then multiplied, so any changed byte or changed order alters
  // the digest. A failed run gives 0, which the test rejects.
  uint64_t hsh = 1469598103934665603ull;
  for (uint8_t b : run.out) hsh = (hsh ^ b) * 1099511628211ull;
  return hsh;
}

// Runs only in a child started by the test below, which names the output file in
// KA_TEETH_DIGEST_OUT.
TEST(TeethRunThreads, Child) {
  const char* out = std::getenv("KA_TEETH_DIGEST_OUT");
  if (!out) GTEST_SKIP() << "run by SameBytesAtOneAndEightThreads";
  ka_test::writeBytes(out, std::to_string(runDigest()));
}

TEST(TeethRunThreads, SameBytesAtOneAndEightThreads) {
  ka_test::TempDir tmp;
  std::vector<std::string> digests;
  // Each thread count runs in a fresh exec of this binary limited to the Child test, with
  // KA_CORE_THREADS set before that program starts.
  for (const char* threads : {"1", "8"}) {
    const std::string file = tmp / (std::string("digest") + threads);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("KA_CORE_THREADS", threads, 1);
      ::setenv("KA_TEETH_DIGEST_OUT", file.c_str(), 1);
      ::execl("/proc/self/exe", "pass_test", "--gtest_filter=TeethRunThreads.Child", static_cast<char*>(nullptr));
      // Reached only if execl fails; the status check then fails the test.
      std::_Exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    digests.push_back(readBytes(file));
  }
  EXPECT_NE(digests[0], "0");
  EXPECT_EQ(digests[0], digests[1]);
  // Both digests must also equal the one computed here, in this process.
  EXPECT_EQ(digests[0], std::to_string(runDigest()));
}

}  // namespace
