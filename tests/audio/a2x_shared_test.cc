// The process-wide speech encoders. Each case runs in a fresh child process, since the
// first load of a process decides for good.
#include <unistd.h>

#include <atomic>

#include "a2x_test_util.h"
#include "audio/ka_a2x.h"
#include "audio/ka_w2v.h"

namespace {
using namespace a2xt;

// Every case runs in a child through a death test. Threadsafe style re-executes the binary, so
// each child starts with nothing loaded.
class A2xShared : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Frames decodable from 9601 streamed samples: 4 on either path, but the short-window
// path holds back 8 more right-context frames, so 14721 samples are needed there.
bool servesShortWindow(ka_a2x* e) { return e->short_win && e->right == 20 && e->right_cfg == 12; }

// The prefix of the pair's load line; the trunk length or from-first-run follows it.
const char* kLoaded = "[ka_a2x] short-window w2v frontend loaded (LT=";
const char* kNotDeployed = "[ka_a2x] short-window audio frontend NOT DEPLOYED on this plane";

TEST_F(A2xShared, PairRowsAndTheirLines) {
  struct Case {
    const char* name;
    std::function<void()> env;
    bool shortWin;
    std::string line;  // expected exactly once
  };
  const std::string p1 = fx("w2v_pair1"), p2 = fx("w2v_pair2");
  // Each child sets its environment and expects its line exactly once across two creates. The pair
  // beside W2V_ONNX is looked for under two name sets, the second when the first is incomplete. A
  // failing or float32 trunk leaves the legacy path, and both variables override the search. One
  // variable alone still searches beside the encoder, and a bare encoder name is searched in the
  // current directory.
  const Case cases[] = {
      {"first row", [] { ::setenv("W2V_ONNX", w2v("w2v_pair1").c_str(), 1); }, true,
       std::string(kLoaded) + "400) trunk=" + p1 + "/audio_encoder_fp16_window_trunk.onnx (" +
           std::to_string(ka::a2x::w2v_file_bytes((p1 + "/audio_encoder_fp16_window_trunk.onnx").c_str())) +
           " B) head=" + p1 + "/audio_encoder_fp16_window_head.onnx (" +
           std::to_string(ka::a2x::w2v_file_bytes((p1 + "/audio_encoder_fp16_window_head.onnx").c_str())) + " B)\n"},
      {"second row when the first is incomplete", [] { ::setenv("W2V_ONNX", w2v("w2v_pair2").c_str(), 1); }, true,
       "trunk=" + p2 + "/w2v_trunk32.onnx ("},
      {"symbolic trunk", [] { ::setenv("W2V_ONNX", w2v("w2v_sym").c_str(), 1); }, true,
       std::string(kLoaded) + "from-first-run) trunk="},
      {"no pair", [] {}, false,
       std::string(kNotDeployed) + ": neither KA_A2X_W2V_WIN_ONNX/KA_A2X_W2V_HEAD_ONNX are set nor is the pair beside "
                                   "$W2V_ONNX (" + w2v("w2v_legacy") + ") as"},
      {"corrupt pair", [] { ::setenv("W2V_ONNX", w2v("w2v_corrupt").c_str(), 1); }, false,
       "[ka_a2x] short-window w2v load FAILED ("},
      {"float32 trunk", [] { ::setenv("W2V_ONNX", w2v("w2v_f32trunk").c_str(), 1); }, false,
       "[ka_a2x] short-window w2v load FAILED (trunk output trunk_steps_q is not float16 [1, 640, LT]) \xe2\x80\x94 "
       "legacy 8s path\n"},
      {"both variables", [] {
         ::setenv("KA_A2X_W2V_WIN_ONNX", (fx("w2v_lt300") + "/audio_encoder_fp16_window_trunk.onnx").c_str(), 1);
         ::setenv("KA_A2X_W2V_HEAD_ONNX", (fx("w2v_lt300") + "/audio_encoder_fp16_window_head.onnx").c_str(), 1);
       }, true, std::string(kLoaded) + "300) trunk=" + fx("w2v_lt300")},
      {"one variable searches beside the encoder", [] {
         ::setenv("KA_A2X_W2V_WIN_ONNX", (fx("w2v_lt300") + "/audio_encoder_fp16_window_trunk.onnx").c_str(), 1);
         ::setenv("W2V_ONNX", w2v("w2v_pair1").c_str(), 1);
       }, true, std::string(kLoaded) + "400) trunk=" + fx("w2v_pair1")},
      {"a bare name looks in .", [] {
         // Only the child changes directory, so the bare name resolves inside w2v_pair2; a failed
         // chdir aborts the child.
         if (::chdir(fx("w2v_pair2").c_str()) != 0) std::abort();
         ::setenv("W2V_ONNX", "w2v.onnx", 1);
       }, true, "trunk=./w2v_trunk32.onnx ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    A2X_CHILD([&] {
      c.env();
      ka_test::StderrCapture cap;
      // Two engines, so a repeated load line would be counted.
      Engine a = make(fx("basic"));
      Engine b = make(fx("basic"));
      const std::string err = cap.take();
      if (!a || !b) return why(ka_a2x_last_error());
      if (countOf(err, c.line) != 1) return why("want once: " + c.line + "\ngot:\n" + err);
      // Tried once: one of the three lines, once, whatever the second engine does.
      if (countOf(err, "short-window") != 1) return why(err);
      // Engine a is checked for the full short-window settings, b only for the flag.
      if (servesShortWindow(a.get()) != c.shortWin || b->short_win != c.shortWin) return why("short_win");
      return 0;
    });
  }
}

