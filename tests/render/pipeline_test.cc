// Load step of the director: provider strings, switches, stderr lines and refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "director_util.h"

using namespace director_test;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

struct Built {
  // Set when the constructor throws; the test reads the other fields only when this stays empty.
  std::string err;  // what() of the refusal; empty when built
  std::string log;  // standard error during construction
  std::string ep, backend;
  int batch = 0;
};

struct Env {
  const char* name;
  const char* value;
};

Built build(const std::string& bundle, const std::string& model, const std::string& ep,
            const std::vector<Env>& env = {}, int threads = 1) {
  std::vector<std::unique_ptr<ka_test::EnvVar>> vars;
  // Each switch the renderer reads is passed null first so the host environment cannot leak into a
  // case; the case's own values are pushed later and so apply last.
  for (const char* n : {"KA_GS_FAST", "KA_GS_REWRITE", "KA_WARP_NODE", "KA_ORT_SPIN", "KA_ORT_PROFILE", "KA_CONV_BACKEND"})
    vars.push_back(std::make_unique<ka_test::EnvVar>(n, nullptr));
  for (const Env& e : env) vars.push_back(std::make_unique<ka_test::EnvVar>(e.name, e.value));
  Bundle b(bundle);
  Built r;
  // Standard error is captured only while the Renderer is built, so these lines are what
  // construction prints.
  ka_test::StderrCapture cap;
  try {
    ka::Renderer d(b.manifest, *b.identity, model, threads, ep);
    r.ep = d.ep();
    r.backend = d.backend();
    r.batch = d.batch();
  } catch (const std::exception& e) {
    r.err = e.what();
  }
  r.log = cap.take();
  return r;
}

std::string line(const std::string& log, const std::string& prefix) {
  const size_t at = log.find(prefix);
  if (at == std::string::npos) return "";
  // Returns from the prefix through its newline; an empty result means the prefix never appeared.
  return log.substr(at, log.find('\n', at) - at + 1);
}

const std::string kHoistMini =
    "[ka] source-cone hoist: 'cone' [1,12,16,16] leaves the per-frame graph and is prefetched per SOURCE FRAME on one "
    "spare core (mini)\n";
const std::string kGsMini2 = "[ka] std GridSample -> com.pelloran::GridSampleFast load-time rewrite: 2 node(s) (mini)\n";
const std::string kBlendMini =
    "[ka] L3 student blend MatMul -> Gemm load-time normalisation: 1 node(s) (mini) — a pre-2026-09-11 student; as "
    "MatMul this graph aborts Apple's MPSGraph compiler on every CoreML unit that includes the GPU\n";
const std::string kCubicMini =
    "[ka] head cubic x2 -> Pad(edge,2)+Conv5x5(dw)+DepthToSpace(2,CRD) load-time rewrite: 1 node(s) (mini) — the same "
    "filter to fp32 round-off; ORT's cubic Resize kernel is the pole on every CPU-class EP and no CoreML/NNAPI EP can "
    "claim it\n";
const std::string kCpuLine = "[ka] director ep=cpu (ORT CPU EP)\n";
const std::string kNeonLine = "[ka] fp16 NEON backend requested but unavailable on this build/CPU; using ORT\n";

}  // namespace

TEST(DirectorPipeline, EveryRewriteAndTheHoistReportInOrder) {
  const Built r = build("flat", "mini", "");
  ASSERT_EQ(r.err, "");
  EXPECT_EQ(r.ep, "cpu");
  EXPECT_EQ(r.backend, "ort");
  EXPECT_EQ(r.batch, 1);
  // Each line is looked for only after the end of the previous match, so the order of the lines is
  // checked as well as their presence.
  const std::vector<std::string> order = {kHoistMini, kGsMini2, kBlendMini, kCubicMini, kCpuLine};
  size_t at = 0;
  for (const std::string& l : order) {
    SCOPED_TRACE(l);
    const size_t p = r.log.find(l, at);
    ASSERT_NE(p, std::string::npos) << r.log;
    at = p + l.size();
  }
}

