#pragma once
// The ONNX Runtime session options of every test and benchmark that runs a graph itself:
// `threads` intra-op threads, one inter-op thread, every graph optimisation, and intra-op
// threads that sleep rather than spin unless `spin` is asked for (spinning skews timings
// on a shared machine; a peer measured as ONNX Runtime ships keeps it).
#include <onnxruntime_cxx_api.h>

namespace ka_test {

inline Ort::SessionOptions ortOptions(int threads, bool spin = false) {
  Ort::SessionOptions so;
  so.SetIntraOpNumThreads(threads);
  so.SetInterOpNumThreads(1);
  so.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  if (!spin) so.AddConfigEntry("session.intra_op.allow_spinning", "0");
  return so;
}

}  // namespace ka_test
