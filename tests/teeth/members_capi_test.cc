// The teeth members' flat C interface, through the shared library and its public header
// only: slot keys, the carriage handle, the members handle, error buffers and NULL handles.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ka/ka.h"

namespace {

std::string bundle(const std::string& name) {
  const char* root = std::getenv("KA_FIXTURES");
  return std::string(root ? root : "") + "/teeth-members/bundles/" + name;
}

TEST(TesseraCapi, SlotsAndCarriage) {
  EXPECT_EQ(ka_tessera_slot_count(), 4);
  const char* want[] = {"bank_track", "bank_sidecar", "head_weights", "head_config"};
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(ka_tessera_slot_key(i), want[i]);
  // Out-of-range indices on either side give nullptr rather than an empty string, so a host can
  // walk the keys until it meets a null.
  EXPECT_EQ(ka_tessera_slot_key(4), nullptr);
  EXPECT_EQ(ka_tessera_slot_key(-1), nullptr);

  // The only_track bundle holds just the track member, so the other three slots are reported
  // missing in slot order, and complete and declared both read 0.
  ka_tessera_carriage* h = ka_tessera_carriage_open(bundle("only_track").c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ka_tessera_carriage_complete(h), 0);
  EXPECT_EQ(ka_tessera_carriage_declared(h), 0);
  // ASSERT rather than EXPECT because the indexed reads below rely on there being exactly three
  // entries.
  ASSERT_EQ(ka_tessera_carriage_missing_count(h), 3);
  EXPECT_STREQ(ka_tessera_carriage_missing(h, 0), "bank_sidecar");
  EXPECT_STREQ(ka_tessera_carriage_missing(h, 1), "head_weights");
  EXPECT_STREQ(ka_tessera_carriage_missing(h, 2), "head_config");
  // Any index at or past the count, and any negative index, yields nullptr.
  EXPECT_EQ(ka_tessera_carriage_missing(h, 3), nullptr);
  EXPECT_EQ(ka_tessera_carriage_missing(h, -1), nullptr);
  // One buffer per handle: the second call replaces the first result (which the host
  // copied), and a failed call empties it.
  const std::string first = ka_tessera_carriage_path(h, "head_config");
  // The head_config path resolves to the bundle directory plus its default file name even though
  // that member is missing here, so a path is no proof of presence.
  EXPECT_EQ(first, bundle("only_track") + "/tessera_head.v1.json");
  const char* p2 = ka_tessera_carriage_path(h, "bank_track");
  // p2 is read at once, before another call on h can overwrite the buffer it points into.
  EXPECT_EQ(std::string(p2), bundle("only_track") + "/tessera_bank.v1.mp4");
  // "head" is not a slot key and nullptr is no key at all; both give an empty string, not nullptr.
  EXPECT_STREQ(ka_tessera_carriage_path(h, "head"), "");
  EXPECT_STREQ(ka_tessera_carriage_path(h, nullptr), "");
  ka_tessera_carriage_close(h);

  // The complete bundle has all four members and a manifest that declares a tessera block, so both
  // flags read 1.
  ka_tessera_carriage* c = ka_tessera_carriage_open(bundle("complete").c_str());
  EXPECT_EQ(ka_tessera_carriage_complete(c), 1);
  EXPECT_EQ(ka_tessera_carriage_declared(c), 1);
  EXPECT_EQ(ka_tessera_carriage_missing_count(c), 0);
  ka_tessera_carriage_close(c);

  // A container that cannot be unpacked still gives a handle: everything missing.
  const std::string bad = bundle("") + "../banks/garbage.bin";
  ka_tessera_carriage* b = ka_tessera_carriage_open(bad.c_str());
  ASSERT_NE(b, nullptr);
  // Every one of the four slots counts as missing when the container cannot be read.
  EXPECT_EQ(ka_tessera_carriage_missing_count(b), 4);
  ka_tessera_carriage_close(b);
}

// Every entry point takes a null handle without failing: opens return nullptr, closes do nothing,
// counts and flags return 0, array getters return nullptr and text getters return "".
TEST(TesseraCapi, NullHandles) {
  EXPECT_EQ(ka_tessera_carriage_open(nullptr), nullptr);
  ka_tessera_carriage_close(nullptr);
  EXPECT_EQ(ka_tessera_carriage_complete(nullptr), 0);
  EXPECT_EQ(ka_tessera_carriage_declared(nullptr), 0);
  EXPECT_STREQ(ka_tessera_carriage_path(nullptr, "bank_track"), "");
  EXPECT_EQ(ka_tessera_carriage_missing_count(nullptr), 0);
  EXPECT_EQ(ka_tessera_carriage_missing(nullptr, 0), nullptr);
  ka_tessera_members_close(nullptr);
  EXPECT_EQ(ka_tessera_members_n_donors(nullptr), 0);
  EXPECT_EQ(ka_tessera_members_cent(nullptr), nullptr);
  EXPECT_EQ(ka_tessera_members_c_canon(nullptr), nullptr);
  EXPECT_EQ(ka_tessera_members_aperture(nullptr), nullptr);
  EXPECT_EQ(ka_tessera_members_stamp(nullptr), nullptr);
  EXPECT_EQ(ka_tessera_members_head_pt(nullptr), nullptr);
  EXPECT_EQ(ka_tessera_members_head_pt_len(nullptr), 0);
  // The text getters share one signature, so a table of function pointers puts each through the
  // same null check.
  const char* (*texts[])(const ka_tessera_members*) = {
      ka_tessera_members_head_json,       ka_tessera_members_manifest_json, ka_tessera_members_lip_template_json,
      ka_tessera_members_bank_track_path, ka_tessera_members_bank_container, ka_tessera_members_bank_codec,
      ka_tessera_members_bank_pix_fmt,    ka_tessera_members_bank_packing};
  for (auto f : texts) EXPECT_STREQ(f(nullptr), "");
  EXPECT_EQ(ka_tessera_members_band_w(nullptr), 0);
  EXPECT_EQ(ka_tessera_members_band_h(nullptr), 0);
  EXPECT_EQ(ka_tessera_members_band_bytes(nullptr), 0);
  // t and d are valid one-byte buffers, so only the null handle can cause the refusal, which
  // returns 1 and writes its message into err.
  uint8_t t = 0, d = 0;
  char err[64];
  EXPECT_EQ(ka_tessera_members_reorder(nullptr, &t, &d, err, sizeof err), 1);
  EXPECT_STREQ(err, "ka_tessera_members_reorder: null argument");
}

TEST(TesseraCapi, ErrorBuffers) {
  const std::string nullDir = "ka_tessera_members_open: null bundle_dir";
  const std::string missing = "missing teeth member(s): head_config (tessera_head.v1.json) \xE2\x80\x94 carries 3 of 4";
  // want is the first cap bytes of the buffer: the message cut to cap-1 characters, then a NUL,
  // then zero fill up to cap. The 40-character null-dir message at cap 64 is followed by 24 NULs;
  // at cap 8 only "ka_tess" and a NUL remain; cap 0 and a null buffer receive nothing. The last
  // case's capacity is the prefix length plus one, so the loader's longer message is cut just
  // after "carries 3 of 4".
  struct Case {
    const char* name;
    const char* dir;  // nullptr: NULL directory
    int cap;          // -1: NULL buffer
    std::string want;  // the buffer's whole content
  } cases[] = {
      {"null dir", nullptr, 64, nullDir + std::string(64 - nullDir.size(), '\0')},
      {"cut to capacity", nullptr, 8, std::string("ka_tess") + '\0'},
      {"capacity 1", nullptr, 1, std::string(1, '\0')},
      {"capacity 0", nullptr, 0, ""},
      {"null buffer", nullptr, -1, ""},
      {"loader message unprefixed", "missing_head_config", int(missing.size()) + 1, missing + '\0'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 80 'x' bytes, more than any capacity used here, serve as a sentinel for writes past cap.
    std::vector<char> buf(80, 'x');
    // dir has to outlive the open call, because its c_str is what gets passed.
    const std::string dir = c.dir ? bundle(c.dir) : "";
    ka_tessera_members* m =
        ka_tessera_members_open(c.dir ? dir.c_str() : nullptr, c.cap < 0 ? nullptr : buf.data(), c.cap < 0 ? 0 : c.cap);
    EXPECT_EQ(m, nullptr);
    // Capacities 0 and -1 both compare zero bytes, so the sentinel check then covers the whole
    // buffer.
    const size_t used = c.cap > 0 ? size_t(c.cap) : 0;
    EXPECT_EQ(std::string(buf.data(), used), c.want);
    EXPECT_EQ(std::string(buf.data() + used, buf.size() - used), std::string(buf.size() - used, 'x'));
  }
}

TEST(TesseraCapi, MembersHandle) {
  // err is pre-filled so the test can show that a successful open writes nothing into it.
  char err[512] = "untouched";
  ka_tessera_members* m = ka_tessera_members_open(bundle("complete").c_str(), err, sizeof err);
  ASSERT_NE(m, nullptr) << err;
  EXPECT_STREQ(err, "untouched");
  EXPECT_EQ(ka_tessera_members_n_donors(m), 3);
  // The arrays are flat: cent holds (x,y) pairs, so index 5 is the y of donor 2; stamp index 11 is
  // the last of its 12 fields.
  EXPECT_EQ(ka_tessera_members_cent(m)[5], 24.25);
  EXPECT_EQ(ka_tessera_members_c_canon(m)[1], 40.5);
  EXPECT_EQ(ka_tessera_members_aperture(m)[2], 3.5);
  EXPECT_EQ(ka_tessera_members_stamp(m)[11], 2);
  EXPECT_GT(ka_tessera_members_head_pt_len(m), 0);
  EXPECT_NE(ka_tessera_members_head_pt(m), nullptr);
  EXPECT_EQ(std::string(ka_tessera_members_bank_track_path(m)), bundle("complete") + "/tessera_bank.v1.mp4");
  EXPECT_STREQ(ka_tessera_members_bank_pix_fmt(m), "rgb24");
  EXPECT_EQ(ka_tessera_members_band_w(m), 28);
  EXPECT_EQ(ka_tessera_members_band_h(m), 16);
  // n_donors × band_h × band_w × 3 channels = 3 × 16 × 28 × 3 = 4032 bytes.
  EXPECT_EQ(ka_tessera_members_band_bytes(m), 3 * 16 * 28 * 3);

  // The null-argument check comes before the loader's own.
  EXPECT_EQ(ka_tessera_members_reorder(m, nullptr, nullptr, err, sizeof err), 1);
  EXPECT_STREQ(err, "ka_tessera_members_reorder: null argument");
  // One donor's band in RGB: 16 × 28 × 3 = 1344 bytes.
  const size_t frame = 16 * 28 * 3;
  std::vector<uint8_t> track(3 * frame), donors(3 * frame);
  // Each track frame is filled with its index plus one, so the first byte of a donor slot tells
  // which track frame landed there.
  for (size_t i = 0; i < track.size(); ++i) track[i] = uint8_t(i / frame + 1);
  std::strcpy(err, "untouched");
  // With track_order {2, 0, 1}, track frame k goes to donor slot order[k]; a successful reorder
  // returns 0 and leaves err untouched.
  EXPECT_EQ(ka_tessera_members_reorder(m, track.data(), donors.data(), err, sizeof err), 0);
  EXPECT_STREQ(err, "untouched");
  EXPECT_EQ(donors[0], 2);          // donor 0 is track frame 1
  EXPECT_EQ(donors[2 * frame], 1);  // donor 2 is track frame 0
  ka_tessera_members_close(m);

  ka_tessera_members* big = ka_tessera_members_open(bundle("n1024").c_str(), err, sizeof err);
  ASSERT_NE(big, nullptr) << err;
  // 1024 × 120 × 160 × 3 = 58,982,400, at the largest donor count the loader accepts.
  EXPECT_EQ(ka_tessera_members_band_bytes(big), 58982400);
  ka_tessera_members_close(big);

  ka_tessera_members* empty = ka_tessera_members_open(bundle("empty_weights").c_str(), err, sizeof err);
  ASSERT_NE(empty, nullptr) << err;
  // An empty weights file still opens, and the getter returns nullptr with length 0 rather than a
  // pointer to zero bytes.
  EXPECT_EQ(ka_tessera_members_head_pt(empty), nullptr);
  EXPECT_EQ(ka_tessera_members_head_pt_len(empty), 0);
  EXPECT_STREQ(ka_tessera_members_lip_template_json(empty), ka_tessera_members_lip_template_json(empty));
  ka_tessera_members_close(empty);
}

}  // namespace
