// GridSample -> GridSampleFast and student blend MatMul -> Gemm on python-written graphs.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "render/ka_rewrites.h"
#include "graph_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct GsCase {
  const char* file;
  size_t count;         // nodes rewritten
  const char* nodes;    // python3-onnx's node list after the call ("" : unchanged)
  const char* opsets;   // opset imports after the call
  bool bakedBefore;
};

constexpr const char* kUnchanged = "";

TEST(GridSampleRewrite, FiresOnlyOnBilinearBorderUnaligned) {
  const char* kFast = "GridSampleFast/gs/com.pelloran:X,grid>Y";
  const GsCase cases[] = {
      {"gs_bilinear_border", 1, kFast, ":16 com.pelloran:1", false},
      {"gs_linear_ac0", 1, kFast, ":20 com.pelloran:1", false},
      {"gs_dom_aionnx", 1, kFast, ":16 com.pelloran:1", false},
      {"gs_imported", 1, kFast, ":16 com.pelloran:3", false},
      {"gs_mode_override", 1, kFast, ":16 com.pelloran:1", false},
      {"gs_two", 2,
       "GridSampleFast/a/com.pelloran:X,grid>Y1;GridSample/b/:X,grid>Y2;GridSampleFast/c/com.pelloran:Y1,grid>Y",
       ":16 com.pelloran:1", false},
      {"gs_no_mode", 0, kUnchanged, nullptr, false},
      {"gs_nearest", 0, kUnchanged, nullptr, false},
      {"gs_bicubic", 0, kUnchanged, nullptr, false},
      {"gs_no_padding", 0, kUnchanged, nullptr, false},
      {"gs_zeros", 0, kUnchanged, nullptr, false},
      {"gs_ac1", 0, kUnchanged, nullptr, false},
      {"gs_dom_other", 0, kUnchanged, nullptr, false},
      {"gs_op_other", 0, kUnchanged, nullptr, false},
      {"gs_mode_override_off", 0, kUnchanged, nullptr, false},
      {"gsf_other_domain", 0, kUnchanged, nullptr, false},
      {"gsf_baked", 0, kUnchanged, nullptr, true},
  };
  std::vector<Bytes> rewritten;
  std::vector<const GsCase*> fired;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes original = kat::readBytes(kat::fixture(std::string(c.file) + ".onnx"));
    ASSERT_FALSE(original.empty());
    Bytes model = original;
    EXPECT_EQ(ka::graphHasBakedGridSampleFast(model), c.bakedBefore);
    const uint8_t* storage = model.data();
    EXPECT_EQ(ka::rewriteGridSampleToFast(model), c.count);
    if (c.count == 0) {
      EXPECT_EQ(model, original);
      EXPECT_EQ(model.data(), storage);  // untouched, not copied
      continue;
    }
    EXPECT_TRUE(ka::graphHasBakedGridSampleFast(model));
    // Idempotent: a second call finds nothing and leaves the bytes alone.
    const Bytes once = model;
    EXPECT_EQ(ka::rewriteGridSampleToFast(model), 0u);
    EXPECT_EQ(model, once);
    rewritten.push_back(model);
    fired.push_back(&c);
  }
  std::vector<std::string> paths;
  auto d = kat::describe(rewritten, &paths);
  ASSERT_EQ(d.size(), fired.size());
  for (size_t i = 0; i < fired.size(); ++i) {
    SCOPED_TRACE(fired[i]->file);
    auto& m = d[paths[i]];
    EXPECT_EQ(m["nodes"], fired[i]->nodes);
    EXPECT_EQ(m["opsets"], fired[i]->opsets);
    // Rewritten nodes carry no attributes; the untouched one keeps its own.
    if (std::string(fired[i]->file) == "gs_two") {
      EXPECT_EQ(m["attrs"], "a:;b:mode,padding_mode;c:");
    } else {
      EXPECT_EQ(m["attrs"], "gs:");
    }
    EXPECT_EQ(m["inputs"], "X:1[1,2,5,6] grid:1[1,5,6,2]");
    EXPECT_EQ(m["outputs"], "Y:1[1,2,5,6]");

    // GridSampleFast on the rewritten graph against ONNX Runtime's own GridSample on the
    // original, grid points reaching past the border included. ONNX Runtime refuses a
    // node with a repeated attribute, so that original is checked by its bytes only.
    if (std::string(fired[i]->file) == "gs_mode_override") continue;
    const Bytes original = kat::readBytes(kat::fixture(std::string(fired[i]->file) + ".onnx"));
    for (uint32_t seed : {5u, 6u}) {
      const auto x = kat::randomTensor("X", {1, 2, 5, 6}, seed);
      auto grid = kat::randomTensor("grid", {1, 5, 6, 2}, seed + 100);
      for (auto& g : grid.data) g *= 1.2f;
      const auto want = kat::ortRun(original, {x, grid}, {"Y"});
      const auto got = kat::ortRun(rewritten[i], {x, grid}, {"Y"}, 2, true);
      ASSERT_EQ(got[0].shape, want[0].shape);
      EXPECT_LE(kat::maxAbsDiff(got[0].data, want[0].data), 1e-5f);
    }
  }
}

