// Manifest reader, key scanner and member names.
//
// The manifest is not parsed as a JSON tree: each key is found by scanning for quoted
// occurrences followed by a colon, with a bracket depth to tell top-level keys from
// nested ones. A scalar key that occurs twice where it counts is refused, never picked.
#include "bundle/ka_manifest.h"

#include <fcntl.h>
#include <immintrin.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "bundle/ka_driver.h"
#include "bundle/ka_expand.h"
#include "bundle/ka_zeb.h"
#include "kernels/ka_env.h"
#include "kernels/ka_log.h"

namespace ka {
namespace manifest_key {

namespace {
bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

std::vector<KeyHit> keyHits(const std::string& text, const char* key) {
  if (!key) throw std::logic_error("manifest_key::keyHits: null key");
  const size_t klen = std::strlen(key);
  std::vector<KeyHit> hits;
  const size_t n = text.size();
  int64_t depth = 0;
  size_t i = 0;
  while (i < n) {
    char c = text[i];
    if (c == '[' || c == '{') {
      ++depth;
      ++i;
    } else if (c == ']' || c == '}') {
      --depth;
      ++i;
    } else if (c == '"') {
      size_t j = i + 1;
      while (j < n && text[j] != '"') j += (text[j] == '\\') ? 2 : 1;
      if (j >= n) break;  // unterminated string ends the scan
      size_t after = j + 1;
      size_t p = after;
      while (p < n && isWs(text[p])) ++p;
      if (p < n && text[p] == ':' && j - (i + 1) == klen && text.compare(i + 1, klen, key) == 0) {
        size_t v = p + 1;
        while (v < n && isWs(text[v])) ++v;
        KeyHit h;
        h.value = v;
        h.depth = static_cast<uint32_t>(depth < 0 ? 0 : depth);
        h.scalar = v < n && text[v] != '[' && text[v] != '{';
        hits.push_back(h);
      }
      i = after;
    } else {
      ++i;
    }
  }
  return hits;
}

size_t scalarValuePos(const std::string& text, const char* key) {
  std::vector<KeyHit> scal;
  for (const KeyHit& h : keyHits(text, key))
    if (h.scalar) scal.push_back(h);
  std::vector<KeyHit> top;
  for (const KeyHit& h : scal)
    if (h.depth == 1) top.push_back(h);
  const std::vector<KeyHit>* listed = nullptr;
  if (top.size() == 1) return size_t(top[0].value);
  if (top.size() >= 2) {
    listed = &top;
  } else if (scal.size() == 1) {
    return size_t(scal[0].value);
  } else if (scal.size() >= 2) {
    listed = &scal;
  } else {
    return std::string::npos;
  }
  std::string offs;
  for (size_t k = 0; k < listed->size(); ++k) {
    if (k) offs += ", ";
    offs += "byte " + std::to_string((*listed)[k].value);
  }
  throw std::runtime_error(
      std::string("manifest: key \"") + key + "\" is AMBIGUOUS \xE2\x80\x94 " + std::to_string(listed->size()) +
      " scalar occurrences (" + offs +
      "). A loader that picks one silently installs a number nobody checks. Rename the colliding key (a nested "
      "block must not reuse a name the bundle loader reads: NT/frame_count, H, W, crop/crop_size, amount, sigma, "
      "ksize, frames, M_src_w/paste_source_width, M_src_h/paste_source_height), or produce the bundle with the "
      "legacy manifest layout.");
}

}  // namespace manifest_key

namespace {

constexpr double kAbsent = -1e300;

std::string readFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot open " + path);
  std::string out;
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    throw std::runtime_error("cannot open " + path);
  }
  out.resize(size_t(size));
  size_t got = size ? std::fread(out.data(), 1, out.size(), f) : 0;
  std::fclose(f);
  if (got != out.size()) throw std::runtime_error("short read " + path);
  return out;
}

// strtod in the "C" locale whatever the host set: manifests always use '.'.
double parseNumber(const char* p) {
  static locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(p, nullptr, c);
}

const char* findKey(const std::string& text, const char* key) {
  size_t pos = manifest_key::scalarValuePos(text, key);
  if (pos == std::string::npos) throw std::runtime_error(std::string("manifest: missing key ") + key);
  return text.c_str() + pos;
}

std::string strField(const std::string& text, const char* key) {
  const char* v = findKey(text, key);
  if (*v != '"') throw std::runtime_error(std::string("manifest: bad string ") + key);
  const char* end = std::strchr(v + 1, '"');
  if (!end) throw std::runtime_error(std::string("manifest: bad string ") + key);
  return std::string(v + 1, end);
}

double numFieldEither(const std::string& text, const char* key, const char* alt) {
  for (const char* k : {key, alt}) {
    size_t pos = manifest_key::scalarValuePos(text, k);
    if (pos == std::string::npos) continue;
    double d = parseNumber(text.c_str() + pos);
    if (d != kAbsent) return d;
  }
  throw std::runtime_error(std::string("manifest: missing key ") + key + "/" + alt);
}

double numField(const std::string& text, const char* key) { return parseNumber(findKey(text, key)); }

// An integer field: truncated toward zero; a value that is not finite or does not fit
// 32 bits is refused by name rather than narrowed into something else.
int32_t toInt32(double d, const char* key) {
  if (!std::isfinite(d) || d <= -2147483649.0 || d >= 2147483648.0)
    throw std::runtime_error(std::string("manifest: value of ") + key + " is out of range for a 32-bit integer");
  return static_cast<int32_t>(d);
}

float toFloat(double d, const char* key) {
  if (!std::isfinite(d) || std::fabs(d) > double(std::numeric_limits<float>::max()))
    throw std::runtime_error(std::string("manifest: value of ") + key + " is not a finite float");
  return static_cast<float>(d);
}

// Width or height of the paste space: first key unless absent or -1e300, then the second.
bool stampValue(const std::string& text, const char* key, const char* alt, double* out) {
  for (const char* k : {key, alt}) {
    size_t pos = manifest_key::scalarValuePos(text, k);
    if (pos == std::string::npos) continue;
    double d = parseNumber(text.c_str() + pos);
    if (d == kAbsent) continue;
    *out = d;
    return true;
  }
  return false;
}

struct Alias {
  const char* legacy;
  const char* canonical;
};
constexpr Alias kExact[] = {
    {"P.f16", "source_frames.f16"},
    {"P_hevc.mov", "source_frames.hevc"},
    {"a2x_enc_stream.onnx", "audio_motion_encoder.onnx"},
    {"a2x_dec.onnx", "audio_motion_decoder.onnx"},
    {"M.f32", "paste_transform.f32"},
    {"mask_512.u8", "paste_mask.u8"},
    {"pooled64.f16", "pooled_features.f16"},
    {"fs_red.f16", "feature_synth.f16"},
    {"xs_target.bin", "target_keypoints.bin"},
};

bool startsWith(const std::string& s, std::string_view p) { return s.size() >= p.size() && s.compare(0, p.size(), p) == 0; }
bool endsWith(const std::string& s, std::string_view p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

std::string canonicalMember(const std::string& name) {
  static const std::string kModelPfx = "model_b";
  static const std::string kOnnx = ".onnx";
  static const std::string kDrive = "drive/";
  for (const Alias& a : kExact)
    if (name == a.legacy) return a.canonical;
  if (name.size() > 12 && startsWith(name, kModelPfx) && endsWith(name, kOnnx)) {
    std::string mid = name.substr(kModelPfx.size(), name.size() - kModelPfx.size() - kOnnx.size());
    size_t u = mid.find('_');
    std::string head = u == std::string::npos ? mid : mid.substr(0, u);
    std::string tail = u == std::string::npos ? std::string() : mid.substr(u + 1);
    return "render_model.batch" + head + (tail.empty() ? "" : "." + tail) + ".onnx";
  }
  if (startsWith(name, kDrive)) {
    std::string rest = name.substr(kDrive.size());
    size_t dot = rest.find('.');
    std::string stem = dot == std::string::npos ? rest : rest.substr(0, dot);
    std::string ext = dot == std::string::npos ? std::string() : rest.substr(dot);
    if (stem == "xs") stem = "source_keypoints";
    else if (stem == "xd") stem = "driven_keypoints";
    else if (stem == "si") stem = "source_index";
    return "idle_loop/" + stem + ext;
  }
  return name;
}

bool opens(const std::string& p) {
  FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

}  // namespace

Manifest loadManifest(const std::string& path) {
  const std::string dir = resolveBundlePath(path);
  const std::string text = readFile(dir + "/manifest.json");
  if (strField(text, "format") != "ka-bundle-v0") throw std::runtime_error("not an ka-bundle-v0: " + dir);
  Manifest m;
  m.dir = dir;
  m.agent = strField(text, "agent");
  m.NT = toInt32(numFieldEither(text, "NT", "frame_count"), "NT");
  m.H = toInt32(numField(text, "H"), "H");
  m.W = toInt32(numField(text, "W"), "W");
  m.crop = toInt32(numFieldEither(text, "crop", "crop_size"), "crop");
  m.amount = toFloat(numField(text, "amount"), "amount");
  m.sigma = toFloat(numField(text, "sigma"), "sigma");
  m.ksize = toInt32(numField(text, "ksize"), "ksize");
  m.frames = toInt32(numField(text, "frames"), "frames");
  if (m.NT < 1 || m.H < 1 || m.W < 1 || m.crop < 1) throw std::runtime_error("manifest: bad dims");

  double sw = 0, sh = 0;
  bool hasW = stampValue(text, "M_src_w", "paste_source_width", &sw);
  bool hasH = stampValue(text, "M_src_h", "paste_source_height", &sh);
  if (hasW && hasH) {
    m.M_src_w = toInt32(sw, "M_src_w");
    m.M_src_h = toInt32(sh, "M_src_h");
  } else {
    if (env::equals("TOLVANE2_MSRC_MISSING_OK", "1")) {
      m.M_src_w = m.W;
      m.M_src_h = m.H;
      log::write(
          "[ka] WARNING TOLVANE2_MSRC_MISSING_OK=1: %s/manifest.json carries no paste-space stamp; "
          "ASSUMING M was authored on this %dx%d canvas. If it was not, the face pastes off-target"
          " and nothing will say so.\n",
          dir.c_str(), m.W, m.H);
    } else {
      throw std::runtime_error(
          dir + "/manifest.json declares no paste-space stamp (M_src_w/M_src_h, aka paste_source_width/height) "
                "\xE2\x80\x94 the canvas is " +
          std::to_string(m.W) + "x" + std::to_string(m.H) +
          ", so M cannot be placed: absence is not evidence that M was authored at that size. Re-stamp the bundle"
          ", or set TOLVANE2_MSRC_MISSING_OK=1 to restore the legacy assumption.");
    }
  }
  if (m.M_src_w < 1 || m.M_src_h < 1)
    throw std::runtime_error("manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)");
  return m;
}

std::string resolveMember(const std::string& dir, const std::string& name) {
  const std::string canon = canonicalMember(name);
  if (canon == name) return dir + "/" + name;
  const std::string legacy = dir + "/" + name;
  if (opens(legacy)) return legacy;
  const std::string alt = dir + "/" + canon;
  if (opens(alt)) return alt;
  return legacy;
}

void checkMemberName(const std::string& name, const char* key) {
  bool bad = name.empty() || name[0] == '/' || name.find('\\') != std::string::npos ||
             name.find('\0') != std::string::npos;
  for (size_t start = 0; !bad && start <= name.size();) {
    size_t k = name.find('/', start);
    if (k == std::string::npos) k = name.size();
    if (name.compare(start, k - start, "..") == 0) bad = true;
    start = k + 1;
  }
  if (bad)
    throw std::runtime_error(std::string("manifest: unsafe member name for ") + key + ": '" + name +
                             "' (must be a relative path inside the bundle)");
}

// ---------------------------------------------------------------------------
// Identity arrays and idle-loop tracks.

namespace {

constexpr const char* kDash = "\xE2\x80\x94";

// a * b * ... in 64 bits; false when the product does not fit.
bool mulU64(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }

// NT x factors... bytes; a manifest whose numbers make that overflow is refused by name.
uint64_t memberBytes(const char* member, int32_t nt, int32_t crop, std::initializer_list<uint64_t> factors) {
  uint64_t n = uint64_t(nt);
  for (uint64_t f : factors)
    if (!mulU64(n, f, &n))
      throw std::runtime_error(std::string("ka::Identity: the size of ") + member + " for NT=" + std::to_string(nt) +
                               " at crop " + std::to_string(crop) + " does not fit 64 bits " + kDash + " refusing");
  return n;
}

// The whole member mapped read-only, copy-on-write; its size must be exactly `length`.
Mapping mapFile(const std::string& path, uint64_t length) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 0 || uint64_t(st.st_size) != length) {
    ::close(fd);
    throw std::runtime_error("size mismatch " + path);
  }
  void* p = ::mmap(nullptr, size_t(length), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) throw std::runtime_error("mmap failed " + path);
  Mapping m;
  m.data = static_cast<const uint8_t*>(p);
  m.base = p;
  m.length = size_t(length);
  return m;
}

void unmap(Mapping& m) {
  if (m.base) ::munmap(m.base, m.length);
  m = Mapping();
}

// Exactly n values of T. The size is checked before anything is allocated, so a count
// from a damaged manifest cannot ask for gigabytes; the extra read catches growth since.
template <class T>
std::vector<T> readRaw(const std::string& path, uint64_t n) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot open " + path);
  struct stat st;
  uint64_t bytes = 0;
  if (::fstat(::fileno(f), &st) != 0 || !mulU64(n, sizeof(T), &bytes) || st.st_size < 0 ||
      uint64_t(st.st_size) != bytes) {
    std::fclose(f);
    throw std::runtime_error("size mismatch " + path);
  }
  std::vector<T> out(size_t(n), T(0));
  size_t got = n ? std::fread(out.data(), sizeof(T), size_t(n), f) : 0;
  char extra;
  bool atEnd = std::fread(&extra, 1, 1, f) == 0 && std::feof(f);
  std::fclose(f);
  if (got != n || !atEnd) throw std::runtime_error("size mismatch " + path);
  return out;
}

