// Feeds arbitrary bytes as an ONNX model through the wire reader and every load-time
// rewrite. The only acceptable failures are the reader's three "onnx: " errors; a
// rewrite that reports no change must leave the bytes as they were.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "render/ka_conv.h"
#include "render/ka_onnx_wire.h"
#include "render/ka_rewrites.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The message is compared exactly with the three wire-reader errors; any other message is printed
// and the run aborts.
void checkError(const std::runtime_error& e) {
  const char* m = e.what();
  if (std::strcmp(m, "onnx: truncated") && std::strcmp(m, "onnx: bad varint") && std::strcmp(m, "onnx: bad wire type")) {
    std::fprintf(stderr, "unexpected error: %s\n", m);
    std::abort();
  }
}

// Runs f and hands any runtime_error to checkError; other exception types are not caught and so
// end the run.
template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    checkError(e);
  }
}

// Sends one model through every reader: nodes and name sets, wd nodes, the dims of each field-5
// length-delimited entry of the graph, each node's attributes, and the source cone from the name
// "bnd".
void readAll(const Bytes& model) {
  std::vector<ka::GsNodeInfo> nodes;
  std::unordered_set<std::string> inits, inputs;
  const ka::GsSlice g = ka::gsGraphOf(model);
  ka::gsReadGraph(g, nodes, inits, inputs);
  std::vector<ka::WdNode> wd;
  ka::wdReadNodes(g, wd);
  ka::GsField f;
  for (ka::GsReader r(g); r.next(f);) {
    if (f.field != 5 || f.wire != 2) continue;
    std::vector<int64_t> dims;
    ka::hcTensorDims(f.payload, dims);
  }
  for (const auto& n : nodes) (void)ka::hcReadAttrs(ka::hcPayload(n.raw));
  std::vector<char> mark;
  std::string err;
  ka::gsSourceCone(nodes, inits, inputs, "bnd", mark, err);
}

// A rewrite: 0 must leave the bytes; a change must read back.
template <class F>
void rewrite(const Bytes& in, F&& f) {
  // The rewrite works on a copy, so its result can be compared with the input.
  Bytes m = in;
  size_t n = 0;
  guarded([&] { n = f(m); });
  // A rewrite that throws leaves n at 0, so any partial edit it made before throwing also aborts
  // here.
  if (n == 0 && m != in) {
    std::fprintf(stderr, "rewrite reported 0 but changed the bytes\n");
    std::abort();
  }
  // Only a rewrite that reports changes is read back, and its output may fail only with the wire
  // reader's errors.
  if (n) guarded([&] { readAll(m); });
}

std::string tempFile() {
  // One file per process: mkstemp creates it, and the descriptor is closed at once because only
  // the path is used afterwards.
  static std::string path = [] {
    char tmpl[] = "/tmp/ka_fuzz_onnx.XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) std::abort();
    ::close(fd);
    return std::string(tmpl);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes model(data, data + size);
  guarded([&] { readAll(model); });
  // The rebuild drops two of four nodes by mask and adds a rank-4 entry whose dims include -1 and
  // 0.
  guarded([&] {
    Bytes out;
    const std::string name = "bnd";
    const int64_t dims[] = {1, -1, 3, 0};
    const std::vector<char> mask = {0, 1, 0, 1};
    ka::GsGraphEdit e;
    e.dropNodes = &mask;
    e.dropPrgb = true;
    e.addName = &name;
    e.addDims = dims;
    e.addRank = 4;
    e.addField = 11;
    ka::gsRebuild(model, e, out);
  });
  guarded([&] { (void)ka::graphHasBakedGridSampleFast(model); });
  rewrite(model, [](Bytes& m) { return ka::rewriteGridSampleToFast(m); });
  rewrite(model, [](Bytes& m) { return ka::normaliseStudentBlend(m); });
  rewrite(model, [](Bytes& m) { return ka::rewriteHeadCubicResize(m); });
  guarded([&] {
    std::string boundary, err;
    ka::findSourceConeBoundary(model, boundary);
    // An empty boundary falls back to "bnd" so that both builders still run.
    if (boundary.empty()) boundary = "bnd";
    Bytes prep = {7}, frame = {7};
    const int64_t dims[] = {1, 6, 8, 8};
    // A builder that returns false must leave its output as it was given, the one-byte {7}
    // sentinel.
    if (!ka::buildSourceConePrep(model, boundary, prep, err) && prep != Bytes{7}) std::abort();
    if (!ka::buildSourceConePerFrame(model, boundary, dims, 4, frame, err) && frame != Bytes{7}) std::abort();
  });
  const std::string path = tempFile();
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    (void)ka::ConvBackend::graphSupported(path);  // never throws
  }
  return 0;
}