TEST(GridSampleRewrite, OnlyGraphAndAppendedImportChange) {
  const Bytes original = kat::readBytes(kat::fixture("gs_bilinear_border.onnx"));
  Bytes model = original;
  ASSERT_EQ(ka::rewriteGridSampleToFast(model), 1u);
  // Every ModelProto record but the graph is copied as it stood, in order, and the
  // new opset import is the last record.
  std::vector<Bytes> before, after;
  auto records = [](const Bytes& m, std::vector<Bytes>& out) {
    ka::GsReader r(ka::GsSlice{m.data(), m.size()});
    ka::GsField f;
    while (r.next(f))
      if (f.field != 7) out.emplace_back(f.raw.data, f.raw.data + f.raw.size);
  };
  records(original, before);
  records(model, after);
  ASSERT_EQ(after.size(), before.size() + 1);
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << i;
  const Bytes want = {0x42, 0x10, 0x0a, 0x0c, 'c', 'o', 'm', '.', 'p', 'e', 'l', 'l', 'o', 'r', 'a', 'n', 0x10, 0x01};
  EXPECT_EQ(after.back(), want);
}

TEST(GridSampleRewrite, MalformedBytesThrowAndLeaveModel) {
  Bytes model = kat::readBytes(kat::fixture("gs_bilinear_border.onnx"));
  model.pop_back();
  const Bytes before = model;
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    try {
      if (which == 0) ka::rewriteGridSampleToFast(model);
      if (which == 1) ka::normaliseStudentBlend(model);
      if (which == 2) ka::graphHasBakedGridSampleFast(model);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "onnx: truncated");
    }
    EXPECT_EQ(model, before);
  }
}

struct BlendCase {
  const char* file;
  size_t count;
  const char* nodes;  // after the call, when it fired
};

TEST(StudentBlend, GemmOnlyForProvablyTwoDimensionalOperands) {
  const BlendCase cases[] = {
      {"blend_ok", 1, "Gemm//s2/blend/:A,W>Y"},
      {"blend_dom_aionnx", 1, "Gemm//s2/blend/:A,W>Y"},
      {"blend_two", 2, "Gemm//s2/blend/:A,W>Y;Gemm//s2/blend/:A,W>Y2"},
      {"blend_attr", 0, nullptr},
      {"blend_three_inputs", 0, nullptr},
      {"blend_one_input", 0, nullptr},
      {"blend_other_name", 0, nullptr},
      {"blend_gemm", 0, nullptr},
      {"blend_dom_other", 0, nullptr},
      {"blend_3d", 0, nullptr},           // a Gemm would refuse the rank-3 operand
      {"blend_unknown_rank", 0, nullptr}, // rank not provable: left as it loads
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes original = kat::readBytes(kat::fixture(std::string(c.file) + ".onnx"));
    ASSERT_FALSE(original.empty());
    Bytes model = original;
    ASSERT_EQ(ka::normaliseStudentBlend(model), c.count);
    if (c.count == 0) {
      EXPECT_EQ(model, original);
      continue;
    }
    const Bytes once = model;
    EXPECT_EQ(ka::normaliseStudentBlend(model), 0u);
    EXPECT_EQ(model, once);
    auto d = kat::describe({model});
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d.begin()->second["nodes"], c.nodes);

    // ONNX Runtime refuses two nodes of one name, so the two-node graph is checked by
    // its bytes only.
    if (c.count == 2) continue;
    // Gemm (alpha 1, beta 1, no C) gives the MatMul's product.
    const std::vector<std::string> outs = {"Y"};
    const auto a = kat::randomTensor("A", {4, 8}, 7);
    const auto want = kat::ortRun(original, {a}, outs);
    const auto got = kat::ortRun(model, {a}, outs);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].shape, want[i].shape);
      EXPECT_LE(kat::maxAbsDiff(got[i].data, want[i].data), 1e-6f);
    }
  }
}

}  // namespace
