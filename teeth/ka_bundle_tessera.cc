// Teeth member carriage and loader.
#include "teeth/ka_bundle_tessera.h"

#include <cstring>
#include <exception>

#include "bundle/ka_bundle.h"
#include "bundle/ka_files.h"
#include "bundle/ka_zeb.h"
#include "kernels/ka_image.h"
#include "teeth/ka_tessera.h"
#include "teeth/ka_tessera_json.h"

namespace ka {
namespace {

using tessera::json::JVal;

// Slot order shared by every table in this file: index i here matches the i-th field in slotName,
// slotPath and TesseraCarriage::path, so reordering one table without the others would attach a
// key to the wrong member.
constexpr const char* kSlotKeys[4] = {"bank_track", "bank_sidecar", "head_weights", "head_config"};
// Tried in this order; the first that is a regular file wins, so a directory holding both uses the
// first name.
constexpr const char* kManifestNames[2] = {"manifest.json", "meta.json"};
// Cap on n_donors enforced by readDonors; a larger count is refused outright, never truncated.
constexpr int kMaxDonors = 1024;
const char* const kDash = "\xE2\x80\x94";

// Maps slot index to the name field of that slot; i is not range checked, so callers pass only
// 0..3 (the loops here run to 4).
std::string& slotName(TesseraSlots& s, int i) {
  std::string* t[4] = {&s.bank_track, &s.bank_sidecar, &s.head_weights, &s.head_config};
  return *t[i];
}
// Casts away const only to reuse the one table; the result is a const reference, so nothing is
// written through it.
const std::string& slotName(const TesseraSlots& s, int i) { return slotName(const_cast<TesseraSlots&>(s), i); }

std::string* slotPath(TesseraCarriage& c, int i) {
  std::string* t[4] = {&c.bank_track_path, &c.bank_sidecar_path, &c.head_weights_path, &c.head_config_path};
  return t[i];
}

// Shared body of readMemberText and readMemberBytes: Out is the container files::readBounded
// fills, and each failing status becomes a runtime_error naming the path.
template <class Out>
Out readBounded(const std::string& path, uint64_t limit) {
  Out out;
  const files::Read r = files::readBounded(path, limit, out);
  if (r.status == files::Read::kCannotOpen) throw std::runtime_error("teeth: cannot open " + path);
  if (r.status == files::Read::kTooLarge)
    throw std::runtime_error("teeth: " + path + " is " + std::to_string(r.size) + " bytes, over the " +
                             std::to_string(limit) + "-byte limit of this member");
  // Any other failed status, one that is neither cannot-open nor too-large, is reported as a short
  // read.
  if (!r) throw std::runtime_error("teeth: short read " + path);
  return out;
}

// The first manifest name that opens as a regular file; "" when none does.
std::string manifestPath(const std::string& dir) {
  for (const char* n : kManifestNames) {
    const std::string p = dir + "/" + n;
    if (files::isRegular(p)) return p;
  }
  return "";
}

// Kind 3 is the string kind here; a present value of another kind falls back exactly as an absent
// key does.
std::string optStr(const JVal& obj, const char* key, const std::string& fallback) {
  const JVal* v = obj.find(key);
  return v && v->kind == 3 ? v->str : fallback;
}

// Kind 2 is the numeric kind; `what` names the document in the message, so a missing stamp key
// reads as "<sidecar>.geometry lacks numeric '<key>'".
double reqNum(const JVal& obj, const char* key, const std::string& what) {
  const JVal* v = obj.find(key);
  if (!v || v->kind != 2) throw std::runtime_error("teeth: " + what + " lacks numeric '" + key + "'");
  return v->num;
}

// Formats the 12 stamp values as key=value pairs for the disagreement message; stamp must point at
// 12 ints.
std::string stampStr(const int32_t* stamp) {
  std::string s = "{";
  for (int i = 0; i < 12; ++i) {
    if (i) s += ", ";
    s += tessera::kStampKeys[i];
    s += "=";
    s += std::to_string(stamp[i]);
  }
  return s + "}";
}

// Each of the 12 keys is required and numeric, read in kStampKeys order, so array index i is key
// i; readGeometry's index arithmetic and the manifest/sidecar comparison rely on that order.
std::array<int32_t, 12> readStamp(const JVal& geo, const std::string& what) {
  std::array<int32_t, 12> st{};
  for (int i = 0; i < 12; ++i) st[size_t(i)] = tessera::json::toInt32(reqNum(geo, tessera::kStampKeys[i], what));
  return st;
}

// Kind 5 is the object kind; a member of any other kind counts as absent.
const JVal* objectMember(const JVal& v, const char* key) {
  const JVal* m = v.find(key);
  return m && m->kind == 5 ? m : nullptr;
}

}  // namespace

namespace tessera {

std::string readMemberText(const std::string& path, uint64_t limit) { return readBounded<std::string>(path, limit); }

std::vector<uint8_t> readMemberBytes(const std::string& path, uint64_t limit) {
  return readBounded<std::vector<uint8_t>>(path, limit);
}

}  // namespace tessera

// Points at the static four-entry table, valid for the whole program.
const char* const* tesseraSlotKeys() { return kSlotKeys; }

int tesseraSlotCount() { return 4; }

TesseraCarriage::~TesseraCarriage() = default;

// Unknown keys throw rather than yield "", so an empty result only ever means that slot's name
// would have left the bundle.
std::string TesseraCarriage::path(const std::string& slotKey) const {
  const std::string* p[4] = {&bank_track_path, &bank_sidecar_path, &head_weights_path, &head_config_path};
  for (int i = 0; i < 4; ++i)
    if (slotKey == kSlotKeys[i]) return *p[i];
  throw std::runtime_error("teeth: no such member slot '" + slotKey + "'");
}

// Never fails on the manifest itself: an absent, oversized or unreadable manifest leaves text
// empty and the default names stand; only bad_alloc escapes.
TesseraCarriage tesseraCarriage(const std::string& bundlePath) {
  const std::string dir = resolveBundlePath(bundlePath);
  TesseraCarriage c;
  std::string text;
  try {
    const std::string mp = manifestPath(dir);
    if (!mp.empty()) text = tessera::readMemberText(mp, tessera::kJsonMemberLimit);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    text.clear();
  }
  // A parse failure resets c, discarding any names or the declared flag already applied, so a
  // malformed manifest behaves like none at all.
  if (!text.empty()) {
    try {
      const JVal root = tessera::json::parse(text);
      if (const JVal* t = objectMember(root, "tessera")) {
        c.declared = true;
        if (const JVal* mem = objectMember(*t, "members")) {
          for (int i = 0; i < 4; ++i) {
            const JVal* v = mem->find(kSlotKeys[i]);
            // Only a non-empty string overrides a slot's default name; any other kind or an empty
            // string keeps the default.
            if (v && v->kind == 3 && !v->str.empty()) slotName(c.slots, i) = v->str;
          }
        }
        const JVal* planes = t->find("planes");
        if (planes && planes->kind == 4)
          for (const JVal& p : planes->arr)
            if (p.kind == 3) c.planes.push_back(p.str);
      }
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      c = TesseraCarriage();
    }
  }
  // Every slot is resolved and checked, so missing lists all absent slots in slot order, not just
  // the first.
  for (int i = 0; i < 4; ++i) {
    const std::string& name = slotName(c.slots, i);
    // A name from the manifest must stay inside the bundle; one that does not is missing.
    const bool safe = files::safeMemberName(name);
    *slotPath(c, i) = safe ? resolveMember(dir, name) : std::string();
    // An unsafe name leaves an empty path and counts as missing; a safe name that does not resolve
    // to a regular file is missing too.
    if (!safe || !files::isRegular(*slotPath(c, i))) c.missing.push_back(kSlotKeys[i]);
  }
  c.complete = c.missing.empty();
  return c;
}

TesseraCarriage tesseraCarriage(const Manifest& m) { return tesseraCarriage(m.dir); }

void requireTesseraMembers(const TesseraCarriage& c) {
  if (c.complete) return;
  std::string msg = "missing teeth member(s): ";
  bool first = true;
  for (const std::string& key : c.missing) {
    int i = 0;
    while (i < 4 && key != kSlotKeys[i]) ++i;
    if (!first) msg += ", ";
    first = false;
    msg += key + " (" + (i < 4 ? slotName(c.slots, i) : std::string()) + ")";
  }
  // Carried count is 4 minus the missing count; with bank_track and head_config absent this reads
  // "carries 2 of 4".
  msg += std::string(" ") + kDash + " carries " + std::to_string(4 - int(c.missing.size())) + " of 4";
  if (c.declared) msg += " and declares a manifest.tessera block the members do not keep";
  msg += std::string(
             ". ONE predicate (owner ruling 2026-09-06): all four members present = ARMED on every plane; any "
             "missing = REFUSED on every plane. The borrow is a SWITCH, not a gradient ") +
         kDash +
         " there is no rendering mode that proceeds without them (tolvane-2 IS borrowed teeth). Re-stage the "
         "bundle with the bank builder.";
  // The missing keys travel with the exception, so callers can act on them without parsing the
  // message.
  throw MissingTesseraMember(msg, c.missing);
}

namespace {

struct MemberTexts {
  std::string manifestPath;
  std::string sidecar;
};

// The manifest, the lip template, the head members and the bank sidecar, each read whole in
// that order; the texts are parsed afterwards.
MemberTexts readMembers(const std::string& dir, const TesseraCarriage& car, TesseraAttachInputs& m) {
  // Unlike tesseraCarriage, a bundle without a manifest is an error here.
  const std::string mpath = manifestPath(dir);
  if (mpath.empty())
    throw std::runtime_error(dir + " carries no " + kManifestNames[0] + " or " + kManifestNames[1] + " " + kDash +
                             " the compose descriptor (unified.pi) the pass places its window by lives there, and "
                             "placing a borrow window without it is guessing.");
  m.manifest_json = tessera::readMemberText(mpath, tessera::kJsonMemberLimit);
  const std::string lip = resolveMember(dir, "lip_template.v1.json");
  // The lip template is optional; when it is absent lip_template_json stays empty.
  if (!lip.empty() && files::isRegular(lip)) m.lip_template_json = tessera::readMemberText(lip, tessera::kJsonMemberLimit);
  // These carriage paths are non-empty because loadTesseraMembers calls requireTesseraMembers
  // first; called on an incomplete carriage, the reads would fail on empty paths.
  m.head_json = tessera::readMemberText(car.head_config_path, tessera::kJsonMemberLimit);
  m.head_pt = tessera::readMemberBytes(car.head_weights_path, tessera::kHeadWeightsLimit);
  m.bank_track_path = car.bank_track_path;
  // The sidecar text is returned rather than stored in m; it is only parsed.
  return {mpath, tessera::readMemberText(car.bank_sidecar_path, tessera::kJsonMemberLimit)};
}

// The sidecar's format and stamp, the manifest's stamp against it, the stored patch size.
void readGeometry(const JVal& side, const JVal* tb, const std::string& S, TesseraAttachInputs& m) {
  // The format must match exactly; an absent or non-string format becomes '' and is refused as
  // well.
  const std::string format = optStr(side, "format", "");
  if (format != "tessera_bank.v1")
    throw std::runtime_error(S + " declares format '" + format + "', not 'tessera_bank.v1' " + kDash +
                             " this reader does not know that generation and will not guess at its keys.");

  const JVal* geo = objectMember(side, "geometry");
  if (!geo) throw std::runtime_error(S + " carries no `geometry` stamp");
  m.stamp = readStamp(*geo, S + ".geometry");

  // tb is null when the manifest has no tessera object; its geometry is optional too, and only
  // when both exist are the two stamps required to agree.
  if (tb) {
    if (const JVal* mgeo = objectMember(*tb, "geometry")) {
      const std::array<int32_t, 12> ms = readStamp(*mgeo, "manifest.tessera.geometry");
      if (ms != m.stamp)
        throw std::runtime_error("teeth geometry DISAGREES between the manifest and the bank sidecar " +
                                 std::string(kDash) + " manifest " + stampStr(ms.data()) + " vs " + S + " " +
                                 stampStr(m.stamp.data()) +
                                 "; refusing to place a window on a rectangle the two halves of the bundle do not "
                                 "agree on.");
    }
  }

  // In 64 bits: the stamp is not validated here, and crafted values would wrap in 32.
  const auto& st = m.stamp;
  // Stored patch size from the stamp: width is st[10] - st[9] plus twice st[11] on each axis; with
  // st[9]=100, st[10]=164, st[11]=8 the width is 64 + 16 = 80, and height works the same from
  // st[7] and st[8].
  const int64_t bw = int64_t(st[10]) - st[9] + 2 * int64_t(st[11]);
  const int64_t bh = int64_t(st[8]) - st[7] + 2 * int64_t(st[11]);
  if (bw < 1 || bh < 1)
    throw std::runtime_error("teeth stamp yields a non-positive stored patch (" + std::to_string(bw) + "x" +
                             std::to_string(bh) + ")");
  // Both sides are at most kMaxImageSide here, so the int32 narrowing below is exact.
  if (bw > kMaxImageSide || bh > kMaxImageSide)
    throw std::runtime_error("teeth stamp yields a stored patch of " + std::to_string(bw) + "x" + std::to_string(bh) +
                             ", over the " + std::to_string(kMaxImageSide) + "-pixel side limit");
  m.band_w = int32_t(bw);
  m.band_h = int32_t(bh);
}

// The donor count and the per-donor arrays, each checked against the count.
void readDonors(const JVal& side, const std::string& S, TesseraAttachInputs& m) {
  using tessera::json::toInt32;
  // n is held to 1..kMaxDonors before it sizes any array below.
  const int32_t n = toInt32(reqNum(side, "n_donors", S));
  if (n < 1) throw std::runtime_error(S + " says n_donors=" + std::to_string(n));
  if (n > kMaxDonors)
    throw std::runtime_error(
        S + " carries n_donors=" + std::to_string(n) + ", over the owner's cap of " + std::to_string(kMaxDonors) +
        " (ruling 2026-08-28). This reader REFUSES rather than capping: the selector is the bank's BUILD-time cap "
        "selector, and a second one here would change which donors reach the mouth while every count-based check "
        "stayed green. Rebuild the bank.");
  m.n_donors = n;

  const JVal* to = side.find("track_order");
  const JVal* ce = side.find("cent");
  const JVal* ap = side.find("aperture");
  const JVal* cc = side.find("c_canon");
  if (!to || to->kind != 4 || !ce || ce->kind != 4 || !ap || ap->kind != 4 || !cc || cc->kind != 4)
    throw std::runtime_error(S + " lacks one of track_order/cent/aperture/c_canon as an array");
  // The three per-donor arrays must each hold exactly n entries; c_canon's length is checked
  // separately as 2.
  if (to->arr.size() != size_t(n) || ce->arr.size() != size_t(n) || ap->arr.size() != size_t(n))
    throw std::runtime_error(S + " says n_donors=" + std::to_string(n) + " but carries track_order=" +
                             std::to_string(to->arr.size()) + ", cent=" + std::to_string(ce->arr.size()) +
                             ", aperture=" + std::to_string(ap->arr.size()) + " " + kDash +
                             " a count mismatch silently mis-orders the donors.");
  if (cc->arr.size() != 2) throw std::runtime_error(S + " c_canon is not a pair");

  // seen records which donor slots are already claimed; n in-range entries with no repeat make
  // track_order a permutation, so with n=3 the order [2,0,1] passes while [2,2,0] fails at k=1.
  std::vector<uint8_t> seen(size_t(n), 0);
  m.track_order.resize(size_t(n));
  for (int32_t k = 0; k < n; ++k) {
    const int32_t v = toInt32(to->arr[size_t(k)].num);
    if (v < 0 || v >= n)
      throw std::runtime_error(S + " track_order[" + std::to_string(k) + "]=" + std::to_string(v) +
                               " is outside [0," + std::to_string(n) + ")");
    if (seen[size_t(v)])
      throw std::runtime_error(S + " track_order is not a permutation (reference " + std::to_string(v) +
                               " appears twice) " + kDash +
                               " the inverse permutation would leave a reference slot never written and the pass "
                               "would blend uninitialised memory into a real mouth.");
    seen[size_t(v)] = 1;
    m.track_order[size_t(k)] = v;
  }
  // Flat x,y pairs: donor i's centre is at 2i and 2i+1.
  m.cent.resize(size_t(n) * 2);
  for (int32_t i = 0; i < n; ++i) {
    const JVal& p = ce->arr[size_t(i)];
    if (p.kind != 4 || p.arr.size() != 2)
      throw std::runtime_error(S + " cent[" + std::to_string(i) + "] is not an (x,y) pair");
    m.cent[size_t(i) * 2] = p.arr[0].num;
    m.cent[size_t(i) * 2 + 1] = p.arr[1].num;
  }
  m.aperture.resize(size_t(n));
  for (int32_t i = 0; i < n; ++i) m.aperture[size_t(i)] = ap->arr[size_t(i)].num;
  m.c_canon = {cc->arr[0].num, cc->arr[1].num};
}

// Container, codec, pixel format and packing of the bank track.
void readBankFacts(const JVal& side, const JVal* tb, const std::string& S, const std::string& dir,
                   TesseraAttachInputs& m) {
  // An empty JVal lets the same optStr calls run when the manifest has no tessera block, so every
  // field falls to its fallback.
  static const JVal kNone;
  const JVal& blk = tb ? *tb : kNone;
  const JVal* codec = objectMember(side, "codec");
  const std::string sideCodec = codec ? optStr(*codec, "codec", "") : "";
  const std::string sidePix = codec ? optStr(*codec, "pix_fmt", "") : "";
  // Precedence per field: the manifest's tessera block first, then the sidecar's codec object
  // (codec and pix_fmt only), then the fixed defaults for container and packing.
  m.bank_container = optStr(blk, "bank_container", "mp4");
  m.bank_codec = optStr(blk, "bank_codec", sideCodec);
  m.bank_pix_fmt = optStr(blk, "bank_pix_fmt", sidePix);
  m.bank_packing = optStr(blk, "bank_packing", "rgb24_frames");
  // Pixel format is the one bank fact with no default; if neither document states it, loading
  // stops.
  if (m.bank_pix_fmt.empty())
    throw std::runtime_error(dir + ": neither manifest.tessera.bank_pix_fmt nor " + S +
                             ".codec.pix_fmt states the reference track's pixel format. A decoder handed no format "
                             "negotiates one, and the one it settles on is 4:2:0 " + kDash +
                             " lossy chroma on reference pixels IS the borrow degrading. Refusing rather than "
                             "letting it guess.");
}

}  // namespace

// Order: carriage, completeness, whole reads of every text, sidecar parse, manifest parse, then
// geometry, donors and bank facts; the first failure throws and no partial record is returned.
TesseraAttachInputs loadTesseraMembers(const std::string& bundlePath) {
  const std::string dir = resolveBundlePath(bundlePath);
  const TesseraCarriage car = tesseraCarriage(dir);
  requireTesseraMembers(car);
  TesseraAttachInputs m;
  const MemberTexts texts = readMembers(dir, car, m);

  const std::string& S = car.slots.bank_sidecar;
  // The sidecar's member name goes into parse errors so the message names the file.
  const JVal side = tessera::json::parseJson(texts.sidecar, S);
  const JVal man = tessera::json::parseJson(m.manifest_json, texts.manifestPath);
  const JVal* tb = objectMember(man, "tessera");
  readGeometry(side, tb, S, m);
  readDonors(side, S, m);
  readBankFacts(side, tb, S, dir, m);
  return m;
}

TesseraAttachInputs loadTesseraMembers(const Manifest& m) { return loadTesseraMembers(m.dir); }

void reorderTrackToDonor(const TesseraAttachInputs& m, const uint8_t* track, uint8_t* donors) {
  if (!track || !donors) throw std::runtime_error("teeth: null band buffer");
  if (m.track_order.size() != size_t(m.n_donors) || m.n_donors < 0)
    throw std::runtime_error("teeth: track_order does not match n_donors");
  // Pixels per frame in 64 bits from band_h times band_w; zero or negative is refused before any
  // copy.
  const int64_t stride = int64_t(m.band_h) * int64_t(m.band_w);
  if (stride == 0) throw std::runtime_error("teeth: zero reference stride");
  if (stride < 0) throw std::runtime_error("teeth: negative reference stride");
  // A host-built record reaches this exported call too: every entry is checked before any
  // byte is written, so a bad order cannot write outside the donor buffer or leave a slot
  // unwritten.
  const size_t n = m.track_order.size();
  // Validation runs as its own pass so a bad entry throws before a single byte moves.
  std::vector<uint8_t> seen(n, 0);
  for (size_t k = 0; k < n; ++k) {
    const int32_t v = m.track_order[k];
    if (v < 0 || size_t(v) >= n)
      throw std::runtime_error("teeth: track_order[" + std::to_string(k) + "]=" + std::to_string(v) +
                               " is outside [0," + std::to_string(n) + ")");
    if (seen[size_t(v)])
      throw std::runtime_error("teeth: track_order is not a permutation (reference " + std::to_string(v) +
                               " appears twice)");
    seen[size_t(v)] = 1;
  }
  // Bytes per frame are pixels times 3; at 80x64 that is 15360, and frame k goes from track offset
  // k*15360 to donor offset track_order[k]*15360. Both buffers must hold n_donors such frames.
  const size_t bytes = size_t(stride) * 3;
  for (size_t k = 0; k < n; ++k)
    std::memcpy(donors + size_t(m.track_order[k]) * bytes, track + k * bytes, bytes);
}

}  // namespace ka
