// The engine's call set on the legacy speech encoder: creation and its refusals, the
// cadence, the walk and its continuation, and the pull contract.
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <utility>

#include "a2x_test_util.h"
#include "audio/ka_a2x.h"
#include "motion_test_util.h"

namespace {
using namespace a2xt;

// Writes the floats' in-memory bytes, four per value and with no header; floatsOf reads such a
// file back.
void writeFloats(const std::string& path, const std::vector<float>& v) {
  ka_test::writeBytes(path, std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4));
}

// Reads a file as native floats; a trailing partial float is dropped, because the count rounds
// down.
std::vector<float> floatsOf(const std::string& path) {
  const std::string b = ka_test::readBytes(path);
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

// A model directory built from the basic fixture with some files replaced.
struct Dir {
  // Each Dir owns its own temporary folder, so cases run in a loop never see each other's edits.
  ka_test::TempDir tmp;
  Dir() {
    // Copies the six files the engine reads from the basic fixture, so every case starts from a
    // directory that loads.
    for (const char* f : {"a2x_meta.json", "a2x_pos.f32", "a2x_norm.f32", "xs_target.bin", "a2x_enc_stream.onnx",
                          "a2x_dec.onnx"})
      ka_test::writeBytes(tmp / f, ka_test::readBytes(fx("basic") + "/" + f));
  }
  std::string path() const { return tmp.path(); }
  void meta(const std::string& text) { ka_test::writeBytes(tmp / "a2x_meta.json", text); }
  // Replaces a table with n floats cycling through 0/64 to 62/64. Only the count matters to the
  // create checks: for example, n = 126 writes 0..62/64 twice.
  void floats(const char* name, size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = float(i % 63) / 64.0f;
    writeFloats(tmp / name, v);
  }
  // The unlink result is not checked, so removing a file that is absent passes silently.
  void remove(const char* name) { ::unlink((tmp / name).c_str()); }
};

// The smallest meta the tests write: h 8, a causal window and left of 0, and one layer.
const char* kMeta = R"({"h": 8, "window": 0, "left": 0, "layers": 1})";

TEST(A2xCreate, RefusalsAndEdgeCases) {
  struct Case {
    const char* name;
    std::function<void(Dir&)> setup;
    std::string error;  // prefix after "ka_a2x_create: "; "" means the engine is made
    // Rows reported by ka_a2x_nt. With xs_target holding 130 floats this is 2, since 130 / 63
    // rounds down.
    int nt;
  };
  // The shared message for tables that fail their size checks. A negative h also lands here
  // instead of on the h range message.
  const std::string table = "pos/norm/xs_target read failed";
  // With h 8 and 63 floats per target row, pos needs at least 2h = 16 floats and norm needs 126
  // (two rows). xs needs at least one row, and the basic fixture's xs gives nt 4. The "first
  // occurrence" case expects h to be read as 0 from text where "h" first appears as a value. The
  // window-span case reports 16777216, which is 4096 x 4096.
  const Case cases[] = {
      {"basic", [](Dir&) {}, "", 4},
      {"missing meta", [](Dir& d) { d.remove("a2x_meta.json"); }, "a2x_meta.json missing in ", 0},
      {"empty meta", [](Dir& d) { d.meta(""); }, "a2x_meta.json missing in ", 0},
      {"no left", [](Dir& d) { d.meta(R"({"h": 8, "window": 0})"); },
       "meta lacks causal window/left (not a streaming a2x)", 0},
      {"negative window", [](Dir& d) { d.meta(R"({"h": 8, "window": -1, "left": 0})"); },
       "meta lacks causal window/left (not a streaming a2x)", 0},
      {"window and left 0", [](Dir& d) { d.meta(kMeta); }, "", 4},
      {"first occurrence of a key wins", [](Dir& d) { d.meta(R"({"label": "h", "x": 0, "h": 8, "window": 0, "left": 0})"); },
       "a2x_meta.json \"h\" is 0, expected 1 to 65536", 0},
      {"h 0", [](Dir& d) { d.meta(R"({"h": 0, "window": 0, "left": 0})"); },
       "a2x_meta.json \"h\" is 0, expected 1 to 65536", 0},
      {"h negative", [](Dir& d) { d.meta(R"({"h": -3, "window": 0, "left": 0})"); }, table, 0},
      {"h most negative", [](Dir& d) { d.meta(R"({"h": -2147483648, "window": 0, "left": 0})"); }, table, 0},
      {"layers negative", [](Dir& d) { d.meta(R"({"h": 8, "window": 0, "left": 0, "layers": -2})"); },
       "a2x_meta.json \"layers\" is -2", 0},
      {"window above the cap", [](Dir& d) { d.meta(R"({"h": 8, "window": 2000000, "left": 0})"); },
       "a2x_meta.json \"window\" is 2000000", 0},
      {"window span above the cap", [](Dir& d) { d.meta(R"({"h": 8, "window": 4096, "left": 1, "layers": 4096})"); },
       "a2x_meta.json \"window\" is 16777216", 0},
      {"norm 125", [](Dir& d) { d.floats("a2x_norm.f32", 125); }, table, 0},
      {"norm 126", [](Dir& d) { d.floats("a2x_norm.f32", 126); }, "", 4},
      {"pos below 2h", [](Dir& d) { d.floats("a2x_pos.f32", 15); }, table, 0},
      {"pos exactly 2h", [](Dir& d) { d.floats("a2x_pos.f32", 16); }, "", 4},
      {"xs shorter than one row", [](Dir& d) { d.floats("xs_target.bin", 62); }, table, 0},
      {"xs 130 floats", [](Dir& d) { d.floats("xs_target.bin", 130); }, "", 2},
      {"no encoder", [](Dir& d) { d.remove("a2x_enc_stream.onnx"); }, "cannot open model file ", 0},
      {"encoder is a directory", [](Dir& d) {
         d.remove("a2x_enc_stream.onnx");
         ::mkdir((d.tmp / "a2x_enc_stream.onnx").c_str(), 0755);
       }, "cannot open model file ", 0},
  };
  // A fresh Dir for each case keeps one setup from leaking into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir d;
    c.setup(d);
    Engine e = make(d.path());
    if (c.error.empty()) {
      ASSERT_TRUE(e) << ka_a2x_last_error();
      EXPECT_EQ(ka_a2x_nt(e.get()), c.nt);
    } else {
      EXPECT_FALSE(e);
      // rfind at position 0 is a prefix test. The message must start with the create prefix plus
      // the expected text, and it may continue with a path or detail.
      EXPECT_EQ(std::string(ka_a2x_last_error()).rfind("ka_a2x_create: " + c.error, 0), 0u) << ka_a2x_last_error();
    }
  }
}

