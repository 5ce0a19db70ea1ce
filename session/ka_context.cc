// The engine context: builds every member from the one manifest and tears them down in
// an order the threads behind them need.
#include "session/ka_context.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "kernels/ka_pool.h"

namespace {

std::vector<uint8_t> readMask(const ka::Manifest& m) {
  const std::string path = ka::resolveMember(m.dir, "mask_512.u8");
  const size_t want = size_t(m.crop) * size_t(m.crop);
  std::vector<uint8_t> mask(want);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("mask read failed");
  size_t got = std::fread(mask.data(), 1, want, f);
  std::fclose(f);
  if (got != want) throw std::runtime_error("mask read failed");
  return mask;
}

}  // namespace

ka_ctx::ka_ctx(const char* bundleDir, const char* modelKey, int nThreads, const char* provider)
    : manifest(ka::loadManifest(bundleDir)),
      identity(manifest),
      drive(ka::loadDrive(manifest)),
      threads(nThreads < 1 ? ka::pool::threads() : nThreads),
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
