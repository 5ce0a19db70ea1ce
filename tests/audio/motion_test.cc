// Motion engine: creation and its refusals, the call set's checks, network binding, the
// front end against a float64 oracle, and the condition rows.
#include <clocale>
#include <cmath>
#include <fstream>
#include <thread>

#include "motion_test_util.h"

using namespace motion_test;
using ka_test::TempDir;

namespace {

// Writes the string's bytes unchanged, so the float tables edited below go back to disk in their
// raw layout.
void writeFile(const std::string& path, const std::string& data) { ka_test::writeBytes(path, data); }

// Each case gives either the exact error text of a refused create or an accepted engine with an
// empty error text; the edited directories cover what the fixture directories do not.
TEST(MotionCreate, RefusalsAndAcceptedDirectories) {
  TempDir tmp;
  // Directories edited from the base copy: a missing table, a renamed target table, a
  // zero first source scale, a meta count out of any range.
  const std::string noEmo = tmp / "no_emo", renamed = tmp / "renamed", zeroScale = tmp / "zero_scale",
                    huge = tmp / "huge", nanBridge = tmp / "nan_bridge", emo0 = tmp / "emo0";
  // Every edited directory starts as a full copy of base, so each one differs from an accepted
  // directory only by the single edit made to it.
  for (const auto& d : {noEmo, renamed, zeroScale, huge, nanBridge, emo0}) copyDir(dir("base"), d);
  std::filesystem::remove(noEmo + "/emo.bin");
  std::filesystem::rename(renamed + "/xs_target.bin", renamed + "/target_keypoints.bin");
  {
    // Float 258 is the scale of source record 0; MetaValues below shows the scale ratio is ch[258]
    // / src[258], so a zero here gives a non-finite ratio.
    auto src = load<float>(zeroScale + "/src_xs_info.bin");
    src[258] = 0.0f;
    writeFile(zeroScale + "/src_xs_info.bin", std::string(reinterpret_cast<const char*>(src.data()), src.size() * 4));
  }
  // 1e30 does not fit the integer range, and its message carries no number, unlike nt 0, which
  // prints its value.
  writeFile(huge + "/meta.json", R"({"nt": 1e30, "n_src": 1e30, "n_emo": 3, "s_bridge": 1})");
  writeFile(nanBridge + "/meta.json", R"({"nt": 4, "n_src": 4, "n_emo": 3, "s_bridge": nan})");
  // n_emo 0.5 is reported as "n_emo 0": the value is truncated to an integer before the range
  // check of 1 to 1048576.
  writeFile(emo0 + "/meta.json", R"({"nt": 4, "n_src": 4, "n_emo": 0.5, "s_bridge": 1})");

  struct Case {
    const char* name;
    // An empty path is passed as NULL at the create call below.
    std::string path;  // empty: NULL
    const char* ep;
    int threads;
    std::string error;  // empty: accepted
  };
  // Every CoreML spelling gives this same text, trailing space included, since the comparison
  // below is exact.
  const std::string coreml = "ka_motion_create: CoreML execution provider is not supported in this build. ";
  const Case cases[] = {
      {"NULL directory", "", nullptr, 1, "ka_motion_create: NULL motion_dir"},
      {"missing directory", tmp / "none", nullptr, 1, "ka_motion_create: cannot open " + (tmp / "none") + "/meta.json"},
      {"missing table", noEmo, nullptr, 1, "ka_motion_create: cannot open " + noEmo + "/emo.bin"},
      {"table one float short", dir("short_table"), nullptr, 1,
       "ka_motion_create: " + dir("short_table") + "/v_min_max.bin: 529 floats, expected 530"},
      {"table one float and a byte long", dir("long_window"), nullptr, 1,
       "ka_motion_create: " + dir("long_window") + "/hubert_stft_window.bin: 513 floats, expected 512"},
      {"2049-byte window", dir("window_2049"), nullptr, 1, ""},
      {"no s_bridge", dir("no_s_bridge"), nullptr, 1, "ka_motion_create: meta.json: missing s_bridge"},
      {"no delta_pitch", dir("no_delta_pitch"), nullptr, 1, ""},
      {"nt 12.9", dir("nt_12_9"), nullptr, 1, ""},
      {"n_src != nt", dir("n_src_ne"), nullptr, 1, "ka_motion_create: ka_motion: n_src != nt unsupported"},
      {"nt 0", dir("nt_0"), nullptr, 1, "ka_motion_create: meta.json: nt 0 is out of range, expected 1 to 1048576"},
      {"nt 1e30", huge, nullptr, 1, "ka_motion_create: meta.json: nt is out of range"},
      {"n_emo 0.5", emo0, nullptr, 1, "ka_motion_create: meta.json: n_emo 0 is out of range, expected 1 to 1048576"},
      {"s_bridge nan", nanBridge, nullptr, 1, "ka_motion_create: meta.json: s_bridge is not finite"},
      {"first source scale 0", zeroScale, nullptr, 1,
       "ka_motion_create: " + zeroScale + "/src_xs_info.bin: scale 0.000000 of record 0 gives a non-finite scale ratio"},
      {"target keypoints under the canonical name", renamed, nullptr, 1, ""},
      {"student with a dynamic dimension", dir("student_dyn"), nullptr, 1,
       "ka_motion_create: " + dir("student_dyn") +
           "/hubert_student.onnx: input 0 'mel' holds 80 floats [1, 80, 1], expected 1680"},
      {"one-input stitch", dir("stitch_one"), nullptr, 1,
       "ka_motion_create: " + dir("stitch_one") + "/stitch.onnx: 1 inputs, expected 2"},
      {"float16 input", dir("stitch_f16"), nullptr, 1,
       "ka_motion_create: " + dir("stitch_f16") + "/stitch.onnx: input 1 'xd' is float16, expected float"},
      {"stitch output of another rank", dir("stitch_flat"), nullptr, 1,
       "ka_motion_create: " + dir("stitch_flat") + "/stitch.onnx: output 0 'st' is [1, 63], expected [1, 21, 3]"},
      {"unknown ep", dir("base"), "xnnpack", 1, "ka_motion_create: ka_motion: unknown ep 'xnnpack'"},
      {"coreml", dir("base"), "coreml", 1, coreml},
      {"coreml:ane", dir("base"), "coreml:ane", 1, coreml},
      {"unknown ep judged after the tables", dir("short_table"), "xnnpack", 1,
       "ka_motion_create: " + dir("short_table") + "/v_min_max.bin: 529 floats, expected 530"},
      {"threads 0 and empty ep", dir("base"), "", 0, ""},
      {"threads 64", dir("base"), nullptr, 64, ""},
  };
  // Accepted and refused cases alike go through destroy, the refused ones with a NULL handle.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ka_motion* m = ka_motion_create(c.path.empty() ? nullptr : c.path.c_str(), c.threads, c.ep);
    if (c.error.empty()) {
      ASSERT_NE(m, nullptr) << ka_motion_last_error();
      // A successful create leaves the error text empty, so no refusal from an earlier case
      // lingers.
      EXPECT_STREQ(ka_motion_last_error(), "");
    } else {
      EXPECT_EQ(m, nullptr);
      // Whole-string equality: the path, the counts and the wording must all match.
      EXPECT_EQ(std::string(ka_motion_last_error()), c.error);
    }
    ka_motion_destroy(m);
  }
}