// A table far larger than the meta makes it (a sparse gigabyte) is refused by name
// before anything is read; of the norm table only the 126 values used are read.
TEST(A2xCreate, OversizeTablesAreNotRead) {
  struct Case {
    const char* file;
    std::string error;  // after "ka_a2x_create: " + the folder + "/"; "" means the engine is made
  };
  // 1073741824 bytes is one GiB. Pos (8 floats a row for h 8) and xs (63 a row) are refused by
  // their size against the 1048576-row cap. The norm file is equally large but still loads.
  const Case cases[] = {
      {"a2x_pos.f32", "a2x_pos.f32 is 1073741824 bytes, more than 1048576 rows of 8 floats"},
      {"xs_target.bin", "xs_target.bin is 1073741824 bytes, more than 1048576 rows of 63 floats"},
      {"a2x_norm.f32", ""},
  };
  // ru_maxrss is scaled by 1024 as kilobytes. It is a process peak, so it only grows across cases.
  const auto peakBytes = [] {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return int64_t(ru.ru_maxrss) * 1024;
  };
  constexpr int64_t kGiB = int64_t(1) << 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Dir d;
    d.meta(kMeta);
    // truncate extends the file without writing data, making a sparse GiB that would cost a GiB of
    // memory if read whole.
    ASSERT_EQ(::truncate((d.tmp / c.file).c_str(), kGiB), 0);
    const int64_t before = peakBytes();
    Engine e = make(d.path());
    // A growth bound of a quarter GiB: reading a whole oversize table would exceed it.
    EXPECT_LT(peakBytes() - before, kGiB / 4);
    if (c.error.empty()) {
      EXPECT_TRUE(e) << ka_a2x_last_error();
    } else {
      EXPECT_FALSE(e);
      // Here the whole message is compared, folder path included.
      EXPECT_EQ(ka_a2x_last_error(), "ka_a2x_create: " + d.path() + "/" + c.error);
    }
  }
}

