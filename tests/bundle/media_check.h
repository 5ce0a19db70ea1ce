#pragma once
// Expected pixels of the cursor-media fixtures: every idle-loop frame is one solid colour
// (expect_rgb.bin), every warp-prior frame one grey level with neutral chroma (expect_y.bin).
#include <immintrin.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "ka_test_util.h"

namespace ka_test {

inline std::string media() { return fixture("cursor-media"); }

inline std::vector<uint8_t> expectBytes(const char* name) {
  std::string s = readBytes(media() + "/" + name);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Largest channel difference between a packed-RGB frame and frame k's colour.
inline int rgbError(const uint8_t* frame, size_t pixels, int k) {
  static const std::vector<uint8_t> rgb = expectBytes("expect_rgb.bin");
  int worst = 0;
  for (size_t p = 0; p < pixels; ++p)
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(frame[3 * p + c]) - int(rgb[3 * k + c])));
  return worst;
}

// The half float a warp-prior sample of luma y (chroma 128) stands for: BT.601 limited
// range to 8 bits, then v / 255 rounded to the nearest half by the F16C unit.
inline uint16_t priorHalf(int y) {
  int v = ((y - 16) * 76312 + 32768) >> 16;
  v = v < 0 ? 0 : v > 255 ? 255 : v;
  return uint16_t(_cvtss_sh(float(v) / 255.0f, 0));
}

// Number of samples of a 3 x crop x crop half frame that differ from frame k's value.
inline size_t priorErrors(const uint16_t* frame, int crop, int k) {
  static const std::vector<uint8_t> ys = expectBytes("expect_y.bin");
  const uint16_t want = priorHalf(ys[k]);
  size_t bad = 0;
  for (size_t i = 0; i < size_t(3) * crop * crop; ++i) bad += frame[i] != want;
  return bad;
}

// The lines of a captured text, without the HWDEC notice the video sources print when
// KA_DRIVER_HWDEC=0 (the tests set it so that no hardware probe varies the output).
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.find("KA_DRIVER_HWDEC=0") == std::string::npos) out.push_back(l);
  return out;
}


}  // namespace ka_test
