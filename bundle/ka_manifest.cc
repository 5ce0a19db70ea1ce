// Manifest reader, key scanner and member names.
//
// The manifest is not parsed as a JSON tree: each key is found by scanning for quoted
// occurrences followed by a colon, with a bracket depth to tell top-level keys from
// nested ones. A scalar key that occurs twice where it counts is refused, never picked.
#include "bundle/ka_manifest.h"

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

#include "bundle/ka_files.h"
#include "bundle/ka_zeb.h"
#include "kernels/ka_env.h"
#include "kernels/ka_log.h"

namespace ka {
namespace manifest_key {

namespace {
bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

// One pass over the text: brackets outside strings move the depth, and each quoted string is
// skipped whole, so a "{" or "]" inside a value never shifts it. A hit is a quoted token equal to
// the key byte for byte, with escapes left raw, followed by optional whitespace and a colon.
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
      // Stray closers can drive the depth below zero; a hit records such a depth as 0.
      --depth;
      ++i;
    } else if (c == '"') {
      // A backslash skips the byte after it, so an escaped quote does not end the string.
      size_t j = i + 1;
      while (j < n && text[j] != '"') j += (text[j] == '\\') ? 2 : 1;
      if (j >= n) break;  // unterminated string ends the scan
      size_t after = j + 1;
      size_t p = after;
      while (p < n && isWs(text[p])) ++p;
      // For {"H": 5} and key "H": i is 1 and the closing quote j is 3, so the token length 3-2 is
      // 1, which equals klen; the colon follows and the value offset comes out as 6.
      if (p < n && text[p] == ':' && j - (i + 1) == klen && text.compare(i + 1, klen, key) == 0) {
        size_t v = p + 1;
        while (v < n && isWs(text[v])) ++v;
        KeyHit h;
        h.value = v;
        h.depth = static_cast<uint32_t>(depth < 0 ? 0 : depth);
        // A key with nothing after its colon gets the text length as its value and counts as
        // non-scalar, like arrays and objects, which scalarValuePos never chooses.
        h.scalar = v < n && text[v] != '[' && text[v] != '{';
        hits.push_back(h);
      }
      // Scanning resumes past the closing quote, so a string's content is never read as brackets
      // or keys.
      i = after;
    } else {
      ++i;
    }
  }
  return hits;
}

// Only scalar hits count. One hit at depth 1 wins; with none at depth 1, a single nested hit is
// used; two or more at the level that decides are refused. Example: {"H": 5, "b": {"H": 7}} gives
// the offset of 5, and {"b": {"H": 7}} the offset of 7.
size_t scalarValuePos(const std::string& text, const char* key) {
  std::vector<KeyHit> scal;
  for (const KeyHit& h : keyHits(text, key))
    if (h.scalar) scal.push_back(h);
  std::vector<KeyHit> top;
  for (const KeyHit& h : scal)
    if (h.depth == 1) top.push_back(h);
  const std::vector<KeyHit>* listed = nullptr;
  // A single top-level hit is taken even when nested blocks reuse the name.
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

// Value a manifest may carry for an unset number; numFieldEither and stampValue pass over it to
// the alternate key.
constexpr double kAbsent = -1e300;

// Sizes the buffer by seeking to the end, then reads it in one call; an empty file yields an empty
// string without a read.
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
  // Created on the first call and shared by every later one. The end pointer is discarded, so text
  // after the number is ignored and a value not starting with a number parses as 0.
  static locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(p, nullptr, c);
}

// The pointer points into text and is valid only while that string lives.
const char* findKey(const std::string& text, const char* key) {
  size_t pos = manifest_key::scalarValuePos(text, key);
  if (pos == std::string::npos) throw std::runtime_error(std::string("manifest: missing key ") + key);
  return text.c_str() + pos;
}

// The value runs from its opening quote to the next double quote; backslash escapes are not
// interpreted, and a non-string value is refused.
std::string strField(const std::string& text, const char* key) {
  const char* v = findKey(text, key);
  if (*v != '"') throw std::runtime_error(std::string("manifest: bad string ") + key);
  const char* end = std::strchr(v + 1, '"');
  if (!end) throw std::runtime_error(std::string("manifest: bad string ") + key);
  return std::string(v + 1, end);
}

// An ambiguous key throws from the scanner rather than falling through. Both keys missing, or
// holding only -1e300, ends in the error naming both.
double numFieldEither(const std::string& text, const char* key, const char* alt) {
  for (const char* k : {key, alt}) {
    size_t pos = manifest_key::scalarValuePos(text, k);
    if (pos == std::string::npos) continue;
    double d = parseNumber(text.c_str() + pos);
    if (d != kAbsent) return d;
  }
  throw std::runtime_error(std::string("manifest: missing key ") + key + "/" + alt);
}

// The -1e300 value is not special here; toInt32 and toFloat later refuse it as out of range.
double numField(const std::string& text, const char* key) { return parseNumber(findKey(text, key)); }

