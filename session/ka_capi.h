#pragma once
// The engine context behind the C interface. The utterance runtime reads its members
// directly; hosts only see the opaque handle.
#include <atomic>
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
  ka::Manifest manifest;
  ka::Identity identity;
  ka::Drive drive;
  std::unique_ptr<ka::Renderer> renderer;
  std::unique_ptr<ka::Paste> paste;
  int32_t threads = 1;
  std::string ep;
  std::unique_ptr<ka::DriverCursor> target;
  std::vector<uint8_t> frame;
  const float* lastCrop = nullptr;
  // Set while an utterance runtime drives this context (one at a time).
  std::atomic<bool> uttAttached{false};

  ka_ctx(const char* bundleDir, const char* modelKey, int threads, const char* ep);
  ~ka_ctx();
};
