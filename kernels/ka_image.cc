#include "kernels/ka_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace ka {
namespace {

// stb_image's buffers come from blocks the decoding thread keeps: a frame source decodes
// one frame after another of the same size on its thread, and blocks of a frame's size
// taken from the allocator and given back every frame would be mapped and faulted in
// afresh each time. A block carries its capacity in a header in front of it; a request is
// served by the smallest free block that holds it. What is kept follows the frames the
// thread decodes now, not the largest image it ever met: after each decode, a kept block
// that none of the last kRecentDecodes decodes took is given back, and a block more than
// twice a request's size is not taken for it (a huge image's blocks would otherwise serve,
// and so stay with, the frames after it). The cache is bounded, and released when the
// thread ends.
struct BlockCache {
  // Header: capacity, then the decode that last took the block. 32 bytes keep the block
  // 32-byte aligned, as malloc's 16 or better.
  static constexpr size_t kHeader = 32;
  static constexpr size_t kMaxFree = 16;
  static constexpr size_t kMaxKeptBytes = size_t(256) << 20;
  // More than one, so that the blocks of steady frames outlive a one-off image between them.
  static constexpr uint64_t kRecentDecodes = 4;

  std::vector<unsigned char*> free;  // headers of kept blocks
  size_t keptBytes = 0;              // capacity of the blocks in `free`
  uint64_t decodes = 0;              // decodes begun on this thread

  static size_t& capOf(unsigned char* head) { return *reinterpret_cast<size_t*>(head); }
  static uint64_t& takenIn(unsigned char* head) { return reinterpret_cast<uint64_t*>(head)[1]; }

  void* take(size_t sz) {
    // The smallest fit; of equal ones the last taken, so that a spare one ages out.
    size_t best = free.size();
    for (size_t i = 0; i < free.size(); ++i) {
      const size_t cap = capOf(free[i]);
      if (cap < sz || cap - sz > sz) continue;
      if (best == free.size() || cap < capOf(free[best]) ||
          (cap == capOf(free[best]) && takenIn(free[i]) > takenIn(free[best])))
        best = i;
    }
    unsigned char* head;
    if (best < free.size()) {
      head = free[best];
      free[best] = free.back();
      free.pop_back();
      keptBytes -= capOf(head);
    } else {
      if (sz > SIZE_MAX - 2 * kHeader) return nullptr;
      const size_t bytes = (kHeader + sz + kHeader - 1) / kHeader * kHeader;
      head = static_cast<unsigned char*>(std::aligned_alloc(kHeader, bytes));
      if (!head) return nullptr;
      capOf(head) = bytes - kHeader;
    }
    takenIn(head) = decodes;
    return head + kHeader;
  }

  void give(void* p) {
    if (!p) return;
    unsigned char* head = static_cast<unsigned char*>(p) - kHeader;
    if (free.size() >= kMaxFree || keptBytes + capOf(head) > kMaxKeptBytes) {
      std::free(head);
      return;
    }
    try {
      free.push_back(head);
    } catch (...) {
      std::free(head);
      return;
    }
    keptBytes += capOf(head);
  }

  // oldSz: the bytes of p in use (SIZE_MAX when not known: the whole block moves).
  void* grow(void* p, size_t oldSz, size_t sz) {
    if (!p) return take(sz);
    const size_t cap = capOf(static_cast<unsigned char*>(p) - kHeader);
    if (cap >= sz) return p;
    void* q = take(sz);
    if (!q) return nullptr;  // p stays valid, as with realloc
    std::memcpy(q, p, std::min(oldSz, cap));
    give(p);
    return q;
  }

  // After a decode: gives back the kept blocks the recent decodes did not take.
  void trim() {
    for (size_t i = 0; i < free.size();) {
      unsigned char* head = free[i];
      if (decodes - takenIn(head) < kRecentDecodes) {
        ++i;
        continue;
      }
      keptBytes -= capOf(head);
      std::free(head);
      free[i] = free.back();
      free.pop_back();
    }
  }

