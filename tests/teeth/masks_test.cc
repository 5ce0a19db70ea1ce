// Compose mask, corpus geometry, lip contour and the streaming wrapper, against the
// fixture builder's numpy restatements and tables of cases.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ka_test_util.h"
#include "teeth/ka_lip_contour.h"
#include "teeth/ka_tessera_pi.h"
#include "teeth/ka_tessera_stream.h"

namespace {

using namespace ka::tessera;
using ka_test::errorOf;
using ka_test::readBytes;

// This is the square canvas side for every fixture here. Masks and fields are kS*kS, indexed
// row-major as y*kS+x, and colour crops are three such planes.
constexpr int kS = 96;

std::string fx(const std::string& rel) { return ka_test::fixture("teeth-masks") + "/" + rel; }

// Splits a tab-separated index into rows of columns. Blank lines are skipped, adjacent tabs yield
// empty columns, and a line without tabs gives a single column.
std::vector<std::vector<std::string>> readIndex(const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(readBytes(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> cols;
    size_t at = 0;
    for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) cols.push_back(line.substr(at, tab - at));
    cols.push_back(line.substr(at));
    rows.push_back(cols);
  }
  return rows;
}

// Reinterprets a raw fixture file as an array of T in host byte order; trailing bytes short of a
// whole T are dropped.
template <class T>
std::vector<T> readArray(const std::string& path) {
  const std::string s = readBytes(path);
  std::vector<T> v(s.size() / sizeof(T));
  std::memcpy(v.data(), s.data(), v.size() * sizeof(T));
  return v;
}

// Prints a float's bit pattern as eight hex digits, so manifest fields compare exactly: -0 differs
// from 0, and NaNs differ by payload.
std::string bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  char b[12];
  std::snprintf(b, sizeof b, "%08x", u);
  return b;
}

// Formats a Box as "x0 y0 x1 y1", the form the TSV indexes use.
std::string boxText(const Box& b) {
  return std::to_string(b.x0) + " " + std::to_string(b.y0) + " " + std::to_string(b.x1) + " " + std::to_string(b.y1);
}

// Each index row names a manifest and its expected text. That text is either "ok" followed by
// mode, corner-recovery flag, gate-scale bits, lip indices and pad/down bits, or the exact
// runtime_error message.
TEST(TeethPiManifest, ReadingTable) {
  const auto rows = readIndex(fx("manifests/index.tsv"));
  ASSERT_GT(rows.size(), 25u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r[0]);
    std::string got;
    try {
      const UnifiedPi u = UnifiedPi::fromManifestJson(readBytes(fx("manifests/" + r[0])), kS);
      std::string idx;
      for (size_t i = 0; i < u.lipIdx.size(); ++i) idx += (i ? "," : "") + std::to_string(u.lipIdx[i]);
      got = "ok " + u.mode + " " + std::to_string(int(u.cornerRecovery)) + " " + bits(u.propGateScale) + " " + idx +
            " " + bits(u.padX) + " " + bits(u.padY) + " " + bits(u.down);
      EXPECT_EQ(u.canvas, kS);
      // Every accepted manifest has one grid value per canvas column, and the x and y grids are
      // identical.
      ASSERT_EQ(u.gx.size(), size_t(kS));
      EXPECT_EQ(u.gx, u.gy);
    } catch (const std::runtime_error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, r[1]);
  }
}

// On a 512 canvas the grid runs from -1 at index 0 to 1 at 511. Index 255 is 2*255/511 - 1 =
// -1/511, computed in double and rounded once to float. Canvas 1 gives {-1} and canvas 0 an empty
// grid.
TEST(TeethPiManifest, Grids) {
  const std::string m = readBytes(fx("manifests/plain.json"));
  const UnifiedPi a = UnifiedPi::fromManifestJson(m, 512);
  EXPECT_EQ(a.gx[0], -1.0f);
  EXPECT_EQ(a.gx[511], 1.0f);
  EXPECT_EQ(a.gx[255], float(2.0 * 255 / 511 - 1.0));
  EXPECT_EQ(a.gx[255], float(-1.0 / 511));
  EXPECT_EQ(UnifiedPi::fromManifestJson(m, 1).gx, std::vector<float>{-1.0f});
  EXPECT_TRUE(UnifiedPi::fromManifestJson(m, 0).gx.empty());
}

// One row of kp/index.tsv: tag names the .u8 oracle file, row picks the keypoint row, corner
// selects the corner-recovery manifest, and box and centroid are expected text or the markers
// "any" and "none".
struct KpCase {
  std::string tag;
  int row;
  bool corner;
  std::string box, centroid;
};

std::vector<KpCase> kpCases() {
  std::vector<KpCase> out;
  for (const auto& r : readIndex(fx("kp/index.tsv"))) out.push_back({r[0], std::stoi(r[1]), r[2] == "1", r[3], r[4]});
  return out;
}

// Each keypoint row is 63 floats, three per point, and point k starts at 3*k; the other tests
// write kp[3*k] to move point k.
const float* kpRow(const std::vector<float>& rows, int i) { return rows.data() + size_t(i) * 63; }

