// Feeds arbitrary text through the key scanner and the manifest loader.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "bundle/ka_bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string dir = [] {
    char tmpl[] = "/tmp/ka_fuzz_manifest.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    return std::string(tmpl);
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Each key gets its own try, so a throw for one key still lets the others be scanned; a position
  // that is found must not lie past the end of the text.
  for (const char* key : {"W", "NT", "crop", "P_hevc", "format"}) {
    try {
      size_t pos = ka::manifest_key::scalarValuePos(text, key);
      if (pos != std::string::npos && pos > text.size()) abort();
      std::string v;
      ka::optStr(text, key, &v);
    } catch (const std::runtime_error&) {
    }
  }
  // The loader takes a folder and reads manifest.json inside it, so the input is written there, in
  // a folder made once per process.
  FILE* f = std::fopen((dir + "/manifest.json").c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  try {
    ka::Manifest m = ka::loadManifest(dir);
    // A manifest that loads must have all six sizes at 1 or more.
    if (m.NT < 1 || m.W < 1 || m.H < 1 || m.crop < 1 || m.M_src_w < 1 || m.M_src_h < 1) abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
