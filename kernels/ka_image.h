#pragma once
// Still images in and out of the engine's frame format: packed RGB, 3 bytes a pixel,
// row 0 at the top.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ka/ka.h"

namespace ka {

// Decodes the JPEG or PNG file at path to packed RGB (grey is widened, alpha dropped,
// 16-bit samples narrowed to 8). Sets *w and *h; the result holds w x h x 3 bytes.
// Throws std::runtime_error "decode failed: <path>" for a missing, unreadable, corrupt or
// unsupported file, and also for an image beyond kMaxImageSide or kMaxImagePixels.
KA_API std::vector<uint8_t> loadImageRGB(const std::string& path, int* w, int* h);

// Decodes as loadImageRGB does and hands the w x h x 3 bytes to `use`, which copies out
// what it keeps: the bytes live in blocks the calling thread keeps for its next decode,
// so a thread that decodes frame after frame takes no fresh memory for them. An exception
// from `use` passes through, the blocks released.
using ImageUse = std::function<void(const uint8_t* rgb, int w, int h)>;
KA_API void decodeImageRGB(const std::string& path, const ImageUse& use);

// Writes w x h packed RGB bytes to path as a PNG, replacing any existing file. Throws
// std::runtime_error "png write failed: <path>" when the file cannot be written.
KA_API void writePNG(const std::string& path, const uint8_t* rgb, int w, int h);

// Decode limits: a crafted header must not make the decoder allocate gigabytes.
inline constexpr int kMaxImageSide = 16384;
inline constexpr int64_t kMaxImagePixels = int64_t(1) << 25;  // 8K UHD fits

}  // namespace ka
