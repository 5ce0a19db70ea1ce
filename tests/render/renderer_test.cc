// Rendering: the closed form of the test directors, batches, bad arguments, the
// next-frame prediction, hoisted against plain ONNX Runtime, switch combinations and
// the cone-failure latch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "director_util.h"

using namespace director_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

struct Quiet {
  ka_test::StderrCapture cap;
};

// Builds a Renderer for the named model of the bundle from its manifest and identity. The empty
// last argument is the same in every test, and only the thread count varies.
std::unique_ptr<ka::Renderer> make(const Bundle& b, const std::string& model, int threads = 1) {
  return std::make_unique<ka::Renderer>(b.manifest, *b.identity, model, threads, "");
}

}  // namespace

// Each test director gives a value that is constant over the whole plane. The test therefore
// samples every 37th pixel of each channel against a closed form. FeatSynth takes its own formula,
// and the other directors use expectedFlat.
TEST(DirectorRender, ClosedFormOfTheTestDirectors) {
  struct Case {
    const char* model;
    bool featSynth;
  };
  const Case cases[] = {{"mini", false}, {"plain", false}, {"kpdyn", false}, {"featsynth", true}};
  Bundle b("flat");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    Quiet q;
    auto d = make(b, c.model);
    const size_t plane = size_t(kS) * kS;
    // The order visits sources out of sequence and repeats 2. Each render must therefore follow
    // the index it is given, not the previous call.
    for (int k : {0, 3, 1, 2, 2}) {
      SCOPED_TRACE(k);
      // The offset is centred on zero: k=0 gives -0.15, k=3 gives 0.15, and k=2 gives 0.05.
      const float dx = 0.1f * float(k) - 0.15f;
      Keypoints kp(1, 10 + k, dx, 0.05f);
      const float* y = d->render(&k, kp.src.data(), kp.drv.data(), 1);
      for (int ch = 0; ch < 3; ++ch) {
        const float want = c.featSynth ? kHeadScale[ch] + float(k + 1) / 8.f + flatPooled(k) + kKpGain * dx
                                       : expectedFlat(k, ch, dx);
        // A stride of 37 touches pixels spread over many rows without visiting all kS*kS of them.
        for (size_t i = 0; i < plane; i += 37) ASSERT_NEAR(y[ch * plane + i], want, 2e-5) << "channel " << ch;
      }
    }
  }
}

// The b4 director always writes four items. A call with n<4 fills the slots past n-1 with the last
// real item, and the expected values are traced through that rule.
TEST(DirectorRender, BatchesPadWithTheLastItem) {
  Bundle b("flat");
  Quiet q;
  auto d = make(b, "b4");
  ASSERT_EQ(d->batch(), 4);
  const size_t item = 3 * size_t(kS) * kS;
  struct Case {
    std::vector<int> si;
  };
  const Case cases[] = {{{2, 0}}, {{3}}, {{1, 2, 3, 0}}, {{0, 0, 1}}};
  for (const Case& c : cases) {
    const int n = int(c.si.size());
    SCOPED_TRACE(n);
    Keypoints kp(n, 5, 0.2f, 0.f);
    // Each item's first driving keypoint is shifted by 0.05*i so the items differ and a wrong copy
    // would show. This is why the expected dx is 0.2+0.05*src.
    for (int i = 0; i < n; ++i) kp.drv[size_t(i) * kKp] += 0.05f * float(i);
    const float* y = d->render(c.si.data(), kp.src.data(), kp.drv.data(), n);
    for (int i = 0; i < 4; ++i) {
      // Worked case: si={2,0} gives n=2. Slot 3 maps to src=min(3,1)=1, so it expects
      // expectedFlat(0, ch, 0.25).
      const int src = std::min(i, n - 1);
      const float dx = 0.2f + 0.05f * float(src);
      for (int ch = 0; ch < 3; ++ch)
        ASSERT_NEAR(y[size_t(i) * item + size_t(ch) * kS * kS + 5], expectedFlat(c.si[size_t(src)], ch, dx), 2e-5)
            << "item " << i;
      // The padded slots must equal the last real item exactly, not just within tolerance.
      if (i >= n) EXPECT_EQ(maxAbsDiff(y + size_t(i) * item, y + size_t(n - 1) * item, item), 0.f);
    }
  }
}

