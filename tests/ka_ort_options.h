#pragma once
// The ONNX Runtime session options of every test and benchmark that runs a graph itself:
// `threads` intra-op threads, one inter-op thread, every graph optimisation, and intra-op
// threads that sleep rather than spin unless `spin` is asked for (spinning skews timings
// on a shared machine; a peer measured as ONNX Runtime ships keeps it).
#include "render/ka_ort.h"

namespace ka_test {

inline Ort::SessionOptions ortOptions(int threads, bool spin = false) {
  ka::ort::Settings s;
  s.threads = threads;
  s.spin = spin;
  return ka::ort::sessionOptions(s);
}

}  // namespace ka_test