TEST(A2xCreate, NullDirectoryAndUnsetEncoderPath) {
  EXPECT_EQ(ka_a2x_create(nullptr, 1), nullptr);
  EXPECT_STREQ(ka_a2x_last_error(), "ka_a2x_create: NULL directory");
  // W2V_ONNX is saved and restored, so later tests in the process still find the encoder.
  const std::string keep = std::getenv("W2V_ONNX");
  ::unsetenv("W2V_ONNX");
  // The basic fixture is complete, so the only thing missing is the encoder path variable.
  EXPECT_EQ(ka_a2x_create(fx("basic").c_str(), 1), nullptr);
  EXPECT_STREQ(ka_a2x_last_error(), "ka_a2x_create: $W2V_ONNX not set");
  ::setenv("W2V_ONNX", keep.c_str(), 1);
}

TEST(A2xCreate, AliasesContainerAndWidthFlag) {
  // The canonical folder and the packed.zeb container must each load with nt 4 and serve frames.
  for (const char* dir : {"canonical", "packed.zeb"}) {
    SCOPED_TRACE(dir);
    Engine e = make(fx(dir));
    ASSERT_TRUE(e) << ka_a2x_last_error();
    EXPECT_EQ(ka_a2x_nt(e.get()), 4);
    // Finish comes before the push, yet the frames pushed afterwards are still decoded
    // (PushEdgesAndAvailStep also counts them).
    ka_a2x_finish(e.get());
    // 640 samples make one frame, so 1920 samples give 3 frames.
    std::vector<float> x = speech(640 * 3);
    ka_a2x_push(e.get(), x.data(), int(x.size()));
    Triples t;
    drain(e.get(), t);
    EXPECT_EQ(t.frames(), 3);
  }
  {
    // The width mismatch warning is printed exactly once, and the engine serves width 0 as the
    // encoder's outputs allow, not the meta's width 1.
    ka_test::StderrCapture cap;
    Engine e = make(fx("widthwarn"));
    ASSERT_TRUE(e);
    EXPECT_EQ(ka_a2x_width(e.get()), 0);
    EXPECT_EQ(countOf(cap.take(),
                      "[ka_a2x] WARNING: a2x_meta width=1 but the encoder declares 1 output(s) \xe2\x80\x94 serving "
                      "the GRAPH (width=0). Repackage this bundle.\n"),
              1);
  }
  ka_test::StderrCapture cap;
  // The wn fixture declares width 1 with a matching encoder, so no warning appears.
  Engine e = make(fx("wn"));
  ASSERT_TRUE(e);
  EXPECT_EQ(ka_a2x_width(e.get()), 1);
  EXPECT_EQ(cap.take().find("WARNING"), std::string::npos);
}

TEST(A2xCreate, RightContextVariable) {
  struct Case {
    const char* value;  // null: unset
    int right;
  };
  // The variable is read as a leading integer. Unset gives 12, empty and negative give 0, "7x"
  // gives 7, and an overlong value is capped at 1 << 20.
  for (const Case& c : {Case{nullptr, 12}, Case{"", 0}, Case{"-5", 0}, Case{"30", 30}, Case{"7x", 7},
                        Case{"99999999999", 1 << 20}}) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value)
      ::setenv("KA_A2X_W2V_RIGHT", c.value, 1);
    else
      ::unsetenv("KA_A2X_W2V_RIGHT");
    // The variable is cleared right after create, yet right and avail still follow it, so its
    // value is taken at creation.
    Engine e = make(fx("basic"));
    ::unsetenv("KA_A2X_W2V_RIGHT");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->right, c.right);
    // The held-back frames follow: 16 ready frames from 9601 samples.
    std::vector<float> x(9601, 0.0f);
    ka_a2x_push(e.get(), x.data(), int(x.size()));
    // 9601 samples decode 16 frames, and right-context frames are held back down to no fewer than
    // zero. For example, right 12 leaves 4 and right 30 leaves 0.
    EXPECT_EQ(ka_a2x_avail(e.get()), std::max(0, 16 - c.right));
  }
}

