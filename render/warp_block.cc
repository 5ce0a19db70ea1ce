// Warp-block fusion: the director's source cone, its one GridSample and the Catmull-Rom
// recombination become one com.pelloran::WarpDirector node reading "P_rgb" and the grid.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "render/ka_onnx_wire.h"
#include "render/ka_rewrites.h"

namespace ka {

namespace {

bool isGridSampleOp(const std::string& op) { return op == "GridSample" || op == "GridSampleFast"; }

GsSlice sl(const std::vector<uint8_t>& v) { return GsSlice{v.data(), v.size()}; }

std::vector<std::string> graphOutputs(GsSlice graph) {
  std::vector<std::string> out;
  GsField f;
  for (GsReader r(graph); r.next(f);)
    if (f.field == GraphField::kOutput && f.wire == kWireLen) out.push_back(gsFirstStr(f.payload, ValueInfoField::kName));
  return out;
}

// The recombination, matched by role rather than grown without bound, so that nothing
// downstream of its result is taken in:
//   A = Sx * cx, B = S0 - A, C = Sy * cy, D = B - C, E = cxy * Sxy, out = E + D (or D + E)
// with S0, Sx, Sy, Sxy four distinct Slices of the GridSample's output and cx, cy, cxy
// weights outside the block.
struct Recombination {
  std::vector<size_t> nodes;  // the Slices, Muls, Subs and the Add
  std::string out;
  std::vector<std::string> weights;
};

bool matchRecombination(const std::vector<WdNode>& nodes, const std::vector<char>& skip, const std::string& sampled,
                        Recombination& rc, std::string& err) {
  std::unordered_map<std::string, size_t> producer;
  std::unordered_map<std::string, std::vector<size_t>> readers;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (skip[i]) continue;
    for (const auto& o : nodes[i].outputs)
      if (!o.empty()) producer[o] = i;
    for (const auto& in : nodes[i].inputs) readers[in].push_back(i);
  }
  std::vector<size_t> slices;
  std::unordered_set<std::string> sliceOut;
  for (size_t i : readers[sampled])
    if (nodes[i].opType == "Slice" && !nodes[i].outputs.empty() && !nodes[i].outputs[0].empty()) {
      slices.push_back(i);
      sliceOut.insert(nodes[i].outputs[0]);
    }
  auto nodeOf = [&](const std::string& v, const char* op) -> long {
    auto p = producer.find(v);
    return p != producer.end() && nodes[p->second].opType == op ? long(p->second) : -1;
  };
  // Mul(slice, weight) in either order: returns the slice value, fills the weight.
  auto weighted = [&](long i, std::string& slice, std::string& weight) {
    if (i < 0 || nodes[size_t(i)].inputs.size() != 2) return false;
    const auto& in = nodes[size_t(i)].inputs;
    const int s = sliceOut.count(in[0]) ? 0 : (sliceOut.count(in[1]) ? 1 : -1);
    if (s < 0 || sliceOut.count(in[1 - s]) || in[1 - s] == sampled) return false;
    slice = in[s];
    weight = in[1 - s];
    return true;
  };
  const std::string shape = "the recombination is not the warp's (four Slices of the GridSample feeding "
                            "(cxy*Sxy) + ((S0 - Sx*cx) - Sy*cy))";
  if (slices.size() != 4) {
    err = shape + ": " + std::to_string(slices.size()) + " Slice nodes read the sampled value";
    return false;
  }
  // The Add is the one node whose two inputs come from a weighted Mul and a Sub.
  long add = -1;
  std::string E, D;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (skip[i] || nodes[i].opType != "Add" || nodes[i].inputs.size() != 2 || nodes[i].outputs.empty()) continue;
    for (int k = 0; k < 2; ++k) {
      const std::string& e = nodes[i].inputs[k];
      const std::string& d = nodes[i].inputs[1 - k];
      std::string s, w;
      if (weighted(nodeOf(e, "Mul"), s, w) && nodeOf(d, "Sub") >= 0) {
        const long dn = nodeOf(d, "Sub");
        if (nodes[size_t(dn)].inputs.size() == 2 && nodeOf(nodes[size_t(dn)].inputs[0], "Sub") >= 0) {
          if (add >= 0 && add != long(i)) {
            err = shape + ": two candidate Add nodes";
            return false;
          }
          add = long(i);
          E = e;
          D = d;
        }
      }
    }
  }
  if (add < 0) {
    err = shape + ": no Add of a weighted slice and the Sub chain";
    return false;
  }
  const long eN = nodeOf(E, "Mul"), dN = nodeOf(D, "Sub");
  const long bN = nodeOf(nodes[size_t(dN)].inputs[0], "Sub");
  const long cN = nodeOf(nodes[size_t(dN)].inputs[1], "Mul");
  std::string sxy, wxy, sy, wy, sx, wx;
  const bool ok = weighted(eN, sxy, wxy) && weighted(cN, sy, wy) && bN >= 0 &&
                  nodes[size_t(bN)].inputs.size() == 2 && sliceOut.count(nodes[size_t(bN)].inputs[0]) &&
                  weighted(nodeOf(nodes[size_t(bN)].inputs[1], "Mul"), sx, wx);
  if (!ok) {
    err = shape + ": the Sub chain does not match";
    return false;
  }
  const long aN = nodeOf(nodes[size_t(bN)].inputs[1], "Mul");
  const std::string s0 = nodes[size_t(bN)].inputs[0];
  const std::unordered_set<std::string> distinct{s0, sx, sy, sxy};
  if (distinct.size() != 4) {
    err = shape + ": the four terms do not read four different Slices";
    return false;
  }
  rc.nodes = slices;
  for (long i : {aN, bN, cN, dN, eN, add}) rc.nodes.push_back(size_t(i));
  rc.out = nodes[size_t(add)].outputs[0];
  rc.weights = {wx, wy, wxy};
  return true;
}