TEST(TeethPiMask, BytesBoxesAndCentroidsMatchTheOracle) {
  const auto rows = readArray<float>(fx("kp/rows.f32"));
  const UnifiedPi plain = UnifiedPi::fromManifestJson(readBytes(fx("kp/manifest.json")), kS);
  const UnifiedPi cr = UnifiedPi::fromManifestJson(readBytes(fx("kp/manifest_cr.json")), kS);
  for (const KpCase& c : kpCases()) {
    SCOPED_TRACE(c.tag);
    const UnifiedPi& u = c.corner ? cr : plain;
    const float* kp = kpRow(rows, c.row);
    // Both buffers are prefilled with 7, so any pixel a mask function failed to write would show
    // up as a mismatch.
    std::vector<uint8_t> whole(kS * kS, 7), boxed(kS * kS, 7);
    u.piU8(kp, whole.data());
    u.piU8Boxed(kp, boxed.data());
    // The boxed variant must equal the whole-canvas one, so it has to write zeros outside its
    // support box as well.
    EXPECT_EQ(whole, boxed);
    if (c.box == "any") continue;  // huge but finite keypoints: only the agreement above is asserted
    EXPECT_EQ(whole, readArray<uint8_t>(fx("kp/" + c.tag + ".u8")));
    EXPECT_EQ(boxText(u.supportBox(kp)), c.box);
    double cx = -1, cy = -1;
    // cx is preset to -1 so the "none" branch can check that an empty mask leaves the outputs
    // untouched.
    const bool found = u.piU8Centroid(whole.data(), &cx, &cy);
    if (c.centroid == "none") {
      EXPECT_FALSE(found);
      EXPECT_EQ(cx, -1.0);
      continue;
    }
    ASSERT_TRUE(found);
    std::istringstream in(c.centroid);
    std::string sx, sy;
    in >> sx >> sy;
    // Exact equality with the oracle's printed values as parsed by strtod.
    EXPECT_EQ(cx, std::strtod(sx.c_str(), nullptr));
    EXPECT_EQ(cy, std::strtod(sy.c_str(), nullptr));
    double bx = -1, by = -1;
    // The overload limited to supportBox must give the same centroid, because the mask is zero
    // outside that box.
    ASSERT_TRUE(u.piU8Centroid(whole.data(), u.supportBox(kp), &bx, &by));
    EXPECT_EQ(bx, cx);
    EXPECT_EQ(by, cy);
  }
}

// canon is the centroid minus an offset, so the returned shift is the offset rounded half to even:
// 0.5→0, 1.5→2, -2.5→-2, -0.5→0, 2.5→2, 3.5→4, and 0.49→0.
TEST(TeethPiMask, ShiftsRoundHalfToEven) {
  const auto rows = readArray<float>(fx("kp/rows.f32"));
  const UnifiedPi u = UnifiedPi::fromManifestJson(readBytes(fx("kp/manifest.json")), kS);
  const float* kp = kpRow(rows, 2);  // the open mouth
  std::vector<uint8_t> mask(kS * kS);
  u.piU8Boxed(kp, mask.data());
  double cx, cy;
  ASSERT_TRUE(u.piU8Centroid(mask.data(), &cx, &cy));
  struct Row {
    double offX, offY;
    int dx, dy;
  } table[] = {{0.5, 1.5, 0, 2}, {-2.5, -0.5, -2, 0}, {2.5, 3.5, 2, 4}, {0.49, -1.5, 0, -2}};
  for (const Row& r : table) {
    SCOPED_TRACE(std::to_string(r.offX) + " " + std::to_string(r.offY));
    const double canon[2] = {cx - r.offX, cy - r.offY};
    // Subtracting from the centroid can perturb an offset's low bits, so the offsets are first
    // checked as near; the exact check below applies only to the y offsets that are whole halves.
    ASSERT_NEAR(cx - canon[0], r.offX, 1e-9);
    ASSERT_NEAR(cy - canon[1], r.offY, 1e-9);
    if (std::fmod(r.offY * 2, 1.0) == 0) {
      ASSERT_EQ(cy - canon[1], r.offY);  // halves are exact
    }
    int dy = 99, dx = 99;
    std::vector<uint8_t> got(kS * kS, 3);
    // piU8AndShift writes the same bytes as piU8Boxed and returns the rounded centre difference as
    // dy, dx.
    ASSERT_TRUE(u.piU8AndShift(kp, canon, got.data(), &dy, &dx));
    EXPECT_EQ(got, mask);
    EXPECT_EQ(dy, r.dy);
    EXPECT_EQ(dx, r.dx);
  }
  // An empty mask writes the zeros and leaves the shift alone; so do non-finite keypoints
  // and a non-finite centre.
  const double canon[2] = {cx, cy}, badCanon[2] = {NAN, cy};
  // Row 9 is the NaN keypoint row: the buffer must be zeroed, the call returns false, and dy keeps
  // its sentinel.
  for (int row : {9}) {
    int dy = 99, dx = 99;
    std::vector<uint8_t> got(kS * kS, 3);
    EXPECT_FALSE(u.piU8AndShift(kpRow(rows, row), canon, got.data(), &dy, &dx));
    EXPECT_EQ(got, std::vector<uint8_t>(kS * kS, 0));
    EXPECT_EQ(dy, 99);
  }
  int dy = 99, dx = 99;
  std::vector<uint8_t> got(kS * kS, 3);
  // With a NaN centre the mask is still written in full, but the call returns false and leaves dx
  // untouched.
  EXPECT_FALSE(u.piU8AndShift(kp, badCanon, got.data(), &dy, &dx));
  EXPECT_EQ(got, mask);
  EXPECT_EQ(dx, 99);
}

TEST(TeethPiMask, GateClosedAtTwoHundredthsAndOpenAtThree) {
  const auto rows = readArray<float>(fx("kp/rows.f32"));
  const UnifiedPi u = UnifiedPi::fromManifestJson(readBytes(fx("kp/manifest.json")), kS);
  float g = -1;
  // gateParams reports the gate through g, which is preset to -1.
  u.gateParams(kpRow(rows, 4), &g);  // half-height 0.02 (as a float, just around it)
  EXPECT_LT(g, 1e-3f);
  // At that half-height the byte mask is the lip ellipse alone.
  std::vector<float> lip(kS * kS);
  u.lipMask(kpRow(rows, 4), lip.data());
  std::vector<uint8_t> mask(kS * kS);
  u.piU8(kpRow(rows, 4), mask.data());
  // With the gate closed, every mask byte equals the quantised lip-ellipse value at that pixel.
  for (size_t i = 0; i < mask.size(); ++i) ASSERT_EQ(mask[i], StreamBorrow::quantise(lip[i])) << i;
  u.gateParams(kpRow(rows, 5), &g);
  EXPECT_NEAR(g, 1.0f, 1e-5f);
  u.gateParams(kpRow(rows, 3), &g);  // the wide-open demo mouth
  EXPECT_EQ(g, 1.0f);
}