TEST_F(A2xShared, FirstPathWinsAndPairIsTriedOnce) {
  A2X_CHILD([] {
    ::setenv("W2V_ONNX", w2v("w2v_corrupt").c_str(), 1);
    Engine a = make(fx("basic"));
    // The corrupt pair sends the first engine to the legacy path.
    if (!a || a->short_win) return why("first engine");
    // Neither a new encoder path nor the pair variables change anything now.
    ::setenv("W2V_ONNX", "/nonexistent/w2v.onnx", 1);
    ::setenv("KA_A2X_W2V_WIN_ONNX", (fx("w2v_pair1") + "/audio_encoder_fp16_window_trunk.onnx").c_str(), 1);
    ::setenv("KA_A2X_W2V_HEAD_ONNX", (fx("w2v_pair1") + "/audio_encoder_fp16_window_head.onnx").c_str(), 1);
    ka_test::StderrCapture cap;
    Engine b = make(fx("basic"));
    const std::string err = cap.take();
    // Engine b must share a's encoder and print no pair line, though every variable now points
    // elsewhere.
    if (!b || b->short_win || b->w2v != a->w2v) return why("second engine");
    if (countOf(err, "short-window") != 0) return why(err);
    return 0;
  });
}

TEST_F(A2xShared, FailedLegacyLoadIsRetriedAndPreload) {
  A2X_CHILD([] {
    ::unsetenv("W2V_ONNX");
    // An empty path with the variable unset fails with its own message, and a null path also
    // returns 0.
    if (ka_a2x_preload_w2v("") != 0 || std::string(ka_a2x_last_error()) != "ka_a2x_preload_w2v: no path and $W2V_ONNX unset")
      return why(ka_a2x_last_error());
    if (ka_a2x_preload_w2v(nullptr) != 0) return why("null path");
    if (ka_a2x_preload_w2v("/nonexistent/w2v.onnx") != 0 ||
        std::string(ka_a2x_last_error()) != "ka_a2x_preload_w2v: cannot open model file /nonexistent/w2v.onnx")
      return why(ka_a2x_last_error());
    ::setenv("W2V_ONNX", (fx("w2v_legacy") + "/missing.onnx").c_str(), 1);
    // This failed load does not stick: the preload below still loads the pair fixture's encoder.
    Engine none = make(fx("basic"));
    if (none || std::string(ka_a2x_last_error()).rfind("ka_a2x_create: cannot open model file ", 0) != 0)
      return why(ka_a2x_last_error());
    // Preload never tries the pair; the first create does.
    ka_test::StderrCapture cap;
    ::setenv("W2V_ONNX", w2v("w2v_pair1").c_str(), 1);
    // Preload returns 1 once loaded. A second preload naming another path also returns 1, since
    // the encoder is already there.
    if (ka_a2x_preload_w2v(nullptr) != 1) return why(ka_a2x_last_error());
    if (ka_a2x_preload_w2v("/nonexistent/other.onnx") != 1) return why("second preload");
    const std::string before = cap.take();
    if (countOf(before, "short-window") != 0) return why(before);
    ka_test::StderrCapture cap2;
    // The pair is tried on this first create, so its load line appears once.
    Engine e = make(fx("basic"));
    const std::string after = cap2.take();
    if (!e || !e->short_win || countOf(after, kLoaded) != 1) return why(after);
    return 0;
  });
}