// An n outside 1..batch or a source index outside 0..kNT-1 throws std::runtime_error with a fixed
// message prefix. The same renderer must still render correctly afterwards.
TEST(DirectorRender, BadArgumentsTouchNothing) {
  Bundle b("flat");
  Quiet q;
  for (const char* model : {"mini", "b2"}) {
    SCOPED_TRACE(model);
    auto d = make(b, model);
    Keypoints kp(4, 1, 0.f, 0.f);
    const int good[4] = {0, 1, 2, 3};
    for (int n : {0, -1, d->batch() + 1}) {
      try {
        d->render(good, kp.src.data(), kp.drv.data(), n);
        ADD_FAILURE() << "n " << n << " rendered";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "render: bad n");
      }
    }
    // kNT is one past the last valid source index, -1 is one below the first, and 1<<30 is far out
    // of range.
    for (int bad : {-1, kNT, 1 << 30}) {
      const int si[2] = {0, bad};
      // For the batch-2 director both indices are passed, so the bad one is second behind a good
      // one. The batch-1 director gets only the bad index.
      const int* p = d->batch() == 2 ? si : si + 1;
      try {
        d->render(p, kp.src.data(), kp.drv.data(), d->batch());
        ADD_FAILURE() << "si " << bad << " rendered";
      } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), StartsWith("render: bad si " + std::to_string(bad)));
      }
    }
    // Still usable afterwards.
    const float* y = d->render(good, kp.src.data(), kp.drv.data(), 1);
    EXPECT_NEAR(y[0], expectedFlat(0, 0, 0.f), 2e-5);
  }
}