// A network file that is a FIFO, a folder or missing is refused at once, by its path: a
// FIFO handed to ONNX Runtime would block the create in open() until a writer came.
TEST(MotionCreate, NetworkFileThatIsNotARegularFile) {
  // Three ways a network path can fail to be a regular file, tried for each of the three network
  // files.
  enum class Kind { Fifo, Folder, Missing };
  struct Case {
    const char* name;
    Kind kind;
  };
  const Case kinds[] = {{"fifo", Kind::Fifo}, {"folder", Kind::Folder}, {"missing", Kind::Missing}};
  for (const char* net : {"hubert_student.onnx", "lmdm.onnx", "stitch.onnx"})
    for (const Case& c : kinds) {
      SCOPED_TRACE(std::string(net) + " " + c.name);
      TempDir tmp;
      const std::string d = tmp / "m", path = d + "/" + net;
      copyDir(dir("base"), d);
      // The copied network file is removed first so the FIFO or folder takes its exact path.
      std::filesystem::remove(path);
      std::unique_ptr<ka_test::FifoWatch> fifo;
      if (c.kind == Kind::Fifo) fifo = std::make_unique<ka_test::FifoWatch>(path);
      if (c.kind == Kind::Folder) std::filesystem::create_directory(path);
      ka_motion* m = ka_motion_create(d.c_str(), 1, nullptr);
      const std::string error = ka_motion_last_error();
      // blocked() is checked only after create has returned, so a create that opened the FIFO
      // would hang before reaching it.
      if (fifo) {
        EXPECT_FALSE(fifo->blocked());
      }
      EXPECT_EQ(m, nullptr);
      // One message covers all three kinds and all three networks, naming only the path.
      EXPECT_EQ(error, "ka_motion_create: cannot open model file " + path);
      ka_motion_destroy(m);
    }
}

