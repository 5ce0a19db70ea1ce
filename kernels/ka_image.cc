#include "kernels/ka_image.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_MAX_DIMENSIONS 16384
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb_image.h>
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace ka {

static_assert(STBI_MAX_DIMENSIONS == kMaxImageSide);

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

std::vector<uint8_t> loadImageRGB(const std::string& path, int* w, int* h) {
  const std::string fail = "decode failed: " + path;
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) throw std::runtime_error(fail);
  // The header is read first, from the same open file, so the size limit holds for the
  // bytes that are then decoded.
  int iw = 0, ih = 0, comp = 0;
  if (!stbi_info_from_file(f.get(), &iw, &ih, &comp)) throw std::runtime_error(fail);
  if (iw < 1 || ih < 1 || iw > kMaxImageSide || ih > kMaxImageSide ||
      int64_t(iw) * ih > kMaxImagePixels) {
    throw std::runtime_error(fail + " (image " + std::to_string(iw) + " x " + std::to_string(ih) +
                             " exceeds the limit of " + std::to_string(kMaxImagePixels) + " pixels, side " +
                             std::to_string(kMaxImageSide) + ")");
  }
  std::unique_ptr<stbi_uc, void (*)(void*)> px(stbi_load_from_file(f.get(), &iw, &ih, &comp, 3),
                                               stbi_image_free);
  if (!px || iw < 1 || ih < 1 || int64_t(iw) * ih > kMaxImagePixels) throw std::runtime_error(fail);
  const size_t n = size_t(int64_t(iw) * ih * 3);
  std::vector<uint8_t> out(px.get(), px.get() + n);
  *w = iw;
  *h = ih;
  return out;
}

void writePNG(const std::string& path, const uint8_t* rgb, int w, int h) {
  // stb_image_write sizes its filtered copy, (3w + 1) x h bytes, in int.
  if (!rgb || w < 1 || h < 1 || (int64_t(w) * 3 + 1) * h > INT32_MAX ||
      !stbi_write_png(path.c_str(), w, h, 3, rgb, w * 3)) {
    throw std::runtime_error("png write failed: " + path);
  }
}

}  // namespace ka
