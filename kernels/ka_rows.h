#pragma once
// Whole-frame row work: row bands on the calling thread's workers, and packed RGB widened
// to RGBA.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace ka {

// Whole-frame copies and widenings run in row bands on the calling thread's workers, one
// band per worker; the floor keeps small frames on one thread.
constexpr size_t kMinBandRows = 32;

// fn(y0, y1) over row bands covering [0, H), in parallel (ka::pool::parallelRange).
void forRowBands(int H, const std::function<void(size_t y0, size_t y1)>& fn);

// px packed RGB pixels to RGBA with alpha 255.
void widenToRgba(const uint8_t* rgb, size_t px, uint8_t* rgba);

}  // namespace ka
