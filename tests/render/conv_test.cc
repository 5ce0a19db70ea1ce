// Fused-graph check of the convolution backend on python-written initializer tables.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "render/ka_conv.h"
#include "render/ka_onnx_wire.h"
#include "graph_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The same model with every initializer's dims re-encoded as one packed field 1.
Bytes packDims(const Bytes& model) {
  // Rebuilds the model with every graph initializer (field 5, length-delimited) rewritten. All
  // other graph fields are copied raw.
  Bytes out, graph;
  const ka::GsSlice g = ka::gsGraphOf(model);
  ka::GsField f;
  for (ka::GsReader r(g); r.next(f);) {
    if (f.field != 5 || f.wire != 2) {
      ka::gsPutRaw(graph, f.raw);
      continue;
    }
    std::vector<int64_t> dims;
    // Decodes the tensor's dims whichever encoding they use.
    ka::hcTensorDims(f.payload, dims);
    Bytes packed, tensor;
    // All dims become varints inside a single length-delimited field 1 placed first; the original
    // field-1 entries are dropped below, and every other tensor field is kept in order.
    for (int64_t d : dims) ka::gsPutVarint(packed, static_cast<uint64_t>(d));
    ka::gsPutBytes(tensor, 1, packed.data(), packed.size());
    ka::GsField t;
    for (ka::GsReader tr(f.payload); tr.next(t);)
      if (t.field != 1) ka::gsPutRaw(tensor, t.raw);
    ka::gsPutBytes(graph, 5, tensor.data(), tensor.size());
  }
  // Only the top-level graph field 7 is replaced; every other model field is copied raw.
  for (ka::GsReader r(ka::GsSlice{model.data(), model.size()}); r.next(f);) {
    if (f.field == 7) ka::gsPutBytes(out, 7, graph.data(), graph.size());
    else ka::gsPutRaw(out, f.raw);
  }
  return out;
}

TEST(ConvBackend, GraphSupportedTable) {
  struct Case {
    const char* name;
    std::string path;
    bool want;
  };
  const Bytes ref = kat::readBytes(kat::fixture("m4b_ref.onnx"));
  ASSERT_FALSE(ref.empty());
  const std::string truncated = kat::tempPath("truncated.onnx");
  // Only the first half of the reference bytes is kept.
  kat::writeBytes(truncated, Bytes(ref.begin(), ref.begin() + ref.size() / 2));
  const std::string empty = kat::tempPath("empty.onnx");
  kat::writeBytes(empty, {});
  const std::string packed = kat::tempPath("packed.onnx");
  const Bytes packedBytes = packDims(ref);
  // Makes sure packing changed the bytes, so the "packed dims" case really reads the packed form.
  ASSERT_NE(packedBytes, ref);
  kat::writeBytes(packed, packedBytes);
  const std::string garbage = kat::tempPath("garbage.onnx");
  kat::writeBytes(garbage, {0x0b, 0x01, 0x02});

  auto fx = [](const char* f) { return kat::fixture(std::string(f) + ".onnx"); };
  const Case cases[] = {
      {"reference names", fx("m4b_ref"), true},
      {"pre weight renamed, bias follows", fx("m4b_renamed"), true},
      {"pre weight renamed, bias kept", fx("m4b_renamed_oldbias"), false},
      {"counter carries a digit", fx("m4b_counter_carry"), true},
      {"pre weight without trailing digits", fx("m4b_nodigits"), false},
      {"second basis shape, reference present", fx("m4b_basis_dup"), true},
      {"two basis shapes, reference absent", fx("m4b_basis_ambiguous"), false},
      {"basis renamed", fx("m4b_basis_renamed"), true},
      {"grid32 renamed", fx("m4b_grid_renamed"), true},
      {"pre bias misshapen", fx("m4b_bias_shape"), false},
      {"feather 207 wide", fx("m4b_feather207"), false},
      {"fixed tensor missing", fx("m4b_missing_fixed"), false},
      {"fixed tensor with an extra dim", fx("m4b_extra_dim"), false},
      {"packed dims", packed, true},
      {"truncated in an initializer", truncated, false},
      {"0-byte file", empty, false},
      {"missing file", kat::tempPath("absent.onnx"), false},
      {"directory", kat::fixture(""), false},
      {"bad wire type", garbage, false},
      {"another graph", fx("hc_ok"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `got` starts as the wrong answer, so if `graphSupported` throws, the equality check fails as
    // well instead of passing.
    bool got = !c.want;
    EXPECT_NO_THROW(got = ka::ConvBackend::graphSupported(c.path));
    EXPECT_EQ(got, c.want);
  }
}

TEST(ConvBackend, UnavailableOnThisBuild) {
  EXPECT_FALSE(ka::ConvBackend::available());
  try {
    ka::ConvBackend::create(kat::fixture("m4b_ref.onnx"), 1);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ka_conv: built without NEON fp16 support");
  }
}

TEST(ConvBackend, DimsEqAndResolve) {
  // As the checks show, `dimsEq` matches a list against an array up to its terminating 0: a
  // prefix, a longer list or a different value fails, and an empty list matches a lone 0.
  const int64_t e3[] = {2, 3, 4, 0}, none[] = {0};
  EXPECT_TRUE(ka::dimsEq({2, 3, 4}, e3));
  EXPECT_FALSE(ka::dimsEq({2, 3}, e3));
  EXPECT_FALSE(ka::dimsEq({2, 3, 4, 5}, e3));
  EXPECT_FALSE(ka::dimsEq({2, 3, 5}, e3));
  EXPECT_TRUE(ka::dimsEq({}, none));
  EXPECT_FALSE(ka::dimsEq({1}, none));

  ka::TensorShapes s;
  s.names = {"onnx::Sub_316", "g2"};
  // The first name alone has the wrong shape, so the unique grid-shaped tensor "g2" wins. Once
  // both match, the reference name is preferred. With neither named that way, two matches give an
  // empty result.
  s.dims = {{1, 1, 32, 32}, {1, 1, 32, 32, 2}};  // the reference name has the wrong shape
  EXPECT_EQ(ka::resolveByShape(s, ka::kM4bGrid32), "g2");
  s.dims[0] = {1, 1, 32, 32, 2};
  EXPECT_EQ(ka::resolveByShape(s, ka::kM4bGrid32), "onnx::Sub_316");
  s.names[0] = "g1";
  EXPECT_EQ(ka::resolveByShape(s, ka::kM4bGrid32), "");

  // A counter that cannot be incremented is refused rather than wrapped.
  ka::TensorShapes big;
  big.names = {"w9223372036854775807", "w-9223372036854775808", "g", "b"};
  big.dims = {{96, 85, 1, 1}, {96}, {1, 1, 32, 32, 2}, {64, 196608}};
  ka::M4bNames names;
  EXPECT_FALSE(ka::m4bResolve(big, names));
  // With these names, resolution succeeds and the bias is the tensor whose counter follows the
  // weight's.
  big.names[0] = "w41";
  big.names[1] = "w42";
  ASSERT_TRUE(ka::m4bResolve(big, names));
  EXPECT_EQ(names.preWeight, "w41");
  EXPECT_EQ(names.preBias, "w42");
  EXPECT_EQ(names.grid32, "g");
  EXPECT_EQ(names.basis, "b");
}

}  // namespace
