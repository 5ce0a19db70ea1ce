// GridSample -> com.pelloran::GridSampleFast, student blend MatMul -> Gemm, and the
// baked-GridSampleFast detector. All three work on raw protobuf records.
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "render/ka_rewrites.h"

namespace ka {
namespace {

// The detector below matches against this text, while the two rewrite functions spell the same
// domain in their own kDom constants, so all three must stay equal.
constexpr char kDomain[] = "com.pelloran";

// Byte-for-byte and length-exact, so "GridSample" never matches "GridSampleFast". With an empty
// text memcmp is skipped and the slice's bytes are not read.
bool is(GsSlice s, const char* text) {
  const size_t n = std::strlen(text);
  return s.size == n && (n == 0 || std::memcmp(s.data, text, n) == 0);
}

// The view points into the vector. It holds only while the vector is unchanged, which is why the
// rewrites build a new buffer and assign to model only at the end.
GsSlice sl(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

// The TensorShapeProto a ValueInfoProto declares; false when it declares none.
bool declaredShape(GsSlice valueInfo, GsSlice* shape) {
  GsField f;
  GsSlice type, tensor;
  // When a field repeats, the last one read is the one kept, here and in the next two loops.
  for (GsReader r(valueInfo); r.next(f);)
    if (f.field == ValueInfoField::kType && f.wire == kWireLen) type = f.payload;
  for (GsReader t(type); t.next(f);)
    if (f.field == TypeField::kTensorType && f.wire == kWireLen) tensor = f.payload;
  bool hasShape = false;
  for (GsReader t(tensor); t.next(f);)
    if (f.field == TensorTypeField::kShape && f.wire == kWireLen) *shape = f.payload, hasShape = true;
  return hasShape;
}

// Rank of a ValueInfoProto's declared tensor shape; -1 when it declares none.
int declaredRank(GsSlice valueInfo) {
  GsSlice shape;
  if (!declaredShape(valueInfo, &shape)) return -1;
  GsField f;
  int rank = 0;
  // A declared shape with no dim entries gives 0 (a scalar), which differs from -1 for no declared
  // shape.
  for (GsReader s(shape); s.next(f);)
    if (f.field == ShapeField::kDim && f.wire == kWireLen) ++rank;
  return rank;
}

// Value ranks the graph proves: initializer dims, then declared inputs, outputs and
// value_info entries. Values of unknown rank are absent.
std::unordered_map<std::string, int> knownRanks(GsSlice graph) {
  std::unordered_map<std::string, int> ranks;
  GsReader r(graph);
  GsField f;
  while (r.next(f)) {
    if (f.wire != kWireLen) continue;
    if (f.field == GraphField::kInitializer) {
      std::vector<int64_t> dims;
      hcTensorDims(f.payload, dims);
      // operator[] lets a later initializer with the same name replace an earlier one.
      ranks[gsFirstStr(f.payload, TensorField::kName)] = static_cast<int>(dims.size());
    }
  }
  // This second pass uses emplace, which keeps an existing entry. So for a name declared twice,
  // the first declaration is kept.
  for (GsReader v(graph); v.next(f);) {
    if (f.wire != kWireLen || (f.field != GraphField::kInput && f.field != GraphField::kOutput && f.field != GraphField::kValueInfo)) continue;
    const int rank = declaredRank(f.payload);
    if (rank >= 0) ranks.emplace(gsFirstStr(f.payload, ValueInfoField::kName), rank);  // an initializer's dims win
  }
  return ranks;
}

// Declared dims of a ValueInfoProto's tensor shape, -1 for a symbolic or missing dim;
// empty when it declares no shape.
std::vector<int64_t> declaredDims(GsSlice valueInfo) {
  GsSlice shape;
  std::vector<int64_t> dims;
  if (!declaredShape(valueInfo, &shape)) return dims;
  GsField f;
  for (GsReader s(shape); s.next(f);) {
    if (f.field != ShapeField::kDim || f.wire != kWireLen) continue;
    int64_t v = -1;
    GsField df;
    for (GsReader dr(f.payload); dr.next(df);)
      if (df.field == DimField::kValue && df.wire == kWireVarint) v = int64_t(df.varint);
    // Zero and negative values also become -1, so declared [1, "n", 0] reads as {1, -1, -1}.
    dims.push_back(v < 1 ? -1 : v);
  }
  return dims;
}

// Node records of one graph that the GridSample rewrite changes: the attribute match,
// and shapes known well enough to prove what GridSampleFast needs (it computes at the
// input's own height and width, so the grid must be [N, H, W, 2] of the input's H and W).
// Shapes come from initializers and declared inputs, outputs and value_info, and flow on
// through the GridSample nodes themselves, in graph order.
void gridSampleTargets(GsSlice graph, std::unordered_set<const uint8_t*>& targets) {
  std::unordered_map<std::string, std::vector<int64_t>> shapes;
  GsField f;
  for (GsReader r(graph); r.next(f);) {
    if (f.wire != kWireLen) continue;
    if (f.field == GraphField::kInitializer) {
      std::vector<int64_t> dims;
      hcTensorDims(f.payload, dims);
      // Initializer dims are stored first and replace one another. The emplace below never
      // overrides them.
      shapes[gsFirstStr(f.payload, TensorField::kName)] = dims;
    }
  }
  for (GsReader v(graph); v.next(f);) {
    if (f.wire != kWireLen || (f.field != GraphField::kInput && f.field != GraphField::kOutput && f.field != GraphField::kValueInfo)) continue;
    std::vector<int64_t> dims = declaredDims(f.payload);
    if (!dims.empty()) shapes.emplace(gsFirstStr(f.payload, ValueInfoField::kName), std::move(dims));
  }
  // Only top-level graph nodes are scanned, in record order, so a node can use a shape only when
  // its producer comes earlier among these records.
  for (GsReader g(graph); g.next(f);) {
    if (f.field != GraphField::kNode || f.wire != kWireLen) continue;
    GsSlice op;
    GsField nf;
    for (GsReader n(f.payload); n.next(nf);)
      if (nf.field == NodeField::kOpType && nf.wire == kWireLen) op = nf.payload;
    const bool gs = is(op, "GridSample"), fast = is(op, "GridSampleFast");
    if (!gs && !fast) continue;
    std::vector<std::string> in, out;
    gsAllStr(f.payload, NodeField::kInput, in);
    gsAllStr(f.payload, NodeField::kOutput, out);
    // A node with fewer than two inputs is skipped, so its output gets no shape either.
    if (in.size() < 2) continue;
    const auto x = shapes.find(in[0]), grid = shapes.find(in[1]);
    if (x == shapes.end() || grid == shapes.end()) continue;
    const std::vector<int64_t>& X = x->second;
    const std::vector<int64_t>& G = grid->second;
    if (X.size() != 4 || G.size() != 4) continue;
    // The > 0 tests keep two unknown dims (both -1) from counting as equal. For example, X
    // [1,3,64,64] with grid [1,64,64,2] passes, while grid [1,32,48,2] fails.
    const bool sameSize = X[2] > 0 && X[3] > 0 && G[1] == X[2] && G[2] == X[3] && G[3] == 2;
    // The key is the record's address in the model buffer, so the pass that rewrites must read
    // that same unmodified buffer.
    if (gs && sameSize && gsIsRewritableGridSample(f.payload)) targets.insert(f.raw.data);
    if (!out.empty() && !out[0].empty())
      shapes.emplace(out[0], fast ? X : std::vector<int64_t>{X[0], X[1], G[1], G[2]});
  }
}

// This is declared ahead because its definition sits in the later anonymous namespace block.
bool gsIsStudentBlendMatMul(GsSlice node);

// Node records of one graph that the blend normalisation changes.
void blendTargets(GsSlice graph, std::unordered_set<const uint8_t*>& targets) {
  std::vector<GsSlice> matches;
  GsReader r(graph);
  GsField f;
  while (r.next(f))
    if (f.field == GraphField::kNode && f.wire == kWireLen && gsIsStudentBlendMatMul(f.payload)) matches.push_back(f.raw);
  // Candidates are gathered first so that the full-graph rank scan runs only when at least one
  // exists.
  if (matches.empty()) return;
  const auto ranks = knownRanks(graph);
  for (GsSlice raw : matches) {
    std::vector<std::string> in;
    gsAllStr(hcPayload(raw), NodeField::kInput, in);
    // Exactly two inputs are required, each with a known rank of 2, since ONNX Gemm takes 2-D A
    // and B. An input of unknown rank leaves the node unchanged.
    bool twoD = in.size() == 2;
    for (const auto& name : in) {
      const auto it = ranks.find(name);
      twoD = twoD && it != ranks.end() && it->second == 2;
    }
    if (twoD) targets.insert(raw.data);
  }
}

}  // namespace

bool gsIsRewritableGridSample(GsSlice node) {
  // An absent domain or align_corners is accepted, matching the ONNX defaults of ai.onnx and 0.
  // mode and padding_mode must be present with the right string, because an absent padding_mode
  // means zeros padding.
  bool opOk = false, domainOk = true, modeOk = false, paddingOk = false, cornersOk = true;
  GsReader r(node);
  GsField f;
  while (r.next(f)) {
    if (f.field == NodeField::kOpType && f.wire == kWireLen) {
      opOk = is(f.payload, "GridSample");
    } else if (f.field == NodeField::kDomain && f.wire == kWireLen) {
      // Only the empty domain and "ai.onnx" are accepted.
      if (f.payload.size != 0 && !is(f.payload, "ai.onnx")) domainOk = false;
    } else if (f.field == NodeField::kAttribute && f.wire == kWireLen) {
      GsSlice name, s;
      bool hasI = false;
      uint64_t i = 0;
      GsField af;
      for (GsReader a(f.payload); a.next(af);) {
        if (af.field == AttrField::kName && af.wire == kWireLen) name = af.payload;
        else if (af.field == AttrField::kS && af.wire == kWireLen) s = af.payload;
        else if (af.field == AttrField::kI && af.wire == kWireVarint) hasI = true, i = af.varint;
      }
      // "linear" is the newer opset's spelling of bilinear. An attribute with no string field
      // leaves s empty, which matches neither.
      if (is(name, "mode")) modeOk = is(s, "bilinear") || is(s, "linear");
      else if (is(name, "padding_mode")) paddingOk = is(s, "border");
      else if (is(name, "align_corners")) cornersOk = !hasI || i == 0;
    }
  }
  return opOk && domainOk && modeOk && paddingOk && cornersOk;
}

namespace {

// Appends the rewritten node to graph as field 1.
void gsRewriteNode(GsSlice node, std::vector<uint8_t>& graph) {
  static constexpr char kOp[] = "GridSampleFast";
  static constexpr char kDom[] = "com.pelloran";
  std::vector<uint8_t> body;
  body.reserve(node.size + 32);
  GsReader r(node);
  GsField f;
  while (r.next(f))
    if (f.field != NodeField::kOpType && f.field != NodeField::kAttribute && f.field != NodeField::kDomain) gsPutRaw(body, f.raw);
  gsPutBytes(body, NodeField::kOpType, kOp, sizeof kOp - 1);
  gsPutBytes(body, NodeField::kDomain, kDom, sizeof kDom - 1);
  gsPutBytes(graph, GraphField::kNode, body.data(), body.size());
}

bool gsIsStudentBlendMatMul(GsSlice node) {
  size_t inputs = 0;
  bool nameOk = false, opOk = false, hasAttr = false, domainOk = true;
  GsReader r(node);
  GsField f;
  while (r.next(f)) {
    // Every input field is counted, including an empty name.
    if (f.field == NodeField::kInput && f.wire == kWireLen) ++inputs;
    else if (f.field == NodeField::kName && f.wire == kWireLen) nameOk = is(f.payload, "/s2/blend");
    else if (f.field == NodeField::kOpType && f.wire == kWireLen) opOk = is(f.payload, "MatMul");
    else if (f.field == NodeField::kAttribute) hasAttr = true;
    else if (f.field == NodeField::kDomain && f.wire == kWireLen && f.payload.size != 0 && !is(f.payload, "ai.onnx")) domainOk = false;
  }
  // The node name must be exactly "/s2/blend".
  return nameOk && opOk && !hasAttr && inputs == 2 && domainOk;
}

// Appends the rewritten node to graph as field 1.
void gsRewriteBlendNode(GsSlice node, std::vector<uint8_t>& graph) {
  static constexpr char kOp[] = "Gemm";
  std::vector<uint8_t> body;
  body.reserve(node.size + 8);
  GsReader r(node);
  GsField f;
  while (r.next(f))
    if (f.field != NodeField::kOpType && f.field != NodeField::kDomain) gsPutRaw(body, f.raw);
  gsPutBytes(body, NodeField::kOpType, kOp, sizeof kOp - 1);
  gsPutBytes(graph, GraphField::kNode, body.data(), body.size());
}

}  // namespace

size_t rewriteGridSampleToFast(std::vector<uint8_t>& model) {
  static constexpr char kDom[] = "com.pelloran";
  bool imported = false;
  std::unordered_set<const uint8_t*> targets;
  GsField f;
  // First pass: check whether the custom domain is already imported, and collect targets from the
  // top-level graph.
  for (GsReader r(sl(model)); r.next(f);) {
    if (f.wire != kWireLen) continue;
    if (f.field == ModelField::kOpsetImport) {
      std::vector<std::string> domains;
      gsAllStr(f.payload, OpsetField::kDomain, domains);
      for (const auto& d : domains) imported = imported || d == kDom;
    } else if (f.field == ModelField::kGraph) {
      gridSampleTargets(f.payload, targets);
    }
  }
  const size_t count = targets.size();
  // When nothing matches, model is left byte-for-byte untouched, opset included.
  if (count == 0) return 0;

  std::vector<uint8_t> out;
  out.reserve(model.size() + 64);
  for (GsReader r(sl(model)); r.next(f);) {
    // Every top-level field other than the graph is copied unchanged and in order.
    if (f.field != ModelField::kGraph || f.wire != kWireLen) {
      gsPutRaw(out, f.raw);
      continue;
    }
    std::vector<uint8_t> graph;
    graph.reserve(f.payload.size + 64 * count);
    GsField n;
    for (GsReader g(f.payload); g.next(n);) {
      if (n.field == GraphField::kNode && n.wire == kWireLen && targets.count(n.raw.data)) gsRewriteNode(n.payload, graph);
      else gsPutRaw(graph, n.raw);
    }
    gsPutBytes(out, ModelField::kGraph, graph.data(), graph.size());
  }
  // The import is appended after all copied fields only when absent, so a model that already
  // imports the domain keeps its own version.
  if (!imported) {
    std::vector<uint8_t> opset;
    gsPutBytes(opset, OpsetField::kDomain, kDom, sizeof kDom - 1);
    // This hand-builds the protobuf key: field number shifted left by 3, OR the varint wire type,
    // followed by version 1.
    gsPutVarint(opset, (uint64_t(OpsetField::kVersion) << 3) | kWireVarint);
    gsPutVarint(opset, 1);
    gsPutBytes(out, ModelField::kOpsetImport, opset.data(), opset.size());
  }
  model = std::move(out);
  return count;
}

size_t normaliseStudentBlend(std::vector<uint8_t>& model) {
  std::unordered_set<const uint8_t*> targets;
  GsField f;
  for (GsReader r(sl(model)); r.next(f);)
    if (f.field == ModelField::kGraph && f.wire == kWireLen) blendTargets(f.payload, targets);
  // No opset import is added here, because Gemm lives in the default domain.
  if (targets.empty()) return 0;

  std::vector<uint8_t> out;
  out.reserve(model.size() + 16);
  for (GsReader r(sl(model)); r.next(f);) {
    if (f.field != ModelField::kGraph || f.wire != kWireLen) {
      gsPutRaw(out, f.raw);
      continue;
    }
    std::vector<uint8_t> graph;
    graph.reserve(f.payload.size + 16 * targets.size());
    GsField n;
    for (GsReader g(f.payload); g.next(n);) {
      if (n.field == GraphField::kNode && n.wire == kWireLen && targets.count(n.raw.data)) gsRewriteBlendNode(n.payload, graph);
      else gsPutRaw(graph, n.raw);
    }
    gsPutBytes(out, ModelField::kGraph, graph.data(), graph.size());
  }
  model = std::move(out);
  // This counts the rewritten nodes. Targets are keyed by record address, so each node counts
  // once.
  return targets.size();
}

bool graphHasBakedGridSampleFast(const std::vector<uint8_t>& model) {
  GsField f;
  for (GsReader r(sl(model)); r.next(f);) {
    if (f.field != ModelField::kGraph || f.wire != kWireLen) continue;
    GsField n;
    for (GsReader g(f.payload); g.next(n);) {
      if (n.field != GraphField::kNode || n.wire != kWireLen) continue;
      GsSlice op, domain;
      GsField a;
      for (GsReader b(n.payload); b.next(a);) {
        if (a.field == NodeField::kOpType && a.wire == kWireLen) op = a.payload;
        else if (a.field == NodeField::kDomain && a.wire == kWireLen) domain = a.payload;
      }
      // The domain must be exactly "com.pelloran". A GridSampleFast node with no domain or another
      // domain does not count.
      if (is(op, "GridSampleFast") && is(domain, kDomain)) return true;
    }
  }
  return false;
}

}  // namespace ka