bool rowFinite(const float* t) {
  for (int j = 0; j < 6; ++j)
    if (!std::isfinite(t[j])) return false;
  return true;
}

}  // namespace

Identity::Identity(const Manifest& m) : NT(m.NT), crop(m.crop), manifest(m) {
  try {
    if (NT < 1 || crop < 1)
      throw std::runtime_error("ka::Identity: manifest carries NT=" + std::to_string(NT) + " and crop=" +
                               std::to_string(crop) + "; both must be at least 1");
    ensureIdentityMembers(m);
    const uint64_t crop2 = uint64_t(crop) * uint64_t(crop);
    pooledMap = mapFile(resolveMember(m.dir, "pooled64.f16"), memberBytes("pooled64.f16", NT, crop, {kPooledBytes}));

    const std::string rawPath = resolveMember(m.dir, "P.f16");
    const std::string redPath = resolveMember(m.dir, "fs_red.f16");
    const bool rawOpens = opens(rawPath);
    const bool redOpens = opens(redPath);
    if (rawOpens) {
      pMap = mapFile(rawPath, memberBytes("P.f16", NT, crop, {crop2, 6}));
    } else if (!redOpens) {
      std::string hevc = "P_hevc.mov";
      if (optStr(readFile(m.dir + "/manifest.json"), "P_hevc", &hevc)) checkMemberName(hevc, "P_hevc");
      const std::string video = resolveMember(m.dir, hevc);
      // The member check saw a prior; if none of them opens now the director would be
      // handed a null pointer, so this is refused like a missing prior.
      if (!opens(video))
        throw std::runtime_error("this bundle's warp prior does not open: neither " + rawPath + " nor " + redPath +
                                 " is readable and its P_hevc member '" + hevc + "' cannot be opened (" + video +
                                 ") " + kDash +
                                 " the renderer has no warp prior and ka::Identity would hand it a null pointer. "
                                 "REFUSING to create a session.");
      priorPath = video;
    }
    if (redOpens) fsRedMap = mapFile(redPath, memberBytes("fs_red.f16", NT, crop, {kFsRedBytes}));

    const std::string mPath = resolveMember(m.dir, "M.f32");
    transforms = readRaw<float>(mPath, memberBytes("M.f32", NT, crop, {6}));
    for (int k = 0; k < NT; ++k)
      if (!rowFinite(M(k)))
        throw std::runtime_error("ka::Identity: " + mPath + " carries a paste transform that is not finite for source frame " +
                                 std::to_string(k) + " " + kDash + " refusing to paste with it");
    rescaleM(m);
    for (int k = 0; k < NT; ++k)
      if (!rowFinite(M(k)))
        throw std::runtime_error("ka::Identity: " + mPath + " paste transform of source frame " + std::to_string(k) +
                                 " is not finite once rescaled to the " + std::to_string(m.W) + "x" +
                                 std::to_string(m.H) + " canvas " + kDash + " refusing to paste with it");
  } catch (...) {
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
  unmap(pooledMap);
  unmap(pMap);
  unmap(fsRedMap);
}

const uint16_t* Identity::P(int si) const {
  if (pMap.data)
    return reinterpret_cast<const uint16_t*>(pMap.data + uint64_t(si) * uint64_t(crop) * uint64_t(crop) * 6);
  int got = -1;
  return reinterpret_cast<const uint16_t*>(prior()->pullAt(si, &got));
}

void Identity::copyP(int si, uint16_t* dst) const {
  const size_t bytes = size_t(crop) * size_t(crop) * 6;
  if (pMap.data) {
    std::memcpy(dst, pMap.data + uint64_t(si) * bytes, bytes);
    return;
  }
  prior()->pullAt(si, reinterpret_cast<uint8_t*>(dst));
}

void Identity::floatP(int si, float* dst) const {
  const size_t n = size_t(crop) * size_t(crop) * 3;
  if (pMap.data) {
    halfToFloat(reinterpret_cast<const uint16_t*>(pMap.data + uint64_t(si) * n * 2), dst, n);
    return;
  }
  prior()->readAt(si, [&](const uint8_t* f) { halfToFloat(reinterpret_cast<const uint16_t*>(f), dst, n); });
}

void Identity::walkP(int si) const {
  if (priorPath.empty()) return;
  int got = -1;
  prior()->pullAt(si, &got);
}

DriverCursor* Identity::prior() const {
  if (DriverCursor* c = priorReady.load(std::memory_order_acquire)) return c;
  std::lock_guard<std::mutex> lk(priorMutex);
  // A failed opening stores nothing, so the next call tries again.
  if (!priorCursor) priorCursor = DriverCursor::openPrior(manifest, 2, 11);
  priorReady.store(priorCursor.get(), std::memory_order_release);
  return priorCursor.get();
}

std::string Identity::priorBackend() const {
  if (pMap.data) return "mmap P.f16";
  if (!priorPath.empty()) return prior()->name;
  return "none";
}

size_t Identity::priorResidentBytes() const { return priorPath.empty() ? 0 : prior()->residentBytes(); }

uint64_t Identity::priorSeeks() const { return priorPath.empty() ? 0 : prior()->seeks(); }

void Identity::rescaleM(const Manifest& m) {
  if (m.M_src_w <= 0 || m.M_src_h <= 0)
    throw std::runtime_error(std::string("ka::Identity: manifest carries no paste-space stamp (M_src_w/M_src_h) ") +
                             kDash + " refusing to paste M without knowing the space it was authored in");
  if (m.M_src_w == m.W && m.M_src_h == m.H) return;
  const double sx = double(m.W) / double(m.M_src_w);
  const double sy = double(m.H) / double(m.M_src_h);
  for (size_t k = 0; k + 6 <= transforms.size(); k += 6) {
    for (size_t j = 0; j < 3; ++j) transforms[k + j] = float(double(transforms[k + j]) * sx);
    for (size_t j = 3; j < 6; ++j) transforms[k + j] = float(double(transforms[k + j]) * sy);
  }
}

Drive loadDrive(const Manifest& m) {
  if (m.frames < 0)
    throw std::runtime_error("drive: the manifest says frames=" + std::to_string(m.frames) +
                             "; an idle-loop track cannot have a negative length");
  Drive d;
  d.frames = m.frames;
  const uint64_t n = uint64_t(m.frames);
  d.xs = readRaw<float>(resolveMember(m.dir, "drive/xs.f32"), n * KA_KP_FLOATS);
  d.xd = readRaw<float>(resolveMember(m.dir, "drive/xd.f32"), n * KA_KP_FLOATS);
  d.si = readRaw<int32_t>(resolveMember(m.dir, "drive/si.i32"), n);
  for (int32_t s : d.si)
    if (s < 0 || s >= m.NT) throw std::runtime_error("drive: si out of range");
  return d;
}

void halfToFloat(const uint16_t* src, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = _cvtsh_ss(src[i]);
}

}  // namespace ka