TEST(MotionCreate, MetaValues) {
  Engine a = open("nt_12_9"), b = open("no_delta_pitch"), base = open("base");
  ASSERT_TRUE(a && b && base);
  // nt 12.9 in meta.json reads as 12, and n_src follows it.
  EXPECT_EQ(ka_motion_nt(a.get()), 12);
  EXPECT_EQ(a->n_src, 12);
  // A meta.json without delta_pitch gives 0.
  EXPECT_EQ(b->delta_pitch, 0.0f);
  EXPECT_EQ(ka_motion_nt(base.get()), 4);
  EXPECT_EQ(base->n_emo, 3);
  // A NULL handle gives nt 0, not an error.
  EXPECT_EQ(ka_motion_nt(nullptr), 0);
  // The reference row and the scale ratio from the raw info tables (layouts differ).
  const auto ch = load<float>(dir("base/ch_xs_info.bin"));
  const auto src = load<float>(dir("base/src_xs_info.bin"));
  // Exact float equality: the ratio is a single float division of the two scales.
  EXPECT_EQ(base->scale_ratio, ch[258] / src[258]);
  struct Slice {
    int row, info, n;
  };
  // Each slice copies n info values starting at info into the reference motion row starting at
  // row; for example row 202 onwards holds info 0..62.
  for (Slice s : {Slice{1, 126, 66}, Slice{67, 262, 66}, Slice{133, 192, 66}, Slice{199, 259, 3}, Slice{202, 0, 63}})
    for (int i = 0; i < s.n; ++i) EXPECT_EQ(base->ref_motion[size_t(s.row + i)], ch[size_t(s.info + i)]);
  // Value 0 of the reference row is the reference scale minus one, not a copy.
  EXPECT_EQ(base->ref_motion[0], ch[258] - 1.0f);
}

// "coreml" is followed by one separator character of any kind, then the units tail: "coremlXcpu"
// gives CPUOnly like "coreml:cpu", while an unknown or longer tail such as "xyz" or "gpux" falls
// back to ALL.
TEST(MotionCreate, EpUnits) {
  struct Case {
    const char* ep;
    const char* units;  // nullptr: refused
  } cases[] = {
      {"", ""},          {"coreml", "ALL"},     {"coreml:all", "ALL"},  {"coreml:xyz", "ALL"},
      {"coreml:cpu", "CPUOnly"}, {"coreml:ane", "CPUAndNeuralEngine"}, {"coreml#gpu", "CPUAndGPU"},
      {"coreml:", "ALL"}, {"coremlXcpu", "CPUOnly"}, {"coreml:gpux", "ALL"}, {"xnnpack", nullptr},
      {"CoreML", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ep);
    if (c.units) {
      EXPECT_EQ(ka::motion::epUnits(c.ep), c.units);
    } else {
      EXPECT_EQ(ka_test::errorOf([&] { ka::motion::epUnits(c.ep); }),
                std::string("ka_motion: unknown ep '") + c.ep + "'");
    }
  }
}