// Whether v is computed from the grid, initializers and Constant nodes only.
bool fromGridOnly(const std::vector<WdNode>& nodes, const std::unordered_map<std::string, size_t>& producer,
                  const std::unordered_set<std::string>& inits, const std::string& grid, const std::string& v) {
  std::vector<std::string> stack{v};
  std::unordered_set<std::string> seen;
  while (!stack.empty()) {
    std::string n = std::move(stack.back());
    stack.pop_back();
    if (n == grid || inits.count(n) || !seen.insert(n).second) continue;
    auto p = producer.find(n);
    if (p == producer.end() || n == kHoistSource) return false;
    if (nodes[p->second].opType == "Constant") continue;
    for (const auto& in : nodes[p->second].inputs)
      if (!in.empty()) stack.push_back(in);
  }
  return true;
}

struct Found {
  WarpBlock block;
  size_t gs = 0;
  std::vector<size_t> blockNodes;  // GridSample first
};

size_t search(const std::vector<uint8_t>& model, Found& out, std::string& err) {
  const GsSlice graph = gsGraphOf(model);
  if (!graph.data) {
    err = "no graph";
    return 0;
  }
  std::string tip;
  if (findSourceConeBoundary(model, tip) != 1 || tip.empty()) {
    err = std::string("not one Concat consuming ") + kHoistSource;
    return 0;
  }
  std::vector<WdNode> nodes;
  wdReadNodes(graph, nodes);
  long gs = -1;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!isGridSampleOp(nodes[i].opType) || nodes[i].inputs.size() < 2 || nodes[i].inputs[0] != tip) continue;
    if (gs >= 0) {
      err = "two GridSamples on the cone's tip";
      return 0;
    }
    gs = long(i);
  }
  if (gs < 0) {
    err = "no GridSample consuming '" + tip + "'";
    return 0;
  }
  const WdNode& g = nodes[size_t(gs)];
  if (g.opType == "GridSample" && !gsIsRewritableGridSample(g.body)) {
    err = "the fused GridSample is not bilinear/border/align_corners=0";
    return 0;
  }
  if (g.outputs.empty() || g.outputs[0].empty()) {
    err = "the fused GridSample has no output";
    return 0;
  }
  const std::string sampled = g.outputs[0];
  std::vector<char> skip(nodes.size(), 0);
  Recombination rc;
  if (!matchRecombination(nodes, skip, sampled, rc, err)) return 0;

  std::vector<char> inBlock(nodes.size(), 0);
  inBlock[size_t(gs)] = 1;
  std::unordered_set<std::string> values{sampled};
  for (size_t i : rc.nodes) {
    inBlock[i] = 1;
    for (const auto& o : nodes[i].outputs) values.insert(o);
  }
  std::unordered_set<std::string> exits;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (inBlock[i]) continue;
    for (const auto& in : nodes[i].inputs)
      if (in != sampled && values.count(in)) exits.insert(in);
  }
  for (const auto& o : graphOutputs(graph))
    if (values.count(o)) exits.insert(o);
  if (exits.size() != 1) {
    err = "the recombination has " + std::to_string(exits.size()) + " exits, not 1";
    return 0;
  }
  if (*exits.begin() != rc.out) {
    err = "the recombination's exit '" + *exits.begin() + "' is not its result '" + rc.out + "'";
    return 0;
  }
  out.block.exit = rc.out;
  out.block.grid = g.inputs[1];
  out.block.source = tip;
  std::unordered_map<std::string, size_t> producer;
  for (size_t i = 0; i < nodes.size(); ++i)
    for (const auto& o : nodes[i].outputs)
      if (!o.empty()) producer[o] = i;
  if (!producer.count(out.block.grid)) {
    err = "the grid has no producer";
    return 0;
  }
  std::vector<GsNodeInfo> info;
  std::unordered_set<std::string> inits, inputs;
  gsReadGraph(graph, info, inits, inputs);
  for (const auto& w : rc.weights)
    if (!fromGridOnly(nodes, producer, inits, out.block.grid, w)) {
      err = "the recombination weight '" + w + "' is not computed from the grid alone";
      return 0;
    }
  out.gs = size_t(gs);
  out.blockNodes = {size_t(gs)};
  out.blockNodes.insert(out.blockNodes.end(), rc.nodes.begin(), rc.nodes.end());
  out.block.nodes = out.blockNodes.size();
  return out.block.nodes;
}

