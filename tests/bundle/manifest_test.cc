// Manifest reader, key scanner and member names.
#include "bundle/ka_bundle.h"

#include <clocale>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ka_test_util.h"

namespace {

using ka::manifest_key::scalarValuePos;
using ka_test::EnvVar;
using ka_test::StderrCapture;
using ka_test::TempDir;
using ka_test::writeBytes;
using testing::HasSubstr;

const char* kBase =
    R"("format": "ka-bundle-v0", "agent": "anna", "NT": 4, "H": 720, "W": 1280, "M_src_w": 1280,
  "M_src_h": 720, "crop": 512, "amount": 1.25, "sigma": 2.5, "ksize": 13, "frames": 100)";

// Wraps base in braces and appends extra after a comma; with extra empty the result is just
// {base}. An extra that repeats a key already in base gives a duplicate top-level key, which
// ValueRules uses to provoke the ambiguity error.
std::string manifest(const std::string& extra = "", const char* base = kBase) {
  return "{" + std::string(base) + (extra.empty() ? "" : ", " + extra) + "}";
}

// Writes text as manifest.json into a fresh folder and loads it; returns the error or "".
struct Loaded {
  // Left default-constructed when loading throws.
  ka::Manifest m;
  // The runtime_error message, empty on success.
  std::string error;
};
// Only std::runtime_error is caught; any other exception escapes and fails the test. The TempDir
// is destroyed on return, so the manifest file exists only during the call.
Loaded load(const std::string& text) {
  TempDir dir;
  writeBytes(dir / "manifest.json", text);
  Loaded r;
  try {
    // loadManifest takes the folder, not the file, and opens manifest.json inside it; MissingFile
    // shows the path it reports.
    r.m = ka::loadManifest(dir.path());
  } catch (const std::runtime_error& e) {
    r.error = e.what();
  }
  return r;
}

// Yields the message scalarValuePos throws for text; its position result is thrown away because
// only the failure matters here.
std::string ambiguity(const std::string& text, const char* key) {
  return ka_test::errorOf([&] { scalarValuePos(text, key); });
}

// The offset of the value that follows the n-th (0-based) occurrence of "key": in text.
size_t valueAt(const std::string& text, const std::string& key, int n) {
  size_t p = 0;
  // Each round searches again from one byte after the previous hit. For n = 1 in {"t": {"W": 3},
  // "W": 5}, the second search passes the nested "W" and lands on the top-level one. The match
  // includes the quotes, so a longer key that merely contains the name is not matched.
  for (int i = 0; i <= n; ++i) p = text.find("\"" + key + "\"", i ? p + 1 : 0);
  // Steps past the colon and then past plain spaces only. Tabs or newlines after a colon would not
  // be skipped, so the table texts put only spaces there.
  p = text.find(':', p) + 1;
  while (text[p] == ' ') ++p;
  return p;
}

// Each row names the occurrence whose value offset scalarValuePos must return. A top-level scalar
// wins over nested ones, and a lone nested scalar is taken. A key whose value is an object or
// array does not count. An escaped spelling of the key is a different key. Brackets inside strings
// leave the depth unchanged, and a string value equal to the key is not a key.
TEST(ManifestKeys, ScannerChoosesTheOneScalarThatCounts) {
  struct Case {
    const char* name;
    std::string text;
    const char* key;
    int occurrence;  // which occurrence wins; -1: none
  } table[] = {
      {"top only", R"({"W": 5})", "W", 0},
      {"top wins over nested", R"({"t": {"W": 3}, "W": 5})", "W", 1},
      {"single nested is taken", R"({"t": {"x": [1, {"W": 3}]}})", "W", 0},
      {"object value ignored", R"({"crop": {"a": 1}, "n": {"crop": 7}})", "crop", 1},
      {"array value ignored", R"({"crop": [1, 2]})", "crop", -1},
      {"escaped key is another key", R"({"\u0057": 1})", "W", -1},
      {"brackets in strings do not count", R"({"s": "}}}{", "W": 2, "t": {"W": 1}})", "W", 0},
      {"string that is no key", R"({"a": "W", "b": 1})", "W", -1},
      {"whitespace before colon", "{\"W\"\t\n :  9}", "W", 0},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    // For -1 the expected result is npos, which scalarValuePos returns when no occurrence
    // qualifies.
    size_t want = c.occurrence < 0 ? std::string::npos : valueAt(c.text, c.key, c.occurrence);
    EXPECT_EQ(scalarValuePos(c.text, c.key), want);
  }
  // A null key is a caller error and is reported as std::logic_error, not as the runtime_error
  // used for bad manifests.
  EXPECT_THROW(ka::manifest_key::keyHits("{}", nullptr), std::logic_error);
}