TEST_F(A2xShared, CudaSwitches) {
  struct Case {
    const char* cuda;
    const char* all;
    int w2vLines, encLines;
  };
  // Two engines, legacy encoder only: one shared load, two engines.
  for (const Case& c : {Case{"1", nullptr, 1, 0}, Case{"1", "1", 1, 2}, Case{"true", "1", 0, 0},
                        Case{"11", nullptr, 0, 0}, Case{nullptr, "1", 0, 0}, Case{"1", "true", 1, 0}}) {
    SCOPED_TRACE(std::string(c.cuda ? c.cuda : "-") + " " + (c.all ? c.all : "-"));
    A2X_CHILD([&] {
      if (c.cuda) ::setenv("KA_A2X_CUDA", c.cuda, 1);
      if (c.all) ::setenv("KA_A2X_CUDA_ALL", c.all, 1);
      ka_test::StderrCapture cap;
      Engine a = make(fx("basic"));
      Engine b = make(fx("basic"));
      const std::string err = cap.take();
      if (!a || !b) return why(ka_a2x_last_error());
      const int w = countOf(err, "[ka_a2x] CUDA EP append failed (w2v): ");
      const int ed = countOf(err, "[ka_a2x] CUDA EP append failed (enc/dec): ");
      if (w != c.w2vLines || ed != c.encLines) return why(err);
      // ONNX Runtime's own trailing newline is not passed on.
      if (countOf(err, "\n\n") != 0 || (w + ed > 0 && countOf(err, " -- falling back to CPU\n") != w + ed))
        return why(err);
      return 0;
    });
  }
}

TEST(A2xSharedPure, CudaMemoryLimitRule) {
  struct Case {
    std::optional<long> value;
    int64_t mib;
  };
  // Unset, zero or negative give the 3072 MiB default. LONG_MAX is capped so that the MiB count
  // times 1048576 stays within int64.
  for (const Case& c : {Case{std::nullopt, 3072}, Case{0, 3072}, Case{-5, 3072}, Case{512, 512},
                        Case{LONG_MAX, INT64_MAX / 1048576}}) {
    SCOPED_TRACE(c.value ? *c.value : -999);
    EXPECT_EQ(ka::a2x::cudaMemMib(c.value), c.mib);
  }
  EXPECT_EQ(ka::a2x::cudaMemMib(512) * 1048576, 536870912);
  // w2v_file_bytes gives -1 for null, empty and missing paths, and the file's size otherwise.
  EXPECT_EQ(ka::a2x::w2v_file_bytes(nullptr), -1);
  EXPECT_EQ(ka::a2x::w2v_file_bytes(""), -1);
  EXPECT_EQ(ka::a2x::w2v_file_bytes("/nonexistent"), -1);
  EXPECT_EQ(ka::a2x::w2v_file_bytes(w2v("w2v_legacy").c_str()), int64_t(ka_test::readBytes(w2v("w2v_legacy")).size()));
}

// The opener seam stands for ONNX Runtime refusing a float16 Gelu at the full level.
struct Opened {
  std::string path;
  GraphOptimizationLevel level;
};
// Set by each child so the seam records every model open, in order.
std::vector<Opened>* g_opened = nullptr;
std::string g_refuse;  // paths containing this fail at ORT_ENABLE_ALL
bool g_otherError = false;
// Records each open. For paths containing g_refuse, it throws the float16 Gelu not-implemented
// error only at ORT_ENABLE_ALL, or a different load error at any level when g_otherError is set.
void geluSeam(const std::string& path, GraphOptimizationLevel level) {
  g_opened->push_back({path, level});
  if (path.find(g_refuse) == std::string::npos) return;
  if (g_otherError) throw Ort::Exception("Load model failed: bad float16 graph", ORT_FAIL);
  if (level == ORT_ENABLE_ALL)
    throw Ort::Exception("Could not find an implementation for Gelu(1) node with name '' (float16)", ORT_NOT_IMPLEMENTED);
}