TEST(DirectorPipeline, ProviderStrings) {
  struct Case {
    const char* ep;
    std::vector<Env> env;
    const char* err;       // refusal prefix, or nullptr
    const char* epAfter;   // ep() when built
    bool neonLine;
    bool coremlLine;
  };
  const Case cases[] = {
      {"", {}, nullptr, "cpu", false, false},
      {"neon", {}, nullptr, "cpu", true, false},
      {"", {{"KA_CONV_BACKEND", "neon"}}, nullptr, "cpu", true, false},
      {"", {{"KA_CONV_BACKEND", "neon "}}, nullptr, "cpu", false, false},
      {"coreml:ane", {{"KA_CONV_BACKEND", "neon"}}, nullptr, "cpu", false, true},
      {"coreml", {}, nullptr, "cpu", false, true},
      {"coreml:", {}, nullptr, "cpu", false, true},
      {"coreml:ane", {}, nullptr, "cpu", false, true},
      {"coremlXgpu", {}, nullptr, "cpu", false, true},
      {"cpu", {}, "Renderer: unknown ep 'cpu'", nullptr, false, false},
      {"CoreML", {}, "Renderer: unknown ep 'CoreML'", nullptr, false, false},
      {"neon ", {}, "Renderer: unknown ep 'neon '", nullptr, false, false},
      {"xnnpack", {}, "Renderer: ep 'xnnpack' is REFUSED. This renderer rewrites its graph", nullptr, false, false},
      {"xnnpack:cpu", {}, "Renderer: ep 'xnnpack:cpu' is REFUSED.", nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("ep '") + c.ep + "'");
    const Built r = build("flat", "plain", c.ep, c.env);
    if (c.err) {
      EXPECT_THAT(r.err, StartsWith(c.err));
      // A refused provider string fails before any session, so no director ep line is printed.
      EXPECT_THAT(r.log, Not(HasSubstr("[ka] director ep=")));
      continue;
    }
    ASSERT_EQ(r.err, "");
    EXPECT_EQ(r.ep, c.epAfter);
    EXPECT_EQ(r.backend, "ort");
    EXPECT_EQ(r.log.find(kNeonLine) != std::string::npos, c.neonLine) << r.log;
    const std::string refused = line(r.log, "[ka] CoreML EP session refused: ");
    EXPECT_EQ(!refused.empty(), c.coremlLine) << r.log;
    if (c.coremlLine) {
      EXPECT_THAT(refused, HasSubstr(" — falling back to the ORT CPU EP\n"));
      // The refusal comes before the second run's lines.
      EXPECT_LT(r.log.find(refused), r.log.find(kCpuLine));
    }
    EXPECT_NE(r.log.find(kCpuLine), std::string::npos) << r.log;
  }
  // The XNNPACK refusal is quoted whole once.
  const Built x = build("flat", "plain", "xnnpack");
  EXPECT_THAT(x.err, HasSubstr("Use the default ep (\"\", the ORT CPU EP), which opens the same bundle on the same bytes."));
}