// predictNextSource keeps step and wrap in the SourcePrediction between calls and returns the
// source it expects next. The first call predicts +1. Without a wrap seen, the ends bounce: 5
// predicts 4, and 1 then 0 predicts 1. After a 5→0 wrap, 5 predicts 0. A jump keeps the earlier
// step: 2→5→3 predicts 4. With NT 1 the answer is always 0.
TEST(DirectorRender, NextFramePrediction) {
  struct Case {
    const char* what;
    int NT;
    std::vector<int> walk;
    std::vector<int> predicted;
  };
  const Case cases[] = {
      {"forward", 6, {0, 1, 2, 3}, {1, 2, 3, 4}},
      {"end without wrap, then the wrap", 6, {4, 5, 0, 1, 2, 3, 4, 5}, {5, 4, 1, 2, 3, 4, 5, 0}},
      {"ping-pong", 6, {3, 4, 5, 4, 3, 2, 1, 0, 1}, {4, 5, 4, 3, 2, 1, 0, 1, 2}},
      {"backward", 6, {5, 4, 3}, {4, 3, 2}},
      {"jump keeps the step", 6, {1, 2, 5, 3, 2, 4}, {2, 3, 4, 4, 1, 3}},
      {"NT 2 wraps backwards", 2, {1, 0, 1, 0}, {0, 1, 0, 1}},
      {"NT 1", 1, {0, 0}, {0, 0}},
      {"first render", 6, {0}, {1}},
      {"backward at 0 without wrap", 6, {1, 0}, {2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ka::SourcePrediction st;
    for (size_t i = 0; i < c.walk.size(); ++i) EXPECT_EQ(ka::predictNextSource(st, c.walk[i], c.NT), c.predicted[i]) << i;
  }
  // The NT 2 case ends with the wrap set and a backward step.
  ka::SourcePrediction st;
  ka::predictNextSource(st, 1, 2);
  ka::predictNextSource(st, 0, 2);
  EXPECT_TRUE(st.wrap);
  EXPECT_EQ(st.step, -1);
}

// The hoisted renderer with two threads must match a plain ONNX Runtime Reference on the same
// identity. It is checked for bundles whose NT differs, down to 1.
TEST(DirectorRender, HoistedEqualsPlainOrtOverAWrappingWalk) {
  for (const char* bundle : {"tex", "nt1", "nt2"}) {
    SCOPED_TRACE(bundle);
    Bundle b(bundle);
    Reference ref(b.manifest.modelPath("mini"));
    Quiet q;
    auto d = make(b, "mini", 2);
    const int NT = b.manifest.NT;
    // The walk makes three forward passes that each wrap, then one backward pass, then a jump to
    // the middle. For NT=2 it is 0,1,0,1,0,1,1,0,1.
    std::vector<int> walk;
    for (int i = 0; i < 3 * NT; ++i) walk.push_back(i % NT);
    for (int i = NT - 1; i >= 0; --i) walk.push_back(i);
    walk.push_back(NT / 2);
    for (size_t step = 0; step < walk.size(); ++step) {
      const int si = walk[step];
      // The keypoint offset cycles through -0.3, 0 and 0.3 as the step goes on, so consecutive
      // frames differ.
      Keypoints kp(1, uint32_t(step), 0.3f * float(step % 3) - 0.3f, 0.1f);
      const float* y = d->render(&si, kp.src.data(), kp.drv.data(), 1);
      const std::vector<float> want = ref.run(*b.identity, si, kp.src.data(), kp.drv.data());
      ASSERT_LT(maxAbsDiff(y, want.data(), want.size()), 1e-4f) << "step " << step << " si " << si;
    }
  }
}

// In the video bundle the identity has no in-memory pMap but has a priorPath. The prior is
// therefore read through a cursor, and the hoisted results must still match the reference frame by
// frame.
TEST(DirectorRender, VideoPriorHoistedEqualsPlainOrt) {
  Bundle b("video");
  ASSERT_EQ(b.identity->pMap.data(), nullptr);
  ASSERT_FALSE(b.identity->priorPath.empty());
  Reference ref(b.manifest.modelPath("mini"));
  ka_test::StderrCapture quiet;
  auto d = make(b, "mini", 2);
  // The prefetch thread pulls from the prior cursor while this thread pulls for the reference.
  const int walk[] = {0, 1, 2, 3, 0, 1, 3, 2, 1, 0, 3, 3, 2};
  for (size_t step = 0; step < std::size(walk); ++step) {
    const int si = walk[step];
    Keypoints kp(1, uint32_t(step + 70), 0.2f, -0.1f);
    const float* y = d->render(&si, kp.src.data(), kp.drv.data(), 1);
    const std::vector<float> want = ref.run(*b.identity, si, kp.src.data(), kp.drv.data());
    ASSERT_LT(maxAbsDiff(y, want.data(), want.size()), 1e-4f) << "step " << step << " si " << si;
  }
  // The load log confirms the hoist was taken, with a cone of shape [1,12,16,16].
  EXPECT_THAT(quiet.take(), HasSubstr("[ka] source-cone hoist: 'cone' [1,12,16,16]"));
}

// Each set of switches is applied only while the renderer loads. For each one, every rotation of
// source indices through the batch is compared against the unmodified model in plain ONNX Runtime.
TEST(DirectorRender, EverySwitchCombinationMatchesPureOrt) {
  struct Env {
    const char* name;
    const char* value;
  };
  struct Case {
    std::vector<Env> env;
  };
  const Case cases[] = {
      {{}},
      {{{"KA_GS_REWRITE", "0"}}},
      {{{"KA_WARP_NODE", "1"}}},
      {{{"KA_WARP_NODE", "1"}, {"KA_GS_REWRITE", "0"}}},
      {{{"KA_ORT_SPIN", "1"}}},
      {{{"KA_WARP_NODE", "1"}, {"KA_GS_FAST", "0"}}},
  };
  Bundle b("tex");
  for (const char* model : {"mini", "b2"}) {
    SCOPED_TRACE(model);
    Quiet q;
    // The unmodified model in a plain session: no rewrite, no hoist, no custom domain.
    Reference pure(b.manifest.modelPath(model));
    for (const Case& c : cases) {
      std::vector<std::unique_ptr<ka_test::EnvVar>> vars;
      std::string label;
      for (const Env& e : c.env) {
        vars.push_back(std::make_unique<ka_test::EnvVar>(e.name, e.value));
        label += std::string(e.name) + "=" + e.value + " ";
      }
      SCOPED_TRACE(label);
      auto d = make(b, model, 3);
      // The guards are dropped before any render, so the switches only need to hold during
      // construction.
      vars.clear();
      const int B = d->batch();
      for (int start = 0; start < kNT; ++start) {
        std::vector<int> si(static_cast<size_t>(B), 0);
        // The indices rotate with wrap: for B=2 and start=kNT-1 the items are {kNT-1, 0}.
        for (int i = 0; i < B; ++i) si[size_t(i)] = (start + i) % kNT;
        Keypoints kp(B, uint32_t(start + 40), -0.25f, 0.2f);
        const std::vector<float> want = pure.runBatch(*b.identity, si.data(), B, kp.src.data(), kp.drv.data());
        ASSERT_EQ(want.size(), size_t(B) * 3 * kS * kS);
        const float* got = d->render(si.data(), kp.src.data(), kp.drv.data(), B);
        ASSERT_LT(maxAbsDiff(got, want.data(), want.size()), 1e-4f) << "start " << start;
      }
    }
  }
}

// Graphs the hoist must not take as they are: a batch whose per-frame inputs carry more
// items than the prefetched prior, and a FeatSynth graph that also reads P_rgb. Each
// renders what plain ONNX Runtime computes from the unmodified model.
TEST(DirectorRender, HoistCandidatesMatchPlainOrt) {
  // Expected log text for each model. b2p1 still takes the hoist, while fscone is refused with a
  // reason. Both must render what the reference computes.
  struct Case {
    const char* model;
    const char* line;  // what the load says about the hoist
  } cases[] = {
      {"b2p1", "[ka] source-cone hoist: 'cone' [1,12,16,16]"},
      {"fscone",
       "[ka] source-cone hoist NOT applied (fscone): the per-frame graph reads 'fs_red', which the hoisted path "
       "does not fill\n"},
  };
  Bundle b("tex", "mends-directors");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    Reference ref(b.manifest.modelPath(c.model));
    ka_test::StderrCapture cap;
    auto d = make(b, c.model, 2);
    EXPECT_THAT(cap.take(), HasSubstr(c.line));
    const int B = d->batch();
    const std::vector<std::vector<int>> calls = {{1, 3}, {2, 2}, {0, 1}, {3}, {2, 0}};
    for (const std::vector<int>& si : calls) {
      // Calls with more indices than the batch are cut to B, and single-index calls render n=1.
      // The Keypoints always hold B items.
      const int n = std::min<int>(int(si.size()), B);
      Keypoints kp(B, uint32_t(si[0] * 7 + n), 0.15f * float(si[0]) - 0.2f, 0.1f);
      const std::vector<float> want = ref.runBatch(*b.identity, si.data(), n, kp.src.data(), kp.drv.data());
      const float* got = d->render(si.data(), kp.src.data(), kp.drv.data(), n);
      ASSERT_LT(maxAbsDiff(got, want.data(), want.size()), 1e-4f) << "si " << si[0] << " n " << n;
    }
  }
}

// A GridSample whose grid has another size than its input is not one the fast operator
// computes: the rewrite leaves it to ONNX Runtime.
TEST(DirectorRender, ResamplingGridSampleStaysStandard) {
  Bundle b("tex", "mends-directors");
  Reference ref(b.manifest.modelPath("resample"));
  ka_test::StderrCapture cap;
  auto d = make(b, "resample");
  EXPECT_THAT(cap.take(), ::testing::Not(HasSubstr("GridSampleFast load-time rewrite")));
  for (int si : {0, 2}) {
    Keypoints kp(1, uint32_t(si), 0.1f, 0.f);
    const std::vector<float> want = ref.runBatch(*b.identity, &si, 1, kp.src.data(), kp.drv.data());
    ASSERT_LT(maxAbsDiff(d->render(&si, kp.src.data(), kp.drv.data(), 1), want.data(), want.size()), 1e-5f);
  }
}

// The warp fusion replaces only the block its operator computes: the fused director
// renders what the unfused one does, and a block off by any detail is not fused.
TEST(DirectorRender, WarpFusionOnlyWhereItComputesTheSame) {
  // Each warp_ variant is loaded with KA_WARP_NODE=1. An empty reason means the block must be
  // fused. Otherwise the skip line must contain the reason and end with the fixed tail.
  struct Case {
    const char* variant;
    std::string reason;  // "" : fused
  } cases[] = {{"exact", ""},
               {"pad_zero", "pads with mode constant, not edge"},
               {"pad_two", "(its stencil: (0,-2):1 (0,0):-2 (0,2):1)"},
               {"kernel", "Concat input 3"},
               {"order", "the Slice read as Sx takes channels 3..6 (d2y), not d2x"},
               {"slices", "the Slice read as Sx takes channels 6..9 (d2y), not d2x"},
               {"weight", "and 0.4, not by 0.5"},
               {"swapped_axes", "the weight multiplied into Sx comes from grid component 1, not 0 (x)"}};
  Bundle b("tex", "mends-directors");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    const std::string model = std::string("warp_") + c.variant;
    Reference ref(b.manifest.modelPath(model));
    std::unique_ptr<ka::Renderer> d;
    std::string log;
    {
      ka_test::EnvVar on("KA_WARP_NODE", "1");
      ka_test::StderrCapture cap;
      d = make(b, model, 2);
      log = cap.take();
    }
    const bool fused = c.reason.empty();
    EXPECT_EQ(log.find("[ka] director warp -> com.pelloran::WarpDirector") != std::string::npos, fused) << log;
    if (!fused) {
      const std::string skip = "[ka] director warp NOT moved to one node (the block does not compute what "
                               "WarpDirector does: ";
      const size_t at = log.find(skip);
      ASSERT_NE(at, std::string::npos) << log;
      // This cuts out the single skip line from its start to the next newline.
      const std::string line = log.substr(at, log.find('\n', at) - at);
      EXPECT_THAT(line, HasSubstr(c.reason));
      EXPECT_THAT(line, ::testing::EndsWith(") — the graph loads exactly as it did before"));
    }
    // Whether fused or not, the renderer must match the reference run of the same variant model.
    for (int si : {0, 1, 3}) {
      Keypoints kp(1, uint32_t(si + 3), 0.35f, -0.2f);
      const std::vector<float> want = ref.runBatch(*b.identity, &si, 1, kp.src.data(), kp.drv.data());
      ASSERT_LT(maxAbsDiff(d->render(&si, kp.src.data(), kp.drv.data(), 1), want.data(), want.size()), 1e-4f)
          << "si " << si;
    }
  }
}

