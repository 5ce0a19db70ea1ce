// Teeth member carriage and loader: which members a bundle has, the manifest's renames,
// and every refusal of the loader with its exact message; the loaded record against the
// files the fixture builder wrote, and the bank decoded into donor order.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundle/ka_bundle.h"
#include "ka_test_util.h"
#include "teeth/ka_bankdec_ff.h"
#include "teeth/ka_bundle_tessera.h"

namespace {

const std::string kDash = "\xE2\x80\x94";
// kRuling is the fixed tail that every missing-member refusal ends with, after the list and the
// count.
const std::string kRuling =
    ". ONE predicate (owner ruling 2026-09-06): all four members present = ARMED on every plane; any missing = "
    "REFUSED on every plane. The borrow is a SWITCH, not a gradient \xE2\x80\x94 there is no rendering mode that "
    "proceeds without them (tolvane-2 IS borrowed teeth). Re-stage the bundle with the bank builder.";
// kClause is inserted before the tail only when the manifest declares a tessera block.
const std::string kClause = " and declares a manifest.tessera block the members do not keep";
// S is the sidecar file name, and most sidecar refusals begin with it.
const std::string S = "tessera_bank.v1.json";

std::string bundle(const std::string& name) { return ka_test::fixture("teeth-members") + "/bundles/" + name; }

// missingMsg joins "slot (file)" entries with ", " and adds the present count out of 4. For
// example, ("head_config (tessera_head.v1.json)", 3, false) gives "missing teeth member(s):
// head_config (tessera_head.v1.json)", the separator, "carries 3 of 4", and then kRuling.
std::string missingMsg(const std::string& list, int present, bool declared) {
  return "missing teeth member(s): " + list + " " + kDash + " carries " + std::to_string(present) + " of 4" +
         (declared ? kClause : "") + kRuling;
}

// The pixel-format refusal is prefixed with the bundle directory itself, not the sidecar name.
std::string pixFmtMsg(const std::string& dir) {
  return dir + ": neither manifest.tessera.bank_pix_fmt nor " + S +
         ".codec.pix_fmt states the reference track's pixel format. A decoder handed no format negotiates one, "
         "and the one it settles on is 4:2:0 " + kDash +
         " lossy chroma on reference pixels IS the borrow degrading. Refusing rather than letting it guess.";
}

// Renders the geometry stamp in field order; only pad varies, because the geo_disagree fixture
// differs only there (5 in the manifest, 4 in the sidecar).
std::string stamp(int pad) {
  return "{canvas_w=64, canvas_h=64, window_x0=16, window_y0=20, window_w=32, window_h=24, pad=" +
         std::to_string(pad) + ", band_r0=6, band_r1=18, band_c0=4, band_c1=28, shift_margin=2}";
}

TEST(TesseraCarriage, Table) {
  const std::string T = "bank_track (tessera_bank.v1.mp4)", Sd = "bank_sidecar (tessera_bank.v1.json)",
                    W = "head_weights (tessera_head.v1.pt)", C = "head_config (tessera_head.v1.json)";
  // Each case lists its missing slots in slot order, whether a tessera block is declared, and the
  // exact refusal text.
  struct Case {
    const char* bundle;
    std::vector<std::string> missing;
    bool declared;
    std::string message;  // "" when complete
  } cases[] = {
      {"complete", {}, true, ""},
      {"plain", {}, false, ""},
      {"none", {"bank_track", "bank_sidecar", "head_weights", "head_config"}, false,
       missingMsg(T + ", " + Sd + ", " + W + ", " + C, 0, false)},
      {"only_track", {"bank_sidecar", "head_weights", "head_config"}, false, missingMsg(Sd + ", " + W + ", " + C, 1, false)},
      {"missing_bank_track", {"bank_track"}, false, missingMsg(T, 3, false)},
      {"missing_bank_sidecar", {"bank_sidecar"}, false, missingMsg(Sd, 3, false)},
      {"missing_head_weights", {"head_weights"}, false, missingMsg(W, 3, false)},
      {"missing_head_config", {"head_config"}, false, missingMsg(C, 3, false)},
      {"override", {}, true, ""},
      {"override_missing", {"bank_track"}, true, missingMsg("bank_track (bank.mp4)", 3, true)},
      {"override_kinds", {}, true, ""},
      // Names that leave the bundle are missing, although the file they name exists.
      {"unsafe_dotdot", {"bank_track"}, true, missingMsg("bank_track (../outside/tessera_bank.v1.mp4)", 3, true)},
      {"meta_only", {}, false, ""},
      {"empty_manifest", {}, false, ""},
      {"broken_manifest", {}, false, ""},  // its rename is never applied
      {"tessera_array", {}, false, ""},
      // Not regular files: neither may be opened for reading (a FIFO would block).
      {"dir_sidecar", {"bank_sidecar"}, false, missingMsg(Sd, 3, false)},
      {"fifo_weights", {"head_weights"}, false, missingMsg(W, 3, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle);
    const ka::TesseraCarriage car = ka::tesseraCarriage(bundle(c.bundle));
    EXPECT_EQ(car.missing, c.missing);
    // complete means exactly that nothing is missing.
    EXPECT_EQ(car.complete, c.missing.empty());
    EXPECT_EQ(car.declared, c.declared);
    if (c.message.empty()) {
      // A complete carriage passes whether or not a tessera block is declared.
      EXPECT_NO_THROW(ka::requireTesseraMembers(car));
      continue;
    }
    try {
      ka::requireTesseraMembers(car);
      // Reaching this line means requireTesseraMembers returned instead of throwing.
      ADD_FAILURE() << "no refusal";
    } catch (const ka::MissingTesseraMember& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      // The exception carries the same missing list as the carriage it was built from.
      EXPECT_EQ(e.missing, c.missing);
    }
  }
}

TEST(TesseraCarriage, NamesPathsAndPlanes) {
  const std::string dir = bundle("complete");
  const ka::TesseraCarriage c = ka::tesseraCarriage(dir);
  // The complete bundle declares the two planes in this order.
  EXPECT_EQ(c.planes, (std::vector<std::string>{"stream", "offline"}));
  EXPECT_EQ(c.path("bank_track"), dir + "/tessera_bank.v1.mp4");
  EXPECT_EQ(c.path("bank_sidecar"), dir + "/tessera_bank.v1.json");
  EXPECT_EQ(c.path("head_weights"), dir + "/tessera_head.v1.pt");
  EXPECT_EQ(c.path("head_config"), dir + "/tessera_head.v1.json");
  // Slot lookup is exact and case-sensitive, and an unknown slot throws with the name it was
  // given.
  EXPECT_EQ(ka_test::errorOf([&] { c.path("bank"); }), "teeth: no such member slot 'bank'");
  EXPECT_EQ(ka_test::errorOf([&] { c.path("Bank_track"); }), "teeth: no such member slot 'Bank_track'");

  const ka::TesseraCarriage o = ka::tesseraCarriage(bundle("override"));
  // The override bundle renames the track member, and both the slot name and the resolved path
  // follow that rename.
  EXPECT_EQ(o.slots.bank_track, "bank.mp4");
  EXPECT_EQ(o.bank_track_path, bundle("override") + "/bank.mp4");
  // The override_kinds bundle still resolves both head slots to their default file names.
  const ka::TesseraCarriage k = ka::tesseraCarriage(bundle("override_kinds"));
  EXPECT_EQ(k.slots.head_config, "tessera_head.v1.json");
  EXPECT_EQ(k.slots.head_weights, "tessera_head.v1.pt");
  // An unsafe name resolves to no path at all.
  for (const char* b : {"unsafe_dotdot", "unsafe_abs"}) {
    SCOPED_TRACE(b);
    const ka::TesseraCarriage u = ka::tesseraCarriage(bundle(b));
    // An unsafe name gives an empty path and counts as missing.
    EXPECT_EQ(u.bank_track_path, "");
    EXPECT_EQ(u.missing, std::vector<std::string>{"bank_track"});
  }
  // The Manifest overload reads the same directory.
  const ka::Manifest m = ka::loadManifest(dir);
  // The Manifest overload resolves the same sidecar path as the directory overload.
  EXPECT_EQ(ka::tesseraCarriage(m).bank_sidecar_path, c.bank_sidecar_path);
  // The C++ key table matches the order the C interface reports.
  const char* const* keys = ka::tesseraSlotKeys();
  ASSERT_EQ(ka::tesseraSlotCount(), 4);
  EXPECT_STREQ(keys[0], "bank_track");
  EXPECT_STREQ(keys[3], "head_config");
}

TEST(TesseraLoader, RefusalTable) {
  // A donor count one above 1024 is refused, and the message states both the count and the cap.
  const std::string capMsg =
      S + " carries n_donors=1025, over the owner's cap of 1024 (ruling 2026-08-28). This reader REFUSES rather "
          "than capping: the selector is the bank's BUILD-time cap selector, and a second one here would change "
          "which donors reach the mouth while every count-based check stayed green. Rebuild the bank.";
  // fmtTail follows the quoted declared format; an absent or numeric format appears as empty
  // quotes.
  const std::string fmtTail = "', not 'tessera_bank.v1' " + kDash +
                              " this reader does not know that generation and will not guess at its keys.";
  // Any one of the four arrays being absent or of the wrong kind yields this single message.
  const std::string arrays = S + " lacks one of track_order/cent/aperture/c_canon as an array";
  // The fixture one byte over 67108864 (64 × 1024 × 1024) is refused by size, and
  // n_donors=-2147483648 is reported as read, not as a wrapped value.
  struct Case {
    const char* bundle;
    std::string message;
  } cases[] = {
      {"none", missingMsg("bank_track (tessera_bank.v1.mp4), bank_sidecar (tessera_bank.v1.json), head_weights "
                          "(tessera_head.v1.pt), head_config (tessera_head.v1.json)",
                          0, false)},
      {"missing_head_config", missingMsg("head_config (tessera_head.v1.json)", 3, false)},
      {"empty_manifest", "teeth: " + bundle("empty_manifest") + "/manifest.json is not readable JSON: teeth: JSON truncated"},
      {"broken_manifest",
       "teeth: " + bundle("broken_manifest") + "/manifest.json is not readable JSON: teeth: malformed JSON object"},
      {"geo_disagree", "teeth geometry DISAGREES between the manifest and the bank sidecar " + kDash + " manifest " +
                           stamp(5) + " vs " + S + " " + stamp(4) +
                           "; refusing to place a window on a rectangle the two halves of the bundle do not agree on."},
      {"geo_manifest_lacks", "teeth: manifest.tessera.geometry lacks numeric 'window_h'"},
      {"manifest_empty_pix", pixFmtMsg(bundle("manifest_empty_pix"))},
      {"weights_over_limit",
       "teeth: " + bundle("weights_over_limit") + "/tessera_head.v1.pt is 67108865 bytes, over the 67108864-byte limit of this member"},
      // The format is checked before any other sidecar key: this one also lacks its geometry.
      {"side_fmt_other", S + " declares format 'tessera_bank.v2" + fmtTail},
      {"side_fmt_absent", S + " declares format '" + fmtTail},
      {"side_fmt_number", S + " declares format '" + fmtTail},
      {"side_no_geometry", S + " carries no `geometry` stamp"},
      {"side_geometry_array", S + " carries no `geometry` stamp"},
      {"side_geometry_lacks", "teeth: " + S + ".geometry lacks numeric 'band_c1'"},
      {"side_geometry_string", "teeth: " + S + ".geometry lacks numeric 'pad'"},
      {"side_patch_zero", "teeth stamp yields a non-positive stored patch (24x0)"},
      // Widths computed in 64 bits: 2147483647 - (-2147483648) does not wrap to -1.
      {"side_patch_huge", "teeth stamp yields a stored patch of 4294967295x12, over the 16384-pixel side limit"},
      {"side_patch_over_side", "teeth stamp yields a stored patch of 16385x12, over the 16384-pixel side limit"},
      {"side_n1025", capMsg},
      {"side_n0", S + " says n_donors=0"},
      {"side_n_neg3", S + " says n_donors=-3"},
      {"side_n_huge", S + " says n_donors=-2147483648"},
      {"side_n_string", "teeth: " + S + " lacks numeric 'n_donors'"},
      {"side_no_cent", arrays},
      {"side_c_canon_number", arrays},
      {"side_count_mismatch", S + " says n_donors=3 but carries track_order=3, cent=3, aperture=2 " + kDash +
                                  " a count mismatch silently mis-orders the donors."},
      {"side_c_canon_three", S + " c_canon is not a pair"},
      {"side_order_repeat", S + " track_order is not a permutation (reference 0 appears twice) " + kDash +
                                " the inverse permutation would leave a reference slot never written and the pass "
                                "would blend uninitialised memory into a real mouth."},
      {"side_order_range", S + " track_order[1]=3 is outside [0,3)"},
      {"side_cent_triple", S + " cent[1] is not an (x,y) pair"},
      {"side_cent_number", S + " cent[2] is not an (x,y) pair"},
      {"side_no_pix_fmt", pixFmtMsg(bundle("side_no_pix_fmt"))},
      {"side_codec_not_object", pixFmtMsg(bundle("side_codec_not_object"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle);
    // errorOf captures the thrown message, so each refusal is compared in full.
    EXPECT_EQ(ka_test::errorOf([&] { ka::loadTesseraMembers(bundle(c.bundle)); }), c.message);
  }
}

TEST(TesseraLoader, LoadsTheRecord) {
  const std::string dir = bundle("complete");
  const ka::TesseraAttachInputs m = ka::loadTesseraMembers(dir);
  EXPECT_EQ(m.n_donors, 3);
  // The sidecar's order {2, 0, 1} is kept exactly as written, not inverted.
  EXPECT_EQ(m.track_order, (std::vector<int32_t>{2, 0, 1}));
  EXPECT_EQ(m.cent, (std::vector<double>{10.5, 20.25, 11.5, 22.25, 12.5, 24.25}));
  EXPECT_EQ(m.aperture, (std::vector<double>{1.5, 2.5, 3.5}));
  EXPECT_EQ(m.c_canon[0], 32.0);
  EXPECT_EQ(m.c_canon[1], 40.5);
  // The 12 fields follow stamp()'s order. Here band_h 16 and band_w 28 equal the row span 18−6 and
  // the column span 28−4, each widened by shift_margin 2 on both sides.
  EXPECT_EQ(m.stamp, (std::array<int32_t, 12>{64, 64, 16, 20, 32, 24, 4, 6, 18, 4, 28, 2}));
  EXPECT_EQ(m.band_w, 28);
  EXPECT_EQ(m.band_h, 16);
  const std::string pt = ka_test::readBytes(dir + "/tessera_head.v1.pt");
  // head_pt holds the weights file byte for byte.
  EXPECT_EQ(std::string(m.head_pt.begin(), m.head_pt.end()), pt);
  EXPECT_EQ(m.head_json, ka_test::readBytes(dir + "/tessera_head.v1.json"));
  EXPECT_EQ(m.manifest_json, ka_test::readBytes(dir + "/manifest.json"));
  EXPECT_EQ(m.lip_template_json, ka_test::readBytes(dir + "/lip_template.v1.json"));
  EXPECT_EQ(m.bank_track_path, dir + "/tessera_bank.v1.mp4");
  EXPECT_EQ(m.bank_container, "mp4");
  EXPECT_EQ(m.bank_codec, "h264");
  EXPECT_EQ(m.bank_pix_fmt, "rgb24");
  EXPECT_EQ(m.bank_packing, "rgb24_frames");

  // The track decodes into the donor order the builder wrote.
  const std::string track = ka_test::readBytes(m.bank_track_path);
  // track_order is converted to int for the decoder, and the decoded donors must match the
  // reference RGB the fixture holds.
  const std::vector<uint8_t> donors =
      ka::tessera::decodeBankTrack(reinterpret_cast<const uint8_t*>(track.data()), track.size(), m.n_donors, m.band_h,
                                   m.band_w, std::vector<int>(m.track_order.begin(), m.track_order.end()));
  EXPECT_EQ(std::string(donors.begin(), donors.end()), ka_test::readBytes(bundle("donors.rgb")));

  // Through a Manifest and through the packed container: the same record.
  const ka::TesseraAttachInputs viaManifest = ka::loadTesseraMembers(ka::loadManifest(dir));
  EXPECT_EQ(viaManifest.head_pt, m.head_pt);
  // The packed .zeb container loads to the same order, weights and manifest text as the directory
  // form.
  const ka::TesseraAttachInputs packed = ka::loadTesseraMembers(bundle("complete.zeb"));
  EXPECT_EQ(packed.track_order, m.track_order);
  EXPECT_EQ(packed.head_pt, m.head_pt);
  EXPECT_EQ(packed.manifest_json, m.manifest_json);
}

TEST(TesseraLoader, LenientReadings) {
  {
    SCOPED_TRACE("no tessera block, no lip template");
    const auto m = ka::loadTesseraMembers(bundle("plain"));
    // With no lip template the text is empty, and with no tessera block the container and pixel
    // format take the values mp4 and rgb24.
    EXPECT_EQ(m.lip_template_json, "");
    EXPECT_EQ(m.bank_container, "mp4");
    EXPECT_EQ(m.bank_pix_fmt, "rgb24");
  }
  {
    SCOPED_TRACE("manifest facts win");
    // When the manifest states these facts, they take precedence over the sidecar's.
    const auto m = ka::loadTesseraMembers(bundle("manifest_facts"));
    EXPECT_EQ(m.bank_container, "mkv");
    EXPECT_EQ(m.bank_codec, "hevc");
    EXPECT_EQ(m.bank_pix_fmt, "gbrp");
    EXPECT_EQ(m.bank_packing, "planar");
  }
  // A fractional donor count is read as 2, and a string track order is still accepted.
  EXPECT_EQ(ka::loadTesseraMembers(bundle("side_n2_9")).n_donors, 2);
  EXPECT_EQ(ka::loadTesseraMembers(bundle("side_order_string")).track_order, (std::vector<int32_t>{1, 0, 2}));
  EXPECT_EQ(ka::loadTesseraMembers(bundle("override")).bank_track_path, bundle("override") + "/bank.mp4");
  // A bundle with only meta.json uses that file's text as manifest_json.
  EXPECT_EQ(ka::loadTesseraMembers(bundle("meta_only")).manifest_json,
            ka_test::readBytes(bundle("meta_only") + "/meta.json"));
  EXPECT_EQ(ka::loadTesseraMembers(bundle("both_manifests")).bank_container, "mp4");
  EXPECT_EQ(ka::loadTesseraMembers(bundle("tessera_array")).n_donors, 3);
  EXPECT_EQ(ka::loadTesseraMembers(bundle("geo_not_object")).n_donors, 3);
  // An empty weights file loads with an empty head_pt instead of being refused.
  EXPECT_TRUE(ka::loadTesseraMembers(bundle("empty_weights")).head_pt.empty());
  // 1024 donors, exactly at the cap, loads; 1025 is refused in RefusalTable.
  const auto big = ka::loadTesseraMembers(bundle("n1024"));
  EXPECT_EQ(big.n_donors, 1024);
  EXPECT_EQ(big.band_h, 120);
  EXPECT_EQ(big.band_w, 160);
}

TEST(TesseraLoader, ReorderTrackToDonor) {
  ka::TesseraAttachInputs m = ka::loadTesseraMembers(bundle("complete"));
  // One frame is 16 × 28 × 3 = 1344 bytes for the complete bundle.
  const size_t frame = size_t(m.band_h) * size_t(m.band_w) * 3;
  std::vector<uint8_t> track(frame * 3);
  for (size_t k = 0; k < 3; ++k)
    for (size_t i = 0; i < frame; ++i) track[k * frame + i] = uint8_t(k * 80 + i % 61);
  // 0xEE fill makes any donor slot the reorder skipped show up in the comparison.
  std::vector<uint8_t> donors(frame * 3, 0xEE);
  ka::reorderTrackToDonor(m, track.data(), donors.data());
  // Track frame k lands in donor slot track_order[k] = {2, 0, 1}[k].
  const size_t slotOf[3] = {2, 0, 1};
  for (size_t k = 0; k < 3; ++k)
    EXPECT_TRUE(std::equal(track.begin() + long(k * frame), track.begin() + long((k + 1) * frame),
                           donors.begin() + long(slotOf[k] * frame)))
        << k;

  // Each case changes one field of a copy of a valid record to provoke one refusal, including
  // orders a host might build that never passed the loader.
  struct Case {
    const char* name;
    std::vector<int32_t> order;
    int32_t n, bh;
    bool nullTrack;
    std::string message;
  } cases[] = {
      {"null track", {2, 0, 1}, 3, 16, true, "teeth: null band buffer"},
      {"length", {2, 0}, 3, 16, false, "teeth: track_order does not match n_donors"},
      {"zero stride", {2, 0, 1}, 3, 0, false, "teeth: zero reference stride"},
      {"host-built range", {2, 3, 1}, 3, 16, false, "teeth: track_order[1]=3 is outside [0,3)"},
      {"host-built negative", {-1, 0, 1}, 3, 16, false, "teeth: track_order[0]=-1 is outside [0,3)"},
      {"host-built repeat", {2, 0, 2}, 3, 16, false, "teeth: track_order is not a permutation (reference 2 appears twice)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // r is a copy, so m stays valid for the next case.
    ka::TesseraAttachInputs r = m;
    r.track_order = c.order;
    r.n_donors = c.n;
    r.band_h = c.bh;
    // The 0x5A sentinel fill shows whether any byte was written before the refusal.
    std::vector<uint8_t> out(frame * 3, 0x5A);
    EXPECT_EQ(ka_test::errorOf([&] { ka::reorderTrackToDonor(r, c.nullTrack ? nullptr : track.data(), out.data()); }),
              c.message);
    // Every refusal fires before any output is written.
    EXPECT_EQ(std::count(out.begin(), out.end(), 0x5A), long(out.size()));  // nothing written
  }
}

}  // namespace