// jsonNum takes the text, the key, a default and a flag; an absent key with the flag false returns
// the default, and a key whose value is not a number reads as 0.
TEST(MotionCreate, JsonNumAndReadFloats) {
  EXPECT_EQ(ka::motion::jsonNum(R"({"a": 2.5, "b":"x"})", "a", 0, true), 2.5);
  EXPECT_EQ(ka::motion::jsonNum(R"({"b": "x"})", "b", 0, true), 0.0);  // no number: 0
  EXPECT_EQ(ka::motion::jsonNum(R"({})", "c", 7, false), 7.0);
  // A comma-decimal host locale does not change how meta.json reads.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
    EXPECT_EQ(ka::motion::jsonNum(R"({"nt": 12.9})", "nt", 0, true), 12.9);
    std::setlocale(LC_NUMERIC, "C");
  }
  // A key without its colon is refused as "bad a".
  EXPECT_EQ(ka_test::errorOf([] { ka::motion::jsonNum(R"({"a" 1})", "a", 0, true); }), "meta.json: bad a");
  TempDir tmp;
  writeFile(tmp / "t.bin", std::string(10, '\0'));
  // Ten bytes give two floats: the two trailing bytes that make no whole float are dropped, and an
  // expected count of 0 skips the count check.
  EXPECT_EQ(ka::motion::readFloats(tmp / "t.bin", 0).size(), 2u);
  EXPECT_EQ(ka_test::errorOf([&] { ka::motion::readFloats(tmp / "t.bin", 3); }),
            (tmp / "t.bin") + ": 2 floats, expected 3");
  std::filesystem::create_directory(tmp / "d");
  // A directory is refused as unopenable, the same text as a missing file.
  EXPECT_EQ(ka_test::errorOf([&] { ka::motion::readFloats(tmp / "d", 0); }), "cannot open " + (tmp / "d"));
}

// Refused pushes return 0 and set the shared text; accepted ones, even with a count of 0, return 1
// and clear it.
TEST(MotionCalls, PushTotalAndErrorText) {
  Engine m = open("base");
  ASSERT_TRUE(m);
  std::vector<float> x(641, 0.1f);
  struct Case {
    const char* name;
    ka_motion* h;
    const float* s;
    int n;
    int result;
  } cases[] = {
      {"count 0", m.get(), x.data(), 0, 1},
      {"count -1", m.get(), x.data(), -1, 0},
      {"NULL samples", m.get(), nullptr, 3, 0},
      {"NULL handle", nullptr, x.data(), 3, 0},
      {"641 samples", m.get(), x.data(), 641, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ka_motion_push(c.h, c.s, c.n), c.result);
    EXPECT_STREQ(ka_motion_last_error(), c.result ? "" : "ka_motion_push: bad args / already finished");
  }
  // Only the 641-sample push stored audio; the zero-count push added nothing.
  EXPECT_EQ(m->audio.size(), 641u);
  // The total stays -1 until finish, and for a NULL handle.
  EXPECT_EQ(ka_motion_total(m.get()), -1);
  EXPECT_EQ(ka_motion_total(nullptr), -1);
  ka_motion_finish(m.get());
  // 641 samples at 640 per frame round up to 2 frames.
  EXPECT_EQ(ka_motion_total(m.get()), 2);
  // After finish a push is refused and the stored audio is left as it was.
  EXPECT_EQ(ka_motion_push(m.get(), x.data(), 1), 0);
  EXPECT_STREQ(ka_motion_last_error(), "ka_motion_push: bad args / already finished");
  EXPECT_EQ(m->audio.size(), 641u);
  // Calls that do not own the text leave it as it is.
  ka_motion_finish(m.get());
  EXPECT_EQ(ka_motion_total(m.get()), 2);
  ka_motion_nt(m.get());
  ka_motion_set_eager(m.get(), 0);
  ka_motion_finish(nullptr);
  EXPECT_STREQ(ka_motion_last_error(), "ka_motion_push: bad args / already finished");
  // Thread-local: another thread sees its own, empty text.
  std::string other = "unset";
  // The lambda reads the text on a new thread, which has never set it.
  std::thread([&] { other = ka_motion_last_error(); }).join();
  EXPECT_EQ(other, "");
  // avail empties it.
  EXPECT_EQ(ka_motion_avail(m.get()), 2);
  EXPECT_STREQ(ka_motion_last_error(), "");
  // Finish straight after reset, with no audio pushed, gives a total of 0 and nothing available.
  ka_motion_reset(m.get(), 0, 1, 0);
  ka_motion_finish(m.get());
  EXPECT_EQ(ka_motion_total(m.get()), 0);
  EXPECT_EQ(ka_motion_avail(m.get()), 0);
  EXPECT_EQ(ka_motion_avail(nullptr), 0);
  EXPECT_STREQ(ka_motion_last_error(), "");
}

