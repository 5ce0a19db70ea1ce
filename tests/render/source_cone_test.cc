// Source-cone split: boundary search, refusals, the two models as python3-onnx reads
// them, and prep followed by per-frame against the whole model in ONNX Runtime.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "render/ka_rewrites.h"
#include "graph_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads fixture cone_<variant>.onnx. An empty read is reported but still returned, so the calls
// after it fail on their own terms.
Bytes load(const std::string& variant) {
  Bytes b = kat::readBytes(kat::fixture("cone_" + variant + ".onnx"));
  EXPECT_FALSE(b.empty()) << variant;
  return b;
}

// findSourceConeBoundary returns how many candidate Concats it found. It sets the boundary name
// only when exactly one is found and clears it otherwise. The "stale" start value shows the output
// is always overwritten, including for bytes with no graph.
TEST(SourceCone, BoundarySearch) {
  struct Case {
    const char* file;
    size_t count;
    const char* boundary;
  };
  const Case cases[] = {
      {"cone_ok", 1, "bnd"},
      {"cone_two_concat", 2, ""},
      {"cone_concat_twice", 1, "bnd"},     // one Concat listing P_rgb twice counts once
      {"cone_concat_noname", 1, "bnd"},    // a Concat without an output name is not counted
      {"codec_base", 1, "b"},
      {"gs_two", 0, ""},
      {"hc_ok", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes m = kat::readBytes(kat::fixture(std::string(c.file) + ".onnx"));
    std::string b = "stale";
    EXPECT_EQ(ka::findSourceConeBoundary(m, b), c.count);
    EXPECT_EQ(b, c.boundary);
  }
  std::string b = "stale";
  EXPECT_EQ(ka::findSourceConeBoundary(Bytes{0x08, 0x08}, b), 0u);  // no graph
  EXPECT_EQ(b, "");
}

// Every refusal returns false, sets err, and leaves out byte-for-byte untouched. The per-frame
// builder refuses the same cases, except "unread": there it succeeds with an empty err, and its
// output is not checked.
TEST(SourceCone, Refusals) {
  struct Case {
    const char* variant;
    std::string boundary;
    const char* err;
    bool prepOnly;  // the failure belongs to the prep build alone
  };
  const Case cases[] = {
      {"reads_input", "bnd", "cone reads graph input 'kp3'", false},
      {"leaf", "bnd", "cone leaf 'ghost' has no producer", false},
      {"prgb_outside", "bnd", "P_rgb is also read outside the cone by Relu", false},
      {"escape", "bnd", "cone value 'm' escapes to Sub", false},
      {"no_prgb_input", "bnd", "no P_rgb input", false},
      {"no_const", "P_rgb", "P_rgb is also read outside the cone by Concat", false},
      {"unread", "P_rgb", "empty cone", true},
      {"unread", "", "empty cone", true},
  };
  // The boundary shape given to the per-frame builder has rank 4.
  const int64_t dims[] = {1, 6, 8, 8};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + " from '" + c.boundary + "'");
    const Bytes m = load(c.variant);
    Bytes out = {9, 9, 9};
    std::string err;
    EXPECT_FALSE(ka::buildSourceConePrep(m, c.boundary, out, err));
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(out, (Bytes{9, 9, 9}));
    err.clear();
    EXPECT_EQ(ka::buildSourceConePerFrame(m, c.boundary, dims, 4, out, err), c.prepOnly);
    EXPECT_EQ(err, c.prepOnly ? "" : c.err);
    if (!c.prepOnly) {
      EXPECT_EQ(out, (Bytes{9, 9, 9}));
    }
  }
  // Both a graph-less record and an empty buffer give "no graph" without touching out.
  Bytes out = {9};
  std::string err;
  EXPECT_FALSE(ka::buildSourceConePrep(Bytes{0x08, 0x08}, "bnd", out, err));
  EXPECT_EQ(err, "no graph");
  err.clear();
  EXPECT_FALSE(ka::buildSourceConePerFrame(Bytes{}, "bnd", dims, 4, out, err));
  EXPECT_EQ(err, "no graph");
  EXPECT_EQ(out, Bytes{9});
}

