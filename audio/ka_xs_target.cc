/*
 * Loads a directory's target rows as floats, checking the file's size against the requested count
 * before allocating. kUpTo takes a bounded read; kExact and kAtLeast compare size / 4 with the
 * count and read only the first count floats.
 */
#include "audio/ka_xs_target.h"

#include <algorithm>
#include <limits>

#include "bundle/ka_manifest.h"

namespace ka {

XsTarget readXsTarget(const std::string& dir, uint64_t floats, XsFit fit) {
  XsTarget t;
  t.path = resolveMember(dir, "xs_target.bin");
  // The cap keeps floats * 4 + 3 below the uint64 limit; the + 3 lets 1 to 3 trailing bytes pass
  // the bound.
  constexpr uint64_t kMaxFloats = std::numeric_limits<uint64_t>::max() / 4 - 1;
  if (fit == XsFit::kUpTo) {
    t.read = files::readBounded(t.path, std::min(floats, kMaxFloats) * 4 + 3, t.values);
    return t;
  }
  uint64_t size = 0;
  const files::Fd fd = files::openRegular(t.path, &size);
  if (!fd) return t;
  const uint64_t have = size / 4;
  if (have < floats) {
    t.read = {files::Read::kTooSmall, size};
  } else if (fit == XsFit::kExact && have > floats) {
    t.read = {files::Read::kTooLarge, size};
  } else {
    t.values.resize(size_t(floats));
    t.read = files::readExact(fd, size, floats * 4, t.values.data());
    if (!t.read) std::vector<float>().swap(t.values);
  }
  return t;
}

}  // namespace ka