// The thread count is read off the cadence line, printed once per process.
TEST(A2xCreateDeath, ThreadRule) {
  // Threadsafe death tests re-run the binary for each child, so the once-per-process cadence line
  // starts fresh in every case.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int threads, want;
    bool nullDir;
  };
  // The pool has 4 workers (KA_CORE_THREADS).
  for (const Case& c : {Case{0, 4, false}, Case{1, 1, false}, Case{3, 3, false}, Case{4, 4, false},
                        Case{5, 4, false}, Case{2, 2, true}}) {
    SCOPED_TRACE(c.threads);
    A2X_CHILD([&] {
      ka_test::StderrCapture cap;
      Engine e(ka_a2x_create(c.nullDir ? nullptr : fx("basic").c_str(), c.threads));
      // A second create checks that the cadence line still appears only once across both.
      Engine again = make(fx("basic"), 1);
      const std::string err = cap.take();
      const std::string line = "[ka_a2x] live cadence: block-320 (one trunk window per 8 frames), push-size "
                               "invariant, threads=" + std::to_string(c.want) + "\n";
      // Both the exact line and any cadence line must appear once; otherwise the captured stderr
      // goes to why.
      if (countOf(err, line) != 1 || countOf(err, "live cadence") != 1) return why(err);
      return 0;
    });
  }
}

// Pushes n samples (in one piece, or one sample at a time) and reads avail and total.
TEST(A2xCadence, StreamingTargetAndTotal) {
  struct Case {
    const char* name;
    int samples;
    bool finish, single;
    int avail, total;
  };
  // 9600 samples leave nothing ready, while 9601 make 4, whether pushed whole or sample by sample.
  // After finish, 641 samples give 2 frames, one full 640 and one partial. Total is known only
  // after finish.
  const Case cases[] = {
      {"9600 streaming", 9600, false, false, 0, -1},
      {"9601 streaming", 9601, false, false, 4, -1},
      {"9601 one sample at a time", 9601, false, true, 4, -1},
      {"641 finished", 641, true, false, 2, 2},
      {"nothing finished", 0, true, false, 0, 0},
  };
  std::vector<float> x = speech(20000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e = make(fx("basic"));
    ASSERT_TRUE(e);
    if (c.single) {
      for (int i = 0; i < c.samples; ++i) ASSERT_EQ(ka_a2x_push(e.get(), x.data() + i, 1), 1);
    } else {
      ASSERT_EQ(ka_a2x_push(e.get(), x.data(), c.samples), 1);
    }
    // Before finish, total is -1, meaning not yet known.
    EXPECT_EQ(ka_a2x_total(e.get()), -1);
    if (c.finish) ka_a2x_finish(e.get());
    EXPECT_EQ(ka_a2x_avail(e.get()), c.avail);
    EXPECT_EQ(ka_a2x_total(e.get()), c.total);
  }
}

TEST(A2xCadence, PushEdgesAndAvailStep) {
  Engine e = make(fx("basic"));
  ASSERT_TRUE(e);
  std::vector<float> x = speech(640 * 300);
  // A count of zero or below returns 1 without looking at the pointer, unlike the one-sample null
  // push in NullArguments.
  EXPECT_EQ(ka_a2x_push(e.get(), x.data(), 0), 1);
  EXPECT_EQ(ka_a2x_push(e.get(), nullptr, -5), 1);
  ka_a2x_finish(e.get());
  // Finish with nothing pushed fixes total at 0.
  EXPECT_EQ(ka_a2x_total(e.get()), 0);
  ASSERT_EQ(ka_a2x_push(e.get(), x.data(), int(x.size())), 1);
  EXPECT_EQ(ka_a2x_total(e.get()), 300);  // pushed after finish: counted
  // Avail decodes at most 64 frames a call with the legacy encoder; pull takes what it
  // can when nothing is ready, with no step limit.
  EXPECT_EQ(ka_a2x_avail(e.get()), 64);
  // Each avail call decodes another 64 frames, so the second reports 128.
  EXPECT_EQ(ka_a2x_avail(e.get()), 128);
  Triples t;
  // With 128 ready, 100 are taken first. The next pull of up to 200 stops at the 28 still ready,
  // and the third decodes the remaining 172 itself, for 300 in all.
  EXPECT_EQ(pullSome(e.get(), t, 100), 100);
  EXPECT_EQ(pullSome(e.get(), t, 200), 28);  // the ready ones first
  EXPECT_EQ(pullSome(e.get(), t, 200), 172);
  EXPECT_EQ(ka_a2x_avail(e.get()), 0);
}