TEST(TeethPiMask, DegenerateGateScalesKeepBoxedAndWholeMasksEqual) {
  const auto rows = readArray<float>(fx("kp/rows.f32"));
  for (const char* file : {"kp/manifest.json", "kp/manifest_cr.json"})
  for (const char* gs : {"\"prop_gate_scale\": 0", "\"prop_gate_scale\": \"1\"", "\"prop_gate_scale\": -1.5",
                         "\"prop_gate_scale\": nan", "\"prop_gate_scale\": 1e30", "\"prop_gate_scale\": 9"}) {
    SCOPED_TRACE(std::string(file) + " " + gs);
    std::string text = readBytes(fx(file));
    // Each degenerate gate scale is spliced over the literal "1.0" entry, and the ASSERT fails if
    // the fixture no longer contains that exact text.
    const size_t at = text.find("\"prop_gate_scale\": 1.0");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::strlen("\"prop_gate_scale\": 1.0"), gs);
    const UnifiedPi u = UnifiedPi::fromManifestJson(text, kS);
    // far is a copy of row 2 with a single coordinate pushed far out.
    std::vector<float> far(kpRow(rows, 2), kpRow(rows, 2) + 63);
    far[3 * 14] = -8.37e37f;  // the teeth radius overflows to infinity
    for (const float* kp : {kpRow(rows, 2), kpRow(rows, 3), static_cast<const float*>(far.data())}) {
      // r names the real keypoint row behind kp (far derives from row 2), for the lip-only
      // comparison below.
      const int r = kp == kpRow(rows, 3) ? 3 : 2;
      std::vector<uint8_t> whole(kS * kS), boxed(kS * kS);
      u.piU8(kp, whole.data());
      u.piU8Boxed(kp, boxed.data());
      EXPECT_EQ(whole, boxed);
      if (u.propGateScale == 0.0f && kp != far.data()) {  // a zero-size teeth ellipse adds nothing to the lips
        std::vector<float> lip(kS * kS);
        u.lipMask(kpRow(rows, r), lip.data());
        for (size_t i = 0; i < lip.size(); ++i) ASSERT_EQ(whole[i], StreamBorrow::quantise(lip[i])) << i;
      }
    }
  }
}

TEST(TeethPiMask, QuantisationTiesGoToEven) {
  const auto rows = readArray<float>(fx("kp/rows.f32"));
  const UnifiedPi u = UnifiedPi::fromManifestJson(readBytes(fx("kp/manifest.json")), kS);
  const float* kp = kpRow(rows, 3);
  std::vector<uint8_t> full(kS * kS);
  u.piU8(kp, full.data());
  // The first full-coverage pixel (byte 255) is the place where a field value shows through
  // unscaled.
  const size_t at = size_t(std::max_element(full.begin(), full.end()) - full.begin());
  ASSERT_EQ(full[at], 255);
  // Floats whose product with 255 is exactly 128.5 and 129.5.
  auto tie = [](float target) {
    float v = target / 255.0f;
    for (int k = 0; k < 64 && v * 255.0f != target; ++k) v = std::nextafter(v, v * 255.0f < target ? 2.0f : 0.0f);
    return v;
  };
  // Ties round to the even byte: 128.5 gives 128 and 129.5 gives 130.
  for (auto [target, want] : {std::pair{128.5f, 128}, std::pair{129.5f, 130}}) {
    const float v = tie(target);
    ASSERT_EQ(v * 255.0f, target);
    std::vector<float> field(kS * kS, 0.0f);
    field[at] = v;
    std::vector<uint8_t> out(kS * kS, 9);
    // The field is zero except at the full-coverage pixel, so only that byte can be non-zero.
    u.piU8ShrunkBy(kp, field.data(), Box{0, 0, kS, kS}, out.data());
    EXPECT_EQ(out[at], want);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), kS * kS - 1);  // field 0 elsewhere: nothing
  }
}

TEST(TeethPiMask, CanonicalCentroid) {
  const auto rows = readArray<float>(fx("kp/rows.f32"));
  const UnifiedPi u = UnifiedPi::fromManifestJson(readBytes(fx("kp/manifest.json")), kS);
  // Rows 0..2 and the NaN row 9 (skipped).
  std::vector<float> sel;
  // Rows 0, 9, 1 and 2 are stacked with a count of 4, so the NaN row sits between valid ones and
  // must be skipped, not end the scan.
  for (int r : {0, 9, 1, 2}) sel.insert(sel.end(), kpRow(rows, r), kpRow(rows, r) + 63);
  double cx = 0, cy = 0;
  u.canonicalCentroid(sel.data(), 4, &cx, &cy);
  double sx = 0, sy = 0;
  for (int r : {0, 1, 2}) {
    std::vector<uint8_t> m(kS * kS);
    u.piU8(kpRow(rows, r), m.data());
    double a, b;
    ASSERT_TRUE(u.piU8Centroid(m.data(), &a, &b));
    sx += a;
    sy += b;
  }
  // The result must equal, exactly, the mean of the three per-frame centroids summed in row order.
  EXPECT_EQ(cx, sx / 3);
  EXPECT_EQ(cy, sy / 3);
  const std::string empty =
      "teeth-pi: pi is empty on every source frame \xE2\x80\x94 cannot derive the canonical centroid this bundle's "
      "frame is identified by";
  // keep shows that both outputs stay untouched when the call throws, both for a lone NaN row and
  // for a count of zero.
  double keep = 5;
  EXPECT_EQ(errorOf([&] { u.canonicalCentroid(kpRow(rows, 9), 1, &keep, &keep); }), empty);
  EXPECT_EQ(errorOf([&] { u.canonicalCentroid(sel.data(), 0, &keep, &keep); }), empty);
  EXPECT_EQ(keep, 5.0);
}

