// Feeds arbitrary model bytes through the warp-block search and rewrite: malformed
// protobuf may only throw the wire reader's std::runtime_error, and a refusal must
// leave the bytes as they were.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "render/ka_rewrites.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> in(data, data + size);
  try {
    ka::WarpBlock b;
    std::string err;
    const size_t n = ka::findWarpBlock(in, &b, err);
    if ((n == 0) == err.empty()) abort();
    std::vector<uint8_t> bytes = in;
    const size_t removed = ka::rewriteWarpBlockToCustomOp(bytes, err);
    if (removed == 0 && bytes != in) abort();
    if (removed > 0) {
      // The fused model must still hold a findable graph and no block.
      ka::WarpBlock again;
      std::string err2;
      if (ka::findWarpBlock(bytes, &again, err2) != 0) abort();
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
