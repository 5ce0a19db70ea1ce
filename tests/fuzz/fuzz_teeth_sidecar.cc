// Feeds arbitrary text to the teeth member loader as the bank sidecar of an otherwise
// complete bundle; a record that loads is put through the reorder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "teeth/ka_bundle_tessera.h"

namespace {

// Writes size bytes to path and aborts on an open failure or a short write; a zero size makes an
// empty file without calling fwrite.
void put(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) abort();
  if (size && std::fwrite(data, 1, size, f) != size) abort();
  std::fclose(f);
}

void put(const std::string& path, const std::string& text) {
  put(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The bundle is built once: a manifest with bank_pix_fmt rgb24 and small placeholder members, so
// between runs only the bank sidecar changes.
const std::string& bundleDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/ka_fuzz_sidecar.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    const std::string d = tmpl;
    put(d + "/manifest.json", "{\"tessera\":{\"bank_pix_fmt\":\"rgb24\"}}");
    put(d + "/tessera_bank.v1.mp4", "track");
    put(d + "/tessera_head.v1.pt", "pt");
    put(d + "/tessera_head.v1.json", "{}");
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = bundleDir();
  // Each run overwrites the sidecar with the input, leaving the other members as they are.
  put(dir + "/tessera_bank.v1.json", data, size);
  try {
    const ka::TesseraAttachInputs m = ka::loadTesseraMembers(dir);
    // A record that loads must have 1 to 1024 donors and band sides of at least 1.
    if (m.n_donors < 1 || m.n_donors > 1024 || m.band_w < 1 || m.band_h < 1) abort();
    const uint64_t bytes = uint64_t(m.n_donors) * uint64_t(m.band_h) * uint64_t(m.band_w) * 3;
    // The reorder runs only at 8 MiB (8 << 20 = 8,388,608 bytes) or less; 1024 donors of 64 x 40
    // bands take 1024 * 40 * 64 * 3 = 7,864,320 bytes and are reordered.
    if (bytes <= (uint64_t(8) << 20)) {
      // The track is filled with 1 and the donors with 0, so a donor byte still 0 afterwards shows
      // a slot the reorder never wrote.
      std::vector<uint8_t> track(bytes, 1), donors(bytes, 0);
      ka::reorderTrackToDonor(m, track.data(), donors.data());
      for (uint8_t b : donors)
        if (b != 1) abort();  // a permutation writes every donor slot
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
