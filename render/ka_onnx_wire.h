#pragma once
// Minimal protobuf wire codec for ONNX ModelProto bytes, shared by the load-time
// graph rewrites. Untouched fields always travel as their raw records, so a rewrite
// changes exactly the records it means to change.
//
// Readers throw std::runtime_error with "onnx: bad varint", "onnx: truncated" or
// "onnx: bad wire type" on malformed input; nothing here catches.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace ka {

// --- wire types and field numbers -----------------------------------------

// Protobuf wire types.
inline constexpr uint32_t kWireVarint = 0;
inline constexpr uint32_t kWireI64 = 1;
inline constexpr uint32_t kWireLen = 2;
inline constexpr uint32_t kWireI32 = 5;

// Field numbers of the ONNX messages the codec and the rewrites read or write.
struct ModelField {  // ModelProto
  static constexpr uint32_t kGraph = 7, kOpsetImport = 8;
};
struct OpsetField {  // OperatorSetIdProto
  static constexpr uint32_t kDomain = 1, kVersion = 2;
};
struct GraphField {  // GraphProto
  static constexpr uint32_t kNode = 1, kInitializer = 5, kInput = 11, kOutput = 12, kValueInfo = 13;
};
struct NodeField {  // NodeProto
  static constexpr uint32_t kInput = 1, kOutput = 2, kName = 3, kOpType = 4, kAttribute = 5, kDomain = 7;
};
struct AttrField {  // AttributeProto
  static constexpr uint32_t kName = 1, kF = 2, kI = 3, kS = 4, kT = 5, kInts = 8, kType = 20;
};
struct TensorField {  // TensorProto
  static constexpr uint32_t kDims = 1, kDataType = 2, kFloatData = 4, kName = 8, kRawData = 9;
};
struct ValueInfoField {  // ValueInfoProto
  static constexpr uint32_t kName = 1, kType = 2;
};
struct TypeField {  // TypeProto
  static constexpr uint32_t kTensorType = 1;
};
struct TensorTypeField {  // TypeProto.Tensor
  static constexpr uint32_t kElemType = 1, kShape = 2;
};
struct ShapeField {  // TensorShapeProto
  static constexpr uint32_t kDim = 1;
};
struct DimField {  // TensorShapeProto.Dimension
  static constexpr uint32_t kValue = 1, kParam = 2;
};
// AttributeProto.type and TensorProto.data_type values.
struct AttrType {
  static constexpr uint64_t kInt = 2, kString = 3, kInts = 7;
};
struct DataType {
  static constexpr int64_t kFloat = 1, kInt64 = 7;
};

// The graph input that carries the source frame's warp prior.
inline constexpr const char kHoistSource[] = "P_rgb";

// View of bytes owned elsewhere; valid while the owning vector is neither freed nor
// reallocated. data is null when a lookup found nothing.
struct GsSlice {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// One decoded field. Only the members of the field's wire type are written by next().
struct GsField {
  uint32_t field = 0;   // key >> 3, bits above 32 dropped
  uint32_t wire = 0;    // key & 7
  uint64_t varint = 0;  // wire type 0
  GsSlice payload;      // wire type 2, after the length
  GsSlice raw;          // key through the last byte of the value
};

// Cursor over one message.
struct GsReader {
  const uint8_t* cursor = nullptr;
  const uint8_t* end = nullptr;

  GsReader() = default;
  GsReader(const uint8_t* first, const uint8_t* last) : cursor(first), end(last) {}
  explicit GsReader(GsSlice s) : cursor(s.data), end(s.data ? s.data + s.size : s.data) {}

  // Decodes the field at the cursor and moves past it; false (f untouched) at the end.
  bool next(GsField& f);
};

// A graph node as gsReadGraph lists it.
struct GsNodeInfo {
  GsSlice raw;  // GraphProto field-1 record: key, length, NodeProto body
  std::string opType;
  std::vector<std::string> inputs;   // NodeProto field 1, empty names kept
  std::vector<std::string> outputs;  // NodeProto field 2
};

// A graph node as wdReadNodes lists it.
struct WdNode {
  GsSlice body;  // NodeProto bytes
  GsSlice raw;   // key + length + body
  std::string opType;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

// What gsRebuild changes in the graph; borrowed for the call, nothing owned.
struct GsGraphEdit {
  const std::vector<char>* dropNodes = nullptr;  // node i dropped when i < size and mask[i] != 0
  bool dropPrgb = false;       // drop the graph input named "P_rgb"
  bool keepOnlyPrgb = false;   // drop every graph input except "P_rgb"
  bool dropOutputs = false;    // drop every graph output
  const std::string* addName = nullptr;  // value to add (and whose value_info is removed)
  const int64_t* addDims = nullptr;      // may be null: every dim symbolic
  size_t addRank = 0;
  uint32_t addField = 0;  // GraphField::kInput or kOutput; 0 adds nothing
};

// --- reading ---------------------------------------------------------------

// Payload of the first length-delimited ModelProto field 7; {null, 0} when none.
GsSlice gsGraphOf(const std::vector<uint8_t>& model);
// Payload of the slice's first field when it is length-delimited, else {null, 0}.
GsSlice hcPayload(GsSlice raw);
// Payload of the first wire-type-2 field n; "" when none.
std::string gsFirstStr(GsSlice msg, uint32_t n);
// Appends the payload of every wire-type-2 field n, in order; out is not cleared.
void gsAllStr(GsSlice msg, uint32_t n, std::vector<std::string>& out);
// Appends a TensorProto's dims (unpacked and packed); dims is not cleared.
void hcTensorDims(GsSlice tensor, std::vector<int64_t>& dims);
// One pass over a GraphProto body: nodes, initializer names, graph-input names.
void gsReadGraph(GsSlice graph, std::vector<GsNodeInfo>& nodes,
                 std::unordered_set<std::string>& initializerNames,
                 std::unordered_set<std::string>& inputNames);
// Appends one WdNode per GraphProto node record, in file order.
void wdReadNodes(GsSlice graph, std::vector<WdNode>& nodes);

// --- writing (every builder appends) ---------------------------------------

void gsPutVarint(std::vector<uint8_t>& buf, uint64_t v);
void gsPutBytes(std::vector<uint8_t>& buf, uint32_t field, const void* data, size_t size);
void gsPutRaw(std::vector<uint8_t>& buf, GsSlice raw);
// AttributeProto records, each appended as NodeProto field 5.
void hcAttrIs(std::vector<uint8_t>& attrs, const char* name, const int64_t* values, size_t n);
void hcAttrI(std::vector<uint8_t>& attrs, const char* name, int64_t value);
void hcAttrS(std::vector<uint8_t>& attrs, const char* name, const char* value);
// An initializer as GraphProto field 5 (unpacked dims, data_type, name, raw_data).
void hcInit(std::vector<uint8_t>& graph, const std::string& name, int64_t dataType,
            const std::vector<int64_t>& dims, const void* data, size_t bytes);
// A default-domain node with one output as GraphProto field 1.
void hcNode(std::vector<uint8_t>& graph, const char* opType, const std::vector<std::string>& inputs,
            const std::string& output, const std::string& name, const std::vector<uint8_t>& attrs);

// --- re-serialising --------------------------------------------------------

// Writes the model with its graph(s) edited into out (emptied first; must not be model).
void gsRebuild(const std::vector<uint8_t>& model, const GsGraphEdit& edit, std::vector<uint8_t>& out);

}  // namespace ka
