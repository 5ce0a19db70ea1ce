// The demo director: driving keypoints equal to the source keypoints give back the source
// crop, and moving the lip keypoints apart opens the drawn mouth.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "director_util.h"

namespace {

// Pixels of the mouth box (around the drawn mouth of the demo face) darker than 0.25.
int darkMouthPixels(const float* crop, int S) {
  const double cx = 120.0 * S / 240.0, cy = 170.0 * S / 240.0;  // mouth centre in crop pixels
  int dark = 0;
  for (int y = int(cy) - 25; y < int(cy) + 25; ++y)
    for (int x = int(cx) - 30; x < int(cx) + 30; ++x) {
      const size_t i = size_t(y) * S + x, plane = size_t(S) * S;
      if ((crop[i] + crop[plane + i] + crop[2 * plane + i]) / 3.f < 0.25f) ++dark;
    }
  return dark;
}

}  // namespace

TEST(DemoDirector, ReproducesTheSourceAndOpensTheMouth) {
  const ka::Manifest m = ka::loadManifest(ka_test::fixture("demo") + "/bundle");
  ka::Identity id(m);
  const ka::Drive drive = ka::loadDrive(m);
  ka_test::StderrCapture quiet;
  ka::Renderer d(m, id, "b1", 2, "");
  const int S = m.crop;
  const size_t n = size_t(3) * S * S;
  std::vector<float> src(n);
  for (int k : {0, 7, 21, 49}) {
    SCOPED_TRACE(k);
    const float* kp = drive.xs.data() + 63 * size_t(k);
    const float* y = d.render(&k, kp, kp, 1);
    ka::halfToFloat(id.P(k), src.data(), n);
    EXPECT_LT(director_test::maxAbsDiff(y, src.data(), n), 1e-3f);
    const int closed = darkMouthPixels(y, S);
    std::vector<float> open(kp, kp + 63);
    for (int r : {16, 17, 18}) open[size_t(r) * 3 + 1] -= 0.05f;
    for (int r : {19, 20}) open[size_t(r) * 3 + 1] += 0.05f;
    const float* o = d.render(&k, kp, open.data(), 1);
    const int opened = darkMouthPixels(o, S);
    EXPECT_GT(closed, 50);
    EXPECT_GT(opened, 2 * closed) << "closed " << closed << " opened " << opened;
  }
}
