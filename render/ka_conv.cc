/*
 * Checks whether an ONNX model file is the fused m4b graph, and stubs out the convolution engine
 * on this build. supported() collects every graph initializer's name and dims and requires each
 * kM4bFixed entry by exact name and shape. m4bResolve then finds the three tensors whose names
 * vary by shape, and pairs the pre-weight with a bias named by the next numeric suffix. The wire
 * reader throws on malformed bytes, and graphSupported turns that into false.
 */
#include "render/ka_conv.h"

#include "bundle/ka_files.h"

#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "render/ka_onnx_wire.h"

namespace ka {

// Each dims array is zero-filled past the listed sizes, and dimsEq counts up to that zero, so a
// real dimension of 0 cannot be expressed here.
const M4bFixed kM4bFixed[36] = {
    {"s.e0.conv.weight", {96, 96, 3, 3}},     {"s.e0.conv.bias", {96}},
    {"s.e1.conv.weight", {144, 96, 3, 3}},    {"s.e1.conv.bias", {144}},
    {"s.e2.conv.weight", {192, 144, 3, 3}},   {"s.e2.conv.bias", {192}},
    {"s.d1.conv.weight", {144, 336, 3, 3}},   {"s.d1.conv.bias", {144}},
    {"s.d0.conv.weight", {96, 240, 3, 3}},    {"s.d0.conv.bias", {96}},
    {"s.ref.conv.weight", {48, 96, 3, 3}},    {"s.ref.conv.bias", {48}},
    {"s.mask.weight", {22, 48, 3, 3}},        {"s.mask.bias", {22}},
    {"s.occ.weight", {1, 48, 3, 3}},          {"s.occ.bias", {1}},
    {"s.corr.0.conv.weight", {24, 7, 3, 3}},  {"s.corr.0.conv.bias", {24}},
    {"s.corr.1.conv.weight", {24, 24, 3, 3}}, {"s.corr.1.conv.bias", {24}},
    {"s.corr.2.weight", {12, 24, 3, 3}},      {"s.corr.2.bias", {12}},
    {"s.tile.0.conv.weight", {32, 7, 3, 3}},  {"s.tile.0.conv.bias", {32}},
    {"s.tile.1.conv.weight", {32, 32, 3, 3}}, {"s.tile.1.conv.bias", {32}},
    {"s.tile.2.conv.weight", {32, 32, 3, 3}}, {"s.tile.2.conv.bias", {32}},
    {"s.tile.3.weight", {3, 32, 3, 3}},       {"s.tile.3.bias", {3}},
    {"s.grid64", {64, 64, 2}},                {"s.feather", {1, 1, 256, 208}},
    {"s.wmlp.0.weight", {128, 255}},          {"s.wmlp.0.bias", {128}},
    {"s.wmlp.2.weight", {64, 128}},           {"s.wmlp.2.bias", {64}},
};
const M4bDrifting kM4bPreW = {"onnx::Conv_313", {96, 85, 1, 1}};
const M4bDrifting kM4bGrid32 = {"onnx::Sub_316", {1, 1, 32, 32, 2}};
const M4bDrifting kM4bBasis = {"onnx::MatMul_338", {64, 196608}};

namespace {

// An initializer's dims and name; a tensor without a name is left out.
void readTensor(GsSlice tensor, TensorShapes& shapes) {
  std::vector<int64_t> dims;
  hcTensorDims(tensor, dims);
  std::string name;
  GsField f;
  // Every name field is read and the last one wins; a tensor's dims come from hcTensorDims, which
  // takes packed and unpacked entries alike.
  for (GsReader r(tensor); r.next(f);)
    if (f.field == TensorField::kName && f.wire == kWireLen)
      name.assign(reinterpret_cast<const char*>(f.payload.data), f.payload.size);
  if (name.empty()) return;
  shapes.names.push_back(std::move(name));
  shapes.dims.push_back(std::move(dims));
}

// Linear search that returns the first initializer with the name, so a later duplicate is ignored;
// null when absent.
const std::vector<int64_t>* firstNamed(const TensorShapes& s, const std::string& name) {
  for (size_t i = 0; i < s.names.size(); ++i)
    if (s.names[i] == name) return &s.dims[i];
  return nullptr;
}

bool supported(const std::string& path) {
  std::vector<uint8_t> bytes;
  {
    // Only a regular file: a FIFO would block, a directory reads as garbage.
    if (!files::readWhole(path, bytes) || bytes.empty()) return false;
  }
  TensorShapes shapes;
  GsField m;
  for (GsReader model(GsSlice{bytes.data(), bytes.size()}); model.next(m);) {
    if (m.field != ModelField::kGraph || m.wire != kWireLen) continue;
    GsField g;
    for (GsReader graph(m.payload); graph.next(g);)
      if (g.field == GraphField::kInitializer && g.wire == kWireLen) readTensor(g.payload, shapes);
  }
  std::vector<uint8_t>().swap(bytes);
  // Each fixed tensor must exist under its exact name with exactly its dims, e.g. s.e1.conv.weight
  // as 144 x 96 x 3 x 3.
  for (const auto& t : kM4bFixed) {
    const auto* d = firstNamed(shapes, t.name);
    if (!d || !dimsEq(*d, t.dims)) return false;
  }
  M4bNames names;
  return m4bResolve(shapes, names);
}

}  // namespace

bool dimsEq(const std::vector<int64_t>& dims, const int64_t* expected) {
  size_t n = 0;
  while (expected[n] != 0) ++n;
  if (dims.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (dims[i] != expected[i]) return false;
  return true;
}

std::string resolveByShape(const TensorShapes& shapes, const M4bDrifting& d) {
  // The reference name wins only if its dims also match; otherwise the shape must belong to
  // exactly one initializer, and two or no tensors of that shape give an empty string.
  const auto* named = firstNamed(shapes, d.name);
  if (named && dimsEq(*named, d.dims)) return d.name;
  size_t hits = 0, at = 0;
  for (size_t i = 0; i < shapes.dims.size(); ++i)
    if (dimsEq(shapes.dims[i], d.dims)) ++hits, at = i;
  return hits == 1 ? shapes.names[at] : std::string();
}

bool m4bResolve(const TensorShapes& shapes, M4bNames& names) {
  static constexpr int64_t kPreB[6] = {96};
  const std::string pre = resolveByShape(shapes, kM4bPreW);
  if (pre.empty()) return false;
  // Splits off the trailing digits: for onnx::Conv_313, p is the underscore and counter 313, so
  // the bias must be onnx::Conv_314 with dims {96}; a name of only digits or ending in a non-digit
  // is refused.
  const size_t p = pre.find_last_not_of("0123456789");
  if (p == std::string::npos || p + 1 == pre.size()) return false;
  long counter = 0;
  const char* first = pre.data() + p + 1;
  const char* last = pre.data() + pre.size();
  // A digit run too large for long fails here with an out-of-range error.
  const auto res = std::from_chars(first, last, counter, 10);
  if (res.ec != std::errc() || res.ptr != last || counter == LONG_MAX) return false;  // no wrapped name
  const std::string bias = pre.substr(0, p + 1) + std::to_string(counter + 1);
  const auto* bd = firstNamed(shapes, bias);
  if (!bd || !dimsEq(*bd, kPreB)) return false;
  const std::string grid = resolveByShape(shapes, kM4bGrid32);
  if (grid.empty()) return false;
  const std::string basis = resolveByShape(shapes, kM4bBasis);
  if (basis.empty()) return false;
  // names is written only when all four tensors resolve; on false it is left as passed in.
  names = {pre, bias, grid, basis};
  return true;
}

bool ConvBackend::available() { return false; }

std::unique_ptr<ConvBackend> ConvBackend::create(const std::string&, int) {
  throw std::runtime_error("ka_conv: built without NEON fp16 support");
}

bool ConvBackend::graphSupported(const std::string& modelPath) {
  // Catches the runtime_error from malformed bytes and anything else, so callers only ever see
  // false.
  try {
    return supported(modelPath);
  } catch (...) {
    return false;
  }
}

}  // namespace ka
