// Warp-block fusion: the director's source cone, its one GridSample and the Catmull-Rom
// recombination become one com.pelloran::WarpDirector node reading "P_rgb" and the grid.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "render/ka_onnx_wire.h"
#include "render/ka_rewrites.h"

namespace ka {

namespace {

// Both op types are accepted as the sampler that feeds the recombination.
bool isGridSampleOp(const std::string& op) { return op == "GridSample" || op == "GridSampleFast"; }

GsSlice sl(const std::vector<uint8_t>& v) { return GsSlice{v.data(), v.size()}; }

// Names of the graph's declared outputs, in order. A recombination value listed here counts as an
// exit of the block.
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
  // The first output of the final Add, which is the recombination's result.
  std::string out;
  std::string terms[4];    // S0, Sx, Sy, Sxy
  std::string weights[3];  // cx, cy, cxy
};

// Ignores nodes flagged in skip. The match works backward from the single Add: E must be a
// weighted Mul and D a Sub whose first input is another Sub (B); then B = S0 - A with A a weighted
// Mul, and D's second input C is a weighted Mul. On failure it returns false with err describing
// the shape expected.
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
  // Only Slices of the sampled value with a named first output are candidate terms.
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
    // s is the input that is a Slice output. The other input must be neither a Slice output nor
    // the sampled value, so Mul(Sx, Sy) or Mul(Sx, sampled) is not taken as a weighted term.
    const int s = sliceOut.count(in[0]) ? 0 : (sliceOut.count(in[1]) ? 1 : -1);
    if (s < 0 || sliceOut.count(in[1 - s]) || in[1 - s] == sampled) return false;
    slice = in[s];
    weight = in[1 - s];
    return true;
  };
  const std::string shape = "the recombination is not the warp's (four Slices of the GridSample feeding "
                            "(cxy*Sxy) + ((S0 - Sx*cx) - Sy*cy))";
  // Exactly four Slices must read the sampled value; a fifth reader Slice refuses the match.
  if (slices.size() != 4) {
    err = shape + ": " + std::to_string(slices.size()) + " Slice nodes read the sampled value";
    return false;
  }
  // The Add is the one node whose two inputs come from a weighted Mul and a Sub.
  long add = -1;
  std::string E, D;
  // Both input orders are tried, so E + D and D + E both match. The same Add matching twice is
  // harmless, but a second distinct Add refuses.
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (skip[i] || nodes[i].opType != "Add" || nodes[i].inputs.size() != 2 || nodes[i].outputs.empty()) continue;
    for (int k = 0; k < 2; ++k) {
      const std::string& e = nodes[i].inputs[k];
      const std::string& d = nodes[i].inputs[1 - k];
      std::string s, w;
      if (weighted(nodeOf(e, "Mul"), s, w) && nodeOf(d, "Sub") >= 0) {
        const long dn = nodeOf(d, "Sub");
        // Requiring D's first input to be a Sub selects the outer D = B - C rather than B itself.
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
  // The search above proved that E is a weighted Mul and D a Sub with two inputs, so these lookups
  // are valid. cN may be -1, which weighted rejects.
  const long eN = nodeOf(E, "Mul"), dN = nodeOf(D, "Sub");
  const long bN = nodeOf(nodes[size_t(dN)].inputs[0], "Sub");
  const long cN = nodeOf(nodes[size_t(dN)].inputs[1], "Mul");
  std::string sxy, wxy, sy, wy, sx, wx;
  // bN >= 0 and its input count are tested before bN's inputs are indexed, relying on &&
  // short-circuiting.
  const bool ok = weighted(eN, sxy, wxy) && weighted(cN, sy, wy) && bN >= 0 &&
                  nodes[size_t(bN)].inputs.size() == 2 && sliceOut.count(nodes[size_t(bN)].inputs[0]) &&
                  weighted(nodeOf(nodes[size_t(bN)].inputs[1], "Mul"), sx, wx);
  if (!ok) {
    err = shape + ": the Sub chain does not match";
    return false;
  }
  const long aN = nodeOf(nodes[size_t(bN)].inputs[1], "Mul");
  const std::string s0 = nodes[size_t(bN)].inputs[0];
  // Requiring four distinct names catches, for example, S0 and Sx being the same Slice output.
  const std::unordered_set<std::string> distinct{s0, sx, sy, sxy};
  if (distinct.size() != 4) {
    err = shape + ": the four terms do not read four different Slices";
    return false;
  }
  // rc.nodes holds the four Slices first, then A, B, C, D, E and the Add: ten nodes in all.
  rc.nodes = slices;
  for (long i : {aN, bN, cN, dN, eN, add}) rc.nodes.push_back(size_t(i));
  rc.out = nodes[size_t(add)].outputs[0];
  rc.weights[0] = wx;
  rc.weights[1] = wy;
  rc.weights[2] = wxy;
  rc.terms[0] = s0;
  rc.terms[1] = sx;
  rc.terms[2] = sy;
  rc.terms[3] = sxy;
  return true;
}

// Whether v is computed from the grid, initializers and Constant nodes only.
bool fromGridOnly(const std::vector<WdNode>& nodes, const std::unordered_map<std::string, size_t>& producer,
                  const std::unordered_set<std::string>& inits, const std::string& grid, const std::string& v) {
  // Depth-first walk back from v. The grid and initializers end a branch, and seen stops revisits.
  std::vector<std::string> stack{v};
  std::unordered_set<std::string> seen;
  while (!stack.empty()) {
    std::string n = std::move(stack.back());
    stack.pop_back();
    if (n == grid || inits.count(n) || !seen.insert(n).second) continue;
    auto p = producer.find(n);
    // A value with no producer that is neither the grid nor an initializer, or the value P_rgb,
    // makes v depend on more than the grid.
    if (p == producer.end() || n == kHoistSource) return false;
    // Constant nodes are grid-free leaves; their inputs, if any, are not followed.
    if (nodes[p->second].opType == "Constant") continue;
    for (const auto& in : nodes[p->second].inputs)
      if (!in.empty()) stack.push_back(in);
  }
  return true;
}

// ---- what the block computes --------------------------------------------------------
//
// WarpDirector computes one fixed formula: bilinear samples (border) of P_rgb and of its
// edge-replicated second differences d2x, d2y, d2xy, recombined with the Catmull-Rom
// weights c = t(1-t)/2 of the grid's unnormalised position. A block that differs in any
// detail (pad mode or reach, kernels, channel order, slice ranges, weight constants or
// axes) would fuse into other pixels, so every node of it is matched here.

// A constant tensor (initializer or Constant node), values widened to double.
struct Const {
  // ONNX element type code as read from the tensor; readTensor accepts only float and int64.
  int64_t type = 0;
  std::vector<int64_t> dims;
  // Every element widened to double, for both accepted types.
  std::vector<double> v;
  std::vector<int64_t> iv;  // the integers themselves, for an int64 tensor
};

// Decodes a packed run of base-128 varints, low seven bits first. For example, bytes 0x96 0x01
// give 22 + 1*128 = 150. Bits past 64 are dropped, a run cut off at the end yields its partial
// value, and negative int64 values come back through the unsigned cast.
void packedVarints(GsSlice s, std::vector<int64_t>& out) {
  const uint8_t* p = s.data;
  const uint8_t* e = p + s.size;
  while (p < e) {
    uint64_t v = 0;
    unsigned shift = 0;
    while (p < e) {
      const uint8_t b = *p++;
      if (shift < 64) v |= uint64_t(b & 0x7f) << shift;
      shift += 7;
      if (!(b & 0x80)) break;
    }
    out.push_back(int64_t(v));
  }
}

// Copies four bytes into a float in host byte order; memcpy avoids any alignment requirement on p.
float f32At(const uint8_t* p) {
  float x;
  std::memcpy(&x, p, 4);
  return x;
}

constexpr size_t kMaxConst = 4096;  // the block's constants are a few dozen values

// Resets c and then decodes the tensor. The element count n is the product of the dims, for
// example 27 for [3,1,3,3] and 1 for a scalar with no dims; a count above kMaxConst refuses the
// tensor.
bool readTensor(GsSlice t, Const& c) {
  c = Const{};
  hcTensorDims(t, c.dims);
  size_t n = 1;
  for (int64_t d : c.dims) {
    // Each dim is bounded before it is multiplied in, so the running product never exceeds
    // kMaxConst and cannot overflow.
    if (d < 0 || d > int64_t(kMaxConst)) return false;
    n *= size_t(d);
    if (n > kMaxConst) return false;
  }
  GsSlice raw;
  std::vector<double> floats;
  std::vector<int64_t> ints;
  GsField f;
  for (GsReader r(t); r.next(f);) {
    if (f.field == TensorField::kDataType && f.wire == kWireVarint) c.type = int64_t(f.varint);
    else if (f.field == TensorField::kRawData && f.wire == kWireLen) raw = f.payload;
    else if (f.field == TensorField::kFloatData && f.wire == kWireLen) {
      // Packed float_data. Collecting stops once more than kMaxConst values are held, and such a
      // list cannot equal n below.
      for (size_t i = 0; i + 4 <= f.payload.size && floats.size() <= kMaxConst; i += 4)
        floats.push_back(f32At(f.payload.data + i));
    } else if (f.field == TensorField::kFloatData && f.wire == kWireI32) {
      // A single unpacked float element; its four bytes end f.raw.
      if (floats.size() <= kMaxConst) floats.push_back(f32At(f.raw.data + f.raw.size - 4));
    } else if (f.field == 7 && f.wire == kWireLen) {  // int64_data, packed
      if (ints.size() <= kMaxConst) packedVarints(f.payload, ints);
    } else if (f.field == 7 && f.wire == kWireVarint) {
      if (ints.size() <= kMaxConst) ints.push_back(int64_t(f.varint));
    } else if (f.field == 14 && f.wire == kWireVarint && f.varint != 0) {
      // A nonzero field 14 refuses the tensor, since its values are not held inline.
      return false;  // external data
    }
  }
  // raw_data takes precedence over the typed fields, and its length must be exactly 4 bytes per
  // element for float or 8 for int64.
  if (c.type == DataType::kFloat) {
    if (raw.data) {
      if (raw.size != 4 * n) return false;
      for (size_t i = 0; i < n; ++i) c.v.push_back(f32At(raw.data + 4 * i));
    } else {
      if (floats.size() != n) return false;
      c.v = std::move(floats);
    }
  } else if (c.type == DataType::kInt64) {
    if (raw.data) {
      if (raw.size != 8 * n) return false;
      for (size_t i = 0; i < n; ++i) {
        int64_t x;
        std::memcpy(&x, raw.data + 8 * i, 8);
        c.iv.push_back(x);
        c.v.push_back(double(x));
      }
    } else {
      if (ints.size() != n) return false;
      for (int64_t x : ints) c.v.push_back(double(x));
      c.iv = std::move(ints);
    }
  } else {
    // Any other element type refuses the tensor.
    return false;
  }
  return true;
}

// One attribute of a node, as far as the block's nodes use them.
struct Attr {
  std::string name;
  // The has flags record presence, since 0, 0.0 and an empty string are valid attribute values.
  bool hasI = false, hasF = false, hasS = false;
  int64_t i = 0;
  float f = 0;
  std::string s;
  std::vector<int64_t> ints;
  // Payload of a tensor-valued attribute; its data is null when the attribute has none.
  GsSlice t;
};

// Parses every attribute entry of a node body in order, duplicates included. Attribute fields not
// listed here are skipped.
std::vector<Attr> attrsOf(GsSlice body) {
  std::vector<Attr> out;
  GsField nf;
  for (GsReader r(body); r.next(nf);) {
    if (nf.field != NodeField::kAttribute || nf.wire != kWireLen) continue;
    Attr a;
    GsField f;
    for (GsReader ar(nf.payload); ar.next(f);) {
      if (f.field == AttrField::kName && f.wire == kWireLen) a.name.assign(reinterpret_cast<const char*>(f.payload.data), f.payload.size);
      else if (f.field == AttrField::kI && f.wire == kWireVarint) a.hasI = true, a.i = int64_t(f.varint);
      else if (f.field == AttrField::kF && f.wire == kWireI32) a.hasF = true, a.f = f32At(f.raw.data + f.raw.size - 4);
      else if (f.field == AttrField::kS && f.wire == kWireLen)
        a.hasS = true, a.s.assign(reinterpret_cast<const char*>(f.payload.data), f.payload.size);
      else if (f.field == AttrField::kT && f.wire == kWireLen) a.t = f.payload;
      else if (f.field == AttrField::kInts && f.wire == kWireLen) {
        // ints may arrive packed or as one varint per field; both forms append to the same list.
        if (a.ints.size() <= kMaxConst) packedVarints(f.payload, a.ints);
      } else if (f.field == AttrField::kInts && f.wire == kWireVarint) {
        if (a.ints.size() <= kMaxConst) a.ints.push_back(int64_t(f.varint));
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

struct ShapeOf {
  // Set once a shape field is seen, even a shape with no dims (a scalar).
  bool known = false;
  std::vector<int64_t> dims;  // -1: symbolic
};

// Reads a value_info's tensor shape. A non-float element type returns an unknown shape, so only
// float shapes are ever used. Dims that are not positive constants become -1.
ShapeOf valueInfoShape(GsSlice vi) {
  ShapeOf s;
  // The immediately invoked lambda picks the value_info's type field, or an empty slice when there
  // is none.
  const GsSlice type = [&] {
    GsField f;
    for (GsReader r(vi); r.next(f);)
      if (f.field == ValueInfoField::kType && f.wire == kWireLen) return f.payload;
    return GsSlice{};
  }();
  GsField f;
  for (GsReader r(type); r.next(f);) {
    if (f.field != TypeField::kTensorType || f.wire != kWireLen) continue;
    GsField tf;
    for (GsReader tr(f.payload); tr.next(tf);) {
      if (tf.field == TensorTypeField::kElemType && tf.wire == kWireVarint && tf.varint != uint64_t(DataType::kFloat))
        return ShapeOf{};
      if (tf.field != TensorTypeField::kShape || tf.wire != kWireLen) continue;
      s.known = true;
      GsField df;
      for (GsReader dr(tf.payload); dr.next(df);) {
        if (df.field != ShapeField::kDim || df.wire != kWireLen) continue;
        int64_t v = -1;
        GsField vf;
        for (GsReader vr(df.payload); vr.next(vf);)
          if (vf.field == DimField::kValue && vf.wire == kWireVarint && int64_t(vf.varint) > 0) v = int64_t(vf.varint);
        s.dims.push_back(v);
      }
    }
  }
  return s;
}

using Stencil = std::map<std::pair<int, int>, double>;  // (dy, dx) -> coefficient

// A cone value: an h x w image of which pixel (i, j), for every channel, is
// sum of c * P(clamp(i + dy), clamp(j + dx)), P_rgb's reads clamped into its extent.
struct Img {
  // The image's extent, which starts as P_rgb's and changes with pads, slices and valid
  // convolutions.
  int64_t h = 0, w = 0;
  // Offsets are relative to output pixel (i, j) in P_rgb's coordinates, so a padded image's
  // stencil already includes the pad shift.
  Stencil s;
};

// Stencil for each role. Role 0 is P_rgb itself; role 1 is P(j-1) - 2P(j) + P(j+1) along the
// width; role 2 is the same along the height. Role 3 is the outer product of [1,-2,1] with itself:
// 1 at the corners, -2 at the edges and 4 at the centre.
Stencil d2Stencil(int role) {
  switch (role) {
    case 1: return {{{0, -1}, 1}, {{0, 0}, -2}, {{0, 1}, 1}};
    case 2: return {{{-1, 0}, 1}, {{0, 0}, -2}, {{1, 0}, 1}};
    case 3:
      return {{{-1, -1}, 1}, {{-1, 0}, -2}, {{-1, 1}, 1}, {{0, -1}, -2}, {{0, 0}, 4},
              {{0, 1}, -2},  {{1, -1}, 1},  {{1, 0}, -2}, {{1, 1}, 1}};
    default: return {{{0, 0}, 1}};
  }
}

// Indexed by role 0..3, as in d2Stencil; every caller here passes one of those.
const char* roleName(int role) {
  static const char* const k[] = {"P_rgb", "d2x", "d2y", "d2xy"};
  return k[role];
}

// Formats a stencil for error messages, for example "(0,-1):1 (0,0):-2 (0,1):1". An empty stencil
// prints "0".
std::string stencilText(const Stencil& s) {
  std::string t;
  for (const auto& [o, c] : s) {
    char b[64];
    std::snprintf(b, sizeof b, "%s(%d,%d):%g", t.empty() ? "" : " ", o.first, o.second, c);
    t += b;
  }
  return t.empty() ? "0" : t;
}

// Evaluates the cone symbolically into stencils over P_rgb, then matches the recombination Slices
// and the weight subgraphs node by node. Every mismatch throws Refused, and check turns it into
// the returned reason.
class BlockMatch {
 public:
  // inputs_ keeps each graph input's shape, known or not. declared_ keeps the first known float
  // shape per name among inputs, value_info and outputs.
  BlockMatch(const std::vector<WdNode>& nodes, GsSlice graph) : nodes_(nodes) {
    for (size_t i = 0; i < nodes.size(); ++i)
      for (const auto& o : nodes[i].outputs)
        if (!o.empty()) producer_[o] = i;
    GsField f;
    for (GsReader r(graph); r.next(f);) {
      if (f.wire != kWireLen) continue;
      if (f.field == GraphField::kInitializer) inits_[gsFirstStr(f.payload, TensorField::kName)] = f.payload;
      else if (f.field == GraphField::kInput || f.field == GraphField::kValueInfo || f.field == GraphField::kOutput) {
        const std::string name = gsFirstStr(f.payload, ValueInfoField::kName);
        const ShapeOf s = valueInfoShape(f.payload);
        if (f.field == GraphField::kInput) inputs_[name] = s;
        if (s.known && !declared_.count(name)) declared_[name] = s;
      }
    }
  }

  // "" when the block computes what WarpDirector does, else what differs.
  std::string check(const std::string& tip, const std::string& sampled, const std::string& grid,
                    const std::string (&terms)[4], const std::string (&weights)[3], const std::vector<size_t>& rc) {
    try {
      // Runs first because it sets H_, W_ and N_, which the cone, weight and grid checks compare
      // against.
      sourceSize();
      for (size_t i : rc) {
        // Every recombination node must be the standard operator. All but the Slices must carry no
        // attributes; Slice attributes are refused later by sliceArgs.
        standard(nodes_[i], "the recombination");
        if (nodes_[i].opType != "Slice") noAttrs(nodes_[i], "the recombination");
      }
      int role[4];
      cone(tip, role);
      // Each term t must take exactly the channels at which the Concat placed role t.
      for (int t = 0; t < 4; ++t) sliceTakes(terms[t], sampled, role, t);
      // cx must be built from grid component 0 (x) and cy from component 1 (y).
      const int ax = weightAxis(weights[0], grid), ay = weightAxis(weights[1], grid);
      if (ax != 0) fail("the weight multiplied into Sx comes from grid component " + std::to_string(ax) + ", not 0 (x)");
      if (ay != 1) fail("the weight multiplied into Sy comes from grid component " + std::to_string(ay) + ", not 1 (y)");
      const WdNode& m = producedBy(weights[2], "Mul", "the weight of Sxy");
      // cxy must be a Mul of two weights with the cx and cy formula, in either order.
      if (m.inputs.size() != 2) fail("the weight of Sxy is not cx * cy");
      int axes[2];
      for (int k = 0; k < 2; ++k) axes[k] = weightAxis(m.inputs[size_t(k)], grid);
      if (!((axes[0] == 0 && axes[1] == 1) || (axes[0] == 1 && axes[1] == 0)))
        fail("the weight of Sxy multiplies grid components " + std::to_string(axes[0]) + " and " +
             std::to_string(axes[1]) + ", not cx * cy");
      noAttrs(m, "the weight of Sxy");
      // Runs after weightAxis, because weightAxis records in reshapedToSource_ whether a Reshape
      // already pinned the grid's size.
      gridSize(grid);
    } catch (const Refused& r) {
      return r.why;
    }
    return "";
  }

 private:
  struct Refused {
    std::string why;
  };
  // Callers rely on fail never returning; the thrown Refused unwinds to check.
  [[noreturn]] static void fail(const std::string& why) { throw Refused{why}; }

  // ONNX's own operator, not one of the same name in another domain.
  static void standard(const WdNode& n, const std::string& what) {
    // An empty domain also denotes the standard operator set.
    const std::string d = gsFirstStr(n.body, NodeField::kDomain);
    if (!d.empty() && d != "ai.onnx") fail(what + ": the " + n.opType + " '" + nameOf(n) + "' is of the domain " + d);
  }

  // Looks up v's producer and requires the standard domain and, when op is non-null, that op type.
  // A null op accepts any type.
  const WdNode& producedBy(const std::string& v, const char* op, const std::string& what) {
    auto p = producer_.find(v);
    if (p == producer_.end()) fail(what + " ('" + v + "') is not computed by a node");
    const WdNode& n = nodes_[p->second];
    standard(n, what);
    if (op && n.opType != op) fail(what + " ('" + v + "') is computed by a " + n.opType + ", not a " + op);
    return n;
  }

  // The node's name, else its first output, else "?", for error messages.
  static std::string nameOf(const WdNode& n) {
    const std::string s = gsFirstStr(n.body, NodeField::kName);
    return s.empty() ? (n.outputs.empty() ? std::string("?") : n.outputs[0]) : s;
  }

  // Refuses any attribute not named in allowed; with the default empty list, any attribute at all.
  void noAttrs(const WdNode& n, const std::string& what, std::initializer_list<const char*> allowed = {}) {
    for (const Attr& a : attrsOf(n.body)) {
      bool ok = false;
      for (const char* k : allowed) ok = ok || a.name == k;
      if (!ok) fail(what + ": the " + n.opType + " '" + nameOf(n) + "' carries the attribute '" + a.name + "'");
    }
  }

  // Parses the attributes into attrs_ and points into it, so the result is valid only until the
  // next call to attr.
  const Attr* attr(const WdNode& n, const char* name) {
    attrs_ = attrsOf(n.body);
    for (const Attr& a : attrs_)
      if (a.name == name) return &a;
    return nullptr;
  }

  // An initializer counts only when no node also writes that name. Otherwise v must come from a
  // Constant node with exactly one attribute: value, value_float, value_int or value_ints.
  bool constOf(const std::string& v, Const& c) {
    if (v.empty()) return false;
    if (auto i = inits_.find(v); i != inits_.end() && !producer_.count(v)) return readTensor(i->second, c);
    auto p = producer_.find(v);
    if (p == producer_.end() || nodes_[p->second].opType != "Constant") return false;
    const std::vector<Attr> as = attrsOf(nodes_[p->second].body);
    if (as.size() != 1) return false;
    const Attr& a = as[0];
    c = Const{};
    if (a.name == "value" && a.t.data) return readTensor(a.t, c);
    // value_float and value_int give a rank-0 single element; value_ints gives a rank-1 list.
    if (a.name == "value_float" && a.hasF) return c.type = DataType::kFloat, c.v = {a.f}, true;
    if (a.name == "value_int" && a.hasI) return c.type = DataType::kInt64, c.v = {double(a.i)}, c.iv = {a.i}, true;
    if (a.name == "value_ints") {
      c.type = DataType::kInt64;
      c.dims = {int64_t(a.ints.size())};
      for (int64_t x : a.ints) c.v.push_back(double(x));
      c.iv = a.ints;
      return true;
    }
    return false;
  }

  // The value must be an int64 constant of rank 0 or 1. For example, Slice starts stored as [3]
  // return {3}.
  std::vector<int64_t> ints(const std::string& v, const std::string& what) {
    Const c;
    if (!constOf(v, c) || c.type != DataType::kInt64 || c.dims.size() > 1)
      fail(what + " ('" + v + "') is not a constant list of integers");
    return c.iv;
  }

  // A float constant with one element whose rank does not raise the block's (4).
  bool scalar(const std::string& v, double want) {
    // Compares exactly after widening to double. For example, a stored 0.5 matches want 0.5, and a
    // stored 1920 matches a width of 1920.
    Const c;
    if (!constOf(v, c) || c.type != DataType::kFloat || c.v.size() != 1 || c.dims.size() > 4) return false;
    return c.v[0] == want;
  }

  // Prints the value with %g, or the quoted name when v is not a float scalar constant.
  std::string scalarText(const std::string& v) {
    Const c;
    if (!constOf(v, c) || c.type != DataType::kFloat || c.v.size() != 1) return "'" + v + "'";
    char b[32];
    std::snprintf(b, sizeof b, "%g", c.v[0]);
    return b;
  }

  // P_rgb must declare four dims with known positive H and W, each and their product at most 2^30;
  // for example, 1080 x 1920 = 2,073,600 passes. The batch N may stay -1.
  void sourceSize() {
    auto p = inputs_.find(kHoistSource);
    constexpr int64_t kMax = int64_t(1) << 30;  // the operator indexes pixels with 32-bit integers
    if (p == inputs_.end() || !p->second.known || p->second.dims.size() != 4 || p->second.dims[2] < 1 ||
        p->second.dims[3] < 1 || p->second.dims[2] > kMax || p->second.dims[3] > kMax ||
        p->second.dims[2] * p->second.dims[3] > kMax)
      fail(std::string(kHoistSource) + " declares no float [N,3,H,W] shape with a known height and width, so the "
                                       "weight formula's sizes cannot be checked");
    // The channel count is checked separately so the message can name the count found.
    if (p->second.dims[1] != 3)
      fail(std::string(kHoistSource) + " declares " +
           (p->second.dims[1] < 0 ? std::string("no channel count") : std::to_string(p->second.dims[1]) + " channels") +
           ", not the 3 WarpDirector warps");
    H_ = p->second.dims[2];
    W_ = p->second.dims[3];
    N_ = p->second.dims[0];
  }

  // Normalised [start, end) of one sliced axis of size dim, steps of 1.
  static bool range(int64_t s, int64_t e, int64_t dim, int64_t& a, int64_t& b) {
    if (s < 0) s += dim;
    if (e < 0) e += dim;
    a = std::clamp<int64_t>(s, 0, dim);
    b = std::clamp<int64_t>(e, 0, dim);
    return b > a;
  }

  // Which inputs of a Slice (starts, ends, axes, steps), checked to be steps of 1.
  void sliceArgs(const WdNode& n, const std::string& what, std::vector<int64_t>& st, std::vector<int64_t>& en,
                 std::vector<int64_t>& ax) {
    noAttrs(n, what);
    if (n.inputs.size() < 3 || n.inputs.size() > 5) fail(what + ": the Slice '" + nameOf(n) + "' has no starts and ends inputs");
    st = ints(n.inputs[1], what + ": its starts");
    en = ints(n.inputs[2], what + ": its ends");
    if (n.inputs.size() > 3 && !n.inputs[3].empty()) ax = ints(n.inputs[3], what + ": its axes");
    else for (size_t i = 0; i < st.size(); ++i) ax.push_back(int64_t(i));
    if (n.inputs.size() > 4 && !n.inputs[4].empty())
      for (int64_t s : ints(n.inputs[4], what + ": its steps"))
        if (s != 1) fail(what + ": the Slice '" + nameOf(n) + "' steps by " + std::to_string(s) + ", not 1");
    if (st.size() != en.size() || st.size() != ax.size())
      fail(what + ": the Slice '" + nameOf(n) + "' has starts, ends and axes of different lengths");
  }

  // Memoised: a value read twice (b + b) is worked out once, so no graph makes this blow up.
  Img eval(const std::string& v, int depth) {
    if (auto m = memo_.find(v); m != memo_.end()) return m->second;
    // The memo is keyed by name only, so a hit returns the first result whatever depth it is
    // reached at.
    Img r = evalNode(v, depth);
    memo_.emplace(v, r);
    return r;
  }

  // P_rgb is the identity stencil at its own size. Every other value must be built from Pad,
  // Slice, Add, Sub or Conv, and a chain more than 64 deep is refused.
  Img evalNode(const std::string& v, int depth) {
    if (v == kHoistSource) return Img{H_, W_, {{{0, 0}, 1}}};
    if (depth > 64) fail("the cone is deeper than the second differences it should compute");
    auto p = producer_.find(v);
    if (p == producer_.end()) fail("the cone reads '" + v + "', which is not P_rgb");
    const WdNode& n = nodes_[p->second];
    const std::string what = "the cone's " + n.opType + " '" + nameOf(n) + "'";
    standard(n, "the cone");
    if (n.opType == "Pad") return evalPad(n, what);
    if (n.opType == "Slice") return evalSlice(n, what, depth);
    if (n.opType == "Add" || n.opType == "Sub") return evalAddSub(n, what, depth);
    if (n.opType == "Conv") return evalConv(n, what, depth);
    fail("the cone computes '" + v + "' with a " + n.opType + " ('" + nameOf(n) +
         "'), not with the edge-replicated second differences WarpDirector takes");
  }

  // Only an edge Pad of P_rgb itself on height and width is allowed. Pads [0,0,t,l,0,0,b,r] give
  // (H+t+b) x (W+l+r), and pixel (i, j) reads P(i-t, j-l) clamped, which is what the stencil's
  // clamp models. For example, t = l = 1 gives offset (-1,-1).
  Img evalPad(const WdNode& n, const std::string& what) {
    if (n.inputs.empty() || n.inputs[0] != kHoistSource) fail(what + " pads '" + (n.inputs.empty() ? "" : n.inputs[0]) + "', not P_rgb");
    const Attr* m = attr(n, "mode");
    // Without a mode attribute the Pad uses ONNX's default constant mode, which is refused.
    const std::string mode = m && m->hasS ? m->s : "constant";
    if (mode != "edge") fail(what + " pads with mode " + mode + ", not edge");
    noAttrs(n, what, {"mode"});
    if (n.inputs.size() < 2) fail(what + " has no pads input");
    // A fourth input naming the padded axes is refused, so pads always cover all four axes.
    if (n.inputs.size() > 3 && !n.inputs[3].empty()) fail(what + " pads selected axes");
    const std::vector<int64_t> pads = ints(n.inputs[1], what + ": its pads");
    if (pads.size() != 8 || pads[0] || pads[1] || pads[4] || pads[5])
      fail(what + " pads other axes than height and width");
    // Each of the four spatial pads must lie in [0, 16].
    for (int k : {2, 3, 6, 7})
      if (pads[size_t(k)] < 0 || pads[size_t(k)] > 16) fail(what + " pads by " + std::to_string(pads[size_t(k)]));
    return Img{H_ + pads[2] + pads[6], W_ + pads[3] + pads[7], {{{int(-pads[2]), int(-pads[3])}, 1}}};
  }

  // Slicing height or width from b shifts every offset on that axis by b and shrinks the extent to
  // e - b. For example, rows 1..H+1 of an image padded by 1 turn offset (-1,0) into (0,0).
  // Negative axes are read against rank 4.
  Img evalSlice(const WdNode& n, const std::string& what, int depth) {
    std::vector<int64_t> st, en, ax;
    sliceArgs(n, what, st, en, ax);
    Img x = eval(n.inputs[0], depth + 1);
    int64_t dy = 0, dx = 0;
    for (size_t k = 0; k < ax.size(); ++k) {
      const int64_t a = ax[k] < 0 ? ax[k] + 4 : ax[k];
      if (a != 2 && a != 3) fail(what + " slices axis " + std::to_string(ax[k]) + ", not height or width");
      int64_t& size = a == 2 ? x.h : x.w;
      int64_t b, e;
      if (!range(st[k], en[k], size, b, e)) fail(what + " is empty");
      (a == 2 ? dy : dx) += b;
      size = e - b;
    }
    Stencil s;
    for (const auto& [o, c] : x.s) s[{int(o.first + dy), int(o.second + dx)}] = c;
    x.s = std::move(s);
    return x;
  }

  // Adds or subtracts the coefficients offset by offset, without broadcasting, so the sizes must
  // match. Zero coefficients are erased so that equal formulas give equal stencils in cone.
  Img evalAddSub(const WdNode& n, const std::string& what, int depth) {
    noAttrs(n, what);
    if (n.inputs.size() != 2) fail(what + " does not have two inputs");
    Img a = eval(n.inputs[0], depth + 1);
    const Img b = eval(n.inputs[1], depth + 1);
    if (a.h != b.h || a.w != b.w) fail(what + " combines images of different sizes");
    for (const auto& [o, c] : b.s) a.s[o] += n.opType == "Add" ? c : -c;
    for (auto i = a.s.begin(); i != a.s.end();) i = i->second == 0 ? a.s.erase(i) : std::next(i);
    return a;
  }

  // A valid, unpadded depthwise convolution. Output (i, j) sums k(u,v) times the input at (i +
  // u*dil, j + v*dil), so each input offset is shifted by the tap position and scaled by its
  // weight. For example, a 1x3 kernel [1,-2,1] over an image edge-padded by one column gives
  // offsets -1, 0 and +1.
  Img evalConv(const WdNode& n, const std::string& what, int depth) {
    if (n.inputs.size() < 2 || n.inputs.size() > 3) fail(what + " does not read an image and a weight");
    Const w;
    if (!constOf(n.inputs[1], w) || w.type != DataType::kFloat || w.dims.size() != 4 || w.dims[0] != 3 ||
        w.dims[1] != 1 || w.dims[2] < 1 || w.dims[3] < 1 || w.dims[2] > 7 || w.dims[3] > 7)
      fail(what + " does not carry a constant depthwise [3,1,k,k] weight");
    const int64_t kh = w.dims[2], kw = w.dims[3], per = kh * kw;
    // Channels 1 and 2 of the weight must repeat channel 0 tap for tap, since one stencil
    // describes all channels.
    for (int64_t c = 1; c < 3; ++c)
      for (int64_t i = 0; i < per; ++i)
        if (w.v[size_t(c * per + i)] != w.v[size_t(i)]) fail(what + " filters its three channels differently");
    if (n.inputs.size() == 3 && !n.inputs[2].empty()) {
      Const b;
      if (!constOf(n.inputs[2], b) || b.type != DataType::kFloat) fail(what + " adds a bias that is not a constant");
      for (double x : b.v)
        if (x != 0) fail(what + " adds a bias");
    }
    // Dilation defaults to 1; strides and pads are only validated, not used, because both must be
    // neutral.
    int64_t dil[2] = {1, 1};
    for (const Attr& a : attrsOf(n.body)) {
      if (a.name == "group") {
        if (!a.hasI || a.i != 3) fail(what + " is not a depthwise (group 3) convolution");
      } else if (a.name == "kernel_shape") {
        if (a.ints != std::vector<int64_t>{kh, kw}) fail(what + " declares another kernel shape than its weight's");
      } else if (a.name == "dilations") {
        if (a.ints.size() != 2 || a.ints[0] < 1 || a.ints[1] < 1 || a.ints[0] > 8 || a.ints[1] > 8)
          fail(what + " has dilations the cone does not use");
        dil[0] = a.ints[0];
        dil[1] = a.ints[1];
      } else if (a.name == "strides") {
        for (int64_t s : a.ints)
          if (s != 1) fail(what + " strides by " + std::to_string(s));
      } else if (a.name == "pads") {
        for (int64_t s : a.ints)
          if (s != 0) fail(what + " pads with zeros (pads " + std::to_string(s) + "), not by edge copies");
      } else if (a.name == "auto_pad") {
        if (a.s != "NOTSET" && a.s != "VALID") fail(what + " pads automatically (" + a.s + ")");
      } else {
        fail(what + " carries the attribute '" + a.name + "'");
      }
    }
    // The loop above validates group only when present, so its presence is required here.
    bool group = false;
    for (const Attr& a : attrsOf(n.body)) group = group || a.name == "group";
    if (!group) fail(what + " is not a depthwise (group 3) convolution");
    const Img x = eval(n.inputs[0], depth + 1);
    Img out{x.h - (kh - 1) * dil[0], x.w - (kw - 1) * dil[1], {}};
    if (out.h < 1 || out.w < 1) fail(what + " is larger than its image");
    for (int64_t u = 0; u < kh; ++u)
      for (int64_t v = 0; v < kw; ++v) {
        const double k = w.v[size_t(u * kw + v)];
        if (k == 0) continue;
        for (const auto& [o, c] : x.s) out.s[{int(o.first + u * dil[0]), int(o.second + v * dil[1])}] += k * c;
      }
    for (auto i = out.s.begin(); i != out.s.end();) i = i->second == 0 ? out.s.erase(i) : std::next(i);
    // More than 256 terms is refused, far beyond the nine a second difference needs.
    if (out.s.size() > 256) fail(what + " reaches further than the second differences");
    return out;
  }

  // The tip: Concat along channels of P_rgb, d2x, d2y and d2xy in some order; role[k] is
  // what Concat input k holds.
  void cone(const std::string& tip, int (&role)[4]) {
    const WdNode& c = producedBy(tip, "Concat", "the cone's tip");
    const Attr* a = attr(c, "axis");
    // On a rank-4 tensor, axis 1 and axis -3 are the same channel axis.
    if (!a || !a->hasI || (a->i != 1 && a->i != -3)) fail("the cone's Concat does not join along the channel axis");
    noAttrs(c, "the cone's Concat", {"axis"});
    if (c.inputs.size() != 4)
      fail("the cone's Concat joins " + std::to_string(c.inputs.size()) + " images, not P_rgb, d2x, d2y and d2xy");
    bool seen[4] = {false, false, false, false};
    for (int k = 0; k < 4; ++k) {
      const Img x = eval(c.inputs[size_t(k)], 0);
      if (x.h != H_ || x.w != W_)
        fail("the cone's Concat input " + std::to_string(k) + " ('" + c.inputs[size_t(k)] + "') is " +
             std::to_string(x.h) + "x" + std::to_string(x.w) + ", not P_rgb's " + std::to_string(H_) + "x" +
             std::to_string(W_));
      role[k] = -1;
      for (int r = 0; r < 4; ++r)
        if (x.s == d2Stencil(r)) role[k] = r;
      if (role[k] < 0)
        fail("the cone's Concat input " + std::to_string(k) + " ('" + c.inputs[size_t(k)] +
             "') is not P_rgb nor one of its edge-replicated second differences d2x, d2y, d2xy (its stencil: " +
             stencilText(x.s) + ")");
      if (seen[role[k]]) fail(std::string("the cone's Concat holds ") + roleName(role[k]) + " twice");
      seen[role[k]] = true;
    }
  }

  // The recombination term t (S0, Sx, Sy, Sxy) must be the Slice of the sampled channels
  // that hold P_rgb, d2x, d2y, d2xy respectively.
  void sliceTakes(const std::string& term, const std::string& sampled, const int (&role)[4], int t) {
    static const char* const kTerm[] = {"S0", "Sx", "Sy", "Sxy"};
    const std::string what = std::string("the Slice read as ") + kTerm[t];
    const WdNode& n = producedBy(term, "Slice", what);
    if (n.inputs.empty() || n.inputs[0] != sampled) fail(what + " does not slice the sampled value");
    std::vector<int64_t> st, en, ax;
    sliceArgs(n, what, st, en, ax);
    // With no axes listed, the whole 12 channels are taken, which the position check below
    // refuses.
    int64_t b = 0, e = 12;
    for (size_t k = 0; k < ax.size(); ++k) {
      if (ax[k] != 1 && ax[k] != -3) fail(what + " slices axis " + std::to_string(ax[k]) + ", not the channels");
      if (!range(st[k], en[k], 12, b, e)) fail(what + " is empty");
    }
    int pos = 0;
    while (role[pos] != t) ++pos;
    if (b != 3 * pos || e != 3 * pos + 3) {
      std::string holds = "channels of several images";
      // When the taken range is exactly one image, the message names that image's role.
      if (e - b == 3 && b % 3 == 0) holds = roleName(role[b / 3]);
      fail(what + " takes channels " + std::to_string(b) + ".." + std::to_string(e) + " (" + holds + "), not " +
           roleName(t) + " (channels " + std::to_string(3 * pos) + ".." + std::to_string(3 * pos + 3) + ")");
    }
  }

  // The grid's height and width as far as declarations and broadcasting tell them.
  bool spatial(const std::string& v, int64_t& h, int64_t& w, int depth) {
    if (depth > 12) return false;
    if (auto d = declared_.find(v); d != declared_.end() && d->second.dims.size() == 4 && d->second.dims[1] > 0 &&
                                   d->second.dims[2] > 0) {
      h = d->second.dims[1];
      w = d->second.dims[2];
      return true;
    }
    if (auto i = inits_.find(v); i != inits_.end() && !producer_.count(v)) {
      std::vector<int64_t> dims;
      hcTensorDims(i->second, dims);
      if (dims.size() != 4) return false;
      h = dims[1];
      w = dims[2];
      return true;
    }
    auto p = producer_.find(v);
    if (p == producer_.end()) return false;
    const WdNode& n = nodes_[p->second];
    if (n.opType == "Identity" && n.inputs.size() == 1) return spatial(n.inputs[0], h, w, depth + 1);
    if ((n.opType == "Add" || n.opType == "Sub" || n.opType == "Mul" || n.opType == "Div") && n.inputs.size() == 2) {
      // Broadcasting keeps a side's height and width when they are not 1.
      for (const auto& in : n.inputs) {
        int64_t a, b;
        if (spatial(in, a, b, depth + 1) && a > 1 && b > 1) return h = a, w = b, true;
      }
    }
    return false;
  }

  // A grid of known size must match P_rgb's. If the size is unknown, a weight Reshape checked
  // against H_ and W_ in weightAxis is taken as proof instead.
  void gridSize(const std::string& grid) {
    int64_t h = 0, w = 0;
    if (spatial(grid, h, w, 0)) {
      if (h != H_ || w != W_)
        fail("the grid is " + std::to_string(h) + "x" + std::to_string(w) + ", not P_rgb's " + std::to_string(H_) +
             "x" + std::to_string(W_) + " (WarpDirector samples at the source's own size)");
      return;
    }
    // A weight reshaped to [N,1,H,W] multiplies the sampled channels: the grid has that size.
    for (int k = 0; k < 2; ++k)
      if (reshapedToSource_[k]) return;
    fail("the grid's height and width are not known to be P_rgb's (WarpDirector samples at the source's own size)");
  }

  // c = ((1 - t) * t) * 0.5, t = f - floor(f), f = ((g + 1) * size - 1) * 0.5, g the grid's
  // component k as [N,1,H,W]; size must be W for k 0 and H for k 1. Returns k.
  int weightAxis(const std::string& v, const std::string& grid) {
    const std::string what = "the weight '" + v + "'";
    // Returns the Mul's other input when either side is the scalar c.
    auto mulOf = [&](const std::string& x, double c, const std::string& role) -> std::string {
      const WdNode& n = producedBy(x, "Mul", what + " (" + role + ")");
      noAttrs(n, what);
      if (n.inputs.size() != 2) fail(what + ": its Mul does not have two inputs");
      for (int k = 0; k < 2; ++k)
        if (scalar(n.inputs[size_t(k)], c)) return n.inputs[size_t(1 - k)];
      fail(what + ": " + role + " multiplies by " + scalarText(n.inputs[0]) + " and " + scalarText(n.inputs[1]) +
           ", not by " + std::to_string(c).substr(0, 3));
    };
    const std::string m = mulOf(v, 0.5, "t(1-t)/2");
    const WdNode& prod = producedBy(m, "Mul", what + " ((1-t)*t)");
    noAttrs(prod, what);
    if (prod.inputs.size() != 2) fail(what + " is not (1-t)*t/2");
    std::string t;
    for (int k = 0; k < 2 && t.empty(); ++k) {
      auto p = producer_.find(prod.inputs[size_t(k)]);
      if (p == producer_.end()) continue;
      const WdNode& s = nodes_[p->second];
      // The Sub must be 1 - x with x the Mul's other input, which identifies t among the two
      // factors.
      if (s.opType == "Sub" && s.inputs.size() == 2 && scalar(s.inputs[0], 1.0) && s.inputs[1] == prod.inputs[size_t(1 - k)])
        standard(s, what), noAttrs(s, what), t = s.inputs[1];
    }
    if (t.empty()) fail(what + " is not (1-t)*t/2");
    const WdNode& frac = producedBy(t, "Sub", what + " (t = f - floor(f))");
    noAttrs(frac, what);
    if (frac.inputs.size() != 2) fail(what + ": t is not f - floor(f)");
    const WdNode& fl = producedBy(frac.inputs[1], "Floor", what + " (floor(f))");
    // The Floor must read the same f that the Sub subtracts it from.
    if (fl.inputs.size() != 1 || fl.inputs[0] != frac.inputs[0]) fail(what + ": t is not f - floor(f)");
    noAttrs(fl, what);
    const std::string u = mulOf(frac.inputs[0], 0.5, "f = (... - 1) * 0.5");
    const WdNode& sub = producedBy(u, "Sub", what + " ((g+1)*size - 1)");
    noAttrs(sub, what);
    if (sub.inputs.size() != 2 || !scalar(sub.inputs[1], 1.0)) fail(what + ": f does not subtract 1 from (g+1)*size");
    const WdNode& scale = producedBy(sub.inputs[0], "Mul", what + " ((g+1)*size)");
    noAttrs(scale, what);
    if (scale.inputs.size() != 2) fail(what + " is not ((g+1)*size - 1)/2");
    const WdNode* addN = nullptr;
    std::string sizeV;
    for (int k = 0; k < 2 && !addN; ++k) {
      auto p = producer_.find(scale.inputs[size_t(k)]);
      if (p != producer_.end() && nodes_[p->second].opType == "Add") addN = &nodes_[p->second], sizeV = scale.inputs[size_t(1 - k)];
    }
    if (!addN || addN->inputs.size() != 2) fail(what + " is not ((g+1)*size - 1)/2");
    standard(*addN, what);
    noAttrs(*addN, what);
    std::string comp;
    for (int k = 0; k < 2 && comp.empty(); ++k)
      if (scalar(addN->inputs[size_t(k)], 1.0)) comp = addN->inputs[size_t(1 - k)];
    if (comp.empty()) fail(what + ": f does not add 1 to the grid's component");
    // [N,H,W,1] -> [N,1,H,W]: a Transpose (0,3,1,2) or a Reshape to [-1 or N, 1, H, W].
    const WdNode& lay = producedBy(comp, nullptr, what + " (the grid's component)");
    bool reshaped = false;
    if (lay.opType == "Transpose") {
      const Attr* p = attr(lay, "perm");
      if (!p || p->ints != std::vector<int64_t>{0, 3, 1, 2} || lay.inputs.size() != 1)
        fail(what + ": the grid's component is not transposed (0,3,1,2)");
      noAttrs(lay, what, {"perm"});
    } else if (lay.opType == "Reshape") {
      const Attr* z = attr(lay, "allowzero");
      // Reshape with a nonzero allowzero is refused.
      if (z && z->i != 0) fail(what + ": the grid's component is reshaped with allowzero");
      noAttrs(lay, what, {"allowzero"});
      if (lay.inputs.size() != 2) fail(what + ": the grid's component is not reshaped to [N,1,H,W]");
      const std::vector<int64_t> s = ints(lay.inputs[1], what + ": its reshape");
      // The first reshape dim may be -1, or the declared batch when one is known.
      if (s.size() != 4 || !(s[0] == -1 || (N_ > 0 && s[0] == N_)) || s[1] != 1 || s[2] != H_ || s[3] != W_)
        fail(what + ": the grid's component is not reshaped to [N,1," + std::to_string(H_) + "," + std::to_string(W_) + "]");
      reshaped = true;
    } else {
      fail(what + ": the grid's component is laid out by a " + lay.opType + ", not a Transpose or Reshape to [N,1,H,W]");
    }
    // Either layout must read a Slice taken directly from the grid.
    const WdNode& sl = producedBy(lay.inputs[0], "Slice", what + " (the grid's component)");
    if (sl.inputs.empty() || sl.inputs[0] != grid) fail(what + " is not computed from the GridSample's grid");
    std::vector<int64_t> st, en, ax;
    sliceArgs(sl, what + " (the grid's component)", st, en, ax);
    if (ax.size() != 1 || (ax[0] != 3 && ax[0] != -1)) fail(what + ": the grid is not sliced on its last axis");
    int64_t b, e;
    // The grid's last axis has size 2, and the slice must take exactly one component: start 0
    // gives x, start 1 gives y.
    if (!range(st[0], en[0], 2, b, e) || e != b + 1) fail(what + ": the grid's slice is not one component");
    const int k = int(b);
    // Component x is scaled by P_rgb's width and y by its height.
    const double want = double(k == 0 ? W_ : H_);
    if (!scalar(sizeV, want))
      fail(what + " scales grid component " + std::to_string(k) + " by " + scalarText(sizeV) + ", not by P_rgb's " +
           (k == 0 ? "width " : "height ") + std::to_string(int64_t(want)));
    // Only a Reshape is recorded, because only its target shape was checked against H_ and W_.
    if (reshaped) reshapedToSource_[k] = true;
    return k;
  }

  // A reference, so a BlockMatch must not outlive the node vector it was built from.
  const std::vector<WdNode>& nodes_;
  std::unordered_map<std::string, size_t> producer_;
  std::unordered_map<std::string, GsSlice> inits_;
  std::unordered_map<std::string, ShapeOf> inputs_, declared_;
  // Scratch storage that attr returns pointers into.
  std::vector<Attr> attrs_;
  // Cone evaluations keyed by value name.
  std::unordered_map<std::string, Img> memo_;
  // N_ stays -1 until sourceSize reads a positive batch; H_ and W_ are set there.
  int64_t N_ = -1, H_ = 0, W_ = 0;
  bool reshapedToSource_[2] = {false, false};
};

struct Found {
  WarpBlock block;
  // Index of the GridSample in the node list.
  size_t gs = 0;
  std::vector<size_t> blockNodes;  // GridSample first
};

// Returns the block's node count or 0 with err: 11 on success, the GridSample plus ten
// recombination nodes. It finds the one Concat of P_rgb (the tip) and the one GridSample on it,
// then matches the recombination. It requires the block to leave only through its result and the
// weights to depend on the grid alone, and finally has BlockMatch prove the arithmetic.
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
  // Only the plain GridSample's attributes are checked here; the other op type is accepted as it
  // is.
  if (g.opType == "GridSample" && !gsIsRewritableGridSample(g.body)) {
    err = "the fused GridSample is not bilinear/border/align_corners=0";
    return 0;
  }
  if (g.outputs.empty() || g.outputs[0].empty()) {
    err = "the fused GridSample has no output";
    return 0;
  }
  const std::string sampled = g.outputs[0];
  // No nodes are skipped in this first match.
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
  // Exits are block values read by nodes outside the block, or declared as graph outputs; outside
  // reads of the sampled value are not counted. There must be exactly one exit, the Add's result;
  // for example, Sx also read downstream would be lost by fusing.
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
  // The names are filled in before the producer check so that findWarpBlock can still report them
  // after that failure.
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
  // Supplies the initializer names that fromGridOnly treats as grid-free leaves.
  gsReadGraph(graph, info, inits, inputs);
  for (const auto& w : rc.weights)
    if (!fromGridOnly(nodes, producer, inits, out.block.grid, w)) {
      err = "the recombination weight '" + w + "' is not computed from the grid alone";
      return 0;
    }
  const std::string why = BlockMatch(nodes, graph).check(tip, sampled, out.block.grid, rc.terms, rc.weights, rc.nodes);
  if (!why.empty()) {
    err = "the block does not compute what WarpDirector does: " + why;
    return 0;
  }
  out.gs = size_t(gs);
  out.blockNodes = {size_t(gs)};
  out.blockNodes.insert(out.blockNodes.end(), rc.nodes.begin(), rc.nodes.end());
  out.block.nodes = out.blockNodes.size();
  return out.block.nodes;
}

// Builds a node reading P_rgb and the grid and writing the block's exit, with a fixed name, op
// type and custom domain. It is appended to graph as one length-delimited node field.
void putNode(std::vector<uint8_t>& graph, const WarpBlock& b) {
  static constexpr char kName[] = "ka_warp_director", kOp[] = "WarpDirector", kDom[] = "com.pelloran";
  std::vector<uint8_t> n;
  // sizeof minus one drops the array's terminating NUL.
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
  // A null block is refused. Otherwise *block is reset, so a failing search leaves it empty except
  // in the case handled below.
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
  // Repeats until nothing changes. A node stays only if one of its outputs is a graph output, the
  // grid, or read by a kept node. Each round can orphan more producers; for example, a Pad that
  // fed only a dropped Conv goes in the next round.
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
  // Writers are graph inputs, initializers, the new node's output and kept nodes' outputs. Reads
  // are graph outputs, the new node's two inputs and kept nodes' inputs. Empty names are omitted
  // optional inputs and are skipped.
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
  // idx counts node fields in graph order and must match the indices used for drop and gs.
  std::vector<uint8_t> g;
  g.reserve(graph.size);
  size_t idx = 0;
  GsField fl;
  for (GsReader r(graph); r.next(fl);) {
    if (fl.field == GraphField::kNode && fl.wire == kWireLen) {
      const size_t i = idx++;
      // The WarpDirector takes the GridSample's slot. Its inputs are P_rgb and the grid the
      // GridSample already read, so node order stays valid.
      if (i == size_t(gs)) putNode(g, b);
      else if (!drop[i]) gsPutRaw(g, fl.raw);
      continue;
    }
    // The tip's value_info is omitted because the fused graph no longer computes the tip.
    if (fl.field == GraphField::kValueInfo && fl.wire == kWireLen && gsFirstStr(fl.payload, ValueInfoField::kName) == b.source) continue;
    gsPutRaw(g, fl.raw);
  }
  // Scans the existing opset imports so the custom domain is added at most once.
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
    // Only the first graph field is replaced; any later one is copied unchanged.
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
    // The version field's tag is written by hand (field number shifted left by 3, ORed with the
    // varint wire type), followed by version 1.
    gsPutVarint(op, (uint64_t(OpsetField::kVersion) << 3) | kWireVarint);
    gsPutVarint(op, 1);
    gsPutBytes(out, ModelField::kOpsetImport, op.data(), op.size());
  }
  return out;
}

}  // namespace

// Runs search, then rebuilds the drop set: the source cone, the GridSample, the recombination, and
// by sweeping, whatever fed only those. On success the model is replaced and the count of dropped
// nodes returned; any failure leaves the model untouched.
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
  // drop is sized for the gsSourceCone node list; resizing makes it match nodes, with any added
  // entries kept.
  drop.resize(nodes.size(), 0);

  long gs = -1;
  // The GridSample is found again among the undropped nodes that read the tip; the last match
  // wins.
  for (size_t i = 0; i < nodes.size(); ++i)
    if (!drop[i] && isGridSampleOp(nodes[i].opType) && !nodes[i].inputs.empty() && nodes[i].inputs[0] == b.source)
      gs = long(i);
  if (gs < 0 || nodes[size_t(gs)].outputs.empty() || nodes[size_t(gs)].outputs[0].empty()) {
    err = "the GridSample moved between passes";
    return 0;
  }
  // Flagging the GridSample makes matchRecombination skip it, as it skips the cone.
  drop[size_t(gs)] = 1;
  Recombination rc;
  if (!matchRecombination(nodes, drop, nodes[size_t(gs)].outputs[0], rc, err)) return 0;
  for (size_t i : rc.nodes) drop[i] = 1;

  const std::vector<std::string> outs = graphOutputs(graph);
  sweepUnread(nodes, outs, b, drop);
  if (!everyReadWritten(nodes, drop, inputs, inits, outs, b, err)) return 0;
  // The count includes the GridSample, whose slot the new node fills.
  const size_t removed = size_t(std::count(drop.begin(), drop.end(), char(1)));

  std::vector<uint8_t> out = fusedModel(model, graph, b, drop, gs);
  model = std::move(out);
  return removed;
}

}  // namespace ka