// gsSourceCone marks per node what feeds the boundary. In the ok graph the Mul, Relu and Concat
// are marked but Constant c0 is not, although it feeds the Mul. On success err is left as it was.
TEST(SourceCone, ConeWalkMarksOnlyNonConstantProducers) {
  const Bytes m = load("ok");
  std::vector<ka::GsNodeInfo> nodes;
  std::unordered_set<std::string> inits, inputs;
  ka::gsReadGraph(ka::gsGraphOf(m), nodes, inits, inputs);
  std::vector<char> mark;
  std::string err = "untouched";
  ASSERT_TRUE(ka::gsSourceCone(nodes, inits, inputs, "bnd", mark, err));
  EXPECT_EQ(err, "untouched");
  EXPECT_EQ(mark, (std::vector<char>{0, 1, 1, 1, 0, 0, 0, 0}));
  // An empty walk marks nothing, so the graph's own reader of P_rgb stands outside it.
  for (const char* b : {"", "P_rgb", "c0"}) {
    SCOPED_TRACE(b);
    mark.assign(3, 7);
    EXPECT_FALSE(ka::gsSourceCone(nodes, inits, inputs, b, mark, err));
    EXPECT_EQ(err, "P_rgb is also read outside the cone by Mul");
    EXPECT_EQ(mark, std::vector<char>(nodes.size(), 0));
  }
  // Where nothing reads P_rgb an empty walk succeeds.
  const Bytes unread = load("unread");
  nodes.clear();
  ka::gsReadGraph(ka::gsGraphOf(unread), nodes, inits, inputs);
  err = "untouched";
  EXPECT_TRUE(ka::gsSourceCone(nodes, inits, inputs, "", mark, err));
  EXPECT_EQ(err, "untouched");
  EXPECT_EQ(mark, std::vector<char>(nodes.size(), 0));
}

// Expected text from kat::describe. Nodes are "Op/name/:inputs>outputs" joined by ';', inputs are
// "name:type[dims]", and value_info is a space-separated name list.
struct SplitCase {
  const char* variant;
  std::vector<std::string> inputs;  // of the whole model, besides P_rgb
  const char* prepNodes;
  const char* frameNodes;
  const char* frameInputs;
  const char* valueInfo;
};

// For each model the prep graph maps P_rgb to the boundary tensor, and the per-frame graph reads
// that tensor. Run in sequence, they must give bit-equal output to the whole model. The Constants
// appear in both halves.
TEST(SourceCone, PrepThenPerFrameEqualsWholeModel) {
  const SplitCase cases[] = {
      {"ok", {"kp"},
       "Constant/c0/:>c0;Mul/mul/:P_rgb,c0>m;Relu/relu/:m>e;Concat/cat/:P_rgb,e>bnd;Constant/c1/:>c1",
       "Constant/c0/:>c0;Add/add/:bnd,kp>s;Mul/mul2/:s,bnd>t;Constant/c1/:>c1;Add/add2/:t,c1>out",
       "kp:1[1,6,8,8] bnd:1[1,6,8,8]", "m s"},
      {"init_input", {"kp"},
       "Constant/c0/:>c0;Mul/mul/:P_rgb,c0>m;Add/relu/:m,w>e;Concat/cat/:P_rgb,e>bnd;Constant/c1/:>c1",
       "Constant/c0/:>c0;Add/add/:bnd,kp>s;Mul/mul2/:s,bnd>t;Constant/c1/:>c1;Add/add2/:t,c1>out",
       "kp:1[1,6,8,8] w:1[1,3,8,8] bnd:1[1,6,8,8]", "m s"},
      {"concat_twice", {"kp"},
       "Constant/c0/:>c0;Mul/mul/:P_rgb,c0>m;Relu/relu/:m>e;Concat/cat/:P_rgb,e,P_rgb>bnd;Constant/c1/:>c1",
       nullptr, nullptr, "m s"},  // bnd is [1,9,8,8] here: only the prep half is checked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    const Bytes whole = load(c.variant);
    std::string boundary;
    ASSERT_EQ(ka::findSourceConeBoundary(whole, boundary), 1u);
    Bytes prep, frame;
    std::string err;
    ASSERT_TRUE(ka::buildSourceConePrep(whole, boundary, prep, err)) << err;

    // ONNX Runtime sees the prep output's four dimensions as static.
    const auto shapes = kat::ortOutputShapes(prep);
    ASSERT_EQ(shapes.size(), 1u);
    ASSERT_EQ(shapes[0].size(), 4u);
    for (int64_t d : shapes[0]) EXPECT_GE(d, 1);

    // The prep output is declared with symbolic ka_hoist_d* dimensions. Only the shapes that ONNX
    // Runtime reports become the fixed input shape of the per-frame build.
    auto dp = kat::describe({prep});
    auto& p = dp.begin()->second;
    EXPECT_EQ(p["nodes"], c.prepNodes);
    EXPECT_EQ(p["inputs"], "P_rgb:1[1,3,8,8]");
    EXPECT_EQ(p["outputs"], "bnd:1[ka_hoist_d0,ka_hoist_d1,ka_hoist_d2,ka_hoist_d3]");
    EXPECT_EQ(p["value_info"], c.valueInfo);
    if (!c.frameNodes) continue;

    ASSERT_TRUE(ka::buildSourceConePerFrame(whole, boundary, shapes[0].data(), 4, frame, err)) << err;
    auto df = kat::describe({frame});
    auto& f = df.begin()->second;
    EXPECT_EQ(f["nodes"], c.frameNodes);
    EXPECT_EQ(f["inputs"], c.frameInputs);
    EXPECT_EQ(f["outputs"], "out:1[1,6,8,8]");
    EXPECT_EQ(f["value_info"], c.valueInfo);

    // Two seeds for the random inputs; the extra inputs use seed*10+i, so they differ from P_rgb
    // and from each other.
    for (uint32_t seed : {3u, 4u}) {
      const auto prgb = kat::randomTensor("P_rgb", {1, 3, 8, 8}, seed);
      std::vector<kat::Tensor> rest;
      for (size_t i = 0; i < c.inputs.size(); ++i)
        rest.push_back(kat::randomTensor(c.inputs[i], {1, 6, 8, 8}, seed * 10 + uint32_t(i)));
      std::vector<kat::Tensor> all = rest;
      all.push_back(prgb);
      const auto ref = kat::ortRun(whole, all, {"out"});
      // The boundary tensor that prep actually produces must have the shape ONNX Runtime reported
      // before the run.
      const auto b = kat::ortRun(prep, {prgb}, {boundary});
      ASSERT_EQ(b[0].shape, shapes[0]);
      rest.push_back(b[0]);
      const auto got = kat::ortRun(frame, rest, {"out"});
      // The same element-wise operators on the same values: bit-equal.
      ASSERT_EQ(got[0].data.size(), ref[0].data.size());
      EXPECT_EQ(std::memcmp(got[0].data.data(), ref[0].data.data(), ref[0].data.size() * sizeof(float)), 0);
    }
  }
}