void putNode(std::vector<uint8_t>& graph, const WarpBlock& b) {
  static constexpr char kName[] = "ka_warp_director", kOp[] = "WarpDirector", kDom[] = "com.pelloran";
  std::vector<uint8_t> n;
  gsPutBytes(n, NodeField::kInput, kHoistSource, sizeof(kHoistSource) - 1);
  gsPutBytes(n, NodeField::kInput, b.grid.data(), b.grid.size());
  gsPutBytes(n, NodeField::kOutput, b.exit.data(), b.exit.size());
  gsPutBytes(n, NodeField::kName, kName, sizeof(kName) - 1);
  gsPutBytes(n, NodeField::kOpType, kOp, sizeof(kOp) - 1);
  gsPutBytes(n, NodeField::kDomain, kDom, sizeof(kDom) - 1);
  gsPutBytes(graph, GraphField::kNode, n.data(), n.size());
}

}  // namespace

size_t findWarpBlock(const std::vector<uint8_t>& model, WarpBlock* block, std::string& err) {
  err.clear();
  if (!block) {
    err = "no out param";
    return 0;
  }
  *block = WarpBlock{};
  Found f;
  const size_t n = search(model, f, err);
  if (n == 0) {
    // After "the grid has no producer" the names are already known.
    if (err == "the grid has no producer") *block = WarpBlock{f.block.source, f.block.grid, f.block.exit, 0};
    return 0;
  }
  *block = f.block;
  return n;
}

namespace {

// Sweeps what only fed the dropped nodes; the grid's producer stays for the new node.
void sweepUnread(const std::vector<WdNode>& nodes, const std::vector<std::string>& outs, const WarpBlock& b,
                 std::vector<char>& drop) {
  for (bool changed = true; changed;) {
    changed = false;
    std::unordered_set<std::string> live(outs.begin(), outs.end());
    live.insert(b.grid);
    for (size_t i = 0; i < nodes.size(); ++i)
      if (!drop[i]) live.insert(nodes[i].inputs.begin(), nodes[i].inputs.end());
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (drop[i]) continue;
      bool read = false;
      for (const auto& o : nodes[i].outputs) read = read || live.count(o);
      if (!read) drop[i] = 1, changed = true;
    }
  }
}

// Every read of the fused graph must still have a writer, or the model would not load:
// false with err set, and the caller leaves it unfused.
bool everyReadWritten(const std::vector<WdNode>& nodes, const std::vector<char>& drop,
                      const std::unordered_set<std::string>& inputs, const std::unordered_set<std::string>& inits,
                      const std::vector<std::string>& outs, const WarpBlock& b, std::string& err) {
  std::unordered_set<std::string> written(inputs.begin(), inputs.end());
  written.insert(inits.begin(), inits.end());
  written.insert(b.exit);
  for (size_t i = 0; i < nodes.size(); ++i)
    if (!drop[i]) written.insert(nodes[i].outputs.begin(), nodes[i].outputs.end());
  std::vector<std::string> reads(outs.begin(), outs.end());
  reads.push_back(kHoistSource);
  reads.push_back(b.grid);
  for (size_t i = 0; i < nodes.size(); ++i)
    if (!drop[i]) reads.insert(reads.end(), nodes[i].inputs.begin(), nodes[i].inputs.end());
  for (const auto& r : reads)
    if (!r.empty() && !written.count(r)) {
      err = "the fused graph would read '" + r + "' with no writer";
      return false;
    }
  return true;
}