// Makes an engine over nt target rows and pulls `frames` indices.
std::vector<int> walkOf(int nt, int start, int dir, int wrap, int frames) {
  Dir d;
  // A target table of nt rows, 63 floats each, makes the walk range exactly nt.
  d.floats("xs_target.bin", size_t(nt) * 63);
  Engine e = make(d.path());
  EXPECT_TRUE(e) << ka_a2x_last_error();
  if (!e) return {};
  // Before any audio, reset sets the start row, the direction, and wrap (1 goes round, 0 goes back
  // and forth).
  ka_a2x_reset(e.get(), start, dir, wrap);
  // `frames` x 640 zero samples, then finish, yield exactly `frames` indices.
  std::vector<float> x(size_t(frames) * 640, 0.0f);
  ka_a2x_push(e.get(), x.data(), int(x.size()));
  ka_a2x_finish(e.get());
  Triples t;
  drain(e.get(), t);
  return t.index;
}

TEST(A2xWalk, IndicesAndContinuation) {
  struct Case {
    const char* name;
    int nt, start, dir, wrap;
    std::vector<int> want;
  };
  // Wrap 0 bounces at the ends without repeating the end row (0 1 2 1 0), while wrap 1 goes round.
  // A start past nt is reduced modulo nt (9 mod 4 = 1), dir 0 walks forward, and with one row
  // every index is 0.
  const Case cases[] = {
      {"back and forth", 3, 0, 1, 0, {0, 1, 2, 1, 0, 1, 2}},
      {"wrap backwards", 4, 0, -1, 1, {0, 3, 2, 1, 0, 3}},
      {"one row", 1, 5, 1, 1, {0, 0, 0}},
      {"start past nt folds", 4, 9, 1, 1, {1, 2, 3}},
      {"back and forth from the end", 3, 2, 1, 0, {2, 1, 0, 1}},
      {"dir 0 walks forward", 4, 1, 0, 1, {1, 2, 3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walkOf(c.nt, c.start, c.dir, c.wrap, int(c.want.size())), c.want);
  }
}

TEST(A2xWalk, ResetContinuesTheWalk) {
  Engine e = make(fx("basic"));
  ASSERT_TRUE(e);
  std::vector<float> x(640 * 5, 0.0f);
  // Start 2, forward and wrapping over the basic fixture's 4 rows, gives 2 3 0 1 2.
  ka_a2x_reset(e.get(), 2, 1, 1);
  ka_a2x_push(e.get(), x.data(), int(x.size()));
  ka_a2x_finish(e.get());
  Triples t;
  drain(e.get(), t);
  EXPECT_EQ(t.index, (std::vector<int>{2, 3, 0, 1, 2}));
  // A start of -1 keeps the walk's position, so after ending at 2 the next utterance begins at 3.
  // Reset also reopens the utterance, which returns total to -1.
  ka_a2x_reset(e.get(), -1, 1, 1);
  EXPECT_EQ(ka_a2x_total(e.get()), -1);
  ka_a2x_push(e.get(), x.data(), 640 * 2);
  ka_a2x_finish(e.get());
  Triples u;
  drain(e.get(), u);
  EXPECT_EQ(u.index, (std::vector<int>{3, 0}));
  // Back and forth continues from where it stands, now going backwards.
  ka_a2x_reset(e.get(), -1, -1, 0);
  ka_a2x_push(e.get(), x.data(), 640 * 4);
  ka_a2x_finish(e.get());
  Triples w;
  drain(e.get(), w);
  EXPECT_EQ(w.index, (std::vector<int>{1, 0, 1, 2}));
}

TEST(A2xPull, BaseRowsDeltasAndWn) {
  Engine e = make(fx("basic"));
  ASSERT_TRUE(e);
  // The raw target table, so base rows can be compared by exact value.
  const std::vector<float> xs = floatsOf(fx("basic") + "/xs_target.bin");
  std::vector<float> x = speech(640 * 12);
  ka_a2x_push(e.get(), x.data(), int(x.size()));
  ka_a2x_finish(e.get());
  int idx[4];
  // wn starts at 9, so the test sees the pull overwrite it with 0.
  float b[4 * 63], d[4 * 63], wn[4] = {9, 9, 9, 9};
  EXPECT_EQ(ka_a2x_pull(e.get(), idx, b, d, 0), 0);  // max 0: nothing moves
  EXPECT_EQ(ka_a2x_pull_wn(e.get(), idx, b, d, wn, 4), 4);
  EXPECT_EQ(idx[0], 0);  // the max-0 call left the first frame in place
  for (int j = 0; j < 4; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(wn[j], 0.0f);  // no wn output
    // Each base row must equal the target row at that frame's index.
    for (int k = 0; k < 63; ++k) EXPECT_EQ(b[j * 63 + k], xs[size_t(idx[j]) * 63 + k]);
    // delta 60 = 2 x m60 + 0.5, m60 = step count (the raw m is fed back).
    EXPECT_EQ(d[j * 63 + 60] - b[j * 63 + 60], 2.0f * float(j + 1) + 0.5f);
  }
  // set_eager changes nothing.
  ka_a2x_set_eager(e.get(), 1);
  Triples t;
  drain(e.get(), t);
  // 12 frames were pushed and 4 pulled, so 8 remain.
  EXPECT_EQ(t.frames(), 8);
  EXPECT_EQ(t.index[0], 0);  // frame 4 of nt 4
}

TEST(A2xPull, NullArguments) {
  Engine e = make(fx("basic"));
  ASSERT_TRUE(e);
  int idx[1];
  float b[63], d[63];
  float s = 0;
  struct Case {
    const char* name;
    std::function<int()> call;
    const char* error;
  };
  // Each refused call returns 0 and sets its own text; pull_wn reports under the ka_a2x_pull name.
  const Case cases[] = {
      {"push null engine", [&] { return ka_a2x_push(nullptr, &s, 1); }, "ka_a2x_push: bad args"},
      {"push null samples", [&] { return ka_a2x_push(e.get(), nullptr, 1); }, "ka_a2x_push: bad args"},
      {"pull null engine", [&] { return ka_a2x_pull(nullptr, idx, b, d, 1); }, "ka_a2x_pull: bad args"},
      {"pull null index", [&] { return ka_a2x_pull(e.get(), nullptr, b, d, 1); }, "ka_a2x_pull: bad args"},
      {"pull null base", [&] { return ka_a2x_pull(e.get(), idx, nullptr, d, 1); }, "ka_a2x_pull: bad args"},
      {"pull_wn null driving", [&] { return ka_a2x_pull_wn(e.get(), idx, b, nullptr, nullptr, 1); },
       "ka_a2x_pull: bad args"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), 0);
    EXPECT_STREQ(ka_a2x_last_error(), c.error);
  }
  // On a null engine the queries return 0 and the void calls do nothing, leaving the text from the
  // last refusal.
  EXPECT_EQ(ka_a2x_nt(nullptr), 0);
  EXPECT_EQ(ka_a2x_width(nullptr), 0);
  EXPECT_EQ(ka_a2x_total(nullptr), 0);
  EXPECT_EQ(ka_a2x_avail(nullptr), 0);
  ka_a2x_reset(nullptr, 0, 1, 1);
  ka_a2x_finish(nullptr);
  ka_a2x_set_eager(nullptr, 1);
  ka_a2x_destroy(nullptr);
  // No call clears the text.
  EXPECT_EQ(ka_a2x_total(e.get()), -1);
  EXPECT_STREQ(ka_a2x_last_error(), "ka_a2x_pull: bad args");
}

}  // namespace