// An integer field: truncated toward zero; a value that is not finite or does not fit
// 32 bits is refused by name rather than narrowed into something else.
int32_t toInt32(double d, const char* key) {
  // The bounds sit one step beyond the int32 range, so -2147483648.7 truncates to -2147483648 and
  // 2147483647.9 to 2147483647, while 2147483648.0 is refused.
  if (!std::isfinite(d) || d <= -2147483649.0 || d >= 2147483648.0)
    throw std::runtime_error(std::string("manifest: value of ") + key + " is out of range for a 32-bit integer");
  return static_cast<int32_t>(d);
}

float toFloat(double d, const char* key) {
  // Values too small for float become zero or subnormal without error.
  if (!std::isfinite(d) || std::fabs(d) > double(std::numeric_limits<float>::max()))
    throw std::runtime_error(std::string("manifest: value of ") + key + " is not a finite float");
  return static_cast<float>(d);
}

// Width or height of the paste space: first key unless absent or -1e300, then the second.
bool stampValue(const std::string& text, const char* key, const char* alt, double* out) {
  // Unlike numFieldEither it reports absence with false and leaves *out untouched; an ambiguous
  // key still throws.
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

// Example: "model_b4_fp16.onnx" splits its middle "4_fp16" at the first underscore, giving
// "render_model.batch4.fp16.onnx"; "drive/xs.f16" becomes "idle_loop/source_keypoints.f16". Any
// other name comes back unchanged, which resolveMember reads as having no alias.
std::string canonicalMember(const std::string& name) {
  static const std::string kModelPfx = "model_b";
  static const std::string kOnnx = ".onnx";
  static const std::string kDrive = "drive/";
  for (const Alias& a : kExact)
    if (name == a.legacy) return a.canonical;
  // Longer than 12 means the part between "model_b" (7 bytes) and ".onnx" (5 bytes) is not empty.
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

// A runtime_error from the scanner is stored, so an ambiguous optional key fails only when get is
// called; the std::logic_error for a null key is not caught.
OptionalName optionalName(const std::string& text, const char* key) {
  OptionalName n;
  try {
    optStr(text, key, &n.value);
  } catch (const std::runtime_error& e) {
    n.error = e.what();
  }
  return n;
}

}  // namespace

bool OptionalName::get(std::string* out) const {
  if (!error.empty()) throw std::runtime_error(error);
  if (value.empty()) return false;
  *out = value;
  return true;
}

// A member that exists but cannot be opened for reading counts as absent.
bool memberOpens(const std::string& p) {
  FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

bool optStr(const std::string& text, const char* key, std::string* out) {
  size_t pos = manifest_key::scalarValuePos(text, key);
  // A non-string value, such as a number, is treated as absent rather than refused.
  if (pos == std::string::npos || text[pos] != '"') return false;
  size_t end = text.find('"', pos + 1);
  // An empty string "" also counts as absent, so a manifest can blank out an optional member.
  if (end == std::string::npos || end == pos + 1) return false;
  *out = text.substr(pos + 1, end - pos - 1);
  return true;
}


// Every required field is read before any range check, so a missing or ambiguous key is reported
// ahead of "bad dims"; amount, sigma, ksize and frames get no range check here.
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
  // Each field above is required, so the struct's defaults never survive a successful load.
  if (m.NT < 1 || m.H < 1 || m.W < 1 || m.crop < 1) throw std::runtime_error("manifest: bad dims");

  // Both stamp dimensions are needed: a manifest carrying only a width counts as unstamped.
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
  // A stamp of 0 or below is refused; the canvas fallback already passed the dims check above.
  if (m.M_src_w < 1 || m.M_src_h < 1)
    throw std::runtime_error("manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)");
  // Looked up now, but scanner errors surface only through OptionalName::get.
  m.P_rgb = optionalName(text, "P_rgb");
  m.P_hevc = optionalName(text, "P_hevc");
  m.target_frames = optionalName(text, "target_frames");
  m.target_frames_mp4 = optionalName(text, "target_frames_mp4");
  return m;
}

// Unaliased names are joined directly. For an aliased name the legacy path wins when it opens,
// then the canonical one, else the legacy path is returned anyway; "P.f16" tries dir/P.f16, then
// dir/source_frames.f16.
std::string resolveMember(const std::string& dir, const std::string& name) {
  const std::string canon = canonicalMember(name);
  if (canon == name) return dir + "/" + name;
  const std::string legacy = dir + "/" + name;
  if (memberOpens(legacy)) return legacy;
  const std::string alt = dir + "/" + canon;
  if (memberOpens(alt)) return alt;
  return legacy;
}

// The rule itself lives in files::safeMemberName; this adds the manifest key and name to the
// error.
void checkMemberName(const std::string& name, const char* key) {
  if (!files::safeMemberName(name))
    throw std::runtime_error(std::string("manifest: unsafe member name for ") + key + ": '" + name +
                             "' (must be a relative path inside the bundle)");
}

}  // namespace ka
