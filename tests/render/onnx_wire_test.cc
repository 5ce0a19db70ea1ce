// Wire codec: hand-made byte strings for the reader, exact bytes for the builders, and
// models written by python3-onnx for the re-serialiser.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "render/ka_onnx_wire.h"
#include "graph_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The slice points into b without copying, so b must outlive every use of it.
ka::GsSlice sl(const Bytes& b) { return {b.data(), b.size()}; }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Want {
  uint32_t field, wire;
  // A key byte is (field << 3) | wire, e.g. 0x08 is field 1 with wire 0 and 0x12 is field 2 with
  // wire 2.
  uint64_t varint;      // checked for wire 0
  std::string payload;  // checked for wire 2
  // Size of the whole field as raw, key included; the expected raw pointers advance by it, so
  // fields must be contiguous and in order.
  size_t rawSize;
};

struct ReadCase {
  const char* name;
  Bytes bytes;
  // For an error case, the fields are those decoded before the exception; got is checked against
  // their count afterwards.
  std::vector<Want> fields;  // decoded before the error (or all of them)
  const char* error;         // nullptr: reads to the end cleanly
};

TEST(OnnxWire, ReaderTable) {
  const uint64_t kMax = ~uint64_t{0};
  const ReadCase cases[] = {
      {"empty", {}, {}, nullptr},
      {"varint and bytes", {0x08, 0x96, 0x01, 0x12, 0x02, 'h', 'i'},
       {{1, 0, 150, "", 3}, {2, 2, 0, "hi", 4}}, nullptr},
      {"empty length-delimited", {0x1a, 0x00}, {{3, 2, 0, "", 2}}, nullptr},
      {"ten-byte varint ends", {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       {{1, 0, kMax, "", 11}}, nullptr},
      // Only the low bit of a tenth byte lands in the value (bit 63).
      {"tenth byte high bits dropped", {0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7e},
       {{1, 0, 0, "", 11}}, nullptr},
      {"ten-byte varint continues",
       {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x81, 0x01}, {}, "onnx: bad varint"},
      {"key cut mid-varint", {0x80}, {}, "onnx: bad varint"},
      {"key cut after a good field", {0x08, 0x01, 0x88}, {{1, 0, 1, "", 2}}, "onnx: bad varint"},
      {"varint key is last byte", {0x08}, {}, "onnx: bad varint"},
      {"varint value cut", {0x08, 0x80}, {}, "onnx: bad varint"},
      {"length one past end", {0x0a, 0x03, 'a', 'b'}, {}, "onnx: truncated"},
      {"length cut mid-varint", {0x0a, 0x80}, {}, "onnx: bad varint"},
      {"huge length", {0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, {}, "onnx: truncated"},
      {"fixed64 exact", {0x09, 1, 2, 3, 4, 5, 6, 7, 8}, {{1, 1, 0, "", 9}}, nullptr},
      {"fixed64 seven left", {0x09, 1, 2, 3, 4, 5, 6, 7}, {}, "onnx: truncated"},
      {"fixed32 exact", {0x15, 1, 2, 3, 4}, {{2, 5, 0, "", 5}}, nullptr},
      {"fixed32 three left", {0x15, 1, 2, 3}, {}, "onnx: truncated"},
      {"wire type 3", {0x0b}, {}, "onnx: bad wire type"},
      {"wire type 4", {0x0c}, {}, "onnx: bad wire type"},
      {"wire type 6", {0x0e}, {}, "onnx: bad wire type"},
      {"wire type 7", {0x0f, 0x00}, {}, "onnx: bad wire type"},
      // Key (2^32 + 5) << 3: the field number keeps its low 32 bits.
      {"field number above 32 bits", {0xa8, 0x80, 0x80, 0x80, 0x80, 0x02, 0x07}, {{5, 0, 7, "", 7}}, nullptr},
      {"two-byte key field 20", {0xa0, 0x01, 0x07}, {{20, 0, 7, "", 3}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ka::GsReader r(sl(c.bytes));
    ka::GsField f;
    size_t got = 0;
    const uint8_t* expectRaw = c.bytes.data();
    auto readAll = [&] {
      while (r.next(f)) {
        // ASSERT inside the lambda returns only from the lambda, ending the read of this case.
        ASSERT_LT(got, c.fields.size()) << "more fields than expected";
        const Want& w = c.fields[got++];
        EXPECT_EQ(f.field, w.field);
        EXPECT_EQ(f.wire, w.wire);
        if (w.wire == 0) {
          EXPECT_EQ(f.varint, w.varint);
        }
        if (w.wire == 2) {
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.payload.data), f.payload.size), w.payload);
        }
        // raw must start exactly where the previous field ended, starting at the first byte of the
        // input.
        EXPECT_EQ(f.raw.data, expectRaw);
        EXPECT_EQ(f.raw.size, w.rawSize);
        expectRaw += w.rawSize;
      }
    };
    if (c.error) {
      try {
        readAll();
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    } else {
      readAll();
      // After a clean read to the end, a further next() must keep returning false.
      EXPECT_FALSE(r.next(f));
    }
    EXPECT_EQ(got, c.fields.size());
  }
}

TEST(OnnxWire, NextAtEndLeavesFieldUntouched) {
  ka::GsReader r(ka::GsSlice{});
  ka::GsField f;
  f.field = 77;
  f.varint = 5;
  // At the end of input next() returns false and writes nothing into the field.
  EXPECT_FALSE(r.next(f));
  EXPECT_EQ(f.field, 77u);
  EXPECT_EQ(f.varint, 5u);
}

TEST(OnnxWire, LookupsOnEmptyAndMixedMessages) {
  const ka::GsSlice empty{};
  EXPECT_EQ(ka::hcPayload(empty).data, nullptr);
  EXPECT_EQ(ka::hcPayload(empty).size, 0u);
  // A missing field gives an empty string, the same as a present empty one.
  EXPECT_EQ(ka::gsFirstStr(empty, 1), "");

  // field 1 as varint, then field 1 as "ab", then field 1 as "cd", field 2 empty.
  const Bytes msg = {0x08, 0x05, 0x0a, 0x02, 'a', 'b', 0x0a, 0x02, 'c', 'd', 0x12, 0x00, 0x0a, 0x00};
  // The varint field 1 comes first but is passed over; only length-delimited fields count as
  // strings.
  EXPECT_EQ(ka::gsFirstStr(sl(msg), 1), "ab");
  EXPECT_EQ(ka::gsFirstStr(sl(msg), 2), "");
  EXPECT_EQ(ka::gsFirstStr(sl(msg), 3), "");
  std::vector<std::string> all{"keep"};
  ka::gsAllStr(sl(msg), 1, all);
  // gsAllStr appends to what is already in the vector and keeps empty payloads, here the trailing
  // empty field 1.
  EXPECT_EQ(all, (std::vector<std::string>{"keep", "ab", "cd", ""}));

  // hcPayload decodes only the first field.
  const Bytes varintFirst = {0x08, 0x01, 0x0a, 0x01, 'x'};
  // The first field is a varint, so there is no payload and data is null.
  EXPECT_EQ(ka::hcPayload(sl(varintFirst)).data, nullptr);
  const Bytes node = {0x0a, 0x03, 'a', 'b', 'c', 0xff};  // trailing garbage is not read
  const auto p = ka::hcPayload(sl(node));
  // The payload starts after the key byte and the one-byte length.
  EXPECT_EQ(p.data, node.data() + 2);
  EXPECT_EQ(p.size, 3u);

  const Bytes model = {0x08, 0x08, 0x38, 0x01, 0x3a, 0x02, 0x0a, 0x00, 0x3a, 0x01, 0x00};
  const auto g = ka::gsGraphOf(model);  // first length-delimited field 7; a varint 7 is passed over
  EXPECT_EQ(g.data, model.data() + 6);
  EXPECT_EQ(g.size, 2u);
  // A model with no length-delimited field 7 yields a null graph slice.
  EXPECT_EQ(ka::gsGraphOf(Bytes{0x08, 0x08}).data, nullptr);
}

struct DimsCase {
  const char* name;
  Bytes tensor;
  std::vector<int64_t> dims;
};

TEST(OnnxWire, TensorDims) {
  const Bytes name = {0x42, 0x01, 'w'};
  const DimsCase cases[] = {
      {"unpacked", cat({{0x08, 0x01, 0x08, 0x03, 0x08, 0x80, 0x04, 0x08, 0x80, 0x04}, name}), {1, 3, 512, 512}},
      {"packed", cat({name, {0x0a, 0x06, 0x01, 0x03, 0x80, 0x04, 0x80, 0x04}}), {1, 3, 512, 512}},
      {"mixed", {0x08, 0x02, 0x0a, 0x02, 0x05, 0x06, 0x08, 0x07}, {2, 5, 6, 7}},
      {"negative", {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, {-1}},
      {"packed empty", {0x0a, 0x00}, {}},
      // A packed number cut by the end of its payload keeps the bits read so far.
      {"packed cut off", {0x0a, 0x03, 0x80, 0x01, 0x85, 0x08, 0x09}, {128, 5, 9}},
      // No ten-byte limit inside a packed list; groups past bit 63 are dropped.
      {"packed overlong", {0x0a, 0x0c, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       {-1}},
      {"no dims", cat({name, {0x10, 0x01}}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading 42 shows that dims are appended rather than replacing the vector's contents.
    std::vector<int64_t> dims{42};
    ka::hcTensorDims(sl(c.tensor), dims);
    std::vector<int64_t> want{42};
    want.insert(want.end(), c.dims.begin(), c.dims.end());
    EXPECT_EQ(dims, want);
  }
}

struct PutCase {
  const char* name;
  Bytes got;
  Bytes want;
};

TEST(OnnxWire, BuilderBytes) {
  auto varint = [](uint64_t v) {
    Bytes b;
    ka::gsPutVarint(b, v);
    return b;
  };
  // raw starts with one byte so the raw case shows gsPutRaw appending after it.
  Bytes attrIs, attrI, attrS, init, node, bytes, raw{0x01};
  const int64_t minusOne = -1, two[] = {5, 5};
  ka::hcAttrIs(attrIs, "x", &minusOne, 1);
  ka::hcAttrIs(attrIs, "k", two, 2);
  ka::hcAttrI(attrI, "group", 3);
  ka::hcAttrS(attrS, "mode", "edge");
  const float one = 1.0f;
  // The second dim, 300, encodes as the same two bytes as the varint 300 case.
  ka::hcInit(init, "w", 1, {2, 300}, &one, 4);
  // The empty second input is still written, as a zero-length field, so input positions are kept.
  ka::hcNode(node, "Pad", {"a", ""}, "y", "n", attrS);
  ka::gsPutBytes(bytes, 20, "ab", 2);
  ka::gsPutRaw(raw, ka::GsSlice{reinterpret_cast<const uint8_t*>("xyz"), 3});
  const PutCase cases[] = {
      {"varint 0", varint(0), {0x00}},
      {"varint 127", varint(127), {0x7f}},
      {"varint 128", varint(128), {0x80, 0x01}},
      {"varint 300", varint(300), {0xac, 0x02}},
      {"varint max", varint(~uint64_t{0}), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
      {"bytes field 20", bytes, {0xa2, 0x01, 0x02, 'a', 'b'}},
      {"raw", raw, {0x01, 'x', 'y', 'z'}},
      {"ints -1 and 5,5", attrIs,
       cat({{0x2a, 0x11, 0x0a, 0x01, 'x', 0x40, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01,
             0xa0, 0x01, 0x07},
            {0x2a, 0x0a, 0x0a, 0x01, 'k', 0x40, 0x05, 0x40, 0x05, 0xa0, 0x01, 0x07}})},
      {"int", attrI, cat({{0x2a, 0x0c, 0x0a, 0x05}, str("group"), {0x18, 0x03, 0xa0, 0x01, 0x02}})},
      {"string", attrS, cat({{0x2a, 0x0f, 0x0a, 0x04}, str("mode"), {0x22, 0x04}, str("edge"), {0xa0, 0x01, 0x03}})},
      {"init", init, {0x2a, 0x10, 0x08, 0x02, 0x08, 0xac, 0x02, 0x10, 0x01, 0x42, 0x01, 'w', 0x4a, 0x04, 0x00, 0x00,
                      0x80, 0x3f}},
      {"node", node, cat({{0x0a, 0x21, 0x0a, 0x01, 'a', 0x0a, 0x00, 0x12, 0x01, 'y', 0x1a, 0x01, 'n', 0x22, 0x03},
                          str("Pad"), attrS})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// --- re-serialiser on python-written models ----------------------------------

TEST(OnnxWire, RebuildWithEmptyEditIsByteExact) {
  const Bytes model = kat::readBytes(kat::fixture("codec_base.onnx"));
  ASSERT_FALSE(model.empty());
  // The buffer starts non-empty, so equality shows gsRebuild replaces the output rather than
  // appending to it.
  Bytes out{1, 2, 3};
  ka::gsRebuild(model, ka::GsGraphEdit{}, out);
  EXPECT_EQ(out, model);
}

TEST(OnnxWire, RebuildAddedValueDims) {
  // A minimal graph: one node, so the appended value is the graph's last record.
  const Bytes graph = {0x0a, 0x02, 0x22, 0x00};
  const Bytes model = cat({{0x08, 0x08, 0x3a, 0x04}, graph});
  const std::string name = "b";
  // Positive dims are written as values; -1 and 0 become dim_params named after their index, d2
  // and d3.
  const int64_t dims[] = {1, 64, -1, 0};
  ka::GsGraphEdit e;
  e.addName = &name;
  e.addDims = dims;
  e.addRank = 4;
  // Graph field 12 lists outputs and 11 inputs, so the added record's field number picks which
  // list it joins.
  e.addField = 12;
  Bytes out;
  ka::gsRebuild(model, e, out);
  // Builds one dimension record holding the dim_param ka_hoist_d followed by the given digit.
  auto dimParam = [](char d) { return cat({{0x0a, 0x0d, 0x12, 0x0b}, str("ka_hoist_d"), {uint8_t(d)}}); };
  const Bytes shape = cat({{0x0a, 0x02, 0x08, 0x01, 0x0a, 0x02, 0x08, 0x40}, dimParam('2'), dimParam('3')});
  const Bytes vi = cat({{0x0a, 0x01, 'b', 0x12, 0x2c, 0x0a, 0x2a, 0x08, 0x01, 0x12, 0x26}, shape});
  const Bytes newGraph = cat({graph, {0x62, 0x31}, vi});
  // The one-byte graph length holds only while the rebuilt graph stays under 128 bytes.
  EXPECT_EQ(out, cat({{0x08, 0x08, 0x3a, uint8_t(newGraph.size())}, newGraph}));

  // Null dims: four dim_params 0..3, here as an input.
  e.addDims = nullptr;
  // The same edit object is reused; out is overwritten by the second rebuild.
  e.addField = 11;
  ka::gsRebuild(model, e, out);
  const Bytes shape2 = cat({dimParam('0'), dimParam('1'), dimParam('2'), dimParam('3')});
  const Bytes vi2 = cat({{0x0a, 0x01, 'b', 0x12, 0x42, 0x0a, 0x40, 0x08, 0x01, 0x12, 0x3c}, shape2});
  const Bytes newGraph2 = cat({graph, {0x5a, 0x47}, vi2});
  EXPECT_EQ(out, cat({{0x08, 0x08, 0x3a, uint8_t(newGraph2.size())}, newGraph2}));
}

struct EditCase {
  const char* name;
  // A nonzero mask entry drops the node at that index; entries past the last node are ignored and
  // nodes past the mask's end are kept.
  std::vector<char> mask;
  bool useMask, dropPrgb, keepOnlyPrgb, dropOutputs;
  const char* addName;
  uint32_t addField;
  // python3-onnx's view of the result
  const char* nodes;
  const char* inputs;
  const char* outputs;
  const char* valueInfo;
};

TEST(OnnxWire, RebuildEditsReadByPythonOnnx) {
  const Bytes model = kat::readBytes(kat::fixture("codec_base.onnx"));
  const char* kNodes = "Concat/cat/:P_rgb,c>b;Relu/relu/:b>r;Add/add/:r,kp>y";
  const char* kIn = "P_rgb:1[1,3,4,4] kp:1[1,5,4,4]";
  const char* kOut = "y:1[1,5,4,4]";
  const EditCase cases[] = {
      {"nothing", {}, false, false, false, false, nullptr, 0, kNodes, kIn, kOut, "b r"},
      {"mask drops node 1", {0, 1}, true, false, false, false, nullptr, 0,
       "Concat/cat/:P_rgb,c>b;Add/add/:r,kp>y", kIn, kOut, "b r"},
      {"mask shorter than nodes", {1}, true, false, false, false, nullptr, 0,
       "Relu/relu/:b>r;Add/add/:r,kp>y", kIn, kOut, "b r"},
      {"mask longer than nodes", {0, 0, 1, 1, 1}, true, false, false, false, nullptr, 0,
       "Concat/cat/:P_rgb,c>b;Relu/relu/:b>r", kIn, kOut, "b r"},
      {"drop P_rgb", {}, false, true, false, false, nullptr, 0, kNodes, "kp:1[1,5,4,4]", kOut, "b r"},
      {"keep only P_rgb", {}, false, false, true, false, nullptr, 0, kNodes, "P_rgb:1[1,3,4,4]", kOut, "b r"},
      {"both input flags", {}, false, true, true, false, nullptr, 0, kNodes, "", kOut, "b r"},
      {"drop outputs", {}, false, false, false, true, nullptr, 0, kNodes, kIn, "", "b r"},
      {"value_info removed with field 0", {}, false, false, false, false, "b", 0, kNodes, kIn, kOut, "r"},
      {"added output", {}, false, false, false, true, "b", 12, kNodes, kIn,
       "b:1[ka_hoist_d0,ka_hoist_d1,ka_hoist_d2,ka_hoist_d3]", "r"},
      {"added input", {}, false, true, false, false, "r", 11, kNodes,
       "kp:1[1,5,4,4] r:1[ka_hoist_d0,ka_hoist_d1,ka_hoist_d2,ka_hoist_d3]", kOut, "b"},
  };
  std::vector<Bytes> outs;
  for (const auto& c : cases) {
    ka::GsGraphEdit e;
    e.dropNodes = c.useMask ? &c.mask : nullptr;
    e.dropPrgb = c.dropPrgb;
    e.keepOnlyPrgb = c.keepOnlyPrgb;
    e.dropOutputs = c.dropOutputs;
    std::string name = c.addName ? c.addName : "";
    // name outlives the rebuild in this iteration, so the pointer into it stays valid for
    // gsRebuild.
    e.addName = c.addName ? &name : nullptr;
    e.addRank = 4;
    e.addField = c.addField;
    outs.emplace_back();
    ka::gsRebuild(model, e, outs.back());
  }
  std::vector<std::string> paths;
  // All rebuilt models are described in one call; paths[i] is the key for outs[i], so the cases
  // are matched by index.
  auto d = kat::describe(outs, &paths);
  ASSERT_EQ(d.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto& m = d[paths[i]];
    EXPECT_EQ(m["nodes"], c.nodes);
    EXPECT_EQ(m["inputs"], c.inputs);
    EXPECT_EQ(m["outputs"], c.outputs);
    EXPECT_EQ(m["value_info"], c.valueInfo);
    // No edit touches the initializers or the opset imports.
    EXPECT_EQ(m["inits"], "c");
    EXPECT_EQ(m["opsets"], ":17");
  }
}

TEST(OnnxWire, RebuildThrowsOnTruncatedModel) {
  Bytes model = kat::readBytes(kat::fixture("codec_base.onnx"));
  // Cutting the last three bytes leaves a record whose declared length runs past the end.
  model.resize(model.size() - 3);
  Bytes out;
  try {
    ka::gsRebuild(model, ka::GsGraphEdit{}, out);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "onnx: truncated");
  }
}

TEST(OnnxWire, ReadGraphListsNodesInitializersInputs) {
  const Bytes model = kat::readBytes(kat::fixture("codec_base.onnx"));
  std::vector<ka::GsNodeInfo> nodes;
  std::unordered_set<std::string> inits, inputs;
  // gsReadGraph fills the node list with one entry per node in graph order, and the initializer
  // and graph-input name sets.
  ka::gsReadGraph(ka::gsGraphOf(model), nodes, inits, inputs);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].opType, "Concat");
  EXPECT_EQ(nodes[0].inputs, (std::vector<std::string>{"P_rgb", "c"}));
  EXPECT_EQ(nodes[2].outputs, (std::vector<std::string>{"y"}));
  EXPECT_EQ(inits, (std::unordered_set<std::string>{"c"}));
  EXPECT_EQ(inputs, (std::unordered_set<std::string>{"P_rgb", "kp"}));
  std::vector<ka::WdNode> wd;
  ka::wdReadNodes(ka::gsGraphOf(model), wd);
  ASSERT_EQ(wd.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // wdReadNodes must see the same byte slices as gsReadGraph, not copies.
    EXPECT_EQ(wd[i].raw.data, nodes[i].raw.data);
    EXPECT_EQ(wd[i].raw.size, nodes[i].raw.size);
    // The node body is the payload of its raw record, the same as hcPayload gives.
    EXPECT_EQ(wd[i].body.data, ka::hcPayload(nodes[i].raw).data);
    EXPECT_EQ(wd[i].opType, nodes[i].opType);
    EXPECT_EQ(wd[i].inputs, nodes[i].inputs);
  }
}

}  // namespace
