#pragma once
// The engine's custom-operator domains: "com.pelloran" (GridSampleFast, WarpDirector)
// and "com.pelloran.int8" (Int8ConvVNNI). Each operator unit hands over its one
// description; this unit makes each domain once and adds it to a session's options.
#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <vector>

#include "ka/ka.h"

namespace ka {

// Adds the two operator descriptions (GridSampleFast, then WarpDirector) to d. The
// descriptions are process-wide statics made on the first call.
KA_API void domainOps(Ort::CustomOpDomain& d);

// Add the process-wide "com.pelloran" domain to a session's options; both add the
// whole domain, so either brings both operators. Throw Ort::Exception on failure.
KA_API void registerGridSampleFast(Ort::SessionOptions& so);
KA_API void registerWarpDirector(Ort::SessionOptions& so);

// Adds the process-wide "com.pelloran.int8" domain to options. Any thread, any number of
// times; the domain and its operator are made once. Throws Ort::Exception on failure.
KA_API void registerInt8ConvVNNI(Ort::SessionOptions& options);

// Refuses (std::runtime_error naming both shapes) an X that is not rank 4 or a grid that
// is not [N, H, W, 2] with X's N, H and W, or sizes whose pixel index leaves 32 bits.
// op prefixes the message.
void checkSamplerShapes(const char* op, const std::vector<int64_t>& x, const std::vector<int64_t>& grid);

// The process-wide description of each operator, defined by its own unit.
const OrtCustomOp* gridSampleFastOp();
const OrtCustomOp* warpDirectorOp();
const OrtCustomOp* int8ConvVnniOp();

}  // namespace ka
