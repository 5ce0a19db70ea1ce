/*
 * Reads and writes the protobuf wire format of ONNX models without generated message classes.
 * GsReader steps through one message a field at a time and hands back slices into the caller's
 * buffer, so that buffer must outlive every GsField, GsNodeInfo and WdNode taken from it. The
 * lookup helpers build on the reader to pull names, dims and nodes out of a graph. The writer
 * helpers append keys, varints and length-prefixed fields to byte vectors. gsRebuild copies a
 * model field by field and re-encodes only the graph through rebuildGraph; malformed input throws
 * std::runtime_error.
 */
#include "render/ka_onnx_wire.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace ka {
namespace {

[[noreturn]] void badVarint() { throw std::runtime_error("onnx: bad varint"); }
[[noreturn]] void truncated() { throw std::runtime_error("onnx: truncated"); }

// Ten bytes at most; bits above 63 are dropped. p advances past the number.
uint64_t readVarint(const uint8_t*& p, const uint8_t* end) {
  uint64_t v = 0;
  for (unsigned i = 0; i < 10; ++i) {
    // Running out of bytes in the middle of a number reports a bad varint, not truncation.
    if (p >= end) badVarint();
    const uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);  // 7 * 9 = 63: defined, high bits drop
    if (!(b & 0x80)) return v;
  }
  badVarint();
}

std::string toStr(GsSlice s) {
  return s.size ? std::string(reinterpret_cast<const char*>(s.data), s.size) : std::string();
}

// The field number sits above three wire-type bits: field 1 with length wire type 2 encodes as
// 0x0A.
void putKey(std::vector<uint8_t>& buf, uint32_t field, uint32_t wire) {
  gsPutVarint(buf, (static_cast<uint64_t>(field) << 3) | wire);
}

void putVarintField(std::vector<uint8_t>& buf, uint32_t field, uint64_t v) {
  putKey(buf, field, kWireVarint);
  gsPutVarint(buf, v);
}

void putStr(std::vector<uint8_t>& buf, uint32_t field, const std::string& s) {
  gsPutBytes(buf, field, s.data(), s.size());
}

void rebuildGraph(GsSlice graph, const GsGraphEdit& e, std::vector<uint8_t>& g) {
  g.reserve(graph.size + 256);
  GsReader r(graph);
  GsField f;
  size_t node = 0;
  while (r.next(f)) {
    bool keep = true;
    if (f.wire == kWireLen && f.field == GraphField::kNode) {
      // dropNodes is indexed by position among node fields only; a nonzero flag drops that node,
      // and nodes past the end of the vector are kept.
      keep = !(e.dropNodes && node < e.dropNodes->size() && (*e.dropNodes)[node] != 0);
      ++node;
    } else if (f.wire == kWireLen && f.field == GraphField::kInput) {
      // With keepOnlyPrgb every input except kHoistSource is dropped, and that one too if dropPrgb
      // is set; with only dropPrgb, just that input is dropped.
      const bool isPrgb = gsFirstStr(f.payload, ValueInfoField::kName) == kHoistSource;
      if (e.keepOnlyPrgb)
        keep = isPrgb && !e.dropPrgb;
      else if (e.dropPrgb)
        keep = !isPrgb;
    } else if (f.wire == kWireLen && f.field == GraphField::kOutput) {
      keep = !e.dropOutputs;
    } else if (f.wire == kWireLen && f.field == GraphField::kValueInfo) {
      // An existing value_info with the name being added is removed so the graph does not carry it
      // twice.
      keep = !(e.addName && gsFirstStr(f.payload, ValueInfoField::kName) == *e.addName);
    }
    // Kept fields are copied as their raw bytes, key included, so their order and encoding stay as
    // in the file.
    if (keep) gsPutRaw(g, f.raw);
  }
  // The new value info is appended after every kept field, under graph field number addField.
  if (!e.addName || e.addField == 0) return;

  std::vector<uint8_t> shape, tensor, type, vi;
  // A dimension is fixed when addDims gives a value of at least 1, otherwise symbolic; rank 3 with
  // addDims {1, 0, 64} gives 1, ka_hoist_d1, 64. Messages are built innermost first because each
  // length prefix needs the finished payload.
  for (size_t d = 0; d < e.addRank; ++d) {
    std::vector<uint8_t> dim;
    if (e.addDims && e.addDims[d] >= 1) {
      putVarintField(dim, DimField::kValue, static_cast<uint64_t>(e.addDims[d]));
    } else {
      char name[24];
      std::snprintf(name, sizeof name, "ka_hoist_d%u", static_cast<unsigned>(d));
      gsPutBytes(dim, DimField::kParam, name, std::strlen(name));
    }
    gsPutBytes(shape, ShapeField::kDim, dim.data(), dim.size());
  }
  putVarintField(tensor, TensorTypeField::kElemType, DataType::kFloat);
  gsPutBytes(tensor, TensorTypeField::kShape, shape.data(), shape.size());
  gsPutBytes(type, TypeField::kTensorType, tensor.data(), tensor.size());
  putStr(vi, ValueInfoField::kName, *e.addName);
  gsPutBytes(vi, ValueInfoField::kType, type.data(), type.size());
  gsPutBytes(g, e.addField, vi.data(), vi.size());
}

}  // namespace

