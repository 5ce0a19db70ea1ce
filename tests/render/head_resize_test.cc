// Head cubic Resize -> Pad + depthwise 5x5 + DepthToSpace: where it fires, where it must
// not, and ONNX Runtime's cubic Resize on the original graph as the numerical reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "render/ka_rewrites.h"
#include "graph_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Keys' cubic kernel, written from its closed form rather than the implementation's
// nested evaluation.
double keys(double x, double a) {
  // Keys' kernel is piecewise in |x|: one cubic up to 1, another up to 2, and zero beyond.
  x = std::fabs(x);
  if (x <= 1) return (a + 2) * x * x * x - (a + 3) * x * x + 1;
  if (x < 2) return a * x * x * x - 5 * a * x * x + 8 * a * x - 4 * a;
  return 0;
}

// For a phase t, the four taps are keys(t+1), keys(t), keys(1-t) and keys(2-t). With t = 0.75 and
// a = -0.75, the first is -0.75 * (5.359375 - 15.3125 + 14 - 4) = -9/256.
TEST(HeadCubicResize, Taps) {
  struct Case {
    const char* name;
    double t, a;
    double want[4];
  };
  const Case cases[] = {
      {"a -0.75 phase 0", 0.75, -0.75, {-9 / 256., 67 / 256., 225 / 256., -27 / 256.}},
      {"a -0.75 phase 1", 0.25, -0.75, {-27 / 256., 225 / 256., 67 / 256., -9 / 256.}},
      {"a -0.5 phase 0", 0.75, -0.5, {-3 / 128., 29 / 128., 111 / 128., -9 / 128.}},
      {"a -0.5 phase 1", 0.25, -0.5, {-9 / 128., 111 / 128., 29 / 128., -3 / 128.}},
      {"a -0.6 phase 0", 0.75, -0.6,
       {keys(1.75, -0.6), keys(0.75, -0.6), keys(0.25, -0.6), keys(1.25, -0.6)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double w[4];
    ka::hcTaps(c.t, c.a, w);
    double sum = 0;
    for (int k = 0; k < 4; ++k) {
      EXPECT_NEAR(w[k], c.want[k], 1e-15) << k;
      sum += w[k];
    }
    // The taps sum to 1 for any a, so a flat input stays flat.
    EXPECT_NEAR(sum, 1.0, 1e-15);
  }
}

struct FireCase {
  const char* file;
  int64_t c, h, w;
  const char* nodeName;  // N of the new nodes
  size_t index;          // the Resize's node index
  bool yIsOutput;
};

// Each fixture must have exactly one Resize rewritten, and the result must match ONNX Runtime's
// cubic Resize on the original.
TEST(HeadCubicResize, RewrittenGraphMatchesCubicResize) {
  const FireCase cases[] = {
      {"hc_ok", 4, 6, 6, "/head/Resize", 0, true},
      {"hc_a05", 4, 6, 6, "/head/Resize", 0, true},
      {"hc_const_scales", 4, 6, 6, "/head/Resize", 1, true},
      {"hc_float_data", 4, 6, 6, "/head/Resize", 0, true},
      {"hc_group", 4, 6, 6, "/head/Resize", 0, true},
      {"hc_noname", 4, 6, 6, "/Resize", 0, true},
      {"hc_inner", 4, 6, 6, "/head/Resize", 0, false},
      {"hc_stretch", 4, 6, 6, "/head/Resize", 0, true},
      {"hc_exclude0", 4, 6, 6, "/head/Resize", 0, true},
      {"hc_chain_ok", 4, 6, 6, "/head/Resize", 2, true},
      {"hc_chain_far", 4, 6, 6, "/head/Resize", 5, true},
      {"hc_c16", 16, 5, 7, "/head/Resize", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes original = kat::readBytes(kat::fixture(std::string(c.file) + ".onnx"));
    ASSERT_FALSE(original.empty());
    Bytes model = original;
    ASSERT_EQ(ka::rewriteHeadCubicResize(model), 1u);
    const Bytes once = model;
    EXPECT_EQ(ka::rewriteHeadCubicResize(model), 0u);  // no Resize left
    EXPECT_EQ(model, once);

    // Every ModelProto record but the graph is unchanged, in order.
    auto others = [](const Bytes& m) {
      std::vector<Bytes> r;
      ka::GsReader rd(ka::GsSlice{m.data(), m.size()});
      for (ka::GsField f; rd.next(f);)
        if (f.field != 7) r.emplace_back(f.raw.data, f.raw.data + f.raw.size);
      return r;
    };
    EXPECT_EQ(others(model), others(original));

    // The prefix carries the Resize's node index. For example, index 2 names the initializers
    // rz2_pads and rz2_dw_w.
    const std::string n = c.nodeName, p = "rz" + std::to_string(c.index);
    auto d = kat::describe({original, model});
    ASSERT_EQ(d.size(), 2u);
    auto& before = d.begin()->second;
    auto& after = std::next(d.begin())->second;
    // The three nodes stand where the Resize stood; the new initializers come last.
    std::string want = before["nodes"];
    // An unnamed Resize is listed with an empty name, while its replacement nodes take the name
    // /Resize.
    const std::string resizeEntry = "Resize/" + std::string(std::string(c.nodeName) == "/Resize" ? "" : c.nodeName);
    const size_t at = want.find(resizeEntry + "/:");
    ASSERT_NE(at, std::string::npos) << want;
    const size_t end = want.find(';', at);
    // x is the Resize's data input, the text after its ':' up to the first ','.
    std::string x = want.substr(want.find(':', at) + 1);
    x = x.substr(0, x.find(','));
    // The Resize entry gives way to the Pad, Conv and DepthToSpace chain through p_padout and
    // p_convout, ending at the Resize's output Y.
    want.replace(at, end - at,
                 "Pad/" + n + "/pad/:" + x + "," + p + "_pads>" + p + "_padout;Conv/" + n + "/dwconv/:" + p +
                     "_padout," + p + "_dw_w>" + p + "_convout;DepthToSpace/" + n + "/d2s/:" + p + "_convout>Y");
    EXPECT_EQ(after["nodes"], want);
    EXPECT_EQ(after["inits"], before["inits"] + " " + p + "_pads " + p + "_dw_w");
    EXPECT_NE(after["attrs"].find(n + "/pad:mode;" + n + "/dwconv:dilations,group,kernel_shape,pads,strides;" + n +
                                  "/d2s:blocksize,mode"),
              std::string::npos)
        << after["attrs"];
    EXPECT_EQ(after["outputs"], before["outputs"]);

    // Z is always compared. Y is compared only where it is a graph output, which is not the case
    // in hc_inner.
    std::vector<std::string> outs = {"Z"};
    if (c.yIsOutput) outs.insert(outs.begin(), "Y");
    for (uint32_t seed : {1u, 2u}) {
      const auto xin = kat::randomTensor("X", {1, c.c, c.h, c.w}, seed);
      const auto ref = kat::ortRun(original, {xin}, outs);
      const auto got = kat::ortRun(model, {xin}, outs);
      ASSERT_EQ(got.size(), ref.size());
      for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(outs[i]);
        EXPECT_EQ(got[i].shape, ref[i].shape);
        EXPECT_LE(kat::maxAbsDiff(got[i].data, ref[i].data), 1e-5f);
      }
    }
  }
}

TEST(HeadCubicResize, LeavesOtherGraphsUntouched) {
  const char* files[] = {
      "hc_no_coord", "hc_asymmetric", "hc_linear",    "hc_dom_aionnx",    "hc_exclude1", "hc_antialias",
      "hc_axes",     "hc_policy",     "hc_sizes",     "hc_double",        "hc_x3",       "hc_raw_short",
      "hc_two",      "hc_two_consumers", "hc_twice",  "hc_not_conv",      "hc_group0",   "hc_group_neg",
      "hc_chain_bad", "hc_taken",     "hc_c1048577",  "codec_base",       "gs_two",
  };
  for (const char* f : files) {
    SCOPED_TRACE(f);
    const Bytes original = kat::readBytes(kat::fixture(std::string(f) + ".onnx"));
    ASSERT_FALSE(original.empty());
    Bytes model = original;
    const uint8_t* storage = model.data();
    EXPECT_EQ(ka::rewriteHeadCubicResize(model), 0u);
    EXPECT_EQ(model, original);
    EXPECT_EQ(model.data(), storage);
  }
}

TEST(HeadCubicResize, KernelAndPadsInitializers) {
  struct Case {
    const char* file;
    int64_t c;
    double a;
  };
  const Case cases[] = {{"hc_ok", 4, -0.75}, {"hc_a05", 4, -0.5}, {"hc_c16", 16, -0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Bytes model = kat::readBytes(kat::fixture(std::string(c.file) + ".onnx"));
    ASSERT_EQ(ka::rewriteHeadCubicResize(model), 1u);
    // The graph's last two records are the pads and kernel initializers.
    std::vector<ka::GsField> records;
    ka::GsReader r(ka::gsGraphOf(model));
    for (ka::GsField f; r.next(f);) records.push_back(f);
    ASSERT_GE(records.size(), 2u);
    // In ONNX's GraphProto, field 5 is an initializer. In a TensorProto, field 8 is the name and
    // field 9 is raw_data.
    const ka::GsField& pads = records[records.size() - 2];
    const ka::GsField& dw = records.back();
    ASSERT_EQ(pads.field, 5u);
    ASSERT_EQ(dw.field, 5u);
    EXPECT_EQ(ka::gsFirstStr(pads.payload, 8), "rz0_pads");
    EXPECT_EQ(ka::gsFirstStr(dw.payload, 8), "rz0_dw_w");
    std::vector<int64_t> dims;
    ka::hcTensorDims(pads.payload, dims);
    EXPECT_EQ(dims, std::vector<int64_t>{8});
    const std::string padRaw = ka::gsFirstStr(pads.payload, 9);
    ASSERT_EQ(padRaw.size(), 64u);
    std::vector<int64_t> padVals(8);
    std::memcpy(padVals.data(), padRaw.data(), 64);
    // Pad's layout lists the begin values for N, C, H, W, then the end values: 2 on each side of H
    // and W, for a 5x5 kernel.
    EXPECT_EQ(padVals, (std::vector<int64_t>{0, 0, 2, 2, 0, 0, 2, 2}));
    dims.clear();
    ka::hcTensorDims(dw.payload, dims);
    // There are four output channels per input channel, one for each (row, column) phase of the 2x
    // output. DepthToSpace interleaves them.
    EXPECT_EQ(dims, (std::vector<int64_t>{4 * c.c, 1, 5, 5}));
    const std::string raw = ka::gsFirstStr(dw.payload, 9);
    ASSERT_EQ(raw.size(), size_t(400 * c.c));
    std::vector<float> w(100 * c.c);
    std::memcpy(w.data(), raw.data(), raw.size());
    // Separable Keys taps: row phase py and column phase px at offsets py and px.
    for (int64_t ch = 0; ch < c.c; ++ch)
      for (int py = 0; py < 2; ++py)
        for (int px = 0; px < 2; ++px) {
          // The phases of channel ch sit at ch * 4 + 2 * py + px, 25 floats each.
          const float* k = &w[size_t((ch * 4 + 2 * py + px) * 25)];
          double sum = 0;
          for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 5; ++j) {
              const double ti = py ? 0.25 : 0.75, tj = px ? 0.25 : 0.75;
              const int oi = i - py, oj = j - px;  // tap index 0..3 at offset py / px
              // Tap o lies at distance t + 1 - o. With py = 0 (t = 0.75) and o = 0, this is
              // keys(1.75), the first tap in Taps.
              auto tap = [&](int o, double t) { return o < 0 || o > 3 ? 0.0 : keys(t + 1 - o, c.a); };
              EXPECT_NEAR(k[i * 5 + j], tap(oi, ti) * tap(oj, tj), 1e-7) << ch << " " << py << px << " " << i << j;
              sum += k[i * 5 + j];
            }
          EXPECT_NEAR(sum, 1.0, 1e-6);
        }
    if (c.a == -0.75) {
      // Entry 12 is i = j = 2, or tap 2 in both directions: keys(0.25) = 225/256, whose square is
      // 50625/65536, exact in float.
      EXPECT_EQ(w[12], 0.7724761962890625f);  // centre of phase 0
    }
  }
}

// hc_c1048577, one channel more, is in the list of graphs left untouched.
TEST(HeadCubicResize, LargestChannelCountAccepted) {
  // 2^20 channels: the kernel alone is 400 MiB.
  Bytes model = kat::readBytes(kat::fixture("hc_c1048576.onnx"));
  const size_t before = model.size();
  ASSERT_EQ(ka::rewriteHeadCubicResize(model), 1u);
  // The kernel takes 4 * C * 25 floats of 4 bytes each, which is 400 * C bytes.
  EXPECT_GT(model.size(), before + size_t{400} * 1048576);
}

TEST(HeadCubicResize, TruncatedBytesThrowAndLeaveModel) {
  Bytes model = kat::readBytes(kat::fixture("hc_ok.onnx"));
  // Half the bytes cut into the graph record. The call must throw and leave the vector as it was.
  model.resize(model.size() / 2);  // inside the graph record
  const Bytes before = model;
  try {
    ka::rewriteHeadCubicResize(model);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "onnx: truncated");
  }
  EXPECT_EQ(model, before);
}

TEST(HeadCubicResize, ReadAttrsLastWinsAndKinds) {
  // Attributes built by hand: "mode" twice (last wins), a "mode" without s (ignored),
  // cubic_coeff_a as fixed32, axes as ints, exclude_outside as int.
  Bytes body;
  ka::hcAttrS(body, "mode", "linear");
  ka::hcAttrS(body, "mode", "cubic");
  // An integer mode is not a string, so it must not overwrite cubic.
  ka::hcAttrI(body, "mode", 3);
  const int64_t axes[] = {2, 3};
  ka::hcAttrIs(body, "axes", axes, 2);
  ka::hcAttrI(body, "exclude_outside", 1);
  ka::hcAttrI(body, "exclude_outside", 0);
  const Bytes coeff = {0x2a, 0x14, 0x0a, 0x0d, 'c', 'u', 'b', 'i', 'c', '_', 'c', 'o', 'e', 'f', 'f', '_', 'a',
                       0x15, 0x00, 0x00, 0x00, 0xbf};  // f = -0.5
  body.insert(body.end(), coeff.begin(), coeff.end());
  const ka::HcAttrs a = ka::hcReadAttrs(ka::GsSlice{body.data(), body.size()});
  EXPECT_EQ(a.mode, "cubic");
  // No coordinate_transformation_mode is given, so it stays empty.
  EXPECT_TRUE(a.coordMode.empty());
  EXPECT_TRUE(a.hasAxes);
  EXPECT_FALSE(a.excludeOutside);
  EXPECT_TRUE(a.hasCubicCoeff);
  EXPECT_EQ(a.cubicCoeff, -0.5f);
  // Without attributes, hasCubicCoeff is false while the value defaults to -0.75.
  const ka::HcAttrs none = ka::hcReadAttrs(ka::GsSlice{});
  EXPECT_FALSE(none.hasCubicCoeff);
  EXPECT_EQ(none.cubicCoeff, -0.75f);
}

}  // namespace
