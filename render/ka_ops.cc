// The custom-operator domains, made once per process, and the shape check the two
// samplers share.
#include "render/ka_ops.h"

#include <stdexcept>
#include <string>

namespace ka {
namespace {

std::string dimsText(const std::vector<int64_t>& d) {
  std::string s = "[";
  for (size_t i = 0; i < d.size(); ++i) s += (i ? "," : "") + std::to_string(d[i]);
  return s + "]";
}

Ort::CustomOpDomain& pelloranDomain() {
  // A throw leaves the static uninitialised (the next call retries) and releases the
  // half-made domain with the temporary.
  static Ort::CustomOpDomain domain = [] {
    Ort::CustomOpDomain d("com.pelloran");
    domainOps(d);
    return d;
  }();
  return domain;
}

Ort::CustomOpDomain& int8Domain() {
  // A throw leaves the static unset, so a later call tries again.
  static Ort::CustomOpDomain dom = [] {
    Ort::CustomOpDomain d("com.pelloran.int8");
    d.Add(int8ConvVnniOp());
    return d;
  }();
  return dom;
}

}  // namespace

void checkSamplerShapes(const char* op, const std::vector<int64_t>& x, const std::vector<int64_t>& grid) {
  bool ok = x.size() == 4 && grid.size() == 4;
  if (ok) ok = grid[0] == x[0] && grid[1] == x[2] && grid[2] == x[3] && grid[3] == 2;
  if (ok) {
    for (int64_t d : x) ok = ok && d >= 0 && d < (int64_t(1) << 31);
    ok = ok && x[2] * x[3] < (int64_t(1) << 31);
  }
  if (ok) return;
  std::string want = x.size() == 4
      ? "the grid [N,H,W,2] = [" + std::to_string(x[0]) + "," + std::to_string(x[2]) + "," + std::to_string(x[3]) + ",2]"
      : "X of rank 4 [N,C,H,W] and the grid [N,H,W,2]";
  throw std::runtime_error(std::string(op) + ": X is " + dimsText(x) + " and the grid is " + dimsText(grid) +
                           "; expected " + want + " with H*W below 2^31");
}

void domainOps(Ort::CustomOpDomain& d) {
  d.Add(gridSampleFastOp());
  d.Add(warpDirectorOp());
}

void registerGridSampleFast(Ort::SessionOptions& so) { so.Add(pelloranDomain()); }
void registerWarpDirector(Ort::SessionOptions& so) { so.Add(pelloranDomain()); }
void registerInt8ConvVNNI(Ort::SessionOptions& options) { options.Add(int8Domain()); }

}  // namespace ka