// The model with its graph fused: nodes in place (the WarpDirector where the GridSample
// was), the tip's value_info left out, the domain imported, everything else byte for byte.
std::vector<uint8_t> fusedModel(const std::vector<uint8_t>& model, GsSlice graph, const WarpBlock& b,
                                const std::vector<char>& drop, long gs) {
  std::vector<uint8_t> g;
  g.reserve(graph.size);
  size_t idx = 0;
  GsField fl;
  for (GsReader r(graph); r.next(fl);) {
    if (fl.field == GraphField::kNode && fl.wire == kWireLen) {
      const size_t i = idx++;
      if (i == size_t(gs)) putNode(g, b);
      else if (!drop[i]) gsPutRaw(g, fl.raw);
      continue;
    }
    if (fl.field == GraphField::kValueInfo && fl.wire == kWireLen && gsFirstStr(fl.payload, ValueInfoField::kName) == b.source) continue;
    gsPutRaw(g, fl.raw);
  }
  bool hasDomain = false;
  GsField mf;
  for (GsReader r(sl(model)); r.next(mf);)
    if (mf.field == ModelField::kOpsetImport && mf.wire == kWireLen) {
      std::vector<std::string> doms;
      gsAllStr(mf.payload, OpsetField::kDomain, doms);
      for (const auto& d : doms) hasDomain = hasDomain || d == "com.pelloran";
    }
  std::vector<uint8_t> out;
  out.reserve(model.size());
  bool graphDone = false;
  for (GsReader r(sl(model)); r.next(mf);) {
    if (mf.field == ModelField::kGraph && mf.wire == kWireLen && !graphDone) {
      gsPutBytes(out, ModelField::kGraph, g.data(), g.size());
      graphDone = true;
    } else {
      gsPutRaw(out, mf.raw);
    }
  }
  if (!hasDomain) {
    static constexpr char kDom[] = "com.pelloran";
    std::vector<uint8_t> op;
    gsPutBytes(op, OpsetField::kDomain, kDom, sizeof(kDom) - 1);
    gsPutVarint(op, (uint64_t(OpsetField::kVersion) << 3) | kWireVarint);
    gsPutVarint(op, 1);
    gsPutBytes(out, ModelField::kOpsetImport, op.data(), op.size());
  }
  return out;
}

}  // namespace

size_t rewriteWarpBlockToCustomOp(std::vector<uint8_t>& model, std::string& err) {
  err.clear();
  Found f;
  if (search(model, f, err) == 0) return 0;
  const WarpBlock& b = f.block;
  const GsSlice graph = gsGraphOf(model);
  std::vector<WdNode> nodes;
  wdReadNodes(graph, nodes);
  std::vector<GsNodeInfo> info;
  std::unordered_set<std::string> inits, inputs;
  gsReadGraph(graph, info, inits, inputs);
  std::vector<char> drop;
  if (!gsSourceCone(info, inits, inputs, b.source, drop, err)) return 0;
  drop.resize(nodes.size(), 0);

  long gs = -1;
  for (size_t i = 0; i < nodes.size(); ++i)
    if (!drop[i] && isGridSampleOp(nodes[i].opType) && !nodes[i].inputs.empty() && nodes[i].inputs[0] == b.source)
      gs = long(i);
  if (gs < 0 || nodes[size_t(gs)].outputs.empty() || nodes[size_t(gs)].outputs[0].empty()) {
    err = "the GridSample moved between passes";
    return 0;
  }
  drop[size_t(gs)] = 1;
  Recombination rc;
  if (!matchRecombination(nodes, drop, nodes[size_t(gs)].outputs[0], rc, err)) return 0;
  for (size_t i : rc.nodes) drop[i] = 1;

  const std::vector<std::string> outs = graphOutputs(graph);
  sweepUnread(nodes, outs, b, drop);
  if (!everyReadWritten(nodes, drop, inputs, inits, outs, b, err)) return 0;
  const size_t removed = size_t(std::count(drop.begin(), drop.end(), char(1)));

  std::vector<uint8_t> out = fusedModel(model, graph, b, drop, gs);
  model = std::move(out);
  return removed;
}

}  // namespace ka
