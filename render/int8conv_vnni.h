#pragma once
// Int8ConvVNNI (domain "com.pelloran.int8"): a 2-D convolution with int8 weights and
// one float scale per output channel. The float input is quantised per call to uint8
// with one scale and zero point (ties to even), convolved in exact int32 arithmetic
// (four-pixel tiles on the AVX-VNNI byte dot product where the processor has it, on
// 16-bit pair products otherwise; border pixels one by one) and scaled back to float.
// Every path gives the same integer sums, so the output does not depend on the CPU.
// Loops run on the calling thread's worker pool.
#include <onnxruntime_cxx_api.h>

#include "ka/ka.h"
#include "render/ka_ops.h"

namespace ka {

// Test hooks, for kernels created while on: the per-pixel generic path for every pixel,
// or the four-pixel tile without VNNI (what a processor without AVX-VNNI runs).
void int8ConvForceGeneric(bool on);
void int8ConvForceNoVnni(bool on);
// Whether the processor has AVX2 and AVX-VNNI (checked once).
bool int8ConvHasVnni();

}  // namespace ka
