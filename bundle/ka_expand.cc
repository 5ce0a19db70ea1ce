/*
 * Reads optional string values out of the raw manifest text and checks, before any session is
 * made, that some form of the warp prior is present in the bundle directory. ensureIdentityMembers
 * reads manifest.json itself and pulls P_rgb and P_hevc through optStr. It tests each member with
 * stat on the path resolveMember builds, so anything present under a name counts, a directory
 * included.
 */
#include "bundle/ka_expand.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "bundle/ka_bundle.h"
#include "bundle/ka_files.h"

namespace ka {

bool optStr(const std::string& text, const char* key, std::string* out) {
  size_t pos = manifest_key::scalarValuePos(text, key);
  // The value must begin with a quote and ends at the next quote, with no escape handling:
  // "P_hevc": "prior.mov" yields prior.mov, while an empty "" is refused.
  if (pos == std::string::npos || text[pos] != '"') return false;
  size_t end = text.find('"', pos + 1);
  if (end == std::string::npos || end == pos + 1) return false;
  *out = text.substr(pos + 1, end - pos - 1);
  return true;
}

// ---------------------------------------------------------------------------
// Warp-prior member check.

namespace {

constexpr const char* kDash = "\xE2\x80\x94";

std::string readText(const std::string& path) {
  std::string out;
  if (!files::readText(path, out)) throw std::runtime_error("cannot open " + path);
  return out;
}

bool memberExists(const Manifest& m, const std::string& name) {
  struct stat st;
  return ::stat(resolveMember(m.dir, name).c_str(), &st) == 0;
}

}  // namespace

void ensureIdentityMembers(const Manifest& m) {
  const std::string text = readText(m.dir + "/manifest.json");
  // rgb stays P.f16 unless the manifest renames the raw prior; a renamed one goes through
  // checkMemberName before it is joined into a path.
  std::string rgb = "P.f16";
  if (optStr(text, "P_rgb", &rgb)) checkMemberName(rgb, "P_rgb");
  const bool raw = memberExists(m, "P.f16");
  const bool red = memberExists(m, "fs_red.f16");
  if (rgb != "P.f16" && memberExists(m, rgb) && !raw && !red)
    throw std::runtime_error(
        "this bundle's manifest names its raw warp prior '" + rgb +
        "' (P_rgb) but ka::Identity maps the welded name P.f16 and would find nothing " + kDash +
        " it maps NOTHING silently and Identity::P(si) is then an offset from a null pointer. REFUSING rather than "
        "rendering off a prior nothing will read.");
  // Either mapped form is enough; only when both are absent must a P_hevc member stand in, and it
  // must be named and present.
  if (raw || red) return;
  std::string hevc;
  if (!optStr(text, "P_hevc", &hevc))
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
