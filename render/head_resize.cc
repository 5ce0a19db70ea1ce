// The head's cubic x2 Resize (half_pixel) becomes an edge Pad, a fixed depthwise 5x5
// Conv with four phase outputs per channel, and DepthToSpace(2, CRD). With edge padding
// the border taps equal the clamped indices of the cubic Resize.
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "render/ka_rewrites.h"

namespace ka {
namespace {

// The ONNX Pad pads list gives all begins then all ends over N, C, H and W, so this adds two rows
// and two columns on each side of H and W only. Two is the reach of the 5x5 kernel, whose centre
// then sits on the original pixel.
constexpr int64_t kPads[8] = {0, 0, 2, 2, 0, 0, 2, 2};
constexpr int64_t kZero[4] = {0, 0, 0, 0};
constexpr int64_t kOne[2] = {1, 1};
constexpr int64_t kK[2] = {5, 5};
// Half_pixel x2 maps output 2i to input i - 0.25 and output 2i + 1 to input i + 0.25. The
// fractional distances past the lower neighbour are therefore 0.75, with taps i-2..i+1, and 0.25,
// with taps i-1..i+2.
constexpr double kPhase[2] = {0.75, 0.25};
// Where each phase's four taps start inside the five-wide window, which spans original indices
// i-2..i+2 after the two-pixel pad: phase 0 starts at i-2 and phase 1 at i-1.
constexpr int kOffset[2] = {0, 1};
// Upper bound, 1 << 20, on the channel count convChannels accepts; it also caps the c * 100 floats
// of the generated kernel.
constexpr uint64_t kMaxChannels = 1u << 20;

// Exact byte comparison of a slice with a C string. An empty text matches only an empty slice, and
// memcmp is not called for it.
bool is(GsSlice s, const char* text) {
  const size_t n = std::strlen(text);
  return s.size == n && (n == 0 || std::memcmp(s.data, text, n) == 0);
}

// Copies the slice bytes; an empty slice gives an empty string without its pointer being used.
std::string str(GsSlice s) { return s.size ? std::string(reinterpret_cast<const char*>(s.data), s.size) : ""; }

// Reads four bytes as a float through memcpy, so p needs no alignment; the bytes are taken in host
// order.
float leFloat(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

using TensorTable = std::unordered_map<std::string, GsSlice>;  // value name -> TensorProto body

// Initializers, then the "value" tensor of every single-output Constant node; a later
// entry of a name replaces an earlier one.
TensorTable tensorTable(GsSlice graph, const std::vector<GsNodeInfo>& nodes) {
  TensorTable t;
  GsField f;
  for (GsReader r(graph); r.next(f);)
    if (f.field == GraphField::kInitializer && f.wire == kWireLen) t[gsFirstStr(f.payload, TensorField::kName)] = f.payload;
  for (const auto& n : nodes) {
    if (n.opType != "Constant" || n.outputs.size() != 1) continue;
    GsSlice value;
    bool found = false;
    // Only attribute fields are scanned. The name and the t tensor of an attribute may come in
    // either order, so both are collected before they are matched.
    for (GsReader r(hcPayload(n.raw)); r.next(f);) {
      if (f.field != NodeField::kAttribute || f.wire != kWireLen) continue;
      GsSlice name, tensor;
      bool hasTensor = false;
      GsField a;
      for (GsReader ar(f.payload); ar.next(a);) {
        if (a.field == AttrField::kName && a.wire == kWireLen) name = a.payload;
        else if (a.field == AttrField::kT && a.wire == kWireLen) tensor = a.payload, hasTensor = true;
      }
      if (is(name, "value") && hasTensor) value = tensor, found = true;
    }
    // If a Constant has several value attributes, the last one wins. Attributes of other kinds,
    // such as value_float, are never entered into the table.
    if (found) t[n.outputs[0]] = value;
  }
  return t;
}

std::vector<int64_t> dimsOf(GsSlice tensor) {
  std::vector<int64_t> d;
  hcTensorDims(tensor, d);
  return d;
}

// FLOAT scales equal to {1, 1, 2, 2}, from float_data then raw_data.
bool scalesAreX2(GsSlice tensor) {
  uint64_t dataType = 0;
  std::vector<float> v;
  GsSlice raw;
  bool hasRaw = false;
  GsField f;
  for (GsReader r(tensor); r.next(f);) {
    if (f.field == TensorField::kDataType && f.wire == kWireVarint) {
      dataType = f.varint;
    } else if (f.field == TensorField::kFloatData && f.wire == kWireI32) {
      // Unpacked float_data entry: the value is the last four bytes of the raw field, after its
      // tag.
      v.push_back(leFloat(f.raw.data + f.raw.size - 4));
    } else if (f.field == TensorField::kFloatData && f.wire == kWireLen) {
      // Packed float_data is read in whole four-byte groups; a trailing partial group is ignored.
      for (size_t i = 0; i + 4 <= f.payload.size; i += 4) v.push_back(leFloat(f.payload.data + i));
    } else if (f.field == TensorField::kRawData && f.wire == kWireLen) {
      raw = f.payload, hasRaw = true;
    }
  }
  // Any type other than FLOAT is rejected, including a tensor with no data_type field, which
  // leaves 0.
  if (dataType != uint64_t(DataType::kFloat)) return false;
  if (hasRaw) {
    // raw_data values are appended after any float_data ones, so a tensor carrying both must still
    // total exactly four values to pass.
    if (raw.size < 4) return false;
    for (size_t i = 0; i + 4 <= raw.size; i += 4) v.push_back(leFloat(raw.data + i));
  }
  return v.size() == 4 && v[0] == 1.f && v[1] == 1.f && v[2] == 2.f && v[3] == 2.f;
}

// Accepts only a Resize in the default domain with cubic, half_pixel, no exclude_outside, no
// antialias, no axes and a stretch or absent aspect policy. It also needs an empty roi, a constant
// scales input equal to {1, 1, 2, 2}, and exactly one output.
bool isHeadResize(const GsNodeInfo& n, const TensorTable& tensors) {
  if (n.opType != "Resize") return false;
  const GsSlice body = hcPayload(n.raw);
  if (!gsFirstStr(body, NodeField::kDomain).empty()) return false;
  const HcAttrs a = hcReadAttrs(body);
  if (a.mode != "cubic" || a.coordMode != "half_pixel" || a.excludeOutside || a.antialias || a.hasAxes)
    return false;
  if (!a.aspectPolicy.empty() && a.aspectPolicy != "stretch") return false;
  // Exactly three inputs with an empty roi name, so a fourth sizes input or a named roi is
  // rejected.
  if (n.inputs.size() != 3 || !n.inputs[1].empty()) return false;
  const auto s = tensors.find(n.inputs[2]);
  if (s == tensors.end() || !scalesAreX2(s->second)) return false;
  return n.outputs.size() == 1;
}

// The channel count C the consuming Conv implies, or 0 when it does not qualify.
uint64_t convChannels(const GsNodeInfo& conv, const TensorTable& tensors) {
  if (conv.opType != "Conv" || conv.inputs.size() < 2) return 0;
  const auto w = tensors.find(conv.inputs[1]);
  if (w == tensors.end()) return 0;
  const auto dims = dimsOf(w->second);
  // A Conv weight is [M, C/group, kH, kW], so the input channel count is group * dims[1]. For
  // example, a group-1 weight [64, 32, 3, 3] gives C = 32.
  if (dims.size() != 4) return 0;
  int64_t group = 1;
  GsField f;
  for (GsReader r(hcPayload(conv.raw)); r.next(f);) {
    if (f.field != NodeField::kAttribute || f.wire != kWireLen) continue;
    GsSlice name;
    bool hasI = false;
    int64_t i = 0;
    GsField a;
    for (GsReader ar(f.payload); ar.next(a);) {
      if (a.field == AttrField::kName && a.wire == kWireLen) name = a.payload;
      else if (a.field == AttrField::kI && a.wire == kWireVarint) hasI = true, i = static_cast<int64_t>(a.varint);
    }
    // The first group attribute carrying an int wins; without one, group stays 1.
    if (is(name, "group") && hasI) {
      group = i;
      break;
    }
  }
  if (group <= 0) return 0;
  int64_t c;
  if (__builtin_mul_overflow(group, dims[1], &c)) return 0;
  // One unsigned comparison covers both limits. A c of 0 or below wraps to a huge value, and a c
  // above 1 << 20 exceeds the bound, so only 1..2^20 pass.
  if (static_cast<uint64_t>(c) - 1 > kMaxChannels - 1) return 0;
  return static_cast<uint64_t>(c);
}

// Walks up to four producers above x looking for a per-channel [K, 1, 1] constant;
// one with K != C means the Resize is not on the head's C channels.
bool channelsAgree(const std::vector<GsNodeInfo>& nodes, const TensorTable& tensors, std::string cur,
                   uint64_t c) {
  // When several nodes list the same output name, the last producer in node order is kept.
  std::unordered_map<std::string, size_t> producer;
  for (size_t i = 0; i < nodes.size(); ++i)
    for (const auto& o : nodes[i].outputs)
      if (!o.empty()) producer[o] = i;
  for (int step = 0; step < 4; ++step) {
    const auto p = producer.find(cur);
    // The walk reports agreement when cur has no producer, such as a graph input or an
    // initializer.
    if (p == producer.end()) return true;
    const GsNodeInfo& n = nodes[p->second];
    for (const auto& in : n.inputs) {
      const auto t = tensors.find(in);
      if (t == tensors.end()) continue;
      const auto d = dimsOf(t->second);
      // The first input of a producer with shape [K, 1, 1] decides: K must equal c and be at least
      // 1.
      if (d.size() == 3 && d[1] == 1 && d[2] == 1) return static_cast<uint64_t>(d[0]) == c && d[0] >= 1;
    }
    if (n.inputs.empty()) return true;
    // Otherwise the walk follows only the producer's first input.
    cur = n.inputs[0];
  }
  return true;
}

// Builds the [4c, 1, 5, 5] depthwise weights. Each phase's four 1D cubic taps sit at kOffset in a
// five-wide row, and 2D phase (py, px) is the outer product of row py and row px. Output channel
// ch * 4 + 2 * py + px is what DepthToSpace CRD with blocksize 2 sends to channel ch at pixel (2y
// + py, 2x + px). With a = -0.75, phase 0's row is about {-0.0352, 0.2617, 0.8789, -0.1055, 0}.
std::vector<float> kernel(uint64_t c, double a) {
  double r[2][5] = {}, taps[4];
  for (int p = 0; p < 2; ++p) {
    hcTaps(kPhase[p], a, taps);
    for (int k = 0; k < 4; ++k) r[p][kOffset[p] + k] = taps[k];
  }
  // c channels * 4 phases * 25 taps = c * 100 floats; every channel gets the same four 5x5
  // kernels.
  std::vector<float> w(static_cast<size_t>(c) * 100);
  for (int py = 0; py < 2; ++py)
    for (int px = 0; px < 2; ++px) {
      float phase[25];
      for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) phase[i * 5 + j] = static_cast<float>(r[py][i] * r[px][j]);
      const int p = 2 * py + px;
      for (uint64_t ch = 0; ch < c; ++ch) std::memcpy(&w[(ch * 4 + p) * 25], phase, sizeof phase);
    }
  return w;
}

}  // namespace

// Records the Resize attributes it knows from a node body. An attribute with the wrong wire type
// or no value leaves the default, and a repeated name overwrites the earlier value. axes counts as
// present only when it carries an ints entry.
HcAttrs hcReadAttrs(GsSlice nodeBody) {
  HcAttrs out;
  GsField f;
  for (GsReader r(nodeBody); r.next(f);) {
    if (f.field != NodeField::kAttribute || f.wire != kWireLen) continue;
    GsSlice name, s;
    bool hasS = false, hasI = false, hasInts = false, hasF = false;
    uint64_t i = 0;
    float fv = 0;
    GsField a;
    for (GsReader ar(f.payload); ar.next(a);) {
      if (a.field == AttrField::kName && a.wire == kWireLen) name = a.payload;
      else if (a.field == AttrField::kS && a.wire == kWireLen) s = a.payload, hasS = true;
      else if (a.field == AttrField::kI && a.wire == kWireVarint) i = a.varint, hasI = true;
      else if (a.field == AttrField::kInts) hasInts = true;
      else if (a.field == AttrField::kF && a.wire == kWireI32) fv = leFloat(a.raw.data + a.raw.size - 4), hasF = true;
    }
    if (is(name, "mode")) {
      if (hasS) out.mode = str(s);
    } else if (is(name, "coordinate_transformation_mode")) {
      if (hasS) out.coordMode = str(s);
    } else if (is(name, "keep_aspect_ratio_policy")) {
      if (hasS) out.aspectPolicy = str(s);
    } else if (is(name, "cubic_coeff_a")) {
      if (hasF) out.hasCubicCoeff = true, out.cubicCoeff = fv;
    } else if (is(name, "exclude_outside")) {
      if (hasI) out.excludeOutside = i != 0;
    } else if (is(name, "antialias")) {
      if (hasI) out.antialias = i != 0;
    } else if (is(name, "axes")) {
      if (hasInts) out.hasAxes = true;
    }
  }
  return out;
}

// Cubic convolution weights for four taps at distances t + 1, t, 1 - t and 2 - t from a sample t
// past the second tap. Inside distance 1 the kernel is (a+2)x^3 - (a+3)x^2 + 1; from 1 to 2 it is
// a x^3 - 5a x^2 + 8a x - 4a. The weights are then scaled to sum to 1. For t = 0.75 and a = -0.75,
// distances 1.75, 0.75, 0.25 and 1.25 give -0.0352, 0.2617, 0.8789 and -0.1055.
void hcTaps(double t, double a, double* w) {
  const double d[4] = {t + 1, t, 1 - t, 2 - t};
  for (int k = 0; k < 4; ++k) {
    const double x = d[k];
    w[k] = x <= 1 ? (((a + 2) * x - (a + 3)) * x) * x + 1 : (((x - 5) * x + 8) * x) * a - a * 4;
  }
  // Dividing by the sum keeps a constant image constant even when the four weights do not add up
  // to exactly 1.
  const double s = ((w[0] + w[1]) + w[2]) + w[3];
  for (int k = 0; k < 4; ++k) w[k] /= s;
}

// Returns the number of Resize nodes rewritten, 0 or 1. Every return of 0 happens before model is
// modified.
size_t rewriteHeadCubicResize(std::vector<uint8_t>& model) {
  const GsSlice graph = gsGraphOf(model);
  if (!graph.data) return 0;
  std::vector<GsNodeInfo> nodes;
  std::unordered_set<std::string> initNames, inputNames;
  gsReadGraph(graph, nodes, initNames, inputNames);
  const TensorTable tensors = tensorTable(graph, nodes);
  std::unordered_map<std::string, std::vector<size_t>> consumers;
  for (size_t i = 0; i < nodes.size(); ++i)
    for (const auto& in : nodes[i].inputs)
      if (!in.empty()) consumers[in].push_back(i);
  if (nodes.empty()) return 0;

  size_t matches = 0, idx = 0;
  for (size_t i = 0; i < nodes.size(); ++i)
    if (isHeadResize(nodes[i], tensors)) ++matches, idx = i;
  // Exactly one qualifying Resize must exist in the graph, otherwise nothing is changed.
  if (matches != 1) return 0;

  const GsNodeInfo& rz = nodes[idx];
  const GsSlice rzBody = hcPayload(rz.raw);
  const HcAttrs attrs = hcReadAttrs(rzBody);
  // ONNX Resize defaults cubic_coeff_a to -0.75.
  const double a = attrs.hasCubicCoeff ? static_cast<double>(attrs.cubicCoeff) : -0.75;
  const std::string& x = rz.inputs[0];
  const std::string& y = rz.outputs[0];

  const auto readers = consumers.find(y);
  // The Resize output must feed exactly one node. That node must be a Conv with a known channel
  // count that agrees with any per-channel constant found above x.
  if (readers == consumers.end() || readers->second.size() != 1) return 0;
  const uint64_t c = convChannels(nodes[readers->second[0]], tensors);
  if (c == 0) return 0;
  if (!channelsAgree(nodes, tensors, x, c)) return 0;

  // The original node name, or /Resize, prefixes the three new node names. The new value names use
  // rz plus the node index, and a clash with any existing value or initializer name aborts the
  // rewrite.
  std::string n = gsFirstStr(rzBody, NodeField::kName);
  if (n.empty()) n = "/Resize";
  const std::string p = "rz" + std::to_string(idx);
  const std::string pads = p + "_pads", dw = p + "_dw_w", padOut = p + "_padout", convOut = p + "_convout";
  std::unordered_set<std::string> inUse(initNames);
  for (const auto& node : nodes) {
    inUse.insert(node.inputs.begin(), node.inputs.end());
    inUse.insert(node.outputs.begin(), node.outputs.end());
  }
  for (const auto* name : {&pads, &dw, &padOut, &convOut})
    if (inUse.count(*name)) return 0;

  const std::vector<float> w = kernel(c, a);
  // Reserve 400 bytes of float weights per channel (100 floats) plus 512 bytes for the new nodes
  // and the pads initializer.
  const size_t extra = static_cast<size_t>(c) * 400 + 512;
  std::vector<uint8_t> g;
  g.reserve(graph.size + extra);
  size_t node = 0;
  GsField f;
  for (GsReader r(graph); r.next(f);) {
    // Copies every graph field byte for byte except the idx-th node field, with nodes counted in
    // file order. That field is replaced by the three new nodes in the same place.
    if (!(f.field == GraphField::kNode && f.wire == kWireLen) || node++ != idx) {
      gsPutRaw(g, f.raw);
      continue;
    }
    std::vector<uint8_t> at;
    hcAttrS(at, "mode", "edge");
    // Edge Pad grows H and W by 4. The 5x5 valid Conv with group c brings them back to H x W with
    // 4c channels, and DepthToSpace writes the original name y, so downstream nodes read the same
    // value name.
    hcNode(g, "Pad", {x, pads}, padOut, n + "/pad", at);
    at.clear();
    hcAttrIs(at, "dilations", kOne, 2);
    hcAttrI(at, "group", static_cast<int64_t>(c));
    hcAttrIs(at, "kernel_shape", kK, 2);
    hcAttrIs(at, "pads", kZero, 4);
    hcAttrIs(at, "strides", kOne, 2);
    hcNode(g, "Conv", {padOut, dw}, convOut, n + "/dwconv", at);
    at.clear();
    hcAttrI(at, "blocksize", 2);
    hcAttrS(at, "mode", "CRD");
    hcNode(g, "DepthToSpace", {convOut}, y, n + "/d2s", at);
  }
  // The two new initializers go after every original graph field and are linked to the nodes only
  // by name.
  hcInit(g, pads, DataType::kInt64, {8}, kPads, sizeof kPads);
  hcInit(g, dw, DataType::kFloat, {static_cast<int64_t>(c) * 4, 1, 5, 5}, w.data(), w.size() * sizeof(float));

  std::vector<uint8_t> out;
  out.reserve(model.size() + extra);
  bool replaced = false;
  // Rebuilds the model, replacing only the first graph field; every other model field is copied
  // byte for byte.
  for (GsReader r(GsSlice{model.data(), model.size()}); r.next(f);) {
    if (f.field == ModelField::kGraph && f.wire == kWireLen && !replaced) {
      gsPutBytes(out, ModelField::kGraph, g.data(), g.size());
      replaced = true;
    } else {
      gsPutRaw(out, f.raw);
    }
  }
  model = std::move(out);
  return 1;
}

}  // namespace ka