// ONNX Runtime's exceptions leave the renderer as std::runtime_error with its message.
TEST(DirectorRender, OnnxRuntimeFailuresAreRuntimeErrors) {
  Bundle b("tex", "mends-directors");
  // kind reports which exception type escaped. Ort::Exception is caught first so it is told apart;
  // runtime_error comes before the generic std::exception. "nothing" means no throw.
  auto kind = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const Ort::Exception& e) {
      return std::string("Ort::Exception: ") + e.what();
    } catch (const std::runtime_error& e) {
      return std::string("runtime_error: ") + e.what();
    } catch (const std::exception& e) {
      return std::string("exception: ") + e.what();
    }
    return "nothing";
  };
  Quiet q;
  // Loading badop must fail as runtime_error naming NoSuchKaOp, not as a raw Ort::Exception.
  EXPECT_THAT(kind([&] { make(b, "badop"); }), ::testing::AllOf(StartsWith("runtime_error: "), HasSubstr("NoSuchKaOp")));
  auto d = make(b, "runfail");
  Keypoints calm(1, 1, 0.f, 0.f);
  // Small keypoints, with the driving ones capped at 0.2, let runfail run cleanly. Keypoints of
  // 0.9 make its Gather fail, and that must come out as runtime_error.
  for (float& v : calm.src) v *= 0.2f;
  for (float& v : calm.drv) v = std::min(v * 0.2f, 0.2f);
  const int si = 1;
  EXPECT_EQ(kind([&] { d->render(&si, calm.src.data(), calm.drv.data(), 1); }), "nothing");
  std::vector<float> loud(kKp, 0.9f);
  EXPECT_THAT(kind([&] { d->render(&si, loud.data(), loud.data(), 1); }),
              ::testing::AllOf(StartsWith("runtime_error: "), HasSubstr("Gather")));
}

