// Identity arrays, the idle-loop track and the checks of the members they read.
#include "bundle/ka_identity.h"

#include <immintrin.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "bundle/ka_driver.h"
#include "bundle/ka_files.h"
#include "kernels/ka_log.h"

namespace ka {

// ---------------------------------------------------------------------------
// Identity arrays and idle-loop tracks.

namespace {

constexpr const char* kDash = "\xE2\x80\x94";

// a * b * ... in 64 bits; false when the product does not fit.
bool mulU64(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }

// NT x factors... bytes; a manifest whose numbers make that overflow is refused by name.
uint64_t memberBytes(const char* member, int32_t nt, int32_t crop, std::initializer_list<uint64_t> factors) {
  // Starts from NT and multiplies in each factor: for P.f16 with NT = 1000 at crop 256, that is
  // 1000 x 65536 x 6 = 393216000 bytes.
  uint64_t n = uint64_t(nt);
  for (uint64_t f : factors)
    if (!mulU64(n, f, &n))
      throw std::runtime_error(std::string("ka::Identity: the size of ") + member + " for NT=" + std::to_string(nt) +
                               " at crop " + std::to_string(crop) + " does not fit 64 bits " + kDash + " refusing");
  return n;
}

// The whole member mapped read-only, copy-on-write; its size must be exactly `length`.
files::Mapping mapFile(const std::string& path, uint64_t length) {
  std::string why;
  // Given a length, mapRegular fails with "size mismatch" unless the file is exactly that long, so
  // a truncated or padded member never maps.
  files::Mapping m = files::mapRegular(path, &why, length);
  if (!m) throw std::runtime_error(why + " " + path);
  return m;
}

// Exactly n values of T. The size is checked before anything is allocated, so a count
// from a damaged manifest cannot ask for gigabytes; the byte past them catches growth since.
template <class T>
std::vector<T> readRaw(const std::string& path, uint64_t n) {
  uint64_t size = 0;
  files::Fd fd = files::openRegular(path, &size);
  if (!fd) throw std::runtime_error("cannot open " + path);
  uint64_t bytes = 0;
  // Refused before the vector is allocated when n x sizeof(T) overflows or differs from the file's
  // size.
  if (!mulU64(n, sizeof(T), &bytes) || size != bytes) throw std::runtime_error("size mismatch " + path);
  std::vector<T> out(size_t(n), T(0));
  // whole = true also rejects a byte past the expected end, catching a file that grew after its
  // size was taken.
  if (!files::readExact(fd, size, bytes, out.data(), true)) throw std::runtime_error("size mismatch " + path);
  return out;
}

bool rowFinite(const float* t) {
  for (int j = 0; j < 6; ++j)
    if (!std::isfinite(t[j])) return false;
  return true;
}

}  // namespace

Identity::Identity(const Manifest& m) : manifest(m), NT(m.NT) {
  const int32_t side = m.crop;
  try {
    // Checked first, since a zero NT or crop would give zero-byte members and empty arrays.
    if (NT < 1 || side < 1)
      throw std::runtime_error("ka::Identity: manifest carries NT=" + std::to_string(NT) + " and crop=" +
                               std::to_string(side) + "; both must be at least 1");
    ensureIdentityMembers(m);
    const uint64_t crop2 = uint64_t(side) * uint64_t(side);
    pooledMap = mapFile(resolveMember(m.dir, "pooled64.f16"), memberBytes("pooled64.f16", NT, side, {kPooledBytes}));

    const std::string rawPath = resolveMember(m.dir, "P.f16");
    const std::string redPath = resolveMember(m.dir, "fs_red.f16");
    const bool rawOpens = memberOpens(rawPath);
    const bool redOpens = memberOpens(redPath);
    // P.f16, when it opens, is used instead of the video prior; fs_red.f16 is mapped separately
    // below, alongside either.
    if (rawOpens) {
      pMap = mapFile(rawPath, memberBytes("P.f16", NT, side, {crop2, 6}));
    } else if (!redOpens) {
      // The default name applies when the manifest leaves P_hevc unset; only the path is recorded
      // here, and prior() opens the cursor on first use.
      std::string hevc = "P_hevc.mov";
      if (m.P_hevc.get(&hevc)) checkMemberName(hevc, "P_hevc");
      const std::string video = resolveMember(m.dir, hevc);
      // The member check saw a prior; if none of them opens now the director would be
      // handed a null pointer, so this is refused like a missing prior.
      if (!memberOpens(video))
        throw std::runtime_error("this bundle's warp prior does not open: neither " + rawPath + " nor " + redPath +
                                 " is readable and its P_hevc member '" + hevc + "' cannot be opened (" + video +
                                 ") " + kDash +
                                 " the renderer has no warp prior and ka::Identity would hand it a null pointer. "
                                 "REFUSING to create a session.");
      priorPath = video;
    }
    if (redOpens) fsRedMap = mapFile(redPath, memberBytes("fs_red.f16", NT, side, {kFsRedBytes}));

    const std::string mPath = resolveMember(m.dir, "M.f32");
    // Six floats per source frame, read into memory rather than mapped because rescaleM rewrites
    // them.
    transforms = readRaw<float>(mPath, memberBytes("M.f32", NT, side, {6}));
    for (int k = 0; k < NT; ++k)
      if (!rowFinite(M(k)))
        throw std::runtime_error("ka::Identity: " + mPath + " carries a paste transform that is not finite for source frame " +
                                 std::to_string(k) + " " + kDash + " refusing to paste with it");
    // The second finiteness pass catches entries that become infinite once scaled and narrowed
    // back to float.
    rescaleM(m);
    for (int k = 0; k < NT; ++k)
      if (!rowFinite(M(k)))
        throw std::runtime_error("ka::Identity: " + mPath + " paste transform of source frame " + std::to_string(k) +
                                 " is not finite once rescaled to the " + std::to_string(m.W) + "x" +
                                 std::to_string(m.H) + " canvas " + kDash + " refusing to paste with it");
  } catch (...) {
    // Releases whichever of the three mappings were already made, then rethrows the original
    // exception unchanged.
    unmapAll();
    throw;
  }
}

Identity::~Identity() {
  if (priorCursor)
    log::write("[ka-prior] closed: %ld source seek(s) over the session (%s)\n", long(priorCursor->seeks()),
               priorCursor->name.c_str());
  unmapAll();
}

void Identity::unmapAll() {
  pooledMap.reset();
  pMap.reset();
  fsRedMap.reset();
}

const uint16_t* Identity::P(int si) const {
  if (pMap.data())
    return reinterpret_cast<const uint16_t*>(pMap.data() + uint64_t(si) * uint64_t(crop()) * uint64_t(crop()) * 6);
  int got = -1;
  // With no mapped P.f16 the pointer comes from pullAt on the prior cursor, which prior() opens on
  // its first call.
  return reinterpret_cast<const uint16_t*>(prior()->pullAt(si, &got));
}

void Identity::copyP(int si, uint16_t* dst) const {
  const size_t bytes = size_t(crop()) * size_t(crop()) * 6;
  if (pMap.data()) {
    std::memcpy(dst, pMap.data() + uint64_t(si) * bytes, bytes);
    return;
  }
  prior()->pullAt(si, reinterpret_cast<uint8_t*>(dst));
}

void Identity::floatP(int si, float* dst) const {
  // n counts halves, so the byte offset si x n x 2 equals P's si x crop x crop x 6.
  const size_t n = size_t(crop()) * size_t(crop()) * 3;
  if (pMap.data()) {
    halfToFloat(reinterpret_cast<const uint16_t*>(pMap.data() + uint64_t(si) * n * 2), dst, n);
    return;
  }
  // readAt hands the frame to the callback, which widens it before readAt returns.
  prior()->readAt(si, [&](const uint8_t* f) { halfToFloat(reinterpret_cast<const uint16_t*>(f), dst, n); });
}

void Identity::walkP(int si) const {
  // Nothing to keep in step for a mapped or reduced-only prior, and no cursor is opened for it.
  if (priorPath.empty()) return;
  int got = -1;
  prior()->pullAt(si, &got);
}

DriverCursor* Identity::prior() const {
  // Lock-free once published; this acquire pairs with the release store below so a caller sees the
  // cursor fully built.
  if (DriverCursor* c = priorReady.load(std::memory_order_acquire)) return c;
  std::lock_guard<std::mutex> lk(priorMutex);
  // A failed opening stores nothing, so the next call tries again.
  if (!priorCursor) priorCursor = DriverCursor::openPrior(manifest, 2, 11);
  priorReady.store(priorCursor.get(), std::memory_order_release);
  return priorCursor.get();
}

std::string Identity::priorBackend() const {
  // Same order as the constructor's choice: mapped P.f16, then the video; a bundle with only
  // fs_red.f16 reports none.
  if (pMap.data()) return "mmap P.f16";
  if (!priorPath.empty()) return prior()->name;
  return "none";
}

// Returns 0 without a video prior, so asking never opens a cursor.
size_t Identity::priorResidentBytes() const { return priorPath.empty() ? 0 : prior()->residentBytes(); }

uint64_t Identity::priorSeeks() const { return priorPath.empty() ? 0 : prior()->seeks(); }

void Identity::rescaleM(const Manifest& m) {
  // A missing or non-positive stamp is refused even where no rescale would be needed.
  if (m.M_src_w <= 0 || m.M_src_h <= 0)
    throw std::runtime_error(std::string("ka::Identity: manifest carries no paste-space stamp (M_src_w/M_src_h) ") +
                             kDash + " refusing to paste M without knowing the space it was authored in");
  if (m.M_src_w == m.W && m.M_src_h == m.H) return;
  const double sx = double(m.W) / double(m.M_src_w);
  const double sy = double(m.H) / double(m.M_src_h);
  // Entries 0-2 of each row scale by sx and 3-5 by sy, in double: authored at 512 x 512 for a 1024
  // x 768 canvas, sx = 2 and sy = 1.5, so [a b c d e f] becomes [2a 2b 2c 1.5d 1.5e 1.5f].
  for (size_t k = 0; k + 6 <= transforms.size(); k += 6) {
    for (size_t j = 0; j < 3; ++j) transforms[k + j] = float(double(transforms[k + j]) * sx);
    for (size_t j = 3; j < 6; ++j) transforms[k + j] = float(double(transforms[k + j]) * sy);
  }
}

Drive loadDrive(const Manifest& m) {
  // frames = 0 passes and gives an empty track whose three members must each be zero bytes long.
  if (m.frames < 0)
    throw std::runtime_error("drive: the manifest says frames=" + std::to_string(m.frames) +
                             "; an idle-loop track cannot have a negative length");
  Drive d;
  d.frames = m.frames;
  const uint64_t n = uint64_t(m.frames);
  d.xs = readRaw<float>(resolveMember(m.dir, "drive/xs.f32"), n * KA_KP_FLOATS);
  d.xd = readRaw<float>(resolveMember(m.dir, "drive/xd.f32"), n * KA_KP_FLOATS);
  d.si = readRaw<int32_t>(resolveMember(m.dir, "drive/si.i32"), n);
  // Every si indexes the identity arrays, so each must lie in [0, NT).
  for (int32_t s : d.si)
    if (s < 0 || s >= m.NT) throw std::runtime_error("drive: si out of range");
  return d;
}

void halfToFloat(const uint16_t* src, float* dst, size_t n) {
  // _cvtsh_ss converts one value per call with the F16C instruction.
  for (size_t i = 0; i < n; ++i) dst[i] = _cvtsh_ss(src[i]);
}

// ---------------------------------------------------------------------------
// Warp-prior member check.

namespace {

bool memberExists(const Manifest& m, const std::string& name) {
  // stat rather than openRegular: anything present under the name counts, a directory included.
  struct stat st;
  return ::stat(resolveMember(m.dir, name).c_str(), &st) == 0;
}

}  // namespace

void ensureIdentityMembers(const Manifest& m) {
  std::string rgb = "P.f16";
  if (m.P_rgb.get(&rgb)) checkMemberName(rgb, "P_rgb");
  const bool raw = memberExists(m, "P.f16");
  const bool red = memberExists(m, "fs_red.f16");
  // Refused only when a renamed raw prior exists while neither P.f16 nor fs_red.f16 does; beside
  // P.f16 a renamed one passes, since P.f16 is what the constructor maps.
  if (rgb != "P.f16" && memberExists(m, rgb) && !raw && !red)
    throw std::runtime_error(
        "this bundle's manifest names its raw warp prior '" + rgb +
        "' (P_rgb) but ka::Identity maps the welded name P.f16 and would find nothing " + kDash +
        " it maps NOTHING silently and Identity::P(si) is then an offset from a null pointer. REFUSING rather than "
        "rendering off a prior nothing will read.");
  if (raw || red) return;
  std::string hevc;
  if (!m.P_hevc.get(&hevc))
    throw std::runtime_error("this bundle carries neither " + rgb +
                             " nor fs_red.f16, and its manifest names no P_hevc member to play one from " + kDash +
                             " the renderer has no warp prior and ka::Identity would hand it a null pointer. "
                             "REFUSING to create a session.");
  checkMemberName(hevc, "P_hevc");
  if (!memberExists(m, hevc))
    throw std::runtime_error("this bundle's manifest names P_hevc '" + hevc + "' and the file is not there (" +
                             resolveMember(m.dir, hevc) + ") " + kDash +
                             " the renderer has no warp prior. REFUSING to create a session.");
}

}  // namespace ka
