// The teeth members' flat C interface: a carriage query and a members handle with one
// accessor per field. Nothing throws out of these functions.
#include <exception>
#include <new>

#include "ka/ka.h"
#include "kernels/ka_text_out.h"
#include "teeth/ka_bundle_tessera.h"

// Owns one carriage; pathBuf keeps the last string from ka_tessera_carriage_path alive until the
// next such call on this handle or its close.
struct ka_tessera_carriage {
  ka::TesseraCarriage carriage;
  std::string pathBuf;  // what ka_tessera_carriage_path last returned
};

// Owns the loaded members; every accessor below returns pointers into this record, valid until
// ka_tessera_members_close.
struct ka_tessera_members {
  ka::TesseraAttachInputs in;
};

namespace {

using ka::textout::guard;
using ka::textout::ignore;

// Returned for a null handle, so string accessors always give a readable C string.
const char kEmpty[] = "";

}  // namespace

extern "C" {

int ka_tessera_slot_count(void) { return ka::tesseraSlotCount(); }

// Out-of-range indices return null rather than touching the static table.
const char* ka_tessera_slot_key(int i) {
  if (i < 0 || i >= ka::tesseraSlotCount()) return nullptr;
  return ka::tesseraSlotKeys()[i];
}

ka_tessera_carriage* ka_tessera_carriage_open(const char* bundle_dir) {
  if (!bundle_dir) return nullptr;
  auto* h = new (std::nothrow) ka_tessera_carriage;
  if (!h) return nullptr;
  // The lambda returns false on success, so a true result can only be guard's fallback after a
  // throw.
  if (guard(true, ignore, [&] {
        h->carriage = ka::tesseraCarriage(bundle_dir);
        return false;
      })) {
    // A bundle that cannot even be resolved carries nothing.
    const bool failed = guard(true, ignore, [&] {
      h->carriage = ka::TesseraCarriage();
      for (int i = 0; i < ka::tesseraSlotCount(); ++i) h->carriage.missing.push_back(ka::tesseraSlotKeys()[i]);
      return false;
    });
    // Only if even the fallback throws is the handle freed and null returned.
    if (failed) {
      delete h;
      return nullptr;
    }
  }
  return h;
}

void ka_tessera_carriage_close(ka_tessera_carriage* h) { delete h; }

int ka_tessera_carriage_complete(const ka_tessera_carriage* h) { return h && h->carriage.complete ? 1 : 0; }

int ka_tessera_carriage_declared(const ka_tessera_carriage* h) { return h && h->carriage.declared ? 1 : 0; }

const char* ka_tessera_carriage_path(ka_tessera_carriage* h, const char* slot_key) {
  if (!h) return kEmpty;
  // Any failure, a null key or an unknown slot, clears pathBuf, so the call then returns ""
  // instead of throwing.
  guard([&](const std::exception*) noexcept { h->pathBuf.clear(); }, [&] {
    if (!slot_key) throw std::invalid_argument("null key");
    h->pathBuf = h->carriage.path(slot_key);
  });
  return h->pathBuf.c_str();
}

int ka_tessera_carriage_missing_count(const ka_tessera_carriage* h) { return h ? int(h->carriage.missing.size()) : 0; }

const char* ka_tessera_carriage_missing(const ka_tessera_carriage* h, int i) {
  // Null for a null handle or an index outside 0..missing_count-1.
  if (!h || i < 0 || size_t(i) >= h->carriage.missing.size()) return nullptr;
  return h->carriage.missing[size_t(i)].c_str();
}

ka_tessera_members* ka_tessera_members_open(const char* bundle_dir, char* err, int err_len) {
  if (!bundle_dir) {
    ka::textout::copy("ka_tessera_members_open: null bundle_dir", err, err_len);
    return nullptr;
  }
  auto* m = new (std::nothrow) ka_tessera_members;
  if (!m) {
    ka::textout::copy("ka_tessera_members_open: out of memory", err, err_len);
    return nullptr;
  }
  // Out of memory gets a fixed message; any other exception is written into err through the
  // text-out helper, prefixed with this function's name.
  auto report = [&](const std::exception* e) noexcept {
    if (dynamic_cast<const std::bad_alloc*>(e))
      ka::textout::copy("ka_tessera_members_open: out of memory", err, err_len);
    else
      ka::textout::intoBuffer(err, err_len, "ka_tessera_members_open")(e);
  };
  ka_tessera_members* opened = guard<ka_tessera_members*>(nullptr, report, [&] {
    m->in = ka::loadTesseraMembers(bundle_dir);
    return m;
  });
  // opened is either m or null; on failure the half-built handle is freed here so nothing leaks.
  if (!opened) delete m;
  return opened;
}

void ka_tessera_members_close(ka_tessera_members* m) { delete m; }

int ka_tessera_members_n_donors(const ka_tessera_members* m) { return m ? m->in.n_donors : 0; }

const double* ka_tessera_members_cent(const ka_tessera_members* m) {
  // Null only for an empty array; a successful open has n_donors >= 1, so holds 2*n_donors values.
  return m && !m->in.cent.empty() ? m->in.cent.data() : nullptr;
}

// Fixed-size arrays: c_canon always has 2 values and the stamp 12 for any non-null handle.
const double* ka_tessera_members_c_canon(const ka_tessera_members* m) { return m ? m->in.c_canon.data() : nullptr; }

const double* ka_tessera_members_aperture(const ka_tessera_members* m) {
  return m && !m->in.aperture.empty() ? m->in.aperture.data() : nullptr;
}

const int32_t* ka_tessera_members_stamp(const ka_tessera_members* m) { return m ? m->in.stamp.data() : nullptr; }

const uint8_t* ka_tessera_members_head_pt(const ka_tessera_members* m) {
  return m && !m->in.head_pt.empty() ? m->in.head_pt.data() : nullptr;
}

int ka_tessera_members_head_pt_len(const ka_tessera_members* m) {
  // The low 32 bits of the size; head weights are limited to kHeadWeightsLimit (64 MiB), which
  // fits in a positive int.
  return m ? int(uint32_t(uint64_t(m->in.head_pt.size()) & 0xFFFFFFFFu)) : 0;
}

const char* ka_tessera_members_head_json(const ka_tessera_members* m) { return m ? m->in.head_json.c_str() : kEmpty; }

const char* ka_tessera_members_manifest_json(const ka_tessera_members* m) {
  return m ? m->in.manifest_json.c_str() : kEmpty;
}

const char* ka_tessera_members_lip_template_json(const ka_tessera_members* m) {
  return m ? m->in.lip_template_json.c_str() : kEmpty;
}

const char* ka_tessera_members_bank_track_path(const ka_tessera_members* m) {
  return m ? m->in.bank_track_path.c_str() : kEmpty;
}

const char* ka_tessera_members_bank_container(const ka_tessera_members* m) {
  return m ? m->in.bank_container.c_str() : kEmpty;
}

const char* ka_tessera_members_bank_codec(const ka_tessera_members* m) { return m ? m->in.bank_codec.c_str() : kEmpty; }

const char* ka_tessera_members_bank_pix_fmt(const ka_tessera_members* m) {
  return m ? m->in.bank_pix_fmt.c_str() : kEmpty;
}

const char* ka_tessera_members_bank_packing(const ka_tessera_members* m) {
  return m ? m->in.bank_packing.c_str() : kEmpty;
}

int ka_tessera_members_band_w(const ka_tessera_members* m) { return m ? m->in.band_w : 0; }

int ka_tessera_members_band_h(const ka_tessera_members* m) { return m ? m->in.band_h : 0; }

int64_t ka_tessera_members_band_bytes(const ka_tessera_members* m) {
  if (!m) return 0;
  // Size of the donor buffer ka_tessera_members_reorder writes, computed in 64 bits; 1024 donors
  // of 80x64 need 15,728,640 bytes.
  return int64_t(m->in.n_donors) * int64_t(m->in.band_h) * int64_t(m->in.band_w) * 3;
}

int ka_tessera_members_reorder(const ka_tessera_members* m, const uint8_t* track, uint8_t* donors, char* err,
                               int err_len) {
  if (!m || !track || !donors) {
    ka::textout::copy("ka_tessera_members_reorder: null argument", err, err_len);
    return 1;
  }
  // Returns 0 on success and 1 on a null argument or any thrown check, with the reason in err.
  return guard(1, ka::textout::intoBuffer(err, err_len, "ka_tessera_members_reorder"), [&] {
    ka::reorderTrackToDonor(m->in, track, donors);
    return 0;
  });
}

}  // extern "C"
