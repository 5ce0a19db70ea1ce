// The runtime on the library's own engines: the audio-to-expression engine (its streaming
// encoder picks it, with the paste thread) and the motion engine, on fixture models.
#include <gmock/gmock.h>

#include <filesystem>

#include "utt_harness.h"

namespace {

using namespace utt_test;

TEST(UttEngines, SpeechBecomesOneFramePer640Samples) {
  struct Case {
    const char* motion;
    bool a2x;
  };
  for (const Case& c : {Case{"a2x_real", true}, Case{"motion_real", false}}) {
    SCOPED_TRACE(c.motion);
    ka_test::StderrCapture quiet;
    Ctx ctx("nt10");
    Utt u(ctx.c, opts(c.motion));
    ASSERT_NE(u.u, nullptr);
    EXPECT_EQ(u.u->isA2x, c.a2x ? 1 : 0);
    EXPECT_EQ(u.u->pastePipelined, c.a2x);
    // The real models load and run slower than the scripted engine: twice the usual bound.
    ASSERT_TRUE(waitFor([&] { return ka_utt_ready(u) != 0; }, 2 * kHangMs));
    ASSERT_EQ(ka_utt_ready(u), 1) << ka_utt_last_error();
    Frame f;
    ASSERT_TRUE(pullOne(u, f));
    const int n = 10 * 640 + 100;
    push(u, n);
    ka_utt_end_utterance(u);
    auto frames = pullUntil(u, [](const std::vector<Frame>& f) {
      for (size_t i = 1; i < f.size(); ++i)
        if (f[i - 1].info.kind == 2 && f[i].info.kind == 0) return true;
      return false;
    }, 2 * kHangMs);
    const std::string k = kinds(frames);
    const size_t s0 = k.find('1');
    ASSERT_NE(s0, std::string::npos) << k;
    const int want = (n + 639) / 640;
    EXPECT_EQ(k.substr(s0, size_t(want) + 7), std::string(size_t(want), '1') + "222222" + "0") << k;
    for (int i = 0; i < want; ++i) {
      const Frame& x = frames[s0 + size_t(i)];
      EXPECT_EQ(x.info.speech_no, i);
      EXPECT_EQ(x.pixIndex, x.info.index);
      if (i) {
        EXPECT_EQ(x.info.index, (frames[s0 + size_t(i) - 1].info.index + 1) % 10) << i;
      }
    }
    ka_utt_stats st;
    ka_utt_get_stats(u, &st);
    EXPECT_EQ(st.utterances, 1u);
    EXPECT_GT(st.first_frame_ms, 0.0);
    int r = 0;
    status(u, &r);
    EXPECT_EQ(r, 0) << status(u);
  }
}

// A FIFO in place of the motion model: the warm-up's create is refused at once by the
// file's path, so ready says -1 and destroy returns without waiting for a writer.
TEST(UttEngines, MotionModelFifoIsRefusedAtOnce) {
  ka_test::TempDir tmp;
  const std::string dir = tmp / "motion", model = dir + "/lmdm.onnx";
  std::filesystem::copy(fix("motion/motion_real"), dir, std::filesystem::copy_options::recursive);
  std::filesystem::remove(model);
  ka_test::FifoWatch fifo(model);
  Ctx ctx("nt10");
  ka_utt_opts o = opts("motion_real");
  o.motion_dir = dir.c_str();
  ka_utt* u = ka_utt_create(ctx.c, &o);
  ASSERT_NE(u, nullptr) << ka_utt_last_error();
  EXPECT_TRUE(waitFor([&] { return ka_utt_ready(u) != 0; }));
  EXPECT_EQ(ka_utt_ready(u), -1);
  EXPECT_EQ(std::string(ka_utt_last_error()), "ka_motion_create: cannot open model file " + model);
  ka_utt_destroy(u);
  EXPECT_FALSE(fifo.blocked());
}

}  // namespace
