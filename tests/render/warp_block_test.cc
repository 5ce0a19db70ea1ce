// Warp-block fusion: the block search and the rewrite over the mini-director's
// variants, and the fused graph against the unfused one in ONNX Runtime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ort_util.h"
#include "render/ka_onnx_wire.h"
#include "render/ka_rewrites.h"
#include "render/ka_warp.h"

namespace {

using ka_test::Tensor;
using ::testing::HasSubstr;

// Reads the fixture fuse_<variant>.onnx from the render-fusion set and copies it into a byte
// vector, because readBytes returns a std::string.
std::vector<uint8_t> model(const std::string& variant) {
  const std::string b = ka_test::readBytes(ka_test::fixture("render-fusion") + "/fuse_" + variant + ".onnx");
  return std::vector<uint8_t>(b.begin(), b.end());
}

// Expected node count for a rewrite, read as a decimal number from the variant's .removed file;
// std::stoul throws on text that does not start with a number, which fails the test.
size_t expectedRemoved(const std::string& variant) {
  return std::stoul(ka_test::readBytes(ka_test::fixture("render-fusion") + "/fuse_" + variant + ".removed"));
}

// The name findSourceConeBoundary writes into its out string; the tests use it as the block's
// expected source and inside the expected error texts.
std::string tipOf(const std::vector<uint8_t>& m) {
  std::string tip;
  ka::findSourceConeBoundary(m, tip);
  return tip;
}

// Op types of the graph's nodes in the order wdReadNodes yields them, so a fused graph's node
// sequence can be compared to a list.
std::vector<std::string> opTypes(const std::vector<uint8_t>& m) {
  std::vector<ka::WdNode> nodes;
  ka::wdReadNodes(ka::gsGraphOf(m), nodes);
  std::vector<std::string> ops;
  for (const auto& n : nodes) ops.push_back(n.opType);
  return ops;
}

// Counts top-level fields of the model message that are field 8, length-delimited (wire type 2),
// and whose first string field 1 is the custom operator domain; in an ONNX ModelProto these are
// the opset imports and their domain strings.
int pelloranImports(const std::vector<uint8_t>& m) {
  int n = 0;
  ka::GsField f;
  for (ka::GsReader r(ka::GsSlice{m.data(), m.size()}); r.next(f);)
    if (f.field == 8 && f.wire == 2 && ka::gsFirstStr(f.payload, 1) == "com.pelloran") ++n;
  return n;
}

// err starts as "stale" so the EXPECT_EQ(err, "") below shows that a successful search clears it
// rather than leaving it alone.
TEST(WarpBlock, FindsTheBlockOfTheMiniDirector) {
  const std::vector<uint8_t> m = model("basic");
  ka::WarpBlock b;
  std::string err = "stale";
  EXPECT_EQ(ka::findWarpBlock(m, &b, err), 11u) << err;  // GridSample, 4 Slices, 3 Mul, 2 Sub, Add
  EXPECT_EQ(err, "");
  EXPECT_EQ(b.source, tipOf(m));
  EXPECT_EQ(b.grid, "identity1_0");
  EXPECT_EQ(b.nodes, 11u);
  // The exit is what the graph's final Identity reads.
  std::vector<ka::WdNode> nodes;
  ka::wdReadNodes(ka::gsGraphOf(m), nodes);
  // The block's exit must equal the first input of the last node that wdReadNodes yields.
  EXPECT_EQ(b.exit, nodes.back().inputs[0]);
}

// Every variant here is refused at some point: by the search, or (when text is empty) only by the
// rewrite; in each case the rewrite returns 0 and the model bytes stay identical.
TEST(WarpBlock, RefusalsLeaveTheBytesUntouched) {
  struct Case {
    const char* variant;
    std::string text;  // "" : the search passes and only the rewrite refuses
    // When empty, the rewrite's message is expected to contain the search's text instead.
    std::string rewriteText;
  };
  // Shared text for refusals where the block's result is recombined by something other than the
  // warp.
  const std::string notWarp = "the recombination is not the warp's";
  const Case cases[] = {
      {"two_concats", "not one Concat consuming P_rgb", "not one Concat consuming P_rgb"},
      {"padding_zeros", "the fused GridSample is not bilinear/border/align_corners=0", ""},
      {"align_corners_1", "the fused GridSample is not bilinear/border/align_corners=0", ""},
      {"tip_as_grid", "no GridSample consuming '", ""},
      {"no_block", "no GridSample consuming '", ""},
      {"gs_output_only", notWarp, ""},
      {"two_exits", "the recombination has 2 exits, not 1", ""},
      {"grid_no_producer", "the grid has no producer", ""},
      {"tip_read_elsewhere", "", "' with no writer"},
      {"cone_value_output", "", "' with no writer"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.variant);
    const std::vector<uint8_t> m = model(k.variant);
    ka::WarpBlock b;
    std::string err;
    // Out-param b is passed but only the return count and err are checked in this loop.
    const size_t n = ka::findWarpBlock(m, &b, err);
    if (k.text.empty()) {
      EXPECT_GT(n, 0u) << err;
    } else {
      EXPECT_EQ(n, 0u);
      EXPECT_THAT(err, HasSubstr(k.text));
      // rfind(prefix, 0) == 0 is a prefix test; for these refusals the whole message is the
      // prefix, the tip's name and a closing quote.
      if (k.text.rfind("no GridSample consuming '", 0) == 0) {
        EXPECT_EQ(err, k.text + tipOf(m) + "'");
      }
    }
    // A copy, so that comparing it with m after a refusal catches any partial write by the
    // rewrite.
    std::vector<uint8_t> bytes = m;
    std::string rerr;
    EXPECT_EQ(ka::rewriteWarpBlockToCustomOp(bytes, rerr), 0u);
    // For search refusals the rewrite reports the same reason the search gave; for the two
    // rewrite-only refusals it reports its own text about a value with no writer.
    EXPECT_THAT(rerr, HasSubstr(k.rewriteText.empty() ? k.text : k.rewriteText));
    EXPECT_EQ(bytes, m);
  }
}

// Even when the search fails because the grid is a graph input, it fills source, grid and exit;
// only the node count stays 0.
TEST(WarpBlock, GridWithoutProducerStillNamesTheBlock) {
  ka::WarpBlock b;
  std::string err;
  const std::vector<uint8_t> m = model("grid_no_producer");
  EXPECT_EQ(ka::findWarpBlock(m, &b, err), 0u);
  EXPECT_EQ(err, "the grid has no producer");
  EXPECT_EQ(b.source, tipOf(m));
  EXPECT_EQ(b.grid, "flow");
  EXPECT_FALSE(b.exit.empty());
  EXPECT_EQ(b.nodes, 0u);
}

// Three failures: a null out param, an empty byte vector and a truncated model.
TEST(WarpBlock, BadArgumentsAndBytes) {
  std::string err;
  EXPECT_EQ(ka::findWarpBlock(model("basic"), nullptr, err), 0u);
  EXPECT_EQ(err, "no out param");
  // b starts with non-empty fields and 3 nodes so the checks below show the empty-input failure
  // resets them.
  ka::WarpBlock b{"x", "y", "z", 3};
  const std::vector<uint8_t> empty;
  EXPECT_EQ(ka::findWarpBlock(empty, &b, err), 0u);
  EXPECT_EQ(err, "no graph");
  EXPECT_EQ(b.source, "");
  EXPECT_EQ(b.nodes, 0u);
  std::vector<uint8_t> cut = model("basic");
  // Halving the model cuts it mid-message, so parsing it fails.
  cut.resize(cut.size() / 2);
  const std::vector<uint8_t> before = cut;
  // The inner catch checks the message prefix and then rethrows, so EXPECT_THROW still sees the
  // std::runtime_error.
  EXPECT_THROW(
      {
        try {
          ka::rewriteWarpBlockToCustomOp(cut, err);
        } catch (const std::runtime_error& e) {
          EXPECT_THAT(e.what(), HasSubstr("onnx: "));
          throw;
        }
      },
      std::runtime_error);
  // The throw must leave the caller's bytes as they were.
  EXPECT_EQ(cut, before);
}

// For each variant the rewrite removes the count in the .removed file, leaves the listed nodes,
// carries exactly one import of the custom domain, and the fused model gives the unfused model's
// output in ONNX Runtime within 1e-5.
TEST(WarpBlock, FusedGraphEqualsTheUnfusedOne) {
  struct Case {
    const char* variant;
    std::vector<std::string> ops;  // the fused graph's nodes
  };
  const Case cases[] = {
      {"basic", {"Identity", "WarpDirector", "Identity"}},
      {"constant_pads", {"Identity", "WarpDirector", "Identity"}},
      {"gridsample_fast", {"Identity", "WarpDirector", "Identity"}},
      {"has_domain", {"Identity", "WarpDirector", "Identity"}},
      // Arithmetic after the recombination's result stays in the graph.
      {"exit_feeds_add", {"Identity", "WarpDirector", "Add", "Mul", "Identity"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.variant);
    const std::vector<uint8_t> m = model(k.variant);
    std::vector<uint8_t> fused = m;
    // "stale" again shows that success empties err.
    std::string err = "stale";
    ASSERT_EQ(ka::rewriteWarpBlockToCustomOp(fused, err), expectedRemoved(k.variant)) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(opTypes(fused), k.ops);
    EXPECT_EQ(pelloranImports(fused), 1);
    // When the original already imports the domain (has_domain) the count of 1 above shows no
    // second import was added; only otherwise is the appended field checked.
    if (pelloranImports(m) == 0) {
      // Appended as the model's last field: domain "com.pelloran", version 1.
      ka::GsField f, last;
      // After the loop, last is the final top-level field of the fused model.
      for (ka::GsReader r(ka::GsSlice{fused.data(), fused.size()}); r.next(f);) last = f;
      ASSERT_EQ(last.field, 8u);
      EXPECT_EQ(ka::gsFirstStr(last.payload, 1), "com.pelloran");
      ka::GsField v;
      uint64_t version = 0;
      // Field 2 with wire type 0 (a varint) of the import is its version.
      for (ka::GsReader r(last.payload); r.next(v);)
        if (v.field == 2 && v.wire == 0) version = v.varint;
      EXPECT_EQ(version, 1u);
    }
    std::vector<ka::WdNode> nodes;
    ka::wdReadNodes(ka::gsGraphOf(fused), nodes);
    // The second node in every ops list above is the fused operator; it must read the source and
    // the grid by their original names.
    EXPECT_EQ(nodes[1].inputs, (std::vector<std::string>{"P_rgb", "identity1_0"}));

    auto soU = ka_test::options(2, true);
    auto soF = ka_test::options(2, true);
    Ort::Session unfused = ka_test::sessionFromBytes(m, soU);
    Ort::Session fusedS = ka_test::sessionFromBytes(fused, soF);
    // Fixed seeds make the inputs repeatable; the grid range of plus or minus 1.3 reaches past the
    // [-1, 1] edges so border sampling is compared too.
    Tensor x = ka_test::randomTensor({1, 3, 29, 37}, 0.0f, 1.0f, 40);
    Tensor g = ka_test::randomTensor({1, 29, 37, 2}, -1.3f, 1.3f, 41);
    // The x components of the first four grid points become exact edges, -1, +1, -1, +1 for i =
    // 0..3.
    for (int i = 0; i < 4; ++i) g.data[2 * i] = i % 2 ? 1.0f : -1.0f;
    const Tensor want = ka_test::run(unfused, {{"P_rgb", &x}, {"flow", &g}}, "out");
    const Tensor got = ka_test::run(fusedS, {{"P_rgb", &x}, {"flow", &g}}, "out");
    ASSERT_EQ(got.shape, want.shape);
    EXPECT_LE(ka_test::maxAbsDiff(got.data, want.data), 1e-5f);
  }
}

// Like model(), but for any fixture path.
std::vector<uint8_t> bytesOf(const std::string& path) {
  const std::string b = ka_test::readBytes(path);
  return std::vector<uint8_t>(b.begin(), b.end());
}

// A block that differs from WarpDirector's formula in one rule is refused by the search,
// and the reason names that rule; the exact blocks of both fixture families are found.
TEST(WarpBlock, NearMissBlocksAreRefusedByWhatDiffers) {
  struct Case {
    std::string path;
    std::string reason;  // "" : the block is WarpDirector's and is found
  };
  // Two fixture families: the director-bundle warp models and the dedicated near-miss set.
  const std::string dir = ka_test::fixture("mends-directors") + "/tex/model_warp_";
  const std::string near = ka_test::fixture("warp-near-miss") + "/near_";
  // Some paths appear twice so that two separate parts of one refusal message are each checked.
  const Case cases[] = {
      {dir + "exact.onnx", ""},
      {near + "exact.onnx", ""},
      {dir + "pad_zero.onnx", "the cone's Pad '/cone/pad' pads with mode constant, not edge"},
      {near + "pad_reflect.onnx", "pads with mode reflect, not edge"},
      {dir + "pad_two.onnx", "Concat input 1 ('conv_"},
      {dir + "pad_two.onnx", "(its stencil: (0,-2):1 (0,0):-2 (0,2):1)"},
      {near + "pad_lopsided.onnx", "(its stencil: (-1,-1):1 (-1,0):-2 (-1,1):1)"},
      {dir + "kernel.onnx", "Concat input 3"},
      {dir + "kernel.onnx", "(-1,-1):0.5"},
      {dir + "order.onnx", "the Slice read as Sx takes channels 3..6 (d2y), not d2x (channels 6..9)"},
      {dir + "slices.onnx", "the Slice read as Sx takes channels 6..9 (d2y), not d2x (channels 3..6)"},
      {near + "slice_step.onnx", "the Slice read as S0: the Slice '"},
      {near + "slice_step.onnx", "steps by 2, not 1"},
      {dir + "weight.onnx", "and 0.4, not by 0.5"},
      {near + "minus_half.onnx", "f does not subtract 1 from (g+1)*size"},
      {near + "sizes_swapped.onnx", "scales grid component 0 by 29, not by P_rgb's width 37"},
      {dir + "swapped_axes.onnx", "the weight multiplied into Sx comes from grid component 1, not 0 (x)"},
      {near + "grid_resample.onnx", "the grid is 15x19, not P_rgb's 29x37"},
      {near + "pad_domain.onnx", "' is of the domain com.example"},
      {near + "channels_unknown.onnx", "P_rgb declares no channel count, not the 3 WarpDirector warps"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path + " " + k.reason);
    const std::vector<uint8_t> m = bytesOf(k.path);
    ka::WarpBlock b;
    std::string err;
    const size_t n = ka::findWarpBlock(m, &b, err);
    std::vector<uint8_t> bytes = m;
    std::string rerr;
    const size_t removed = ka::rewriteWarpBlockToCustomOp(bytes, rerr);
    // An exact block is found with 11 nodes, and the rewrite must remove more nodes than the
    // search counts.
    if (k.reason.empty()) {
      EXPECT_EQ(n, 11u) << err;
      EXPECT_GT(removed, n) << rerr;
      continue;
    }
    EXPECT_EQ(n, 0u);
    // Every near miss is refused by the search with this fixed prefix followed by the rule that
    // differs.
    EXPECT_THAT(err, ::testing::StartsWith("the block does not compute what WarpDirector does: "));
    EXPECT_THAT(err, HasSubstr(k.reason));
    EXPECT_EQ(removed, 0u);
    // The rewrite repeats the search's message word for word and leaves the bytes unchanged.
    EXPECT_EQ(rerr, err);
    EXPECT_EQ(bytes, m);
  }
}

// Each near miss is a real one: a WarpDirector node in its place computes other pixels
// (or, for a grid of another size, cannot run), while for the exact block it equals the
// unfused graph, and the rewrite's own output does too.
TEST(WarpBlock, NearMissesWouldHaveMovedTheOutput) {
  // forced_fused is one graph with the fused operator; its single output is compared against each
  // near-miss graph run unfused on the same inputs.
  const std::string near = ka_test::fixture("warp-near-miss") + "/near_";
  auto soF = ka_test::options(2, true);
  Ort::Session forced = ka_test::sessionFromBytes(bytesOf(near + "forced_fused.onnx"), soF);
  Tensor x = ka_test::randomTensor({1, 3, 29, 37}, 0.0f, 1.0f, 60);
  Tensor g = ka_test::randomTensor({1, 29, 37, 2}, -1.2f, 1.2f, 61);
  const Tensor fusedOut = ka_test::run(forced, {{"P_rgb", &x}, {"flow", &g}}, "out");
  // Only near misses that can run on a grid of the source's size are listed; grid_resample is
  // checked separately below.
  for (const char* v : {"exact", "pad_reflect", "pad_lopsided", "sizes_swapped", "minus_half", "slice_step"}) {
    SCOPED_TRACE(v);
    const std::vector<uint8_t> m = bytesOf(near + v + ".onnx");
    auto soU = ka_test::options(2, false);
    Ort::Session unfused = ka_test::sessionFromBytes(m, soU);
    const Tensor want = ka_test::run(unfused, {{"P_rgb", &x}, {"flow", &g}}, "out");
    ASSERT_EQ(want.shape, fusedOut.shape);
    const float moved = ka_test::maxAbsDiff(fusedOut.data, want.data);
    // A near miss must differ from the fused output by more than 1e-3 somewhere.
    if (std::string(v) != "exact") {
      EXPECT_GT(moved, 1e-3f);
      continue;
    }
    // The exact block matches the forced fused graph, and its own rewrite must match the unfused
    // output too.
    EXPECT_LE(moved, 1e-5f);
    std::vector<uint8_t> fused = m;
    std::string err;
    ASSERT_GT(ka::rewriteWarpBlockToCustomOp(fused, err), 0u) << err;
    auto soR = ka_test::options(2, true);
    Ort::Session rewritten = ka_test::sessionFromBytes(fused, soR);
    EXPECT_LE(ka_test::maxAbsDiff(ka_test::run(rewritten, {{"P_rgb", &x}, {"flow", &g}}, "out").data, want.data),
              1e-5f);
  }
  // A grid of another size: the unfused graph resamples, the operator refuses to run.
  auto soU = ka_test::options(2, false);
  Ort::Session resample = ka_test::sessionFromBytes(bytesOf(near + "grid_resample.onnx"), soU);
  // A 15x19 grid for a 29x37 source: the output's spatial size follows the grid in the unfused
  // graph.
  Tensor small = ka_test::randomTensor({1, 15, 19, 2}, -1.0f, 1.0f, 62);
  EXPECT_EQ(ka_test::run(resample, {{"P_rgb", &x}, {"flow", &small}}, "out").shape,
            (std::vector<int64_t>{1, 3, 15, 19}));
  EXPECT_ANY_THROW(ka_test::run(forced, {{"P_rgb", &x}, {"flow", &small}}, "out"));
}

// These graphs declare no shape for the GridSample's operands, so the rewrite leaves them
// to ONNX Runtime (GridSampleFast needs the grid at the input's own size); their baked
// GridSampleFast twins run the fast kernel against ONNX Runtime's GridSample.
TEST(GridSampleRewrite, RewrittenGraphMatchesOnnxRuntimeGridSample) {
  // Each case pairs a standard GridSample model with a baked twin that already uses the fast
  // kernel, plus input names, shapes and a tolerance.
  struct Case {
    const char* model;
    const char* baked;
    const char* x;
    const char* grid;
    std::vector<int64_t> xs, gs;
    float tol;
  };
  const Case cases[] = {
      {"gs_std.onnx", "gs_fast.onnx", "X", "grid", {2, 5, 13, 21}, {2, 13, 21, 2}, 2e-6f},
      {"gs_std.onnx", "gs_fast.onnx", "X", "grid", {1, 12, 64, 64}, {1, 64, 64, 2}, 2e-6f},
      {"warp_unfused_29x37.onnx", "warp_unfused_gsf_29x37.onnx", "P_rgb", "flow", {1, 3, 29, 37}, {1, 29, 37, 2},
       2e-6f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.model);
    const std::string path = ka_test::fixture("render-ops") + "/" + k.model;
    const std::string raw = ka_test::readBytes(path);
    std::vector<uint8_t> bytes(raw.begin(), raw.end());
    // A return of 0 with identical bytes shows the rewrite changes nothing in these graphs.
    EXPECT_EQ(ka::rewriteGridSampleToFast(bytes), 0u);
    EXPECT_EQ(bytes, std::vector<uint8_t>(raw.begin(), raw.end()));
    auto soStd = ka_test::options(2, false);
    auto soFast = ka_test::options(2, true);
    Ort::Session stdS = ka_test::session(path, soStd);
    Ort::Session fastS = ka_test::session(ka_test::fixture("render-ops") + "/" + k.baked, soFast);
    // Seeds 50 and 51 fix the inputs; grid values up to 1.2 in magnitude sample outside the image.
    Tensor x = ka_test::randomTensor(k.xs, -1.0f, 1.0f, 50);
    Tensor g = ka_test::randomTensor(k.gs, -1.2f, 1.2f, 51);
    const Tensor want = ka_test::run(stdS, {{k.x, &x}, {k.grid, &g}});
    const Tensor got = ka_test::run(fastS, {{k.x, &x}, {k.grid, &g}});
    ASSERT_EQ(got.shape, want.shape);
    EXPECT_LE(ka_test::maxAbsDiff(got.data, want.data), k.tol);
  }
}

}  // namespace