bool GsReader::next(GsField& f) {
  if (cursor >= end) return false;
  const uint8_t* start = cursor;
  const uint8_t* p = cursor;
  // The wire type decides how many bytes follow the key; fixed 64- and 32-bit values are skipped
  // undecoded, and the group types 3 and 4 are refused.
  const uint64_t key = readVarint(p, end);
  const uint32_t wire = static_cast<uint32_t>(key & 7);
  uint64_t value = 0;
  GsSlice payload;
  switch (wire) {
    case kWireVarint:
      value = readVarint(p, end);
      break;
    case kWireI64:
      if (static_cast<size_t>(end - p) < 8) truncated();
      p += 8;
      break;
    case kWireLen: {
      const uint64_t len = readVarint(p, end);
      // The length is checked against the remaining bytes before any pointer arithmetic, so a huge
      // length cannot move p past end.
      if (len > static_cast<uint64_t>(end - p)) truncated();
      payload = {p, static_cast<size_t>(len)};
      p += len;
      break;
    }
    case kWireI32:
      if (static_cast<size_t>(end - p) < 4) truncated();
      p += 4;
      break;
    default:
      throw std::runtime_error("onnx: bad wire type");
  }
  f.field = static_cast<uint32_t>(key >> 3);
  f.wire = wire;
  // varint and payload are set only for their own wire type and otherwise keep earlier values, so
  // callers test wire before reading them.
  if (wire == kWireVarint) f.varint = value;
  if (wire == kWireLen) f.payload = payload;
  // raw spans key through value, which gsPutRaw copies back verbatim.
  f.raw = {start, static_cast<size_t>(p - start)};
  // The cursor moves only after the whole field has parsed, so a throw leaves it where it was.
  cursor = p;
  return true;
}

GsSlice gsGraphOf(const std::vector<uint8_t>& model) {
  GsReader r(GsSlice{model.data(), model.size()});
  GsField f;
  while (r.next(f))
    if (f.field == ModelField::kGraph && f.wire == kWireLen) return f.payload;
  return {};
}

// Takes the bytes of one whole field, key included, such as a node's raw, and returns its payload;
// empty if there is no field or it is not length-delimited.
GsSlice hcPayload(GsSlice raw) {
  GsReader r(raw);
  GsField f;
  if (r.next(f) && f.wire == kWireLen) return f.payload;
  return {};
}