// The best distance is accepted only if it is at most 8.00 px and at least 3.00 px ahead of the
// runner-up. Refusals list every distance in ascending order with NaN last, and equal distances
// keep table order. For example, 9.37/1.37/4.37 picks v2 with a gap of 3.0, while 4.36 - 1.37 =
// 2.99 is refused as ambiguous.
TEST(TeethCorpus, DecisionTable) {
  const CorpusGeom* v1 = &kCorpusGeom[0];
  const CorpusGeom* v2 = &kCorpusGeom[1];
  const CorpusGeom* v3 = &kCorpusGeom[2];
  const double canon[2] = {255.5, 300.25};
  const std::string none = "teeth-pi: no corpus pi geometry matches this bank's c_canon (255.50,300.25) within 8.00px \xE2\x80\x94";
  const std::string noneTail = " \xE2\x80\x94 the bank's pi frame is unknown and donors will NOT be placed against a frame nobody can name";
  const std::string amb = "teeth-pi: corpus pi geometry is AMBIGUOUS (best two within 3.00px) \xE2\x80\x94";
  const std::string ambTail = " \xE2\x80\x94 refusing to guess the bank frame";
  struct Row {
    const char* name;
    double d1, d2, d3;
    std::string want;
  } rows[] = {
      {"8.0 accepted", 8.0, 11.0, 12.0, "v1"},
      {"8.01 refused", 8.01, 11.5, 12.0, none + " v1=8.01px v2=11.50px v3=12.00px" + noneTail},
      {"gap 3.0 accepted", 9.37, 1.37, 4.37, "v2"},
      {"gap 2.99 refused", 9.8, 1.37, 4.36, amb + " v2=1.37px v3=4.36px v1=9.80px" + ambTail},
      {"equal best two are ambiguous, table order", 5.0, 5.0, 9.0, amb + " v1=5.00px v2=5.00px v3=9.00px" + ambTail},
      {"a third leading two equal ones wins", 6.0, 6.0, 2.0, "v3"},
      {"all equal", 1.0, 1.0, 1.0, amb + " v1=1.00px v2=1.00px v3=1.00px" + ambTail},
      {"a NaN distance sorts last", NAN, 1.0, 9.0, "v2"},
      {"all NaN refused", NAN, NAN, NAN, none + " v1=nanpx v2=nanpx v3=nanpx" + noneTail},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string got;
    try {
      // Distances are handed in directly, so this table tests only the choice and its messages,
      // not the measuring.
      got = corpusChoose({{v1, r.d1}, {v2, r.d2}, {v3, r.d3}}, canon).name;
    } catch (const std::runtime_error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, r.want);
  }
}

TEST(TeethCorpus, NumbersPrintWholeInTheCLocale) {
  // A negative value that rounds to zero keeps its sign.
  EXPECT_EQ(fmt2(1.375), "1.38");  // 1.375 is exact: ties to even at the last digit like printf
  EXPECT_EQ(fmt2(-0.004), "-0.00");
  const std::string big = fmt2(1e300);
  // 1e300 prints with all its integer digits, then a point and two decimals, 304 characters in
  // all, identical to printf's "%.2f".
  EXPECT_EQ(big.size(), 304u);
  EXPECT_EQ(big.substr(big.size() - 3), ".00");
  char want[400];
  std::snprintf(want, sizeof want, "%.2f", 1e300);
  EXPECT_EQ(big, want);
  EXPECT_EQ(fixed(3.0, 6), "3.000000");
}

// Each corpus row gives the canon x, y and either "ok" plus the chosen geometry's name or the
// exact refusal. The name out-parameter must stay "untouched" when the call throws.
TEST(TeethCorpus, EndToEndAgainstTheOracle) {
  const std::string manifest = readBytes(fx("corpus_manifest.json"));
  const auto xs = readArray<float>(fx("xs_target.f32"));
  // xs_target holds nt keypoint rows of 63 floats each.
  const int nt = int(xs.size() / 63);
  const auto rows = readIndex(fx("corpus.tsv"));
  ASSERT_GE(rows.size(), 4u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r[0]);
    const double canon[2] = {std::strtod(r[1].c_str(), nullptr), std::strtod(r[2].c_str(), nullptr)};
    std::string name = "untouched", got;
    try {
      const UnifiedPi u = UnifiedPi::corpusFromManifestJson(manifest, 256, xs.data(), nt, canon, &name);
      got = "ok " + name;
      // A null name pointer is accepted and must yield the same geometry.
      const UnifiedPi again = UnifiedPi::corpusFromManifestJson(manifest, 256, xs.data(), nt, canon, nullptr);
      EXPECT_EQ(again.padX, u.padX);
      EXPECT_EQ(u.padX, kCorpusGeom[0].pad_x);  // never the manifest's own 0.3
      EXPECT_EQ(u.down, kCorpusGeom[0].down);
      EXPECT_EQ(u.lipIdx, again.lipIdx);
    } catch (const std::runtime_error& e) {
      got = e.what();
      EXPECT_EQ(name, "untouched");
    }
    EXPECT_EQ(got, r[3]);
  }
  const std::string noXs =
      "teeth-pi: the corpus frame is identified from the bundle's own xs_target and none was supplied \xE2\x80\x94 "
      "refusing to fall back to the stamped geometry, which is the GRAPH's compose field";
  const double canon[2] = {1, 2};
  // The manifest text here is not a manifest at all, yet both calls refuse with the missing-xs
  // message: zero rows and a null array count as none supplied.
  EXPECT_EQ(errorOf([&] { UnifiedPi::corpusFromManifestJson("[no unified]", 256, xs.data(), 0, canon, nullptr); }), noXs);
  EXPECT_EQ(errorOf([&] { UnifiedPi::corpusFromManifestJson("[no unified]", 256, nullptr, 3, canon, nullptr); }), noXs);
}

// Each template row expects either "ok" with vertex count, feather printed to six decimals and lip
// rows, or the exact refusal message.
TEST(TeethLipTemplate, ReadingTable) {
  const auto rows = readIndex(fx("templates/index.tsv"));
  ASSERT_GT(rows.size(), 20u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r[0]);
    std::string got;
    try {
      const LipContour c = LipContour::fromTemplateJson(readBytes(fx("templates/" + r[0])), kS);
      std::string idx;
      for (size_t i = 0; i < c.lipIdx.size(); ++i) idx += (i ? "," : "") + std::to_string(c.lipIdx[i]);
      got = "ok " + std::to_string(c.nv) + " " + fixed(c.featherPx, 6) + " " + idx;
      EXPECT_EQ(c.canvas, kS);
    } catch (const std::runtime_error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, r[1]);
  }
  const LipContour s = LipContour::fromTemplateJson(readBytes(fx("templates/string_element.json")), kS);
  // This fixture's vertex list parses to the four numbers {0, 1, 1, 0}.
  EXPECT_EQ(s.uCanon, (std::vector<double>{0, 1, 1, 0}));
}