// With base's nt of 4 the start is clamped to 0..3 (-5 gives 0, 7 gives 3) and only the sign of
// the direction counts, with 0 taken as forwards.
TEST(MotionCalls, ResetClamps) {
  Engine m = open("base");
  ASSERT_TRUE(m);
  struct Case {
    int start, dir, wrap, cursor, outDir;
  } cases[] = {{-5, 1, 0, 0, 1}, {7, -1, 1, 3, -1}, {2, 0, 0, 2, 1}, {3, -7, 0, 3, -1}, {0, 5, 1, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "," << c.dir);
    // The eager settings are set before every reset to show that reset keeps them.
    ka_motion_set_eager(m.get(), 3);
    m->eager_ms = 12.5;
    ka_motion_reset(m.get(), c.start, c.dir, c.wrap);
    EXPECT_EQ(m->cursor, c.cursor);
    EXPECT_EQ(m->dir, c.outDir);
    EXPECT_EQ(m->wrap, c.wrap);
    EXPECT_EQ(m->eager, 3);
    EXPECT_EQ(m->eager_ms, 12.5);
    // Reset clears the total back to "not finished" and puts the pose condition back to the
    // reference row.
    EXPECT_EQ(m->total, -1);
    EXPECT_EQ(m->kp_cond, m->ref_motion);
  }
  // NULL handles are tolerated by reset and set_eager; the test only needs them to return.
  ka_motion_reset(nullptr, 0, 0, 0);
  ka_motion_set_eager(nullptr, 1);
}