std::string gsFirstStr(GsSlice msg, uint32_t n) {
  GsReader r(msg);
  GsField f;
  // Returns the first match; a missing field and an empty string give the same empty result.
  while (r.next(f))
    if (f.field == n && f.wire == kWireLen) return toStr(f.payload);
  return {};
}

void gsAllStr(GsSlice msg, uint32_t n, std::vector<std::string>& out) {
  GsReader r(msg);
  GsField f;
  while (r.next(f))
    if (f.field == n && f.wire == kWireLen) out.push_back(toStr(f.payload));
}

void hcTensorDims(GsSlice tensor, std::vector<int64_t>& dims) {
  GsReader r(tensor);
  GsField f;
  while (r.next(f)) {
    if (f.field != TensorField::kDims) continue;
    if (f.wire == kWireVarint) {
      dims.push_back(static_cast<int64_t>(f.varint));
    } else if (f.wire == kWireLen) {
      // Packed: no ten-byte limit and a cut-off number keeps what was read, so nothing
      // throws here; groups past bit 63 are dropped rather than shifted out of range.
      const uint8_t* p = f.payload.data;
      const uint8_t* e = p + f.payload.size;
      while (p < e) {
        uint64_t v = 0;
        unsigned shift = 0;
        while (p < e) {
          const uint8_t b = *p++;
          if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
          shift += 7;
          if (!(b & 0x80)) break;
        }
        dims.push_back(static_cast<int64_t>(v));
      }
    }
  }
}

void gsReadGraph(GsSlice graph, std::vector<GsNodeInfo>& nodes,
                 std::unordered_set<std::string>& initializerNames,
                 std::unordered_set<std::string>& inputNames) {
  GsReader r(graph);
  GsField f;
  while (r.next(f)) {
    if (f.wire != kWireLen) continue;
    if (f.field == GraphField::kNode) {
      GsNodeInfo n;
      n.raw = f.raw;
      n.opType = gsFirstStr(f.payload, NodeField::kOpType);
      gsAllStr(f.payload, NodeField::kInput, n.inputs);
      gsAllStr(f.payload, NodeField::kOutput, n.outputs);
      nodes.push_back(std::move(n));
    } else if (f.field == GraphField::kInitializer) {
      // A tensor or input without a name adds the empty string, and repeated names collapse in the
      // sets.
      initializerNames.insert(gsFirstStr(f.payload, TensorField::kName));
    } else if (f.field == GraphField::kInput) {
      inputNames.insert(gsFirstStr(f.payload, ValueInfoField::kName));
    }
  }
}

void wdReadNodes(GsSlice graph, std::vector<WdNode>& nodes) {
  GsReader r(graph);
  GsField f;
  while (r.next(f)) {
    if (f.wire != kWireLen || f.field != GraphField::kNode) continue;
    WdNode n;
    // Unlike gsReadGraph, this keeps the node body and skips initializers and inputs.
    n.body = f.payload;
    n.raw = f.raw;
    n.opType = gsFirstStr(f.payload, NodeField::kOpType);
    gsAllStr(f.payload, NodeField::kInput, n.inputs);
    gsAllStr(f.payload, NodeField::kOutput, n.outputs);
    nodes.push_back(std::move(n));
  }
}

