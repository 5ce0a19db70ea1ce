// The engine context: builds every member from the one manifest and tears them down in
// an order the threads behind them need.
#include "session/ka_context.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <immintrin.h>
#include <stdexcept>
#include <string>

#include "bundle/ka_files.h"
#include "kernels/ka_pool.h"

namespace {

std::vector<uint8_t> readMask(const ka::Manifest& m) {
  const std::string path = ka::resolveMember(m.dir, "mask_512.u8");
  const size_t want = size_t(m.crop) * size_t(m.crop);
  std::vector<uint8_t> mask(want);
  if (!ka::files::readExact(path, want, mask.data())) throw std::runtime_error("mask read failed");
  return mask;
}

// Whole-frame copies and widenings run in row bands on the calling thread's workers, one
// band per worker; the floor keeps small frames on one thread.
constexpr size_t kMinBandRows = 32;

void forRowBands(int H, const std::function<void(size_t y0, size_t y1)>& fn) {
  ka::pool::parallelRange(size_t(H), kMinBandRows, fn);
}

// px packed RGB pixels to RGBA with alpha 255: four pixels per byte shuffle, read as 16
// bytes of which 12 are used, so the last pixels (where 16 bytes would pass the end) go
// one by one.
void widenToRgba(const uint8_t* rgb, size_t px, uint8_t* rgba) {
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i alpha = _mm_set1_epi32(int32_t(0xFF000000u));
  size_t i = 0;
  for (; i + 6 <= px; i += 4) {  // 3 * (i + 4) + 4 <= 3 * px: the 16-byte load stays inside
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + 3 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rgba + 4 * i), _mm_or_si128(_mm_shuffle_epi8(v, spread), alpha));
  }
  for (; i < px; ++i) {
    rgba[4 * i + 0] = rgb[3 * i + 0];
    rgba[4 * i + 1] = rgb[3 * i + 1];
    rgba[4 * i + 2] = rgb[3 * i + 2];
    rgba[4 * i + 3] = 255;
  }
}

}  // namespace

void ka_ctx::pasteFrame(int si, const float* crop, uint8_t* out) {
  const size_t row = size_t(manifest.W) * 3;
  target->readAt(si, [&](const uint8_t* src) {
    forRowBands(manifest.H, [&](size_t y0, size_t y1) {
      std::memcpy(out + y0 * row, src + y0 * row, (y1 - y0) * row);
    });
  });
  paste->composite(crop, 255.0f, identity.M(si), out, manifest.W, manifest.H);
}

void ka_ctx::frameToRgba(uint8_t* out) const {
  const uint8_t* rgb = frame.data();
  const size_t W = size_t(manifest.W);
  forRowBands(manifest.H, [&](size_t y0, size_t y1) { widenToRgba(rgb + 3 * y0 * W, (y1 - y0) * W, out + 4 * y0 * W); });
}

ka_ctx::ka_ctx(const char* bundleDir, const char* modelKey, int nThreads, const char* provider)
    : manifest(ka::loadManifest(bundleDir)),
      identity(manifest),
      drive(ka::loadDrive(manifest)),
      threads(ka::pool::sessionThreads(nThreads)),
      ep(provider ? provider : "") {
  renderer = std::make_unique<ka::Renderer>(manifest, identity, std::string(modelKey), threads, ep);
  const ka::Unsharp u{manifest.amount, manifest.sigma, manifest.ksize};
  paste = std::make_unique<ka::Paste>(readMask(manifest), manifest.crop, u);
  target = ka::DriverCursor::open(manifest, 2, 11);
  frame.resize(frameBytes());
}

// Members go in reverse order of declaration; spelled out because the cursor's thread
// and the renderer's prefetch thread must stop before the identity they read goes.
ka_ctx::~ka_ctx() {
  frame.clear();
  target.reset();
  paste.reset();
  renderer.reset();
}