TEST(MotionCalls, PullArguments) {
  Engine m = open("base");
  ASSERT_TRUE(m);
  // 48000 silent samples make 75 frames, so two can be pulled at the end.
  std::vector<float> x(48000, 0.0f);
  ASSERT_EQ(ka_motion_push(m.get(), x.data(), int(x.size())), 1);
  ka_motion_finish(m.get());
  float s[63 * 2], d[63 * 2];
  int i[2];
  struct Case {
    const char* name;
    ka_motion* h;
    float *s, *d;
    int max;
  } cases[] = {{"max 0", m.get(), s, d, 0},
               {"NULL driving", m.get(), s, nullptr, 1},
               {"NULL source", m.get(), nullptr, d, 1},
               {"NULL handle", nullptr, s, d, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each bad argument returns 0 with the same text and moves no frame.
    EXPECT_EQ(ka_motion_pull(c.h, i, c.s, c.d, c.max), 0);
    EXPECT_STREQ(ka_motion_last_error(), "ka_motion_pull: bad args");
  }
  EXPECT_EQ(m->pulled, 0);
  // A NULL index buffer is allowed: two frames come out and the pull counter moves.
  EXPECT_EQ(ka_motion_pull(m.get(), nullptr, s, d, 2), 2);
  EXPECT_STREQ(ka_motion_last_error(), "");
  EXPECT_EQ(m->pulled, 2);
}

// The engine binds by position: trading the input names leaves every output unchanged.
TEST(MotionNet, BindsByPosition) {
  Engine a = open("base"), b = open("lmdm_swapped");
  ASSERT_TRUE(a && b);
  // The swapped variant really lists its inputs in this order, so equal frames below come from
  // binding by position and not by name.
  EXPECT_EQ(b->lmdm.input_names, (std::vector<std::string>{"aud", "kp"}));
  const auto x = signal("speech");
  const Frames fa = runAll(a.get(), x), fb = runAll(b.get(), x);
  ASSERT_EQ(fa.index.size(), size_t(ka_motion_total(a.get())));
  EXPECT_TRUE(fa == fb);
}

// The transform and log-mel against numpy's float64 rfft over the same tables.
TEST(MotionFrontEnd, LogMelMatchesOracle) {
  Engine m = open("base");
  ASSERT_TRUE(m);
  struct Case {
    const char* name;
    // Output is 80 bands by 21 transform frames, stored band-major at b * 21 + t, 1680 floats per
    // window.
    int window;  // index of the window (first frame 5 x window)
  } cases[] = {{"sine", 0}, {"sine", 3}, {"chirp", 0}, {"chirp", 4}, {"speech", 0}, {"speech", 11}, {"speech", 23}};
  float worst = 0.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " window " << c.window);
    const auto x = signal(c.name);
    const auto oracle = load<double>(dir(std::string("signals/") + c.name + ".mel.f64"));
    ASSERT_GE(oracle.size(), size_t(c.window + 1) * 1680);
    std::vector<float> win(6480), out(1680);
    ka::motion::logMel(x.data(), int64_t(x.size()), 5 * c.window, m->stft_window.data(), m->mel_basis.data(),
                       m->mel_lo.data(), m->mel_hi.data(), m->twiddles.data(), win.data(), out.data());
    const double* o = oracle.data() + size_t(c.window) * 1680;
    int checked = 0;
    for (int t = 0; t < 21; ++t) {
      double peak = 0;
      // The oracle holds ln(energy + 1e-8), so exp minus 1e-8 gives back each band's energy and
      // the frame's peak.
      for (int b = 0; b < 80; ++b) peak = std::max(peak, std::exp(o[b * 21 + t]) - 1e-8);
      for (int b = 0; b < 80; ++b) {
        const double e = std::exp(o[b * 21 + t]) - 1e-8;
        // A frame whose every band is exactly silent must come out as ln(1e-8) to the bit.
        if (peak == 0.0) {
          EXPECT_EQ(out[size_t(b * 21 + t)], std::log(1e-8f));
          continue;
        }
        // Bands under 1e-4 of the frame's peak are skipped: their logarithm magnifies float
        // rounding far beyond the tolerance.
        if (e <= 1e-4 * peak) continue;
        const float dev = float(std::fabs(out[size_t(b * 21 + t)] - o[b * 21 + t]));
        worst = std::max(worst, dev);
        EXPECT_LT(dev, 2e-3f) << "band " << b << " frame " << t;
        ++checked;
      }
    }
    // At least 500 values per case must pass the peak filter, so the test cannot pass by skipping
    // nearly everything.
    EXPECT_GT(checked, 500);
  }
  RecordProperty("largest_ln_deviation", std::to_string(worst));
}

