// Source-cone split: the part of the director graph fed only by "P_rgb" becomes a prep
// model (run once per source frame), the rest a per-frame model that takes the cone's
// tip as an input.
#include <unordered_map>
#include <unordered_set>

#include "render/ka_rewrites.h"

namespace ka {
namespace {

// Reads the graph and walks the cone; false with err on a refusal.
bool readCone(const std::vector<uint8_t>& model, const std::string& boundary, std::vector<GsNodeInfo>& nodes,
              std::vector<char>& mark, std::string& err) {
  const GsSlice graph = gsGraphOf(model);
  if (!graph.data) {
    err = "no graph";
    return false;
  }
  std::unordered_set<std::string> inits, inputs;
  gsReadGraph(graph, nodes, inits, inputs);
  // The split needs the source frame as a graph input; a model without one is refused before the
  // cone is walked.
  if (!inputs.count(kHoistSource)) {
    err = "no P_rgb input";
    return false;
  }
  return gsSourceCone(nodes, inits, inputs, boundary, mark, err);
}

}  // namespace

// Counts the Concat nodes that read P_rgb and have a named first output, and leaves boundary set
// only when there is exactly one. For example, two such Concats return 2 with boundary cleared,
// and none returns 0.
size_t findSourceConeBoundary(const std::vector<uint8_t>& model, std::string& boundary) {
  boundary.clear();
  const GsSlice graph = gsGraphOf(model);
  if (!graph.data) return 0;
  size_t count = 0;
  GsField f;
  for (GsReader r(graph); r.next(f);) {
    // Only length-delimited node fields carry a node body, so any other wire type under the node
    // field number is skipped.
    if (f.field != GraphField::kNode || f.wire != kWireLen) continue;
    if (gsFirstStr(f.payload, NodeField::kOpType) != "Concat") continue;
    std::vector<std::string> in;
    gsAllStr(f.payload, NodeField::kInput, in);
    bool readsSource = false;
    for (const auto& name : in) readsSource = readsSource || name == kHoistSource;
    if (!readsSource) continue;
    std::string out = gsFirstStr(f.payload, NodeField::kOutput);
    if (out.empty()) continue;
    ++count;
    boundary = std::move(out);
  }
  if (count != 1) boundary.clear();
  return count;
}

bool gsSourceCone(const std::vector<GsNodeInfo>& nodes, const std::unordered_set<std::string>& initializers,
                  const std::unordered_set<std::string>& graphInputs, const std::string& boundary,
                  std::vector<char>& mark, std::string& err) {
  // Maps each value to the node that writes it. If a name has two writers, the later node wins.
  std::unordered_map<std::string, size_t> producer;
  for (size_t i = 0; i < nodes.size(); ++i)
    for (const auto& o : nodes[i].outputs)
      if (!o.empty()) producer[o] = i;
  mark.assign(nodes.size(), 0);

  // Depth-first walk upward from the boundary through the producers of each node's inputs.
  std::vector<std::string> stack{boundary};
  std::unordered_set<std::string> visited;
  while (!stack.empty()) {
    std::string name = std::move(stack.back());
    stack.pop_back();
    // P_rgb, initializers, empty optional inputs and names already visited end a branch. The
    // visited set keeps a value that is read twice from being walked twice.
    if (name.empty() || name == kHoistSource || initializers.count(name) || visited.count(name)) continue;
    visited.insert(name);
    const auto p = producer.find(name);
    // A leaf that is not P_rgb, an initializer or a produced value means the cone depends on more
    // than the source frame, so the split is refused.
    if (p == producer.end()) {
      err = graphInputs.count(name) ? "cone reads graph input '" + name + "'"
                                    : "cone leaf '" + name + "' has no producer";
      return false;
    }
    const GsNodeInfo& n = nodes[p->second];
    // The walk stops at Constant nodes without marking them, so mark holds only computing nodes.
    if (n.opType == "Constant") continue;
    mark[p->second] = 1;
    for (const auto& in : n.inputs) stack.push_back(in);
  }

  // Any value computed in the cone other than the boundary must not be read by an unmarked node,
  // and P_rgb may be read only inside the cone. Otherwise the per-frame model would read a value
  // that only the prep model computes.
  std::unordered_set<std::string> coneValues;
  for (size_t i = 0; i < nodes.size(); ++i)
    if (mark[i]) coneValues.insert(nodes[i].outputs.begin(), nodes[i].outputs.end());
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (mark[i]) continue;
    for (const auto& in : nodes[i].inputs) {
      if (in == kHoistSource) {
        err = "P_rgb is also read outside the cone by " + nodes[i].opType;
        return false;
      }
      if (in != boundary && coneValues.count(in)) {
        err = "cone value '" + in + "' escapes to " + nodes[i].opType;
        return false;
      }
    }
  }
  return true;
}

bool buildSourceConePrep(const std::vector<uint8_t>& model, const std::string& boundary,
                         std::vector<uint8_t>& out, std::string& err) {
  std::vector<GsNodeInfo> nodes;
  std::vector<char> mark;
  if (!readCone(model, boundary, nodes, mark, err)) return false;
  std::vector<char> drop(nodes.size(), 0);
  size_t kept = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Constant nodes stay in the prep model even though they are unmarked, because cone nodes may
    // read them.
    const bool keep = mark[i] || nodes[i].opType == "Constant";
    drop[i] = !keep;
    kept += keep;
  }
  if (kept == 0) {
    err = "empty cone";
    return false;
  }
  // The prep graph keeps only the P_rgb input, drops the original outputs and declares the
  // boundary as a rank-4 output.
  GsGraphEdit e;
  e.dropNodes = &drop;
  e.keepOnlyPrgb = true;
  e.dropOutputs = true;
  e.addName = &boundary;
  e.addRank = 4;
  e.addField = GraphField::kOutput;
  std::vector<uint8_t> bytes;
  gsRebuild(model, e, bytes);
  out = std::move(bytes);
  return true;
}

bool buildSourceConePerFrame(const std::vector<uint8_t>& model, const std::string& boundary,
                             const int64_t* dims, size_t ndims, std::vector<uint8_t>& out,
                             std::string& err) {
  std::vector<GsNodeInfo> nodes;
  std::vector<char> mark;
  if (!readCone(model, boundary, nodes, mark, err)) return false;
  // Drops only marked nodes and P_rgb, so Constant nodes stay. The boundary becomes a new input
  // with the caller's dims.
  GsGraphEdit e;
  e.dropNodes = &mark;
  e.dropPrgb = true;
  e.addName = &boundary;
  e.addDims = dims;
  e.addRank = ndims;
  e.addField = GraphField::kInput;
  std::vector<uint8_t> bytes;
  gsRebuild(model, e, bytes);
  out = std::move(bytes);
  return true;
}

}  // namespace ka