// Source 0 renders, then source 3 makes the hoisted cone fail in ONNX Runtime. From then on every
// render throws the first message unchanged, even for source 0, which had worked.
TEST(DirectorRender, ConeFailureLatches) {
  Bundle b("flat");
  ka_test::StderrCapture cap;
  auto d = make(b, "conefail");
  Keypoints kp(1, 2, 0.f, 0.f);
  const int ok = 0, bad = 3;
  const float* y = d->render(&ok, kp.src.data(), kp.drv.data(), 1);
  EXPECT_NEAR(y[0], expectedFlat(0, 0, 0.f), 2e-5);
  std::string first;
  try {
    d->render(&bad, kp.src.data(), kp.drv.data(), 1);
    ADD_FAILURE() << "the failing frame rendered";
  } catch (const std::runtime_error& e) {
    first = e.what();
  }
  EXPECT_THAT(first, StartsWith("Renderer: the hoisted source cone failed in ORT — "));
  EXPECT_THAT(first, HasSubstr("Gather"));
  for (int si : {0, 1, 3}) {
    try {
      d->render(&si, kp.src.data(), kp.drv.data(), 1);
      ADD_FAILURE() << "rendered after the cone failed";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(first, e.what());
    }
  }
  const std::string log = cap.take();
  EXPECT_THAT(log, HasSubstr("[ka] source-cone hoist: 'cone' [1,12,16,16]"));
}