TEST(ManifestKeys, HitsCarryDepthAndScalarFlag) {
  // Depth counts enclosing brackets of both kinds. The first k is at depth 1. The second sits
  // inside the outer object, the array and an inner object, so depth 3, and its object value makes
  // it non-scalar. The text ends right after the last colon, so the third hit's value offset
  // equals text.size().
  std::string text = R"({"k": 1, "a": [{"k": {"z": 0}}], "k": )";
  auto hits = ka::manifest_key::keyHits(text, "k");
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].depth, 1u);
  EXPECT_TRUE(hits[0].scalar);
  EXPECT_EQ(hits[1].depth, 3u);
  EXPECT_FALSE(hits[1].scalar);
  EXPECT_EQ(hits[2].value, text.size());  // nothing after the colon
  EXPECT_FALSE(hits[2].scalar);
}

TEST(ManifestKeys, AmbiguityListsByteOffsets) {
  // Two top-level scalar W values make the key ambiguous. The nested W is not listed, so the
  // message names exactly two offsets: those of the values 1 and 2, as valueAt computes them.
  std::string two = R"({"W": 1, "x": 0, "W": 2, "t": {"W": 3}})";
  std::string msg = ambiguity(two, "W");
  // Compares only up to the first ")." that ends the offset list; the remedy text that follows is
  // checked separately.
  EXPECT_EQ(msg.substr(0, msg.find(").")),
            "manifest: key \"W\" is AMBIGUOUS \xE2\x80\x94 2 scalar occurrences (byte " +
                std::to_string(valueAt(two, "W", 0)) + ", byte " + std::to_string(valueAt(two, "W", 1)));
  EXPECT_THAT(msg, HasSubstr("or produce the bundle with the legacy manifest layout."));
  std::string nested = R"({"a": {"W": 1}, "b": {"W": 2}, "c": {"W": 3}})";
  // With no top-level W, three nested scalars are still ambiguous and all three are counted. A
  // single nested one would be taken, as in the scanner table.
  EXPECT_THAT(ambiguity(nested, "W"), HasSubstr("3 scalar occurrences (byte "));
}

// Every field of kBase comes back unchanged. amount and sigma are compared as exact floats, which
// holds because 1.25 and 2.5 are exactly representable.
TEST(ManifestLoad, ReadsEveryField) {
  Loaded r = load(manifest());
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.m.agent, "anna");
  EXPECT_EQ(r.m.NT, 4);
  EXPECT_EQ(r.m.H, 720);
  EXPECT_EQ(r.m.W, 1280);
  EXPECT_EQ(r.m.M_src_w, 1280);
  EXPECT_EQ(r.m.M_src_h, 720);
  EXPECT_EQ(r.m.crop, 512);
  EXPECT_EQ(r.m.amount, 1.25f);
  EXPECT_EQ(r.m.sigma, 2.5f);
  EXPECT_EQ(r.m.ksize, 13);
  EXPECT_EQ(r.m.frames, 100);
}