TEST(TeethLipTemplate, ConstructorRefusals) {
  // The arguments are canvas, feather, vertex coordinates (two per vertex), vertex count, lip
  // keypoint rows and lip-row count.
  const double u[4] = {0, 0, 1, 1};
  // Nine rows exist so that nLip 9 can be passed without reading past the array; only the count is
  // refused.
  const int rows[9] = {17, 18, 19, 20, 17, 18, 19, 20, 17};
  const int bad[1] = {21};
  EXPECT_EQ(errorOf([&] { LipContour(kS, 2.0f, u, 0, rows, 4); }), "LipContour: nv is 0, a polygon needs a vertex");
  EXPECT_EQ(errorOf([&] { LipContour(kS, 2.0f, u, 2, rows, 0); }), "LipContour: nLip is 0, the placement holds 1 to 8 rows");
  EXPECT_EQ(errorOf([&] { LipContour(kS, 2.0f, u, 2, rows, 9); }), "LipContour: nLip is 9, the placement holds 1 to 8 rows");
  EXPECT_EQ(errorOf([&] { LipContour(kS, 2.0f, u, 2, bad, 1); }), "LipContour: lip row 21 is not a keypoint row (0..20)");
  EXPECT_EQ(errorOf([&] { LipContour(kS, 2.0f, nullptr, 2, rows, 1); }), "LipContour: null vertex or row array");
  EXPECT_EQ(LipContour(kS, 2.0f, u, 2, rows, 8).lipIdx.size(), 8u);
}

// For each oracle case the test checks the placed polygon, its box, the float field, the delivered
// mask with its shift, and the plain delivered mask.
TEST(TeethLipContour, PlacementFieldAndDeliveredMaskMatchTheOracle) {
  const auto kps = readArray<float>(fx("kp/rows.f32"));
  const UnifiedPi pi = UnifiedPi::fromManifestJson(readBytes(fx("kp/manifest.json")), kS);
  const LipContour c = LipContour::fromTemplateJson(readBytes(fx("contour/template.json")), kS);
  const auto canon = readArray<double>(fx("contour/canon.f64"));
  const auto rows = readIndex(fx("contour/index.tsv"));
  ASSERT_GT(rows.size(), 5u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r[0]);
    const float* kp = kpRow(kps, std::stoi(r[1]));
    std::vector<double> poly(2 * size_t(c.nv));
    c.polygon(kp, poly.data());
    EXPECT_EQ(poly, readArray<double>(fx("contour/" + r[0] + ".poly.f64")));
    EXPECT_EQ(boxText(c.box(poly.data())), r[2]);
    // The field is prefilled with 5 and the mask with 9, so any pixel left unwritten would differ
    // from the oracle.
    std::vector<float> field(kS * kS, 5.0f);
    c.contourF32Canvas(kp, field.data());
    const auto want = readArray<float>(fx("contour/" + r[0] + ".field.f32"));
    ASSERT_EQ(field.size(), want.size());
    // memcmp compares bit patterns, so -0 against 0 or NaN payloads would also count as a
    // difference.
    EXPECT_EQ(std::memcmp(field.data(), want.data(), want.size() * 4), 0);
    std::vector<uint8_t> mask(kS * kS, 9);
    int dy = 99, dx = 99;
    const bool ok = c.deliveredU8AndShift(kp, pi, canon.data(), mask.data(), &dy, &dx);
    EXPECT_EQ(mask, readArray<uint8_t>(fx("contour/" + r[0] + ".mask.u8")));
    EXPECT_EQ(ok, r[3] == "1");
    // "none" rows assert no shift; in those cases the call's dy, dx are not compared.
    if (r[4] != "none") {
      EXPECT_EQ(std::to_string(dy) + " " + std::to_string(dx), r[4]);
    }
    // The plain mask: the pi's own cut by the same field.
    std::vector<uint8_t> plain(kS * kS, 9);
    c.deliveredU8(kp, pi, plain.data());
    std::vector<uint8_t> ref(kS * kS);
    // The plain delivered mask is the pi mask cut by the contour field, within the polygon's box.
    pi.piU8ShrunkBy(kp, field.data(), c.box(poly.data()), ref.data());
    EXPECT_EQ(plain, ref);
  }
}

TEST(TeethLipContour, CoincidingLipsFillOnePixel) {
  // Three vertices in template units with two lip rows, 17 and 18.
  const double u[6] = {0, -1, 1, 1, -1, 1};
  const int rows[2] = {17, 18};
  const LipContour c(kS, 3.0f, u, 3, rows, 2);
  std::vector<float> kp(63, 0.0f);
  // Indices 51/52 and 54/55 are the x/y of keypoint rows 17 and 18. Both sit at (0.25, -0.5), so
  // every placed vertex falls on a single pixel.
  kp[51] = kp[54] = 0.25f;
  kp[52] = kp[55] = -0.5f;
  std::vector<double> poly(6);
  c.polygon(kp.data(), poly.data());
  const Box b = c.box(poly.data());
  ASSERT_FALSE(b.empty());
  std::vector<uint8_t> fill(size_t(b.x1 - b.x0) * size_t(b.y1 - b.y0));
  c.fillScanline(poly.data(), b, fill.data());
  EXPECT_EQ(std::count(fill.begin(), fill.end(), 255), 1);
  std::vector<float> field(kS * kS);
  c.contourF32Canvas(kp.data(), field.data());
  const int px = int(std::nearbyint(poly[0])), py = int(std::nearbyint(poly[1]));
  // The field is 1 at the filled pixel, still positive two pixels to the right, and zero four
  // pixels away.
  EXPECT_EQ(field[size_t(py) * kS + size_t(px)], 1.0f);
  EXPECT_GT(field[size_t(py) * kS + size_t(px + 2)], 0.0f);
  EXPECT_EQ(field[size_t(py) * kS + size_t(px + 4)], 0.0f);  // 4 x 0.955 is beyond the 3 px feather
}

