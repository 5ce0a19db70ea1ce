// The offline clip renderer through its C interface, as a host links and calls it: the
// create refusals, the row mapping, byte-exact frames against a serial render and paste on
// a second context, both failure kinds, the thread discipline and the demo face speaking.
#include "ka/ka.h"

#include <dirent.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ka_test_util.h"

namespace {

using ka_test::fixture;
using ka_test::mappingsUnder;
using testing::HasSubstr;
using testing::StartsWith;

std::string path(const std::string& name) { return fixture("fca-stream") + "/" + name; }
std::string encoder() { return path("enc_rms.onnx"); }

std::vector<float> floatsOf(const std::string& file) {
  const std::string bytes = ka_test::readBytes(file);
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

// `frames` frames of the spoken clip from 1 s on (speech, so the deltas move).
std::vector<float> clip(int frames) {
  std::vector<float> s = floatsOf(path("speech.f32"));
  std::vector<float> out(size_t(frames) * 640);
  for (size_t i = 0; i < out.size(); ++i) out[i] = s[(16000 + i) % s.size()];
  return out;
}

int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

struct Stream {
  ka_stream* s;
  Stream(const std::string& bundle, int skip = 0, float gain = 1.0f, const std::string& enc = encoder())
      : s(ka_stream_create(bundle.c_str(), enc.c_str(), 1, skip, gain)) {}
  ~Stream() { ka_stream_destroy(s); }
};

// What a host's callback keeps: every frame's k and bytes, with an optional delay that
// lets the producer fill the ring and wait for room.
struct Sink {
  std::vector<int> ks;
  std::vector<std::vector<uint8_t>> frames;
  int width = 0, height = 0;
  int delayMs = 0;
  static void cb(void* user, int k, const uint8_t* rgb, int w, int h) {
    auto* s = static_cast<Sink*>(user);
    s->ks.push_back(k);
    s->frames.emplace_back(rgb, rgb + size_t(w) * size_t(h) * 3);
    s->width = w;
    s->height = h;
    if (s->delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(s->delayMs));
  }
};

// Context warm-up: the first context of the process starts what lives for the process.
void warmUp() {
  static bool done = false;
  if (done) return;
  ka_test::StderrCapture quiet;
  Stream warm(path("ok"));
  ASSERT_NE(warm.s, nullptr) << ka_stream_last_error();
  done = true;
}

TEST(StreamCreate, RefusalsCarryTheCalleeTextAndLeaveNothing) {
  warmUp();
  const int threads = threadCount();
  struct Case {
    const char* name;
    const char* bundle;  // nullptr: a NULL bundle directory
    const char* enc;     // nullptr: a NULL encoder path
    int skip;
    std::string message;
    bool prefixOnly;
  } table[] = {
      {"negative skip", "ok", "enc_rms.onnx", -1, "ka_stream_create: negative skip_frames -1", false},
      {"NULL bundle", nullptr, "enc_rms.onnx", 0, "ka_create: ka_create: NULL bundle_dir/model_key", false},
      {"missing bundle", "nosuch", "enc_rms.onnx", 0, "ka_create: ka_create: cannot open " + path("nosuch"), true},
      {"NULL encoder", "ok", nullptr, 0, "ka_fca_create: ka_fca_create: NULL encoder/decoder path", false},
      {"missing encoder", "ok", "nosuch.onnx", 0,
       "ka_fca_create: ka_fca_create: cannot open encoder model " + path("nosuch.onnx"), false},
      {"no decoder", "nodec", "enc_rms.onnx", 0,
       "ka_fca_create: ka_fca_create: cannot open decoder model " + path("nodec") + "/fca_stream.onnx", false},
      // The decoder path is joined to the path as given: a container opens as a context
      // and then has no decoder beside it.
      {"container", "ok.zeb", "enc_rms.onnx", 0,
       "ka_fca_create: ka_fca_create: cannot open decoder model " + path("ok.zeb") + "/fca_stream.onnx", false},
      {"target expressions one row short", "xs_short", "enc_rms.onnx", 0,
       "ka_stream_create: cannot read xs_target.bin (NT*63 f32)", false},
      {"no target expressions", "nox", "enc_rms.onnx", 0, "ka_stream_create: cannot read xs_target.bin (NT*63 f32)",
       false},
  };
  for (int round = 0; round < 2; ++round)
    for (const Case& c : table) {
      SCOPED_TRACE(c.name);
      ka_test::StderrCapture quiet;
      const std::string bundle = c.bundle ? path(c.bundle) : "";
      const std::string enc = c.enc ? path(c.enc) : "";
      ka_stream* s = ka_stream_create(c.bundle ? bundle.c_str() : nullptr, c.enc ? enc.c_str() : nullptr, 1, c.skip,
                                      1.0f);
      EXPECT_EQ(s, nullptr);
      if (c.prefixOnly) {
        EXPECT_THAT(ka_stream_last_error(), StartsWith(c.message));
      } else {
        EXPECT_EQ(ka_stream_last_error(), c.message);
      }
      // The context and the model made before the refusal are gone again.
      EXPECT_EQ(threadCount(), threads);
      if (c.bundle) {
        EXPECT_EQ(mappingsUnder(bundle), 0);
      }
    }
  ka_test::StderrCapture quiet;
  Stream longer(path("xs_long"));
  EXPECT_NE(longer.s, nullptr) << ka_stream_last_error();
  EXPECT_EQ(ka_stream_width(longer.s), 64);
  EXPECT_EQ(ka_stream_height(longer.s), 48);
  EXPECT_EQ(ka_stream_width(nullptr), 0);
  EXPECT_EQ(ka_stream_height(nullptr), 0);
  ka_stream_destroy(nullptr);
}

// The rows a run must render, computed here from the model's own deltas, the target
// expressions file and the mapping rule; each rendered and pasted serially on a second
// context.
std::vector<std::vector<uint8_t>> serialFrames(const std::string& bundle, const std::vector<float>& pcm, int skip,
                                               float gain, std::vector<int>* indices) {
  ka_fca* fca = ka_fca_create(encoder().c_str(), (bundle + "/fca_stream.onnx").c_str(), 1);
  EXPECT_NE(fca, nullptr) << ka_fca_last_error();
  const int N = int((pcm.size() + 639) / 640);
  std::vector<float> deltas(size_t(N) * 63);
  EXPECT_EQ(ka_fca_deltas(fca, pcm.data(), int(pcm.size()), deltas.data(), N), N);
  ka_fca_destroy(fca);
  ka_ctx* ctx = ka_create(bundle.c_str(), "render", 1, "");
  EXPECT_NE(ctx, nullptr) << ka_last_error();
  const int nt = ka_nt(ctx);
  const std::vector<float> xs = floatsOf(bundle + "/xs_target.bin");
  std::vector<uint8_t> frame(size_t(ka_width(ctx)) * size_t(ka_height(ctx)) * 3);
  std::vector<std::vector<uint8_t>> out;
  for (int i = skip; i < N; ++i) {
    const int si = i % nt;
    indices->push_back(si);
    float src[63], drv[63];
    for (int j = 0; j < 63; ++j) {
      src[j] = xs[size_t(si) * 63 + size_t(j)];
      drv[j] = gain * deltas[size_t(i) * 63 + size_t(j)] + src[j];
    }
    const float* crop = ka_render_kp_crop(ctx, si, src, drv);
    EXPECT_NE(crop, nullptr) << ka_last_error();
    EXPECT_EQ(ka_paste_crop(ctx, si, crop, frame.data(), frame.size()), 1) << ka_last_error();
    out.push_back(frame);
  }
  ka_destroy(ctx);
  return out;
}

TEST(StreamRun, FramesEqualASerialRenderAndPasteOfTheMappedRows) {
  warmUp();
  struct Case {
    const char* name;
    const char* bundle;
    int frames, skip;
    float gain;
    std::vector<int> indices;  // the source indices the delivered frames must show
  } table[] = {
      {"skip 3 over 10 frames", "ok", 10, 3, 1.0f, {3, 4, 5, 6, 7, 8, 9}},
      {"nt 4 wraps", "nt4", 10, 0, 1.0f, {0, 1, 2, 3, 0, 1, 2, 3, 0, 1}},
      {"nt 1 stays at 0, skipped frames too", "nt1", 6, 2, 1.0f, {0, 0, 0, 0}},
      {"gain 0: driving equals source", "ok", 5, 0, 0.0f, {0, 1, 2, 3, 4}},
      {"gain 5 across a wrap", "ok", 15, 1, 5.0f, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0, 1, 2}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    ka_test::StderrCapture quiet;
    const std::vector<float> pcm = clip(c.frames);
    std::vector<int> indices;
    const auto want = serialFrames(path(c.bundle), pcm, c.skip, c.gain, &indices);
    EXPECT_EQ(indices, c.indices);
    Stream st(path(c.bundle), c.skip, c.gain);
    ASSERT_NE(st.s, nullptr) << ka_stream_last_error();
    Sink sink;
    const int threads = threadCount();
    ASSERT_EQ(ka_stream_run(st.s, pcm.data(), int(pcm.size()), &Sink::cb, &sink), int(c.indices.size()))
        << ka_stream_last_error();
    EXPECT_EQ(threadCount(), threads);
    ASSERT_EQ(sink.frames.size(), want.size());
    EXPECT_EQ(sink.width, 64);
    EXPECT_EQ(sink.height, 48);
    for (size_t k = 0; k < want.size(); ++k) {
      EXPECT_EQ(sink.ks[k], int(k));
      EXPECT_TRUE(sink.frames[k] == want[k]) << "frame " << k;
    }
    // Runs are independent: a second one delivers the same frames.
    Sink again;
    ASSERT_EQ(ka_stream_run(st.s, pcm.data(), int(pcm.size()), &Sink::cb, &again), int(want.size()));
    EXPECT_TRUE(again.frames == sink.frames);
  }
}

TEST(StreamRun, EmptyClipsNullCallbackAndRefusals) {
  warmUp();
  ka_test::StderrCapture quiet;
  Stream st(path("ok"), 3);
  ASSERT_NE(st.s, nullptr) << ka_stream_last_error();
  const std::vector<float> pcm = clip(3);
  Sink sink;
  EXPECT_EQ(ka_stream_run(st.s, nullptr, 0, &Sink::cb, &sink), 0);  // n 0
  EXPECT_EQ(ka_stream_run(st.s, pcm.data(), int(pcm.size()), &Sink::cb, &sink), 0);  // N = skip_frames
  EXPECT_EQ(ka_stream_run(st.s, pcm.data(), 640 * 2 + 1, &Sink::cb, &sink), 0);     // N = skip_frames
  EXPECT_TRUE(sink.ks.empty());
  struct Case {
    ka_stream* s;
    const float* pcm;
    int n;
    const char* message;
  } table[] = {
      {nullptr, pcm.data(), 640, "ka_stream_run: NULL handle"},
      {st.s, pcm.data(), -1, "ka_stream_run: negative sample count -1"},
      {st.s, nullptr, 640, "ka_stream_run: NULL samples"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(ka_stream_run(c.s, c.pcm, c.n, &Sink::cb, &sink), -1);
    EXPECT_STREQ(ka_stream_last_error(), c.message);
  }
  // A NULL callback still renders and pastes every frame: on the bundles that fail at
  // frame 5 the run notices.
  const std::vector<float> ten = clip(10);
  for (const char* b : {"ok", "bright5", "missing5"}) {
    SCOPED_TRACE(b);
    Stream s(path(b));
    ASSERT_NE(s.s, nullptr) << ka_stream_last_error();
    EXPECT_EQ(ka_stream_run(s.s, ten.data(), int(ten.size()), nullptr, nullptr), std::string(b) == "ok" ? 10 : -1);
  }
  // A delta model failure passes the model's own text on.
  Stream shortEnc(path("ok"), 0, 1.0f, path("enc_short.onnx"));
  ASSERT_NE(shortEnc.s, nullptr) << ka_stream_last_error();
  EXPECT_EQ(ka_stream_run(shortEnc.s, ten.data(), int(ten.size()), &Sink::cb, &sink), -1);
  EXPECT_STREQ(ka_stream_last_error(),
               "ka_fca_deltas: ka_fca_deltas: output \"audio_emb\" holds 921600 floats, expected at least 1843200");
  // Texts are never cleared by a later success.
  EXPECT_EQ(ka_stream_run(st.s, ten.data(), int(ten.size()), nullptr, nullptr), 7);
  EXPECT_THAT(ka_stream_last_error(), StartsWith("ka_fca_deltas: "));
}

struct Reentry {
  ka_stream* s;
  const std::vector<float>* pcm;
  int inner = 0;
  std::string text;
  static void cb(void* user, int k, const uint8_t*, int, int) {
    auto* r = static_cast<Reentry*>(user);
    if (k != 1) return;
    r->inner = ka_stream_run(r->s, r->pcm->data(), int(r->pcm->size()), nullptr, nullptr);
    r->text = ka_stream_last_error();
  }
};

TEST(StreamRun, OneRunAtATimeAndACallbackThatThrows) {
  warmUp();
  ka_test::StderrCapture quiet;
  Stream st(path("ok"));
  ASSERT_NE(st.s, nullptr) << ka_stream_last_error();
  const std::vector<float> pcm = clip(12);
  Reentry r{st.s, &pcm, 0, {}};
  EXPECT_EQ(ka_stream_run(st.s, pcm.data(), int(pcm.size()), &Reentry::cb, &r), 12) << ka_stream_last_error();
  EXPECT_EQ(r.inner, -1);
  EXPECT_EQ(r.text, "ka_stream_run: a run is already in progress on this handle");

  // A host callback written in C++ may throw: the run reports it and joins its producer.
  const int threads = threadCount();
  ka_stream_cb thrower = [](void*, int k, const uint8_t*, int, int) {
    if (k == 2) throw std::runtime_error("host callback gave up");
  };
  EXPECT_EQ(ka_stream_run(st.s, pcm.data(), int(pcm.size()), thrower, nullptr), -1);
  EXPECT_STREQ(ka_stream_last_error(), "ka_stream_run: host callback gave up");
  EXPECT_EQ(threadCount(), threads);
  // The handle is free again afterwards.
  EXPECT_EQ(ka_stream_run(st.s, pcm.data(), int(pcm.size()), nullptr, nullptr), 12);
}

TEST(StreamRun, RenderAndPasteFailuresStopAfterTheFramesBeforeThem) {
  warmUp();
  const int kFail = 5;
  const int kFrames = 1500;
  const std::vector<float> pcm = clip(kFrames);
  double fullMs = 0;
  std::vector<std::vector<uint8_t>> good;
  {  // the same clip on the healthy bundle: the time a whole run takes, and its frames
    ka_test::StderrCapture quiet;
    Stream ok(path("ok"));
    ASSERT_NE(ok.s, nullptr) << ka_stream_last_error();
    Sink sink;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(ka_stream_run(ok.s, pcm.data(), int(pcm.size()), &Sink::cb, &sink), kFrames);
    fullMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    good.assign(sink.frames.begin(), sink.frames.begin() + kFail);
  }
  struct Case {
    const char* bundle;
    int delayMs;  // a slow host: the producer fills the ring and waits for room
    const char* callee;  // the failing call's text opens the diagnostic line's reason
  } table[] = {
      {"bright5", 0, "ka_render_kp_crop: "},
      {"bright5", 30, "ka_render_kp_crop: "},
      {"missing5", 0, "ka_paste_crop: "},
      {"missing5", 30, "ka_paste_crop: "},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(std::string(c.bundle) + " delay " + std::to_string(c.delayMs));
    const int before = threadCount();
    std::string text, diag;
    Sink sink;
    sink.delayMs = c.delayMs;
    double ms = 0;
    {
      ka_test::StderrCapture cap;
      Stream st(path(c.bundle));
      ASSERT_NE(st.s, nullptr) << ka_stream_last_error();
      const int threads = threadCount();
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(ka_stream_run(st.s, pcm.data(), int(pcm.size()), &Sink::cb, &sink), -1);
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      text = ka_stream_last_error();
      // No producer is left behind (the target cursor's decode thread ends with its error).
      EXPECT_LE(threadCount(), threads);
      std::istringstream lines(cap.take());
      for (std::string line; std::getline(lines, line);)
        if (line.rfind("[ka_stream] ", 0) == 0) diag += line + "\n";
    }
    EXPECT_EQ(threadCount(), before);
    EXPECT_EQ(text, "ka_stream_run: render/paste failed");
    // One diagnostic line carries the callee's reason, with the frame it stopped at.
    EXPECT_THAT(diag, testing::MatchesRegex("\\[ka_stream\\] render/paste failed at frame [0-9]+: " +
                                            std::string(c.callee) + "[^\n]+\n"));
    if (std::string(c.bundle) == "missing5") {
      EXPECT_THAT(diag, HasSubstr("frame_000005.jpg"));
      // The target cursor decodes two frames ahead and reports a bad frame on the pull that
      // meets its error, which may be up to two frames early; the run then stops after
      // exactly the frames pasted before that pull.
      EXPECT_GE(int(sink.frames.size()), kFail - 2);
      EXPECT_LE(int(sink.frames.size()), kFail);
    } else {
      EXPECT_EQ(int(sink.frames.size()), kFail);  // the crops made before the failure, all delivered
    }
    // Each delivered frame as the healthy bundle gave it (the frames before 5 show the same
    // dim source frames on both bundles), in order.
    for (size_t k = 0; k < sink.frames.size() && k < good.size(); ++k) {
      EXPECT_EQ(sink.ks[k], int(k));
      EXPECT_TRUE(sink.frames[k] == good[k]) << "frame " << k;
    }
    std::printf("%s, delay %d ms: %zu frames, %.0f ms (whole clip %.0f ms): %s\n", c.bundle, c.delayMs,
                sink.frames.size(), ms, fullMs, text.c_str());
  }
}

// Dark pixels (the open mouth) in the mouth box of a 640 x 360 demo frame.
int mouthDarkness(const std::vector<uint8_t>& f) {
  int n = 0;
  for (int y = 215; y < 260; ++y)
    for (int x = 285; x < 355; ++x) n += f[(size_t(y) * 640 + size_t(x)) * 3] < 110;
  return n;
}

TEST(StreamDemo, TheMouthOpensWithTheSpeech) {
  ka_test::StderrCapture quiet;
  ka_stream* s = ka_stream_create(path("demo").c_str(), encoder().c_str(), 2, 0, 1.0f);
  ASSERT_NE(s, nullptr) << ka_stream_last_error();
  const std::vector<float> pcm = floatsOf(path("speech.f32"));
  Sink sink;
  const int n = ka_stream_run(s, pcm.data(), int(pcm.size()), &Sink::cb, &sink);
  ka_stream_destroy(s);
  ASSERT_EQ(n, int((pcm.size() + 639) / 640)) << ka_stream_last_error();
  // Per frame: the speech's loudness and the mouth's opening.
  std::vector<double> loud, dark;
  for (int k = 0; k < n; ++k) {
    double e = 0;
    for (size_t i = size_t(k) * 640; i < std::min(pcm.size(), size_t(k + 1) * 640); ++i) e += double(pcm[i]) * pcm[i];
    loud.push_back(std::sqrt(e / 640));
    dark.push_back(mouthDarkness(sink.frames[size_t(k)]));
  }
  auto mean = [](const std::vector<double>& v, size_t a, size_t b) {
    double s = 0;
    for (size_t i = a; i < b; ++i) s += v[i];
    return s / double(b - a);
  };
  const double ml = mean(loud, 0, loud.size()), md = mean(dark, 0, dark.size());
  double sxy = 0, sxx = 0, syy = 0;
  for (size_t i = 0; i < loud.size(); ++i) {
    sxy += (loud[i] - ml) * (dark[i] - md);
    sxx += (loud[i] - ml) * (loud[i] - ml);
    syy += (dark[i] - md) * (dark[i] - md);
  }
  const double r = sxy / std::sqrt(sxx * syy);
  const double silent = mean(dark, 0, 15);  // the first 0.6 s are silence
  double open = 0;
  for (double d : dark) open = std::max(open, d);
  std::printf("demo: loudness/mouth correlation %.2f, dark pixels %.0f in silence, up to %.0f in speech\n", r, silent,
              open);
  EXPECT_GT(r, 0.5);
  EXPECT_GT(open, 2 * silent + 20);
}

}  // namespace