// The rows expect the following. A fractional NT is truncated (12.9 gives 12), while a string NT
// is rejected. With crop an object, crop_size stands in for crop, and frame_count stands in for a
// missing NT. An NT of -1e300 counts as missing, so frame_count 3 is used. The stamp may be
// spelled paste_source_width, but a zero stamp is refused. NT beyond int32 and an infinite amount
// fail. A second top-level W is ambiguous, while a nested W and nested array NT are ignored.
TEST(ManifestLoad, ValueRules) {
  // A complete body without M_src_w/M_src_h, used by the rows that test the alternative stamp name
  // and the stamp check.
  const char* noStamp = R"("format": "ka-bundle-v0", "agent": "a", "NT": 4, "H": 720, "W": 1280,
  "crop": 512, "amount": 1, "sigma": 2, "ksize": 13, "frames": 1)";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // "" for success
    // Expected NT, crop and M_src_w on success; unused for error rows.
    int nt, crop, srcW;
  } table[] = {
      {"NT truncated", manifest("", R"("format": "ka-bundle-v0", "agent": "a", "NT": 12.9, "H": 1, "W": 1,
        "M_src_w": 1, "M_src_h": 1, "crop": 8, "amount": 1, "sigma": 2, "ksize": 3, "frames": 1)"), "", 12, 8, 1},
      {"NT as string", manifest("", R"("format": "ka-bundle-v0", "agent": "a", "NT": "12", "H": 1, "W": 1,
        "M_src_w": 1, "M_src_h": 1, "crop": 8, "amount": 1, "sigma": 2, "ksize": 3, "frames": 1)"),
       "manifest: bad dims", 0, 0, 0},
      {"frame_count and crop_size", "{" + std::string(R"("format": "ka-bundle-v0", "agent": "a", "frame_count": 7,
        "H": 1, "W": 1, "M_src_w": 1, "M_src_h": 1, "crop": {"x": 1}, "crop_size": 64, "amount": 1, "sigma": 2,
        "ksize": 3, "frames": 1)") + "}", "", 7, 64, 1},
      {"NT -1e300 counts as absent", "{" + std::string(R"("format": "ka-bundle-v0", "agent": "a", "NT": -1e300,
        "frame_count": 3, "H": 1, "W": 1, "M_src_w": 1, "M_src_h": 1, "crop": 8, "amount": 1, "sigma": 2,
        "ksize": 3, "frames": 1)") + "}", "", 3, 8, 1},
      {"missing NT", "{" + std::string(R"("format": "ka-bundle-v0", "agent": "a", "H": 1, "W": 1, "M_src_w": 1,
        "M_src_h": 1, "crop": 8, "amount": 1, "sigma": 2, "ksize": 3, "frames": 1)") + "}",
       "manifest: missing key NT/frame_count", 0, 0, 0},
      {"missing ksize", "{" + std::string(R"("format": "ka-bundle-v0", "agent": "a", "NT": 1, "H": 1, "W": 1,
        "M_src_w": 1, "M_src_h": 1, "crop": 8, "amount": 1, "sigma": 2, "frames": 1)") + "}",
       "manifest: missing key ksize", 0, 0, 0},
      {"format number", R"({"format": 3})", "manifest: bad string format", 0, 0, 0},
      {"format missing", R"({"agent": "a"})", "manifest: missing key format", 0, 0, 0},
      {"format other", R"({"format": "ka-bundle-v1"})", "not an ka-bundle-v0: ", 0, 0, 0},
      {"agent unterminated", R"({"format": "ka-bundle-v0", "agent": "abc)", "manifest: bad string agent", 0, 0, 0},
      {"paste_source_width", "{" + std::string(noStamp) + R"(, "paste_source_width": 640, "M_src_h": 360})", "", 4,
       512, 640},
      {"stamp zero", "{" + std::string(noStamp) + R"(, "M_src_w": 0, "M_src_h": 360})",
       "manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)", 0, 0, 0},
      {"NT beyond int32", manifest("", R"("format": "ka-bundle-v0", "agent": "a", "NT": 4294967297, "H": 1,
        "W": 1, "M_src_w": 1, "M_src_h": 1, "crop": 8, "amount": 1, "sigma": 2, "ksize": 3, "frames": 1)"),
       "manifest: value of NT is out of range for a 32-bit integer", 0, 0, 0},
      {"amount infinite", manifest("", R"("format": "ka-bundle-v0", "agent": "a", "NT": 1, "H": 1, "W": 1,
        "M_src_w": 1, "M_src_h": 1, "crop": 8, "amount": 1e999, "sigma": 2, "ksize": 3, "frames": 1)"),
       "manifest: value of amount is not a finite float", 0, 0, 0},
      {"two top-level W", manifest(R"("W": 9)"), "manifest: key \"W\" is AMBIGUOUS", 0, 0, 0},
      {"nested W ignored", manifest(R"("tessera": {"W": 9, "NT": [1]})"), "", 4, 512, 1280},
  };
  // A null value unsets the switch that would let a missing stamp pass, so the stamp rows do not
  // depend on the caller's environment.
  EnvVar noSwitch("TOLVANE2_MSRC_MISSING_OK", nullptr);
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    Loaded r = load(c.text);
    if (c.error.empty()) {
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.m.NT, c.nt);
      EXPECT_EQ(r.m.crop, c.crop);
      EXPECT_EQ(r.m.M_src_w, c.srcW);
    } else {
      // Errors are matched by prefix, because several messages go on with detail such as the
      // offending value or byte offsets.
      EXPECT_EQ(r.error.substr(0, c.error.size()), c.error);
    }
  }
}

