#pragma once
// The engine context: one bundle's manifest, identity arrays, idle track, director,
// compositor and idle-loop cursor. Hosts only see the opaque handle; the session's own
// units take the context through this header.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bundle/ka_bundle.h"
#include "bundle/ka_driver.h"
#include "ka/ka.h"
#include "kernels/ka_paste.h"
#include "render/ka_renderer.h"

struct ka_ctx {
  // The context's one parsed manifest (manifest.json is read once per context). The
  // identity and the renderer hold references to it, so it is declared first: built
  // before them and destroyed after them.
  ka::Manifest manifest;
  ka::Identity identity;
  ka::Drive drive;
  std::unique_ptr<ka::Renderer> renderer;
  std::unique_ptr<ka::Paste> paste;
  // Worker threads of the director: the count asked for, or the pool's size for 0 or
  // less, resolved once here.
  int32_t threads = 1;
  std::string ep;
  std::unique_ptr<ka::DriverCursor> target;
  std::vector<uint8_t> frame;
  const float* lastCrop = nullptr;
  // Set while an utterance runtime drives this context (one at a time).
  std::atomic<bool> uttAttached{false};

  ka_ctx(const char* bundleDir, const char* modelKey, int threads, const char* ep);
  ~ka_ctx();

  // si in [0, NT).
  bool validSource(int si) const { return si >= 0 && si < manifest.NT; }
  // Bytes of one packed RGB frame, W x H x 3.
  size_t frameBytes() const { return size_t(manifest.W) * size_t(manifest.H) * 3; }

  // Target frame si copied into out (frameBytes()) and the crop composited into it.
  void pasteFrame(int si, const float* crop, uint8_t* out);
  // `frame` widened to RGBA (alpha 255) into out (W x H x 4).
  void frameToRgba(uint8_t* out) const;
};
