// Feeds arbitrary text through the lip template reader and, when it loads, places, fills and
// feathers the polygon on a fixed set of keypoint rows.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "teeth/ka_lip_contour.h"
#include "teeth/ka_tessera_pi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  constexpr int kS = 96;
  try {
    // kS (96) is the side of the square canvas that the template is placed on, filled and
    // feathered on.
    const ka::tessera::LipContour c = ka::tessera::LipContour::fromTemplateJson(text, kS);
    // A contour that loads must have at least one vertex and between one and eight lip indices.
    if (c.nv < 1 || c.lipIdx.empty() || c.lipIdx.size() > 8) abort();
    // The prop-mode manifest is parsed once per process and reused; its lip_idx names rows 16 to
    // 20, all inside the 21 keypoint rows built below.
    static const ka::tessera::UnifiedPi pi = ka::tessera::UnifiedPi::fromManifestJson(
        R"({"unified":{"pi":{"mode":"prop","prop_gate_scale":1,"lip_idx":[16,17,18,19,20],)"
        R"("lip_geom_params":[0.05,0.08,0.015]}}})",
        kS);
    // Twenty-one rows of three floats (63 values) with the third left at zero: x cycles through
    // -0.1 to 0.1 by r % 5 and y through 0.30 to 0.32 by r % 3, so row 7 gives x 0.0 and y 0.31.
    std::vector<float> kp(63, 0.0f);
    for (int r = 0; r < 21; ++r) {
      kp[3 * size_t(r)] = 0.05f * float(r % 5) - 0.1f;
      kp[3 * size_t(r) + 1] = 0.3f + 0.01f * float(r % 3);
    }
    std::vector<uint8_t> mask(kS * kS);
    std::vector<float> field(kS * kS);
    const double canon[2] = {48, 60};
    int dy, dx;
    c.deliveredU8AndShift(kp.data(), pi, canon, mask.data(), &dy, &dx);
    c.deliveredU8(kp.data(), pi, mask.data());
    c.contourF32Canvas(kp.data(), field.data());
    // Every feathered value must lie in [0, 1]; the negated test also aborts on NaN, which fails
    // both comparisons.
    for (float f : field)
      if (!(f >= 0.0f && f <= 1.0f)) abort();
  } catch (const std::runtime_error& e) {
    // Only refusals from the template reader or from the contour itself, told apart by their
    // message prefixes, are accepted.
    if (std::string(e.what()).rfind("lip_template.v1.json: ", 0) != 0 &&
        std::string(e.what()).rfind("LipContour: ", 0) != 0)
      abort();
  }
  return 0;
}