TEST(DirectorPipeline, SwitchesAndTheirLines) {
  struct Case {
    std::vector<Env> env;
    std::vector<std::string> present, absent;
  };
  const std::string gsOff =
      "[ka] KA_GS_REWRITE=0: load-time std GridSample -> com.pelloran::GridSampleFast rewrite DISABLED (mini); the "
      "custom op is still registered, so a baked bundle loads and runs its baked kernel. A standard bundle now runs "
      "ORT's own GridSample.\n";
  const Case cases[] = {
      {{{"KA_GS_FAST", "0"}}, {kHoistMini, kBlendMini, kCubicMini}, {"GridSampleFast load-time rewrite", gsOff}},
      {{{"KA_GS_FAST", "0x"}}, {kHoistMini}, {"GridSampleFast load-time rewrite"}},
      {{{"KA_GS_FAST", ""}}, {kGsMini2}, {}},
      {{{"KA_GS_FAST", "1"}}, {kGsMini2}, {}},
      {{{"KA_GS_REWRITE", "0"}}, {gsOff, kHoistMini}, {"GridSampleFast load-time rewrite"}},
      {{{"KA_WARP_NODE", "0"}}, {kHoistMini, kGsMini2}, {"director warp"}},
      {{{"KA_WARP_NODE", ""}}, {kHoistMini, kGsMini2}, {"director warp"}},
      {{{"KA_ORT_SPIN", "1"}}, {kHoistMini, kGsMini2}, {}},
  };
  for (const Case& c : cases) {
    // The trace names only the first variable of the case.
    SCOPED_TRACE(std::string(c.env[0].name) + "=" + c.env[0].value);
    const Built r = build("flat", "mini", "", c.env);
    ASSERT_EQ(r.err, "");
    for (const auto& s : c.present) EXPECT_THAT(r.log, HasSubstr(s));
    for (const auto& s : c.absent) EXPECT_THAT(r.log, Not(HasSubstr(s)));
  }
  // Without the com.pelloran domain a fused graph could not load: the fusion is not tried.
  const Built off = build("flat", "mini", "", {{"KA_WARP_NODE", "1"}, {"KA_GS_FAST", "0"}});
  EXPECT_EQ(off.err, "");
  EXPECT_THAT(off.log, HasSubstr("[ka] director warp NOT moved to one node (KA_GS_FAST=0: the com.pelloran domain "
                                 "that carries WarpDirector is not registered) — the graph loads exactly as it did "
                                 "before\n"));
  EXPECT_THAT(off.log, HasSubstr(kHoistMini));
  // Under CoreML the request is dropped without a line.
  const Built cm = build("flat", "mini", "coreml:ane", {{"KA_WARP_NODE", "1"}});
  EXPECT_EQ(cm.err, "");
  // Only the log before the CoreML refusal is checked, since the CPU fallback that follows builds
  // again.
  EXPECT_THAT(cm.log.substr(0, cm.log.find("[ka] CoreML EP session refused")), Not(HasSubstr("director warp")));
}

TEST(DirectorPipeline, WarpFusionLines) {
  const std::string skipped =
      "[ka] source-cone hoist SKIPPED (mini): the warp node subsumes the cone — there is nothing left to hoist\n";
  const std::string gs1 = "[ka] std GridSample -> com.pelloran::GridSampleFast load-time rewrite: 1 node(s) (mini)\n";
  for (const char* v : {"1", "yes"}) {
    SCOPED_TRACE(v);
    const Built w = build("flat", "mini", "", {{"KA_WARP_NODE", v}});
    ASSERT_EQ(w.err, "");
    const std::string l = line(w.log, "[ka] director warp -> com.pelloran::WarpDirector (");
    ASSERT_FALSE(l.empty()) << w.log;
    // The number after the opening parenthesis is the removed-node count and must be positive.
    EXPECT_GT(std::stoi(l.substr(l.find('(') + 1)), 0);
    EXPECT_THAT(l, HasSubstr(" nodes removed, the source cone with them)\n"));
    EXPECT_THAT(w.log, HasSubstr(skipped));
    // With the warp fused, one fewer GridSample is left to rewrite, so the count falls from 2 to
    // 1.
    EXPECT_THAT(w.log, HasSubstr(gs1));
    EXPECT_THAT(w.log, Not(HasSubstr(kHoistMini)));
    // The warp line must come before the skipped-hoist line.
    EXPECT_LT(w.log.find(l), w.log.find(skipped));
  }
  const Built t = build("flat", "twoconcat", "", {{"KA_WARP_NODE", "1"}});
  EXPECT_THAT(t.log, HasSubstr("[ka] director warp NOT moved to one node (not one Concat consuming P_rgb) — the "
                               "graph loads exactly as it did before\n"));
}