// A renderer that never rendered prints no timing line on destruction. After 1 or 3 renders the
// line gives that frame count. The renderer is destroyed at once, while the next frame's prefetch
// may still be running.
TEST(DirectorRender, TimingLineAndDestructionDuringPrefetch) {
  Bundle b("tex");
  {
    ka_test::StderrCapture cap;
    { auto d = make(b, "mini"); }
    EXPECT_THAT(cap.take(), ::testing::Not(HasSubstr("[ka-director-ort]")));
  }
  for (int renders : {1, 3}) {
    ka_test::StderrCapture cap;
    {
      auto d = make(b, "mini");
      EXPECT_STREQ(d->directorNote(), "");
      Keypoints kp(1, 9, 0.f, 0.f);
      // The loop counter doubles as the source index, so the renders use sources 0, 1, 2.
      for (int i = 0; i < renders; ++i) d->render(&i, kp.src.data(), kp.drv.data(), 1);
      // Destroyed right away: the prefetch of the next frame may still be running.
    }
    const std::string log = cap.take();
    EXPECT_THAT(log, HasSubstr("[ka-director-ort] " + std::to_string(renders) + " frames: "));
    EXPECT_THAT(log, HasSubstr(" ms/frame in Session::Run (the director this plane serves today; its Adreno "
                               "counterpart prints the same line)\n"));
  }
}