// The manifest carries only M_src_h. Loading succeeds only when TOLVANE2_MSRC_MISSING_OK is
// exactly "1"; unset, "0", "1x" and the empty string all refuse. On success the stamp is taken
// from the 1280x720 canvas and one warning line goes to stderr. On refusal nothing is printed and
// the error names the file and both remedies.
TEST(ManifestLoad, PasteSpaceStampSwitch) {
  const char* noStamp = R"({"format": "ka-bundle-v0", "agent": "a", "NT": 4, "H": 720, "W": 1280,
  "crop": 512, "amount": 1, "sigma": 2, "ksize": 13, "frames": 1, "M_src_h": 720})";
  TempDir dir;
  // Written once and reloaded for every row; only the environment changes between rows.
  writeBytes(dir / "manifest.json", noStamp);
  struct Case {
    const char* value;
    bool loads;
  } table[] = {{nullptr, false}, {"0", false}, {"1x", false}, {"", false}, {"1", true}};
  for (const Case& c : table) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EnvVar sw("TOLVANE2_MSRC_MISSING_OK", c.value);
    // Constructed per row, so each take() sees only that row's output.
    StderrCapture err;
    if (c.loads) {
      ka::Manifest m = ka::loadManifest(dir.path());
      EXPECT_EQ(m.M_src_w, 1280);
      EXPECT_EQ(m.M_src_h, 720);
      EXPECT_EQ(err.take(), "[ka] WARNING TOLVANE2_MSRC_MISSING_OK=1: " + dir.path() +
                                "/manifest.json carries no paste-space stamp; ASSUMING M was authored on this "
                                "1280x720 canvas. If it was not, the face pastes off-target and nothing will say so.\n");
    } else {
      try {
        ka::loadManifest(dir.path());
        ADD_FAILURE() << "loaded without a stamp";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  dir.path() +
                      "/manifest.json declares no paste-space stamp (M_src_w/M_src_h, aka paste_source_width/height) "
                      "\xE2\x80\x94 the canvas is 1280x720, so M cannot be placed: absence is not evidence that M was "
                      "authored at that size. Re-stamp the bundle, or set TOLVANE2_MSRC_MISSING_OK=1 to restore the "
                      "legacy assumption.");
      }
      EXPECT_EQ(err.take(), "");
    }
  }
}

// A German locale uses a comma as decimal separator, so a locale-sensitive parser would stop at
// the dot in 1.25. The old locale is restored before any assertion that could end the test early,
// so it does not leak into later tests.
TEST(ManifestLoad, NumbersIgnoreTheHostLocale) {
  // Copied into a std::string because the buffer setlocale returns may be overwritten by the next
  // call.
  std::string old = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "de_DE.UTF-8 missing (scripts/setup-deps makes it)";
  Loaded r = load(manifest());
  std::setlocale(LC_ALL, old.c_str());
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.m.amount, 1.25f);
  EXPECT_EQ(r.m.sigma, 2.5f);
}