TEST(TeethLipContour, VerticesRoundHalfToEvenAndOutlinesFollowBresenham) {
  const double u[2] = {0, 0};
  const int rows[1] = {17};
  const LipContour one(kS, 2.0f, u, 1, rows, 1);
  struct Row {
    double x, y;
    int px, py;
  } table[] = {{2.5, 3.5, 2, 4}, {3.5, 2.5, 4, 2}, {4.49, 5.51, 4, 6}};
  for (const Row& r : table) {
    SCOPED_TRACE(std::to_string(r.x) + " " + std::to_string(r.y));
    const double poly[2] = {r.x, r.y};
    std::vector<uint8_t> fill(100, 7);
    one.fillScanline(poly, Box{0, 0, 10, 10}, fill.data());
    EXPECT_EQ(std::count(fill.begin(), fill.end(), 255), 1);
    EXPECT_EQ(fill[size_t(r.py) * 10 + size_t(r.px)], 255);
  }
  // A two-vertex polygon is its outline: Bresenham from (1, 1) to (8, 4) plots 8 pixels, one
  // a column, and fills nothing beside them (its two edges cross every row at the same x).
  const double u2[4] = {0, 0, 0, 0};
  const LipContour two(kS, 2.0f, u2, 2, rows, 1);
  // The vertices are listed from (8, 4) back to (1, 1), so the outline must come out the same when
  // drawn in either direction.
  const double poly[4] = {8, 4, 1, 1};
  std::vector<uint8_t> fill(100, 7);
  two.fillScanline(poly, Box{0, 0, 10, 10}, fill.data());
  const int want[8][2] = {{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {6, 3}, {7, 4}, {8, 4}};
  for (auto [x, y] : want) EXPECT_EQ(fill[size_t(y) * 10 + size_t(x)], 255) << x << "," << y;
  EXPECT_EQ(std::count(fill.begin(), fill.end(), 255), 8);
}

TEST(TeethLipContour, OffCanvasAndNonFinitePolygonsGiveEmptyMasks) {
  const auto kps = readArray<float>(fx("kp/rows.f32"));
  const UnifiedPi pi = UnifiedPi::fromManifestJson(readBytes(fx("kp/manifest.json")), kS);
  const LipContour c = LipContour::fromTemplateJson(readBytes(fx("contour/template.json")), kS);
  const double canon[2] = {47, 60};
  struct Row {
    const char* name;
    float value;
  } rows[] = {{"off to the right", 5.0f}, {"far away", 1e30f}, {"NaN", NAN}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<float> kp(kpRow(kps, 2), kpRow(kps, 2) + 63);
    // The 5.0 row also moves rows 16, 17, 19 and 20 to x = 5, whereas 1e30 and NaN move only row
    // 18.
    kp[3 * 18] = r.value;  // one lip row moves: every vertex of the placed polygon follows
    for (int row : {16, 17, 19, 20}) kp[3 * size_t(row)] = r.value == 5.0f ? 5.0f : kp[3 * size_t(row)];
    std::vector<double> poly(2 * size_t(c.nv));
    c.polygon(kp.data(), poly.data());
    EXPECT_TRUE(c.box(poly.data()).empty());
    std::vector<uint8_t> mask(kS * kS, 9);
    c.deliveredU8(kp.data(), pi, mask.data());
    EXPECT_EQ(mask, std::vector<uint8_t>(kS * kS, 0));
    int dy = 99, dx = 99;
    std::fill(mask.begin(), mask.end(), 9);
    // The shifted variant also returns false, and within the pi support box the mask must be zero.
    EXPECT_FALSE(c.deliveredU8AndShift(kp.data(), pi, canon, mask.data(), &dy, &dx));
    const Box s = pi.supportBox(kp.data());
    for (int y = s.y0; y < s.y1; ++y)
      for (int x = s.x0; x < s.x1; ++x) ASSERT_EQ(mask[size_t(y) * kS + size_t(x)], 0);
  }
}

// ---- Stream wrapper

struct StreamWorld {
  // A minimal stream setup: four flat-coloured donors (40, 90, 140, 190) of the stamp's stored
  // patch size, all donor centroids and c_canon at row 2's mask centroid, and all-zero head
  // weights.
  BankData bank;
  HeadWeights head;
  ServeConfig config;
  UnifiedPi pi;
  std::vector<float> kp;
  StreamWorld() {
    // The twelve int32 values are copied raw over bank.stamp, so their order must follow
    // GeometryStamp's field layout.
    const int32_t st[12] = {kS, kS, 24, 44, 48, 32, 6, 8, 24, 6, 42, 2};
    std::memcpy(&bank.stamp, st, sizeof st);
    const size_t patch = size_t(bank.stamp.storedH() * bank.stamp.storedW() * 3);
    bank.n_donors = 4;
    for (int d = 0; d < 4; ++d) {
      bank.track.insert(bank.track.end(), patch, uint8_t(40 + 50 * d));
      bank.aperture.push_back(5.0);
    }
    pi = UnifiedPi::fromManifestJson(readBytes(fx("kp/manifest.json")), kS);
    const auto rows = readArray<float>(fx("kp/rows.f32"));
    kp.assign(kpRow(rows, 2), kpRow(rows, 2) + 63);
    std::vector<uint8_t> m(kS * kS);
    pi.piU8Boxed(kp.data(), m.data());
    double cx, cy;
    pi.piU8Centroid(m.data(), &cx, &cy);
    bank.c_canon[0] = cx;
    bank.c_canon[1] = cy;
    for (int d = 0; d < 4; ++d) {
      bank.cent.push_back(cx);
      bank.cent.push_back(cy);
    }
    for (const auto* v : {&head.cand0_w, &head.cand2_w, &head.cand4_w}) (void)v;
    head.cand0_w.assign(1008, 0.0f);
    head.cand0_b.assign(16, 0.0f);
    head.cand2_w.assign(2304, 0.0f);
    head.cand2_b.assign(16, 0.0f);
    head.cand4_w.assign(144, 0.0f);
    head.cand4_b.assign(1, 0.0f);
    // K and kshort are serve settings that the StreamBorrow built from this config receives.
    config.K = 3;
    config.kshort = 4;
  }
};

// Each row sets the stamp's canvas height and, if it differs, the pi canvas, then expects a
// refusal or the one stderr line that names the delivery mask. The row with both wrong shows that
// the non-square check comes before the pi-canvas check.
TEST(TeethStream, ConstructionTable) {
  const std::string tpl = readBytes(fx("contour/template.json"));
  struct Row {
    const char* name;
    int canvasH, piCanvas;
    std::string lip, want, line;
  } rows[] = {
      {"ellipse", kS, kS, "", "",
       "[borrow] !!! delivery mask: ELLIPSE \xE2\x80\x94 this bundle carries no lip_template.v1.json, so it serves the "
       "over-covering elliptical mask the contour replaces. BACKFILL IT:\n"},
      {"contour", kS, kS, tpl, "",
       "[borrow] delivery mask: LIP CONTOUR (8 verts, feather 3.0 px) \xE2\x80\x94 the ellipse is not reachable in this "
       "session\n"},
      {"non-square before the pi canvas", kS + 2, 64, "",
       "teeth stream: non-square compose canvas 96x98 \xE2\x80\x94 ka_core renders a square crop", ""},
      {"pi canvas", kS, 64, "",
       "teeth stream: manifest pi canvas 64 != bank compose canvas 96 \xE2\x80\x94 refusing to compose a mouth on a "
       "canvas the stamp does not name",
       ""},
      {"invalid template", kS, kS, "{\"format\":\"x\"}",
       "lip_template.v1.json: declares format 'x', not 'lip-template-v1' \xE2\x80\x94 this runtime cannot read it", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    StreamWorld w;
    w.bank.stamp.canvas_h = r.canvasH;
    if (r.piCanvas != kS) w.pi = UnifiedPi::fromManifestJson(readBytes(fx("kp/manifest.json")), r.piCanvas);
    ka_test::StderrCapture err;
    const std::string msg = errorOf([&] {
      // The EXPECTs inside run only when construction succeeds; a refusal skips them and errorOf
      // returns the message.
      StreamBorrow s(w.bank, w.head, w.config, w.pi, r.lip);
      EXPECT_EQ(s.canvas, kS);
      EXPECT_EQ(s.frameIndex, 0);
      EXPECT_EQ(s.lip != nullptr, !r.lip.empty());
      EXPECT_FALSE(s.hostSplit(nullptr));
      EXPECT_STREQ(s.backend(), "cpu");
    });
    EXPECT_EQ(msg, r.want);
    EXPECT_EQ(err.take(), r.line);
  }
}

// quantise maps NaN and values up to 0 to 0 and values at or above 1 to 255, and otherwise rounds
// v*255 half to even. For example, 0.5 gives 127.5, which rounds to 128, and 2.5/255 rounds to 2.
TEST(TeethStream, Quantiser) {
  struct Row {
    float v;
    int want;
  } rows[] = {{-0.2f, 0}, {0.0f, 0}, {NAN, 0}, {1.7f, 255}, {1.0f, 255}, {0.5f, 128}, {2.5f / 255.0f, 2}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.v);
    EXPECT_EQ(StreamBorrow::quantise(r.v), r.want);
  }
  float half = 128.5f / 255.0f;
  while (half * 255.0f != 128.5f) half = std::nextafter(half, half * 255.0f < 128.5f ? 1.0f : 0.0f);
  EXPECT_EQ(StreamBorrow::quantise(half), 128);
}

// The crop is three planar kS*kS float planes, and the result is an interleaved RGB window. A
// skipped result leaves the crop bit-identical, and an unchanged window only clamps its values to
// 0..1.
TEST(TeethStream, WriteWindowDelta) {
  StreamWorld w;
  const GeometryStamp& st = w.bank.stamp;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> U(-0.1f, 1.1f);
  std::vector<float> crop(3 * kS * kS);
  for (float& v : crop) v = U(rng);
  crop[5] = NAN;
  FrameResult same;
  same.rgb.resize(size_t(st.window_w) * size_t(st.window_h) * 3);
  for (int y = 0; y < st.window_h; ++y)
    for (int x = 0; x < st.window_w; ++x)
      for (int p = 0; p < 3; ++p)
        same.rgb[(size_t(y) * size_t(st.window_w) + size_t(x)) * 3 + size_t(p)] = StreamBorrow::quantise(
            crop[size_t(p) * kS * kS + size_t(st.window_y0 + y) * kS + size_t(st.window_x0 + x)]);
  std::vector<float> c = crop;
  FrameResult skipped;
  skipped.skipped = true;
  StreamBorrow::writeWindowDelta(c.data(), kS, skipped, st);
  EXPECT_EQ(std::memcmp(c.data(), crop.data(), c.size() * 4), 0);
  StreamBorrow::writeWindowDelta(c.data(), kS, same, st);
  // Every value whose byte the pass left keeps its exact value (clamped to 0..1 when it was outside).
  for (size_t i = 0; i < c.size(); ++i) {
    const size_t p = i / (kS * kS), y = (i % (kS * kS)) / kS, x = i % kS;
    (void)p;
    const bool inside = int(y) >= st.window_y0 && int(y) < st.window_y0 + st.window_h && int(x) >= st.window_x0 &&
                        int(x) < st.window_x0 + st.window_w;
    const float want = inside ? std::clamp(crop[i], 0.0f, 1.0f) : crop[i];
    // NaN values are not compared, since NaN never equals NaN.
    if (std::isnan(crop[i])) continue;
    ASSERT_EQ(c[i], want) << i;
  }
  // A changed byte moves its value by the byte difference over 255.
  FrameResult moved = same;
  moved.rgb[0] = uint8_t(std::min(255, moved.rgb[0] + 10));
  std::vector<float> c2 = crop;
  StreamBorrow::writeWindowDelta(c2.data(), kS, moved, st);
  const size_t at = size_t(st.window_y0) * kS + size_t(st.window_x0);
  const float v = crop[at];
  // The expected update is old + (new byte - old byte)/255 in float, with the old byte taken as 0
  // when the value is not positive, and the result is then clamped to 0..1.
  const float want = (float(moved.rgb[0]) * 0.003921569f - (v > 0 ? float(StreamBorrow::quantise(v)) * 0.003921569f : 0.0f)) + v;
  EXPECT_EQ(c2[at], std::clamp(want, 0.0f, 1.0f));
  // A wrong size or a window outside the crop throws and leaves the crop alone.
  FrameResult small = same;
  // One byte short of a full window, which gives the 4607 in the message.
  small.rgb.pop_back();
  std::vector<float> c3 = crop;
  EXPECT_EQ(errorOf([&] { StreamBorrow::writeWindowDelta(c3.data(), kS, small, st); }),
            "teeth stream: window 4607 bytes does not match the stamp window 32x48 \xE2\x80\x94 refusing to write back");
  GeometryStamp off = st;
  off.window_x0 = kS - 10;
  EXPECT_EQ(errorOf([&] { StreamBorrow::writeWindowDelta(c3.data(), kS, same, off); }),
            "teeth stream: stamp window 48x32 at (86, 44) lies outside the 96x96 crop \xE2\x80\x94 refusing to write back");
  // Neither refusal modified the crop.
  EXPECT_EQ(std::memcmp(c3.data(), crop.data(), c3.size() * 4), 0);
  // RGBA: alpha for a skipped result too.
  std::vector<uint8_t> rgba(size_t(kS) * kS * 4, 7);
  StreamBorrow::writeWindowDeltaRgba(rgba.data(), kS, skipped, st);
  for (size_t i = 0; i < rgba.size(); ++i) ASSERT_EQ(rgba[i], i % 4 == 3 ? 255 : 7);
  FrameResult sameRgba;
  sameRgba.rgb.assign(same.rgb.size(), 7);
  StreamBorrow::writeWindowDeltaRgba(rgba.data(), kS, sameRgba, st);
  for (size_t i = 0; i < rgba.size(); ++i) ASSERT_EQ(rgba[i], i % 4 == 3 ? 255 : 7);
}

TEST(TeethStream, RunChangesOnlyTheWindowAndCountsFramesAcrossFlush) {
  StreamWorld w;
  ka_test::StderrCapture err;
  StreamBorrow s(w.bank, w.head, w.config, w.pi, "");
  const GeometryStamp& st = w.bank.stamp;
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> U(0.0f, 1.0f);
  std::vector<std::vector<float>> crops(20, std::vector<float>(3 * kS * kS));
  for (auto& c : crops)
    for (float& v : c) v = U(rng);
  std::vector<std::vector<float>> out = crops;
  FrameResult r;
  int served = 0, results = 0;
  auto deliver = [&](int frame) {
    ++results;
    if (!r.skipped) ++served;
    StreamBorrow::writeWindowDelta(out[size_t(frame)].data(), kS, r, st);
  };
  // push returns the result for the previous frame, so frame i's push delivers frame i-1, the
  // first push delivers nothing, and flush delivers the last frame.
  for (int i = 0; i < 10; ++i)
    if (s.push(crops[size_t(i)].data(), w.kp.data(), &r)) deliver(i - 1);
  ASSERT_TRUE(s.flush(&r));
  deliver(9);
  EXPECT_EQ(s.frameIndex, 10);
  EXPECT_EQ(s.pass.keptFrame, 9);
  for (int i = 10; i < 20; ++i)
    if (s.push(crops[size_t(i)].data(), w.kp.data(), &r)) deliver(i - 1);
  ASSERT_TRUE(s.flush(&r));
  deliver(19);
  EXPECT_EQ(s.frameIndex, 20);
  // The counters carry on across a flush instead of restarting, which gives 20 pushes and 20
  // served results.
  EXPECT_EQ(s.pass.keptFrame, 19);  // frame numbers went on after the flush
  EXPECT_EQ(results, 20);
  EXPECT_EQ(served, 20);
  size_t changed = 0;
  for (size_t f = 0; f < 20; ++f)
    for (size_t i = 0; i < out[f].size(); ++i) {
      const size_t y = (i % (kS * kS)) / kS, x = i % kS;
      const bool inside = int(y) >= st.window_y0 && int(y) < st.window_y0 + st.window_h && int(x) >= st.window_x0 &&
                          int(x) < st.window_x0 + st.window_w;
      // Pixels outside the stamp window must stay bit-identical in every frame.
      if (!inside) {
        ASSERT_EQ(out[f][i], crops[f][i]);
      }
      changed += out[f][i] != crops[f][i];
    }
  EXPECT_GT(changed, 0u);
}

TEST(TeethStream, ContourMaskFeedsThePass) {
  StreamWorld w;
  ka_test::StderrCapture err;
  StreamBorrow s(w.bank, w.head, w.config, w.pi, readBytes(fx("contour/template.json")));
  std::vector<float> crop(3 * kS * kS, 0.5f);
  FrameResult r;
  // The first push has no earlier frame to return.
  EXPECT_FALSE(s.push(crop.data(), w.kp.data(), &r));
  // The wrapper's mask is the contour's delivered mask for these keypoints.
  std::vector<uint8_t> want(kS * kS);
  int dy, dx;
  // The wrapper's mask must be exactly the contour's delivered mask, placed against the wrapper's
  // own cCanon.
  s.lip->deliveredU8AndShift(w.kp.data(), w.pi, s.cCanon, want.data(), &dy, &dx);
  EXPECT_EQ(s.mask, want);
  std::vector<uint8_t> rgba(size_t(kS) * kS * 4, 128);
  // The RGBA push returns the first frame's result, served, after converting its 128 bytes into
  // s.rgb.
  EXPECT_TRUE(s.pushRgba(rgba.data(), w.kp.data(), &r));
  EXPECT_FALSE(r.skipped);
  EXPECT_EQ(s.rgb[0], 128);
  EXPECT_EQ(s.frameIndex, 2);
}

}  // namespace
