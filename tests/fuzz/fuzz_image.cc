// Feeds arbitrary bytes as an image file to the JPEG/PNG decoder.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "kernels/ka_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The folder is made once per process and the same input path is overwritten on every run, so
  // runs do not leave a file each.
  static std::string path = [] {
    char tmpl[] = "/tmp/ka_fuzz_image.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    return std::string(tmpl) + "/input";
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  try {
    int w = 0, h = 0;
    std::vector<uint8_t> px = ka::loadImageRGB(path, &w, &h);
    // A decode that succeeds must report positive sizes and exactly three bytes per pixel;
    // refusals are accepted without looking at their message.
    if (w < 1 || h < 1 || px.size() != size_t(w) * size_t(h) * 3) abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