namespace {

// What one utterance of either engine hands out, and what a push in its middle returned.
struct Outcome {
  std::vector<int> index;
  std::vector<float> base, driving;
  int total = 0;
  // Stays 1 unless a middle push is made; a refused push sets it to 0.
  int midRc = 1;
  // The error text read right after the middle push.
  std::string midError;
};

// Runs one utterance on the motion engine or the a2x engine: it pushes a, the optional middle
// piece, then b, finishes, and takes every frame.
Outcome utterance(bool motion, const std::vector<float>& a, const std::vector<float>* mid,
                  const std::vector<float>& b) {
  Outcome o;
  if (motion) {
    motion_test::Engine m = motion_test::open("base");
    // An engine that cannot be made yields an empty Outcome, whose empty index fails the callers'
    // comparisons.
    if (!m) return o;
    ka_motion_reset(m.get(), 0, 1, 1);
    ka_motion_push(m.get(), a.data(), int(a.size()));
    if (mid) {
      o.midRc = ka_motion_push(m.get(), mid->data(), int(mid->size()));
      o.midError = ka_motion_last_error();
    }
    ka_motion_push(m.get(), b.data(), int(b.size()));
    ka_motion_finish(m.get());
    motion_test::Frames f;
    // Pulls 16 at a time until a pull returns nothing.
    while (motion_test::pullInto(m.get(), f, 16) > 0) {
    }
    o.index = f.index;
    o.base = f.xs;
    o.driving = f.xd;
    o.total = ka_motion_total(m.get());
    return o;
  }
  Engine e = make(fx("basic"));
  if (!e) return o;
  ka_a2x_reset(e.get(), 0, 1, 1);
  ka_a2x_push(e.get(), a.data(), int(a.size()));
  if (mid) {
    o.midRc = ka_a2x_push(e.get(), mid->data(), int(mid->size()));
    o.midError = ka_a2x_last_error();
  }
  ka_a2x_push(e.get(), b.data(), int(b.size()));
  ka_a2x_finish(e.get());
  Triples t;
  drain(e.get(), t);
  o.index = t.index;
  o.base = t.base;
  o.driving = t.driving;
  o.total = ka_a2x_total(e.get());
  return o;
}

// Compares bits rather than using float ==, so NaN payloads and signed zeros must match too.
bool sameBits(const std::vector<float>& x, const std::vector<float>& y) {
  return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * 4) == 0;
}

}  // namespace

