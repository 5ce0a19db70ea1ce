#include "kernels/ka_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

constexpr int64_t kMaxFileBytes = int64_t(1) << 28;

// stb_image 2.27 trusts a JPEG's Huffman tables: a table that declares more than 256
// codes makes it write past its code-length table, and a scan that names a table no DHT
// defined makes it decode with uninitialised tables (reads far outside them). Walk the
// marker segments the way its decoder meets them (entropy-coded data included, so tables
// between progressive scans are seen too) and refuse both before decoding. Bytes past the
// end read as 0, as in stb.
bool jpegHuffmanTablesSafe(const uint8_t* p, size_t n) {
  // A JPEG, as stb tells one: fill bytes 0xFF, then SOI.
  size_t i = 0;
  while (i < n && p[i] == 0xFF) ++i;
  if (i == 0 || i >= n || p[i] != 0xD8) return true;
  ++i;
  auto at = [&](size_t k) -> unsigned { return k < n ? p[k] : 0u; };
  bool defined[2][4] = {};  // [DC, AC][table id]
  bool progressive = false;
  while (i + 1 < n) {
    if (p[i] != 0xFF) {  // entropy-coded data, or bytes the decoder skips
      ++i;
      continue;
    }
    const unsigned m = p[i + 1];
    if (m == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {  // stuffed zero, TEM, RSTn, SOI
      i += 2;
      continue;
    }
    if (m == 0xD9) return true;  // EOI: the decoder reads no further
    const size_t len = (at(i + 2) << 8) | at(i + 3);
    if (m == 0xC2) progressive = true;
    if (m == 0xC4) {
      size_t q = i + 4;
      for (long left = long(len) - 2; left > 0;) {
        const unsigned tc = at(q) >> 4, th = at(q) & 15;
        unsigned codes = 0;
        for (int k = 0; k < 16; ++k) codes += at(q + 1 + k);
        if (codes > 256) return false;
        if (tc < 2 && th < 4) defined[tc][th] = true;
        q += 17 + codes;
        left -= 17 + long(codes);
      }
    }
    if (m == 0xDA) {
      // A baseline scan decodes with both tables of each component; a progressive one
      // with its DC tables (spectral start 0) or its AC tables.
      const unsigned ns = at(i + 4);
      const bool dcScan = at(i + 5 + 2 * size_t(ns)) == 0;
      for (unsigned c = 0; c < ns; ++c) {
        const unsigned t = at(i + 6 + 2 * size_t(c)), td = t >> 4, ta = t & 15;
        if ((!progressive || dcScan) && td < 4 && !defined[0][td]) return false;
        if ((!progressive || !dcScan) && ta < 4 && !defined[1][ta]) return false;
      }
    }
    i += 2 + len;
  }
  return true;
}

// stb_image 2.27 copies a first, empty IDAT chunk from a null buffer (undefined, though
// no byte moves). Empty IDAT chunks carry no image data: drop them before decoding.
void dropEmptyPngIdat(std::vector<uint8_t>& f) {
  static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (f.size() < 8 || std::memcmp(f.data(), kSig, 8) != 0) return;
  size_t i = 8;
  while (f.size() - i >= 8) {  // a chunk header; its CRC may be cut off
    const uint64_t len = (uint64_t(f[i]) << 24) | (uint64_t(f[i + 1]) << 16) | (uint64_t(f[i + 2]) << 8) | f[i + 3];
    if (std::memcmp(&f[i + 4], "IEND", 4) == 0) return;
    if (len == 0 && std::memcmp(&f[i + 4], "IDAT", 4) == 0) {
      f.erase(f.begin() + std::ptrdiff_t(i), f.begin() + std::ptrdiff_t(std::min(f.size(), i + 12)));
      continue;
    }
    if (len > f.size() - i - 8 || f.size() - i - 8 - len < 4) return;
    i += 12 + size_t(len);
  }
}

}  // namespace

std::vector<uint8_t> loadImageRGB(const std::string& path, int* w, int* h) {
  const std::string fail = "decode failed: " + path;
  // One read of the whole file: the checks below and the decoder see the same bytes.
  std::vector<uint8_t> file;
  {
    // O_NONBLOCK: a FIFO under the name must not block the open; fstat refuses it below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    FILE* f = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
    if (!f) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error(fail);
    }
    std::unique_ptr<FILE, int (*)(FILE*)> closer(f, std::fclose);
    struct stat st;
    if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) throw std::runtime_error(fail);
    const int64_t size = st.st_size;
    if (size > kMaxFileBytes) throw std::runtime_error(fail);
    file.resize(size_t(size));
    if (size > 0 && std::fread(file.data(), 1, file.size(), f) != file.size()) throw std::runtime_error(fail);
  }
  if (file.empty() || file.size() > size_t(INT32_MAX)) throw std::runtime_error(fail);
  if (!jpegHuffmanTablesSafe(file.data(), file.size())) throw std::runtime_error(fail);
  dropEmptyPngIdat(file);
  const int len = int(file.size());
  int iw = 0, ih = 0, comp = 0;
  if (!stbi_info_from_memory(file.data(), len, &iw, &ih, &comp)) throw std::runtime_error(fail);
  if (iw < 1 || ih < 1 || iw > kMaxImageSide || ih > kMaxImageSide || int64_t(iw) * ih > kMaxImagePixels)
    throw std::runtime_error(fail);
  std::unique_ptr<stbi_uc, void (*)(void*)> px(stbi_load_from_memory(file.data(), len, &iw, &ih, &comp, 3),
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