// Failing to open the file is a runtime_error naming the full manifest path.
TEST(ManifestLoad, MissingFile) {
  TempDir dir;
  try {
    ka::loadManifest(dir.path());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open " + dir.path() + "/manifest.json");
  }
}

// resolveMember maps a legacy name to its canonical file when only the canonical one exists.
// Otherwise it returns the given name: with both present the legacy P.f16 is kept, and with
// neither the legacy path comes back. drive/ entries map into idle_loop/, even a name with no
// special rename such as extra.bin. model_b4_int8.onnx becomes render_model.batch4.int8.onnx,
// while unmapped names like model_b.onnx pass through.
TEST(MemberNames, LegacyAndCanonical) {
  TempDir both, canonOnly, none;
  writeBytes(both / "P.f16", "l");
  writeBytes(both / "source_frames.f16", "c");
  writeBytes(canonOnly / "source_frames.f16", "c");
  ::mkdir((canonOnly / "idle_loop").c_str(), 0755);
  writeBytes(canonOnly / "idle_loop/source_keypoints.f32", "c");
  writeBytes(canonOnly / "render_model.batch4.int8.onnx", "c");
  writeBytes(canonOnly / "idle_loop/extra.bin", "c");
  struct Case {
    const TempDir* dir;
    const char* name;
    const char* suffix;
  } table[] = {
      {&both, "P.f16", "/P.f16"},
      {&canonOnly, "P.f16", "/source_frames.f16"},
      {&none, "P.f16", "/P.f16"},
      {&canonOnly, "drive/xs.f32", "/idle_loop/source_keypoints.f32"},
      {&canonOnly, "drive/extra.bin", "/idle_loop/extra.bin"},
      {&canonOnly, "model_b4_int8.onnx", "/render_model.batch4.int8.onnx"},
      {&none, "model_b4.onnx", "/model_b4.onnx"},
      {&none, "source_frames.f16", "/source_frames.f16"},
      {&none, "model_b.onnx", "/model_b.onnx"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ka::resolveMember(c.dir->path(), c.name), c.dir->path() + c.suffix);
  }
}

// checkMemberName accepts relative names with subfolders and dots that are not a whole path
// component. It refuses empty, absolute and parent-escaping names, a trailing .., backslashes and
// embedded NUL bytes. The NUL case needs the length-3 constructor, or the string would end at the
// NUL.
TEST(MemberNames, UnsafeNamesFromTheManifestAreRefused) {
  struct Case {
    std::string name;
    bool ok;
  } table[] = {{"P_hevc.mov", true},   {"sub/dir/x.mp4", true}, {"a..b.mp4", true},
               {"", false},            {"/etc/passwd", false},  {"../x", false},
               {"a/../../x", false},   {"a/..", false},         {"a\\b", false},
               {std::string("a\0b", 3), false}};
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    if (c.ok) {
      EXPECT_NO_THROW(ka::checkMemberName(c.name, "P_hevc"));
    } else {
      try {
        ka::checkMemberName(c.name, "P_hevc");
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("manifest: unsafe member name for P_hevc"));
      }
    }
  }
}

// optStr changes the output only for a non-empty string value and returns whether it did. An empty
// string, a number, an unterminated string or an absent key leave "dflt" and return false.
TEST(ManifestOptional, OptStrKeepsDefaultUnlessNonEmptyString) {
  struct Case {
    std::string text;
    bool found;
    const char* value;
  } table[] = {{R"({"P_hevc": "prior.mp4"})", true, "prior.mp4"},
               {R"({"P_hevc": ""})", false, "dflt"},
               {R"({"P_hevc": 3})", false, "dflt"},
               {R"({"P_hevc": "open)", false, "dflt"},
               {R"({"x": 1})", false, "dflt"}};
  for (const Case& c : table) {
    SCOPED_TRACE(c.text);
    std::string v = "dflt";
    EXPECT_EQ(ka::optStr(c.text, "P_hevc", &v), c.found);
    EXPECT_EQ(v, c.value);
  }
}

}  // namespace