TEST(DirectorPipeline, HoistAndFusionRefusalsAreLinesNotErrors) {
  struct Case {
    const char* model;
    std::vector<Env> env;
    std::string line;
  };
  // Each graph the hoist declines still loads; the reason goes to the log only.
  const Case cases[] = {
      {"b2", {}, "[ka] source-cone hoist NOT applied (b2): batch-1 lever; this graph declares batch 2\n"},
      {"twoconcat", {}, "[ka] source-cone hoist NOT applied (twoconcat): expected exactly one Concat consuming P_rgb, found 2\n"},
      {"plain", {}, "[ka] source-cone hoist NOT applied (plain): expected exactly one Concat consuming P_rgb, found 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const Built r = build("flat", c.model, "", c.env);
    ASSERT_EQ(r.err, "");
    EXPECT_THAT(r.log, HasSubstr(c.line));
  }
  // A graph no rewrite touches prints no count line.
  const Built p = build("flat", "plain", "");
  // Neither a rewrite nor a normalisation line is printed when the count would be zero.
  for (const char* s : {"load-time rewrite", "load-time normalisation"}) EXPECT_THAT(p.log, Not(HasSubstr(s)));
}

TEST(DirectorPipeline, ConstructionRefusals) {
  struct Case {
    const char* bundle;
    const char* model;
    std::vector<Env> env;
    // The first part is matched as a prefix and the rest as substrings anywhere in the message.
    std::vector<std::string> parts;  // substrings of the message, first one its start
  };
  const std::string flat = bundleDir("flat");
  const std::string contract = "Renderer: HOST KEYPOINT CONTRACT MISMATCH on " + flat + "/model_";
  const std::string recipe = "That is the recipe_v4 / kd_v4 shape: row 21 is the WIDTH ROW";
  const Case cases[] = {
      {"flat", "kp22", {}, {contract + "kp22.onnx — the graph declares kp_driving with 22 keypoint rows, and this "
                                     "renderer feeds 21 (ka::kHostKpRows, ka/ka). ", recipe,
                            "REFUSING AT LOAD rather than dying inside ORT at the first Run."}},
      {"flat", "kp20", {}, {contract + "kp20.onnx — the graph declares kp_driving with 20 keypoint rows, and this "
                                     "renderer feeds 21 (ka::kHostKpRows, ka/ka). REFUSING AT LOAD"}},
      {"flat", "symbatch", {}, {"pooled64 input not found / bad shape"}},
      {"nofs", "featsynth", {}, {"FeatSynth graph but bundle lacks fs_red.f16"}},
      {"noprior", "mini", {}, {"m4b graph (P_rgb input) but this bundle carries no warp prior: neither P.f16, nor "
                               "fs_red.f16, nor a P_hevc.mov to play in place is present"}},
      {"flat", "missing", {}, {"Renderer: cannot open " + flat + "/model_missing.onnx"}},
      {"flat", "isdir", {}, {"Renderer: cannot open " + flat + "/model_isdir.onnx"}},
      {"flat", "fifo", {}, {"Renderer: cannot open " + flat + "/model_fifo.onnx"}},
      // Cut-off model bytes: the wire reader's error passes through the rewrites.
      {"flat", "trunc", {}, {"onnx: truncated"}},
      {"flat", "baked", {{"KA_GS_FAST", "0"}},
       {"Renderer: KA_GS_FAST=0 (or PELLORAN_TOLVANE2_GRIDSAMPLE_FAST=0, which sets it) was asked for, but " + flat +
            "/model_baked.onnx has com.pelloran::GridSampleFast BAKED INTO THE GRAPH.",
        "Run the A/B on a STANDARD-ONNX bundle, or unset the flag to load this one."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bundle) + "/" + c.model);
    const Built r = build(c.bundle, c.model, "", c.env);
    ASSERT_FALSE(r.err.empty()) << r.log;
    EXPECT_THAT(r.err, StartsWith(c.parts[0]));
    for (size_t i = 1; i < c.parts.size(); ++i) EXPECT_THAT(r.err, HasSubstr(c.parts[i]));
  }
  // The recipe hint is given only in the 22-row case, not for 20 rows.
  EXPECT_THAT(build("flat", "kp20", "").err, Not(HasSubstr("recipe_v4")));
  // Under a CoreML string the second run (CPU) meets the same missing member.
  const Built cm = build("flat", "missing", "coreml:ane");
  // The CoreML attempt falls back to a CPU build, and that build's open failure is the error
  // reported.
  EXPECT_THAT(cm.err, StartsWith("Renderer: cannot open " + flat + "/model_missing.onnx"));
  EXPECT_THAT(cm.log, HasSubstr("[ka] CoreML EP session refused: "));
}

TEST(DirectorPipeline, AcceptedDeclarations) {
  struct Case {
    const char* bundle;
    const char* model;
    std::vector<Env> env;
    int batch;
  };
  const Case cases[] = {
      {"flat", "kpdyn", {}, 1},     {"flat", "kprank2", {}, 1}, {"flat", "b2", {}, 2},
      {"flat", "b4", {}, 4},        {"flat", "featsynth", {}, 1}, {"flat", "baked", {}, 1},
      {"flat", "mini", {}, 1},      {"flat", "mini", {{"KA_GS_FAST", "0"}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    // Zero and negative thread counts must build too, with the same batch.
    for (int threads : {0, -3, 2}) {
      const Built r = build(c.bundle, c.model, "", c.env, threads);
      EXPECT_EQ(r.err, "") << r.log;
      EXPECT_EQ(r.batch, c.batch);
    }
  }
}

TEST(DirectorPipeline, ProfilingPrintsTheProfileAtDestruction) {
  ka_test::TempDir tmp;
  const std::string prefix = tmp / "prof";
  ka_test::EnvVar env("KA_ORT_PROFILE", prefix.c_str());
  Bundle b("flat");
  ka_test::StderrCapture cap;
  {
    // The renderer lives in its own scope so it is destroyed, and its profile line printed, before
    // the capture is read.
    ka::Renderer d(b.manifest, *b.identity, "plain", 1, "");
    Keypoints kp(1, 3, 0.f, 0.f);
    const int si = 0;
    d.render(&si, kp.src.data(), kp.drv.data(), 1);
  }
  const std::string log = cap.take();
  const std::string l = line(log, "[ka_ort_profile] ");
  ASSERT_FALSE(l.empty()) << log;
  // "[ka_ort_profile] " is 17 characters, so the file path starts at 17 and the extra 1 drops the
  // trailing newline.
  const std::string file = l.substr(17, l.size() - 18);
  EXPECT_THAT(file, StartsWith(prefix));
  EXPECT_TRUE(ka_test::exists(file)) << file;
}

TEST(DirectorPipeline, CoremlCacheDirAndModelPath) {
  // The cache directory includes the runtime's version string.
  EXPECT_EQ(ka::coremlCacheDir("/b"), std::string("/b/.coreml_cache/ort") + OrtGetApiBase()->GetVersionString());
  Bundle b("flat");
  EXPECT_EQ(b.manifest.modelPath("mini"), bundleDir("flat") + "/model_mini.onnx");
  // A batch key resolves under its canonical name when only that exists.
  ka_test::TempDir tmp;
  ka::Manifest m = b.manifest;
  m.dir = tmp.path();
  ka_test::writeBytes(tmp / "render_model.batch4.int8.onnx", "x");
  // A batch key resolves to the render_model.batchN file name when that file exists.
  EXPECT_EQ(m.modelPath("b4_int8"), tmp / "render_model.batch4.int8.onnx");
  // A key with no such file falls back to the model_ prefixed name, though no file exists under
  // it.
  EXPECT_EQ(m.modelPath("b2"), tmp / "model_b2.onnx");
}