// A push holding a NaN or an infinity is refused whole, names the first bad sample, and
// leaves the utterance as if it had never been made.
TEST(PushNonFinite, RefusedWholeOnBothEngines) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    bool motion;
    std::vector<std::pair<int, float>> bad;  // (index in the 320-sample push, value)
    // The index the message must name: the first non-finite sample in the push, even when a later
    // one is also bad.
    int reported;
  };
  const Case cases[] = {
      {"a2x NaN first", false, {{0, nan}}, 0},
      {"a2x +inf in the middle", false, {{137, inf}}, 137},
      {"a2x -inf last, NaN later than the first", false, {{200, -inf}, {319, nan}}, 200},
      {"motion NaN first", true, {{0, nan}}, 0},
      {"motion -inf last", true, {{319, -inf}}, 319},
      {"motion inf then NaN", true, {{5, inf}, {6, nan}}, 5},
  };
  const std::vector<float> a = speech(16000, 3), b = speech(16000, 4);
  // Reference utterances with no middle push; a refused push must leave every outcome identical to
  // these.
  const Outcome clean[2] = {utterance(false, a, nullptr, b), utterance(true, a, nullptr, b)};
  // 32000 samples give about 50 frames, so more than 40 ensures the comparison covers real output.
  for (const Outcome& c : clean) ASSERT_GT(c.index.size(), 40u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A 320-sample piece, half of a 640-sample frame.
    std::vector<float> mid = speech(320, 5);
    for (const auto& [i, v] : c.bad) mid[size_t(i)] = v;
    const Outcome o = utterance(c.motion, a, &mid, b);
    const Outcome& ref = clean[c.motion ? 1 : 0];
    EXPECT_EQ(o.midRc, 0);
    EXPECT_EQ(o.midError, std::string(c.motion ? "ka_motion_push" : "ka_a2x_push") + ": sample " +
                              std::to_string(c.reported) + " is not finite");
    EXPECT_EQ(o.total, ref.total);
    EXPECT_EQ(o.index, ref.index);
    EXPECT_TRUE(sameBits(o.base, ref.base));
    EXPECT_TRUE(sameBits(o.driving, ref.driving));
  }
}