TEST(MotionFrontEnd, WindowSamplesAndSilence) {
  Engine m = open("base");
  ASSERT_TRUE(m);
  std::vector<float> x(7000);
  // Sample i holds i + 1, so each window value names the sample it came from and 0 marks padding.
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(i + 1);
  std::vector<float> win(6480), out(1680);
  const auto run = [&](int64_t f, int64_t n) {
    ka::motion::logMel(x.data(), n, f, m->stft_window.data(), m->mel_basis.data(), m->mel_lo.data(), m->mel_hi.data(),
                       m->twiddles.data(), win.data(), out.data());
  };
  // Frame 0's window starts 2000 samples before the audio: win[2000] is sample 0 and win[6479] is
  // sample 4479, a 6480-sample span.
  run(0, int64_t(x.size()));
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(win[size_t(i)], 0.0f);  // before the audio's start
  EXPECT_EQ(win[2000], 1.0f);
  EXPECT_EQ(win[6479], 4480.0f);
  // Frame 5 starts at 5 x 640 - 2000 = 1200, a hop of 640 per frame; sample 6999 lands at 5799 and
  // everything after it is zero.
  run(5, int64_t(x.size()));
  EXPECT_EQ(win[0], float(3200 - 2000 + 1));
  EXPECT_EQ(win[5799], 7000.0f);
  EXPECT_EQ(win[5800], 0.0f);  // past the end of the audio
  // A window far past the end sees only zeros: every band is exactly ln(1e-8).
  run(1000000000, int64_t(x.size()));
  for (float v : out) ASSERT_EQ(v, std::log(1e-8f));
}

TEST(MotionFrontEnd, SparseMelEqualsDense) {
  Engine m = open("base");
  ASSERT_TRUE(m);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.0f, 50.0f);
  for (int rep = 0; rep < 20; ++rep) {
    float mag[257], a[80], b[80];
    for (float& v : mag) v = u(rng);
    ka::motion::melSparse(mag, m->mel_basis.data(), m->mel_lo.data(), m->mel_hi.data(), a);
    ka::motion::melDense(mag, m->mel_basis.data(), b);
    // Compared bytewise: the sparse sum over each band's range must round exactly like the dense
    // product, not merely come close.
    ASSERT_EQ(std::memcmp(a, b, sizeof a), 0);
  }
}