TEST_F(A2xShared, GeluRetry) {
  struct Case {
    const char* name;
    const char* refuse;
    bool other;
  };
  for (const Case& c : {Case{"trunk", "window_trunk", false}, Case{"legacy", "w2v.onnx", false},
                        Case{"other errors propagate", "w2v.onnx", true}}) {
    SCOPED_TRACE(c.name);
    A2X_CHILD([&] {
      ::setenv("W2V_ONNX", w2v("w2v_pair1").c_str(), 1);
      std::vector<Opened> opened;
      g_opened = &opened;
      g_refuse = c.refuse;
      g_otherError = c.other;
      // The hook sees every model open that create performs, which is what the sequence string
      // below is built from.
      ka::a2x::setOpenHook(geluSeam);
      ka_test::StderrCapture cap;
      Engine e = make(fx("basic"));
      const std::string err = cap.take();
      if (c.other) {
        if (e || std::string(ka_a2x_last_error()) != "ka_a2x_create: Load model failed: bad float16 graph")
          return why(ka_a2x_last_error());
        // A different error is not retried: only the refused w2v.onnx open was seen, and create
        // failed with that message.
        return opened.size() == 1 ? 0 : why("retried");
      }
      if (!e || !e->short_win) return why(ka_a2x_last_error());
      std::string seq;
      for (const Opened& o : opened) {
        const size_t slash = o.path.rfind('/');
        seq += o.path.substr(slash + 1) + (o.level == ORT_ENABLE_ALL ? ":all " : o.level == ORT_ENABLE_BASIC ? ":basic " : ":? ");
      }
      // The refused file alone is reopened at basic. When the trunk is refused, the head opened
      // after it is also at basic, while the enc/dec models stay at all.
      const std::string want =
          std::string(c.refuse) == "window_trunk"
              ? "w2v.onnx:all audio_encoder_fp16_window_trunk.onnx:all audio_encoder_fp16_window_trunk.onnx:basic "
                "audio_encoder_fp16_window_head.onnx:basic a2x_enc_stream.onnx:all a2x_dec.onnx:all "
              : "w2v.onnx:all w2v.onnx:basic audio_encoder_fp16_window_trunk.onnx:all "
                "audio_encoder_fp16_window_head.onnx:all a2x_enc_stream.onnx:all a2x_dec.onnx:all ";
      if (seq != want) return why(seq);
      const std::string path = std::string(c.refuse) == "window_trunk"
                                   ? fx("w2v_pair1") + "/audio_encoder_fp16_window_trunk.onnx"
                                   : w2v("w2v_pair1");
      const std::string line = "[ka_a2x] " + path +
                               ": ORT's level-2 Gelu fusion produced a float16 com.microsoft.Gelu this runtime has no "
                               "CPU kernel for; reopening at ORT_ENABLE_BASIC\n";
      if (countOf(err, line) != 1) return why(err);
      return 0;
    });
  }
}

TEST_F(A2xShared, WrongLegacyOutputs) {
  struct Case {
    const char* folder;
    const char* error;
  };
  // 921600 is 6 x 200 x 768, half of what 12 windows need; the float16 case has the full 1843200
  // values.
  for (const Case& c : {Case{"w2v_short", "ka_a2x extend: w2v: output audio_emb is float32 with 921600 values, "
                                          "expected float32 with at least 12 x 200 x 768 values"},
                        Case{"w2v_half", "ka_a2x extend: w2v: output audio_emb is float16 with 1843200 values"}}) {
    SCOPED_TRACE(c.folder);
    A2X_CHILD([&] {
      ::setenv("W2V_ONNX", w2v(c.folder).c_str(), 1);
      Engine e = make(fx("basic"));
      if (!e) return why(ka_a2x_last_error());
      std::vector<float> x = speech(640 * 10);
      ka_a2x_push(e.get(), x.data(), int(x.size()));
      ka_a2x_finish(e.get());
      // The extend failure leaves nothing available even after finish.
      if (ka_a2x_avail(e.get()) != 0) return why("avail");
      if (std::string(ka_a2x_last_error()).rfind(c.error, 0) != 0) return why(ka_a2x_last_error());
      std::vector<float> out(10 * 63);
      // The offline deltas call fails with -1 on the same encoder.
      if (ka_a2x_deltas(e.get(), x.data(), int(x.size()), out.data(), 10) != -1) return why("offline");
      // The zero embedding fails too; each prime tries again.
      ::setenv("KA_A2X_SILENCE_PRIME", "2", 1);
      ka_test::StderrCapture cap;
      Engine p1 = make(fx("basic"));
      Engine p2 = make(fx("basic"));
      const std::string err = cap.take();
      if (!p1 || !p2 || countOf(err, "[ka_a2x] silence-prime failed (w2v: audio_emb is not float32") != 2)
        return why(err);
      return 0;
    });
  }
}

}  // namespace
