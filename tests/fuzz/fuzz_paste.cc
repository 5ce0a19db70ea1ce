// Arbitrary transforms (NaN, infinities, huge and tiny values), frame sizes, kernel
// sizes, modes and crop values through the compositor: no crash, no undefined
// conversion, no byte written outside the frame.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/ka_paste.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int S = 16;
  constexpr size_t kHead = 24 + 4;
  if (size < kHead) return 0;
  float M[6];
  std::memcpy(M, data, sizeof M);
  const int W = 1 + data[24] % 48, H = 1 + data[25] % 48;
  const int ksize = 1 + 2 * (data[26] % 8);  // 1 .. 15; above 2 S - 1 is refused
  const std::string mode = std::to_string(data[27] % 3);
  setenv("KA_PASTE_FAST", mode.c_str(), 1);

  std::vector<float> crop(size_t(3) * S * S, 0.5f);
  std::memcpy(crop.data(), data + kHead, std::min(size - kHead, crop.size() * sizeof(float)));
  std::vector<uint8_t> mask(size_t(S) * S);
  for (size_t i = 0; i < mask.size(); ++i) mask[i] = uint8_t(i * 37);

  std::unique_ptr<ka::Paste> paste;
  try {
    paste = std::make_unique<ka::Paste>(mask, S, ka::Unsharp{1.3f, 2.0f, ksize});
  } catch (const std::runtime_error&) {
    return 0;
  }
  constexpr size_t kCanary = 64;
  std::vector<uint8_t> buf(size_t(W) * H * 3 + 2 * kCanary, 0xC3);
  paste->composite(crop.data(), 255.0f, M, buf.data() + kCanary, W, H);
  for (size_t i = 0; i < kCanary; ++i)
    if (buf[i] != 0xC3 || buf[buf.size() - 1 - i] != 0xC3) abort();
  return 0;
}