  ~BlockCache() {
    for (unsigned char* head : free) std::free(head);
  }
};

BlockCache& blocks() {
  thread_local BlockCache cache;
  return cache;
}

void* stbTake(size_t sz) { return blocks().take(sz); }
void* stbGrow(void* p, size_t oldSz, size_t sz) { return blocks().grow(p, oldSz, sz); }
void stbGive(void* p) { blocks().give(p); }

}  // namespace
}  // namespace ka

#define STBI_MALLOC(sz) ka::stbTake(sz)
#define STBI_REALLOC(p, newsz) ka::stbGrow(p, SIZE_MAX, newsz)
#define STBI_REALLOC_SIZED(p, oldsz, newsz) ka::stbGrow(p, oldsz, newsz)
#define STBI_FREE(p) ka::stbGive(p)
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
// A file buffer larger than this is given back after its decode rather than kept.
constexpr size_t kKeptFileBytes = size_t(64) << 20;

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

void decodeImageRGB(const std::string& path, const ImageUse& use) {
  auto fail = [&path] { return std::runtime_error("decode failed: " + path); };
  // One read of the whole file: the checks below and the decoder see the same bytes. The
  // buffer is the thread's, kept for its next decode unless it grew past its bound.
  thread_local std::vector<uint8_t> file;
  // The sizes of the recent decodes' files, by decode number.
  thread_local size_t recentFileBytes[BlockCache::kRecentDecodes] = {};
  BlockCache& cache = blocks();
  ++cache.decodes;
  struct Release {
    std::vector<uint8_t>& f;
    BlockCache& c;
    size_t (&recent)[BlockCache::kRecentDecodes];
    ~Release() {
      c.trim();
      // The file buffer follows the blocks' rule: kept while the recent files needed
      // about as much (vector growth may have doubled it).
      recent[c.decodes % BlockCache::kRecentDecodes] = f.size();
      const size_t need = *std::max_element(std::begin(recent), std::end(recent));
      if (f.capacity() > kKeptFileBytes || f.capacity() / 2 > need) std::vector<uint8_t>().swap(f);
    }
  } release{file, cache, recentFileBytes};
  {
    // O_NONBLOCK: a FIFO under the name must not block the open; fstat refuses it below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    FILE* f = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
    if (!f) {
      if (fd >= 0) ::close(fd);
      throw fail();
    }
    std::unique_ptr<FILE, int (*)(FILE*)> closer(f, std::fclose);
    struct stat st;
    if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) throw fail();
    const int64_t size = st.st_size;
    if (size > kMaxFileBytes) throw fail();
    file.resize(size_t(size));
    if (size > 0 && std::fread(file.data(), 1, file.size(), f) != file.size()) throw fail();
  }
  if (file.empty() || file.size() > size_t(INT32_MAX)) throw fail();
  if (!jpegHuffmanTablesSafe(file.data(), file.size())) throw fail();
  dropEmptyPngIdat(file);
  const int len = int(file.size());
  int iw = 0, ih = 0, comp = 0;
  if (!stbi_info_from_memory(file.data(), len, &iw, &ih, &comp)) throw fail();
  if (iw < 1 || ih < 1 || iw > kMaxImageSide || ih > kMaxImageSide || int64_t(iw) * ih > kMaxImagePixels)
    throw fail();
  std::unique_ptr<stbi_uc, void (*)(void*)> px(stbi_load_from_memory(file.data(), len, &iw, &ih, &comp, 3),
                                               stbi_image_free);
  if (!px || iw < 1 || ih < 1 || int64_t(iw) * ih > kMaxImagePixels) throw fail();
  use(px.get(), iw, ih);
}

std::vector<uint8_t> loadImageRGB(const std::string& path, int* w, int* h) {
  std::vector<uint8_t> out;
  decodeImageRGB(path, [&](const uint8_t* rgb, int iw, int ih) {
    out.assign(rgb, rgb + size_t(int64_t(iw) * ih * 3));
    *w = iw;
    *h = ih;
  });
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