// cond.bin after finish with dumps: features from the student (loudness in value 0, the
// row pairing in value 1), the emotion rows and the constant blocks.
TEST(MotionFrontEnd, ConditionRows) {
  TempDir dump;
  ka_test::EnvVar env("KA_MOTION_DUMP", dump.path().c_str());
  Engine m = open("base");
  ASSERT_TRUE(m);
  const auto x = signal("speech");
  ASSERT_EQ(ka_motion_push(m.get(), x.data(), int(x.size())), 1);
  ka_motion_finish(m.get());
  EXPECT_STREQ(ka_motion_last_error(), "");
  const int total = ka_motion_total(m.get());
  const auto cond = load<float>(dump / "cond.bin");
  // Each condition row holds 1103 floats, one row per frame of the finished total.
  ASSERT_EQ(cond.size(), size_t(total) * 1103);
  const auto oracle = load<double>(dir("signals/speech.mel.f64"));
  const auto sc = load<float>(dir("base/ch_sc.bin"));
  const auto eyeOpen = load<float>(dir("base/ch_eye_open.bin"));
  const auto eyeBall = load<float>(dir("base/ch_eye_ball.bin"));
  for (int f = 0; f < total; ++f) {
    SCOPED_TRACE(f);
    const float* row = cond.data() + size_t(f) * 1103;
    // Five frames share one 1680-value transform window, and i is the frame's place in it.
    const int i = f % 5;
    // Value 1 steps by 4/16 through the five positions: 13/16, 17/16, 21/16, 25/16, 29/16.
    EXPECT_EQ(row[1], float(13 + 4 * i) / 16.0f);
    // Values 1024..1031 all hold f % 3; then come the two eye-open values, six eye-ball values and
    // the 63 sc values, the same in every row.
    for (int j = 0; j < 8; ++j) ASSERT_EQ(row[1024 + j], float(f % 3));
    for (int j = 0; j < 2; ++j) ASSERT_EQ(row[1032 + j], eyeOpen[size_t(j)]);
    for (int j = 0; j < 6; ++j) ASSERT_EQ(row[1034 + j], eyeBall[size_t(j)]);
    for (int j = 0; j < 63; ++j) ASSERT_EQ(row[1040 + j], sc[size_t(j)]);
    // Everything between the two features and the first constant block is zero.
    for (int j = 2; j < 1024; ++j) ASSERT_EQ(row[j], 0.0f);
    // Student rows 6 + 2i and 7 + 2i each average two transform frames' band means.
    const double* o = oracle.data() + size_t(f / 5) * 1680;
    const auto bandMean = [&](int t) {
      double s = 0;
      for (int b = 0; b < 80; ++b) s += o[b * 21 + t];
      return s / 80;
    };
    // For frame 7, i is 2 and the window is 1, so r is 10 and row[0] weights the band means of
    // transform frames 10, 11 and 12 by 1/4, 1/2 and 1/4.
    const int r = 6 + 2 * i;
    const double want = ((bandMean(r) + bandMean(r + 1)) / 2 + (bandMean(r + 1) + bandMean(r + 2)) / 2) / 2;
    EXPECT_NEAR(row[0], want, 2e-3);
  }
  // One window's log-mel dump holds exactly the 1680 values checked above.
  EXPECT_EQ(load<float>(dump / "mel0.bin").size(), 1680u);
  EXPECT_EQ(load<float>(dump / "feat0.bin").size(), 20480u);
}

// Dump files go through the file kit: a FIFO under a dump name does not block finish, a
// link is not followed, and each is skipped with one line however often it is written.
TEST(MotionDump, NonRegularFilesAreSkipped) {
  TempDir dump, elsewhere;
  writeFile(elsewhere / "target", "keep");
  // A FIFO, a link to an existing file and a link to a missing file stand where three dump files
  // would be written.
  ka_test::FifoWatch fifo(dump / "cond.bin", ka_test::FifoWatch::kWriter);
  ASSERT_EQ(::symlink((elsewhere / "target").c_str(), (dump / "xs.bin").c_str()), 0);
  ASSERT_EQ(::symlink((elsewhere / "absent").c_str(), (dump / "xd.bin").c_str()), 0);
  ka_test::EnvVar env("KA_MOTION_DUMP", dump.path().c_str());
  Engine m = open("base");
  ASSERT_TRUE(m);
  ka_test::StderrCapture cap;
  const Frames f = runAll(m.get(), signal("speech"));
  EXPECT_STREQ(ka_motion_last_error(), "");
  ASSERT_GT(f.index.size(), 1u);
  EXPECT_FALSE(fifo.blocked());
  // The linked file keeps its text, so the dump did not write through the link.
  EXPECT_TRUE(ka_test::readBytes(elsewhere / "target") == "keep");  // not written through the link
  // The dangling link's target was not created by the dump.
  EXPECT_FALSE(ka_test::exists(elsewhere / "absent"));
  const std::string err = cap.take();
  for (const char* name : {"cond.bin", "xs.bin", "xd.bin"}) {
    SCOPED_TRACE(name);
    const std::string line = "[ka_motion] dump skipped: " + (dump / name) + " is not a regular file\n";
    size_t n = 0;
    // Counts every occurrence of the exact skip line for this name in the captured stderr.
    for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++n;
    EXPECT_EQ(n, 1u) << err;
  }
  // The other dumps are written as before.
  EXPECT_EQ(load<float>(dump / "mel0.bin").size(), 1680u);
  EXPECT_EQ(load<float>(dump / "xsla.bin").size(), f.index.size() * 63);
}

}  // namespace
