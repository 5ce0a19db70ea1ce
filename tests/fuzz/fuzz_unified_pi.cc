// Feeds arbitrary bytes as a manifest followed by keypoints: the first line is the manifest
// text, the rest (as floats) the keypoint rows the mask is drawn from.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "teeth/ka_tessera_pi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  // Without a newline the whole input is the manifest, and rows keep their single row of 0.1.
  const size_t nl = all.find('\n');
  const std::string manifest = all.substr(0, nl);
  std::vector<float> rows(63, 0.1f);
  if (nl != std::string::npos) {
    // The bytes after the newline are read as floats and 1 to 3 trailing bytes are dropped; rows
    // are zero-padded to whole rows of 63, so 70 floats give (70 + 62) / 63 = 2 rows, 126 values.
    const size_t n = (size - nl - 1) / 4;
    if (n) {
      rows.assign(((n + 62) / 63) * 63, 0.0f);
      std::memcpy(rows.data(), data + nl + 1, n * 4);
    }
  }
  constexpr int kS = 48;
  try {
    const ka::tessera::UnifiedPi u = ka::tessera::UnifiedPi::fromManifestJson(manifest, kS);
    // Every lip index must name one of the 21 keypoint rows, 0 to 20.
    for (int32_t r : u.lipIdx)
      if (r < 0 || r > 20) abort();
    std::vector<uint8_t> a(kS * kS), b(kS * kS);
    const double canon[2] = {24, 30};
    for (size_t k = 0; k + 63 <= rows.size(); k += 63) {
      u.piU8(rows.data() + k, a.data());
      u.piU8Boxed(rows.data() + k, b.data());
      // The boxed and plain masks of each row must match byte for byte.
      if (a != b) abort();
      int dy, dx;
      u.piU8AndShift(rows.data() + k, canon, b.data(), &dy, &dx);
    }
    double cx, cy;
    // The centroid has its own catch, so its refusal is accepted whatever its message says.
    try {
      u.canonicalCentroid(rows.data(), int(rows.size() / 63), &cx, &cy);
    } catch (const std::runtime_error&) {
    }
  } catch (const std::runtime_error& e) {
    // Any other refusal must carry a message beginning with "teeth".
    if (std::string(e.what()).rfind("teeth", 0) != 0) abort();
  }
  return 0;
}