// Positive dims become fixed values, and zero or negative ones become ka_hoist_d<i> parameters. A
// null pointer with a count of 2 gives two parameters, and a count of 0 gives rank 0. Each output
// is checked through the path describe returns for it.
TEST(SourceCone, PerFrameDimsBecomeValuesOrParams) {
  const Bytes whole = load("ok");
  struct Case {
    const char* name;
    std::vector<int64_t> dims;
    bool nullDims;
    const char* input;
  };
  const Case cases[] = {
      {"static", {1, 6, 8, 8}, false, "bnd:1[1,6,8,8]"},
      {"zero and negative", {1, 0, -3, 8}, false, "bnd:1[1,ka_hoist_d1,ka_hoist_d2,8]"},
      {"null dims", {0, 0}, true, "bnd:1[ka_hoist_d0,ka_hoist_d1]"},
      {"rank 0", {}, false, "bnd:1[]"},
  };
  std::vector<Bytes> outs;
  for (const auto& c : cases) {
    outs.emplace_back();
    std::string err;
    ASSERT_TRUE(ka::buildSourceConePerFrame(whole, "bnd", c.nullDims ? nullptr : c.dims.data(), c.dims.size(),
                                            outs.back(), err));
  }
  std::vector<std::string> paths;
  auto d = kat::describe(outs, &paths);
  ASSERT_EQ(d.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(d[paths[i]]["inputs"], std::string("kp:1[1,6,8,8] ") + cases[i].input);
  }
}

// Cutting the model in half ends it inside the graph record. Each entry point must throw "onnx:
// truncated" and leave out as it was.
TEST(SourceCone, MalformedBytesThrowAndLeaveOutput) {
  Bytes m = load("ok");
  m.resize(m.size() / 2);  // inside the graph record
  Bytes out = {5};
  std::string err;
  const int64_t dims[] = {1, 6, 8, 8};
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    try {
      std::string b;
      if (which == 0) ka::findSourceConeBoundary(m, b);
      if (which == 1) ka::buildSourceConePrep(m, "bnd", out, err);
      if (which == 2) ka::buildSourceConePerFrame(m, "bnd", dims, 4, out, err);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "onnx: truncated");
    }
    EXPECT_EQ(out, Bytes{5});
  }
}

}  // namespace
