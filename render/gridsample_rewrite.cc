// GridSample -> com.pelloran::GridSampleFast, student blend MatMul -> Gemm, and the
// baked-GridSampleFast detector. All three work on raw protobuf records.
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "render/ka_rewrites.h"

namespace ka {
namespace {

constexpr char kDomain[] = "com.pelloran";

bool is(GsSlice s, const char* text) {
  const size_t n = std::strlen(text);
  return s.size == n && (n == 0 || std::memcmp(s.data, text, n) == 0);
}

GsSlice sl(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

// Rank of a ValueInfoProto's declared tensor shape; -1 when it declares none.
int declaredRank(GsSlice valueInfo) {
  GsReader r(valueInfo);
  GsField f;
  GsSlice type, tensor, shape;
  while (r.next(f))
    if (f.field == 2 && f.wire == 2) type = f.payload;
  for (GsReader t(type); t.next(f);)
    if (f.field == 1 && f.wire == 2) tensor = f.payload;
  bool hasShape = false;
  for (GsReader t(tensor); t.next(f);)
    if (f.field == 2 && f.wire == 2) shape = f.payload, hasShape = true;
  if (!hasShape) return -1;
  int rank = 0;
  for (GsReader s(shape); s.next(f);)
    if (f.field == 1 && f.wire == 2) ++rank;
  return rank;
}

// Value ranks the graph proves: initializer dims, then declared inputs, outputs and
// value_info entries. Values of unknown rank are absent.
std::unordered_map<std::string, int> knownRanks(GsSlice graph) {
  std::unordered_map<std::string, int> ranks;
  GsReader r(graph);
  GsField f;
  while (r.next(f)) {
    if (f.wire != 2) continue;
    if (f.field == 5) {
      std::vector<int64_t> dims;
      hcTensorDims(f.payload, dims);
      ranks[gsFirstStr(f.payload, 8)] = static_cast<int>(dims.size());
    }
  }
  for (GsReader v(graph); v.next(f);) {
    if (f.wire != 2 || (f.field != 11 && f.field != 12 && f.field != 13)) continue;
    const int rank = declaredRank(f.payload);
    if (rank >= 0) ranks.emplace(gsFirstStr(f.payload, 1), rank);  // an initializer's dims win
  }
  return ranks;
}

bool gsIsStudentBlendMatMul(GsSlice node);

// Node records of one graph that the blend normalisation changes.
void blendTargets(GsSlice graph, std::unordered_set<const uint8_t*>& targets) {
  std::vector<GsSlice> matches;
  GsReader r(graph);
  GsField f;
  while (r.next(f))
    if (f.field == 1 && f.wire == 2 && gsIsStudentBlendMatMul(f.payload)) matches.push_back(f.raw);
  if (matches.empty()) return;
  const auto ranks = knownRanks(graph);
  for (GsSlice raw : matches) {
    std::vector<std::string> in;
    gsAllStr(hcPayload(raw), 1, in);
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
  bool opOk = false, domainOk = true, modeOk = false, paddingOk = false, cornersOk = true;
  GsReader r(node);
  GsField f;
  while (r.next(f)) {
    if (f.field == 4 && f.wire == 2) {
      opOk = is(f.payload, "GridSample");
    } else if (f.field == 7 && f.wire == 2) {
      if (f.payload.size != 0 && !is(f.payload, "ai.onnx")) domainOk = false;
    } else if (f.field == 5 && f.wire == 2) {
      GsSlice name, s;
      bool hasI = false;
      uint64_t i = 0;
      GsField af;
      for (GsReader a(f.payload); a.next(af);) {
        if (af.field == 1 && af.wire == 2) name = af.payload;
        else if (af.field == 4 && af.wire == 2) s = af.payload;
        else if (af.field == 3 && af.wire == 0) hasI = true, i = af.varint;
      }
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
    if (f.field != 4 && f.field != 5 && f.field != 7) gsPutRaw(body, f.raw);
  gsPutBytes(body, 4, kOp, sizeof kOp - 1);
  gsPutBytes(body, 7, kDom, sizeof kDom - 1);
  gsPutBytes(graph, 1, body.data(), body.size());
}

bool gsIsStudentBlendMatMul(GsSlice node) {
  size_t inputs = 0;
  bool nameOk = false, opOk = false, hasAttr = false, domainOk = true;
  GsReader r(node);
  GsField f;
  while (r.next(f)) {
    if (f.field == 1 && f.wire == 2) ++inputs;
    else if (f.field == 3 && f.wire == 2) nameOk = is(f.payload, "/s2/blend");
    else if (f.field == 4 && f.wire == 2) opOk = is(f.payload, "MatMul");
    else if (f.field == 5) hasAttr = true;
    else if (f.field == 7 && f.wire == 2 && f.payload.size != 0 && !is(f.payload, "ai.onnx")) domainOk = false;
  }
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
    if (f.field != 4 && f.field != 7) gsPutRaw(body, f.raw);
  gsPutBytes(body, 4, kOp, sizeof kOp - 1);
  gsPutBytes(graph, 1, body.data(), body.size());
}

}  // namespace

size_t rewriteGridSampleToFast(std::vector<uint8_t>& model) {
  static constexpr char kDom[] = "com.pelloran";
  size_t count = 0;
  bool imported = false;
  GsField f;
  for (GsReader r(sl(model)); r.next(f);) {
    if (f.wire != 2) continue;
    if (f.field == 8) {
      std::vector<std::string> domains;
      gsAllStr(f.payload, 1, domains);
      for (const auto& d : domains) imported = imported || d == kDom;
    } else if (f.field == 7) {
      GsField n;
      for (GsReader g(f.payload); g.next(n);)
        if (n.field == 1 && n.wire == 2 && gsIsRewritableGridSample(n.payload)) ++count;
    }
  }
  if (count == 0) return 0;

  std::vector<uint8_t> out;
  out.reserve(model.size() + 64);
  for (GsReader r(sl(model)); r.next(f);) {
    if (f.field != 7 || f.wire != 2) {
      gsPutRaw(out, f.raw);
      continue;
    }
    std::vector<uint8_t> graph;
    graph.reserve(f.payload.size + 64 * count);
    GsField n;
    for (GsReader g(f.payload); g.next(n);) {
      if (n.field == 1 && n.wire == 2 && gsIsRewritableGridSample(n.payload)) gsRewriteNode(n.payload, graph);
      else gsPutRaw(graph, n.raw);
    }
    gsPutBytes(out, 7, graph.data(), graph.size());
  }
  if (!imported) {
    std::vector<uint8_t> opset;
    gsPutBytes(opset, 1, kDom, sizeof kDom - 1);
    opset.push_back(0x10);  // field 2 (version), varint
    gsPutVarint(opset, 1);
    gsPutBytes(out, 8, opset.data(), opset.size());
  }
  model = std::move(out);
  return count;
}

size_t normaliseStudentBlend(std::vector<uint8_t>& model) {
  std::unordered_set<const uint8_t*> targets;
  GsField f;
  for (GsReader r(sl(model)); r.next(f);)
    if (f.field == 7 && f.wire == 2) blendTargets(f.payload, targets);
  if (targets.empty()) return 0;

  std::vector<uint8_t> out;
  out.reserve(model.size() + 16);
  for (GsReader r(sl(model)); r.next(f);) {
    if (f.field != 7 || f.wire != 2) {
      gsPutRaw(out, f.raw);
      continue;
    }
    std::vector<uint8_t> graph;
    graph.reserve(f.payload.size + 16 * targets.size());
    GsField n;
    for (GsReader g(f.payload); g.next(n);) {
      if (n.field == 1 && n.wire == 2 && targets.count(n.raw.data)) gsRewriteBlendNode(n.payload, graph);
      else gsPutRaw(graph, n.raw);
    }
    gsPutBytes(out, 7, graph.data(), graph.size());
  }
  model = std::move(out);
  return targets.size();
}

bool graphHasBakedGridSampleFast(const std::vector<uint8_t>& model) {
  GsField f;
  for (GsReader r(sl(model)); r.next(f);) {
    if (f.field != 7 || f.wire != 2) continue;
    GsField n;
    for (GsReader g(f.payload); g.next(n);) {
      if (n.field != 1 || n.wire != 2) continue;
      GsSlice op, domain;
      GsField a;
      for (GsReader b(n.payload); b.next(a);) {
        if (a.field == 4 && a.wire == 2) op = a.payload;
        else if (a.field == 7 && a.wire == 2) domain = a.payload;
      }
      if (is(op, "GridSampleFast") && is(domain, kDomain)) return true;
    }
  }
  return false;
}

}  // namespace ka
