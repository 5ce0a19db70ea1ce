// The engine context: builds every member from the one manifest and tears them down in
// an order the threads behind them need.
#include "session/ka_context.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "bundle/ka_files.h"
#include "kernels/ka_pool.h"
#include "kernels/ka_rows.h"

namespace {

std::vector<uint8_t> readMask(const ka::Manifest& m) {
  const std::string path = ka::resolveMember(m.dir, "mask_512.u8");
  const size_t want = size_t(m.crop) * size_t(m.crop);
  std::vector<uint8_t> mask(want);
  if (!ka::files::readExact(path, want, mask.data())) throw std::runtime_error("mask read failed");
  return mask;
}

}  // namespace

void ka_ctx::pasteFrame(int si, const float* crop, uint8_t* out) {
  const size_t row = size_t(manifest.W) * 3;
  target->readAt(si, [&](const uint8_t* src) {
    ka::forRowBands(manifest.H, [&](size_t y0, size_t y1) {
      std::memcpy(out + y0 * row, src + y0 * row, (y1 - y0) * row);
    });
  });
  paste->composite(crop, 255.0f, identity.M(si), out, manifest.W, manifest.H);
}

void ka_ctx::frameToRgba(uint8_t* out) const {
  const uint8_t* rgb = frame.data();
  const size_t W = size_t(manifest.W);
  ka::forRowBands(manifest.H,
                  [&](size_t y0, size_t y1) { ka::widenToRgba(rgb + 3 * y0 * W, (y1 - y0) * W, out + 4 * y0 * W); });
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
