#pragma once
// Frame sources over a bundle's video members, decoded with FFmpeg.
#include <cstdint>
#include <memory>
#include <string>

#include "bundle/ka_driver_source.h"

namespace ka {

// IEEE binary16 bit pattern of x: round to nearest even, overflow (65520 up) to infinity;
// a NaN gives infinity of its sign.
uint16_t f32ToF16(float x);

namespace driver {

// The idle-loop video: every frame as packed RGB of W x H, converted from 4:2:0 YUV.
// Opened (and checked against NT, W, H) before return. Throws std::runtime_error.
std::unique_ptr<Source> openMp4(const std::string& path, int NT, int W, int H);

// The warp-prior video: every frame as three crop x crop planes of half floats in
// [0, 1] (R, G, B), converted from 4:4:4 YUV. Throws std::runtime_error.
std::unique_ptr<Source> openPriorHevc(const std::string& path, int NT, int crop);

}  // namespace driver
}  // namespace ka