void gsPutVarint(std::vector<uint8_t>& buf, uint64_t v) {
  // Seven bits per byte, low group first, with the high bit set on all but the last byte: 300
  // becomes 0xAC 0x02.
  while (v >= 0x80) {
    buf.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  buf.push_back(static_cast<uint8_t>(v));
}

void gsPutBytes(std::vector<uint8_t>& buf, uint32_t field, const void* data, size_t size) {
  putKey(buf, field, kWireLen);
  // A zero size still writes the key and a zero length, so the field is present but empty.
  gsPutVarint(buf, size);
  const auto* p = static_cast<const uint8_t*>(data);
  if (size) buf.insert(buf.end(), p, p + size);
}

void gsPutRaw(std::vector<uint8_t>& buf, GsSlice raw) {
  if (raw.size) buf.insert(buf.end(), raw.data, raw.data + raw.size);
}

void hcAttrIs(std::vector<uint8_t>& attrs, const char* name, const int64_t* values, size_t n) {
  std::vector<uint8_t> a;
  gsPutBytes(a, AttrField::kName, name, std::strlen(name));
  // Each value becomes its own unpacked ints entry; through the unsigned cast, a negative value
  // becomes a ten-byte varint, as protobuf encodes int64.
  for (size_t i = 0; i < n; ++i) putVarintField(a, AttrField::kInts, static_cast<uint64_t>(values[i]));
  putVarintField(a, AttrField::kType, AttrType::kInts);
  gsPutBytes(attrs, NodeField::kAttribute, a.data(), a.size());
}

void hcAttrI(std::vector<uint8_t>& attrs, const char* name, int64_t value) {
  std::vector<uint8_t> a;
  gsPutBytes(a, AttrField::kName, name, std::strlen(name));
  putVarintField(a, AttrField::kI, static_cast<uint64_t>(value));
  putVarintField(a, AttrField::kType, AttrType::kInt);
  gsPutBytes(attrs, NodeField::kAttribute, a.data(), a.size());
}

void hcAttrS(std::vector<uint8_t>& attrs, const char* name, const char* value) {
  std::vector<uint8_t> a;
  gsPutBytes(a, AttrField::kName, name, std::strlen(name));
  gsPutBytes(a, AttrField::kS, value, std::strlen(value));
  putVarintField(a, AttrField::kType, AttrType::kString);
  gsPutBytes(attrs, NodeField::kAttribute, a.data(), a.size());
}

void hcInit(std::vector<uint8_t>& graph, const std::string& name, int64_t dataType,
            const std::vector<int64_t>& dims, const void* data, size_t bytes) {
  std::vector<uint8_t> t;
  // Each dim may need a key plus a varint of up to ten bytes.
  t.reserve(bytes + 64 + dims.size() * 11 + name.size());
  for (int64_t d : dims) putVarintField(t, TensorField::kDims, static_cast<uint64_t>(d));
  putVarintField(t, TensorField::kDataType, static_cast<uint64_t>(dataType));
  putStr(t, TensorField::kName, name);
  gsPutBytes(t, TensorField::kRawData, data, bytes);
  gsPutBytes(graph, GraphField::kInitializer, t.data(), t.size());
}

void hcNode(std::vector<uint8_t>& graph, const char* opType, const std::vector<std::string>& inputs,
            const std::string& output, const std::string& name, const std::vector<uint8_t>& attrs) {
  std::vector<uint8_t> n;
  for (const auto& in : inputs) putStr(n, NodeField::kInput, in);
  putStr(n, NodeField::kOutput, output);
  putStr(n, NodeField::kName, name);
  gsPutBytes(n, NodeField::kOpType, opType, std::strlen(opType));
  // attrs must already hold encoded attribute fields, as hcAttrI, hcAttrIs and hcAttrS build them;
  // they are appended unchanged after the op type.
  n.insert(n.end(), attrs.begin(), attrs.end());
  gsPutBytes(graph, GraphField::kNode, n.data(), n.size());
}

void gsRebuild(const std::vector<uint8_t>& model, const GsGraphEdit& edit, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(model.size() + 256);
  GsReader r(GsSlice{model.data(), model.size()});
  GsField f;
  while (r.next(f)) {
    // Each graph field is rebuilt and wrapped in a new length prefix because edits change its
    // size; every other model field is copied as is.
    if (f.field == ModelField::kGraph && f.wire == kWireLen) {
      std::vector<uint8_t> g;
      rebuildGraph(f.payload, edit, g);
      gsPutBytes(out, ModelField::kGraph, g.data(), g.size());
    } else {
      gsPutRaw(out, f.raw);
    }
  }
}

}  // namespace ka
