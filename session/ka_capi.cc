// The engine context's exported C functions: the boundary only. Every entry point catches
// at the boundary and reports through its result and this module's thread-local last error.
#include "session/ka_context.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "bundle/ka_files.h"
#include "bundle/ka_zeb.h"
#include "kernels/ka_text_out.h"

namespace {

using ka::textout::guard;
using ka::textout::ignore;
using ka::textout::into;

// Holds the last failure reason per thread; most entry points clear it on entry, so after a failed
// call it describes that call, while the getters and ka_bundle_resolve_member never touch it.
thread_local std::string tlsError;

// Records a failure tagged with the calling function's name; the one-argument overload below
// stores a ready-made message.
void setError(const char* fn, std::string_view reason) noexcept { ka::textout::store(tlsError, fn, reason); }

void setError(const char* text) noexcept { ka::textout::store(tlsError, text); }

bool validSi(const ka_ctx* c, int si) { return c->validSource(si); }

size_t frameBytes3(const ka_ctx* c) { return c->frameBytes(); }

// Owns everything behind the opaque handle from ka_prior_open; backend is a copy of the cursor's
// name, so ka_prior_backend's pointer stays valid until ka_prior_close.
struct Prior {
  ka::Manifest manifest;
  std::unique_ptr<ka::DriverCursor> cursor;
  std::string backend;
};

// Shared tail of both RGBA calls: paste the last crop and widen the frame to RGBA.
int rgbaStep(ka_ctx* c, const char* fn, int si, uint8_t* out, size_t cap) {
  // Dividing cap instead of multiplying px by 4 avoids overflow: with W=4 and H=2, px is 8, and
  // cap 31 fails because 31/4 is 7, which is less than 8, while cap 32 passes.
  const size_t px = size_t(c->manifest.W) * size_t(c->manifest.H);
  if (!out || cap / 4 < px) {
    setError(fn, "out buffer too small");
    return 0;
  }
  // ka_paste_last clears and sets the error itself, so on failure its reason is the one reported;
  // on success c->frame holds the pasted frame, which frameToRgba then widens into out.
  const uint8_t* rgb = ka_paste_last(c, si);
  if (!rgb) return 0;
  c->frameToRgba(out);
  return 1;
}

}  // namespace

extern "C" {

// On success the caller owns the context and must release it with ka_destroy.
ka_ctx* ka_create(const char* bundle_dir, const char* model_key, int threads, const char* ep) {
  tlsError.clear();
  if (!bundle_dir || !model_key) {
    setError("ka_create: NULL bundle_dir/model_key");
    return nullptr;
  }
  // Any exception thrown while building the context becomes a null return, with its reason
  // recorded under ka_create.
  return guard<ka_ctx*>(nullptr, into(tlsError, "ka_create"),
                        [&] { return new ka_ctx(bundle_dir, model_key, threads, ep); });
}

void ka_destroy(ka_ctx* ctx) {
  // Exceptions from teardown are swallowed; deleting a null pointer does nothing.
  guard(ignore, [&] { delete ctx; });
}

// The pointer stays valid until a later call on the same thread changes the stored error.
const char* ka_last_error(void) { return tlsError.c_str(); }

int ka_host_kp_rows(void) { return KA_KP_ROWS; }

// A null context yields 0 here and in the getters below, with no error recorded.
int ka_nt(const ka_ctx* c) { return c ? c->manifest.NT : 0; }
int ka_height(const ka_ctx* c) { return c ? c->manifest.H : 0; }
int ka_width(const ka_ctx* c) { return c ? c->manifest.W : 0; }
int ka_crop(const ka_ctx* c) { return c ? c->manifest.crop : 0; }
int ka_drive_frames(const ka_ctx* c) { return c ? c->drive.frames : 0; }

const float* ka_render_kp_crop(ka_ctx* c, int si, const float* xs63, const float* xd63) {
  tlsError.clear();
  if (!c || !xs63 || !xd63 || !validSi(c, si)) {
    setError("ka_render_kp_crop: bad args");
    return nullptr;
  }
  return guard<const float*>(nullptr, into(tlsError, "ka_render_kp_crop"), [&] {
    // Renders one source (count 1); the crop is kept as lastCrop, which ka_paste_last and both
    // RGBA calls paste from.
    const float* crop = c->renderer->render(&si, xs63, xd63, 1);
    c->lastCrop = crop;
    return crop;
  });
}

const float* ka_render_drive_crop(ka_ctx* c, int i) {
  tlsError.clear();
  if (!c || i < 0 || i >= c->drive.frames) {
    setError("ka_render_drive_crop: bad frame index");
    return nullptr;
  }
  // Each frame's keypoints sit at a stride of KA_KP_FLOATS, so frame 2 starts at 2*KA_KP_FLOATS;
  // drive.si[i] is checked inside ka_render_kp_crop.
  return ka_render_kp_crop(c, c->drive.si[size_t(i)], c->drive.xs.data() + size_t(i) * KA_KP_FLOATS,
                           c->drive.xd.data() + size_t(i) * KA_KP_FLOATS);
}

int ka_paste_crop(ka_ctx* c, int si, const float* crop, uint8_t* out, size_t cap) {
  tlsError.clear();
  if (!c || !crop || !out || !validSi(c, si) || cap < frameBytes3(c)) {
    setError("ka_paste_crop: bad args / out too small");
    return 0;
  }
  return guard<int>(0, into(tlsError, "ka_paste_crop"), [&] {
    c->pasteFrame(si, crop, out);
    return 1;
  });
}

const uint8_t* ka_paste_last(ka_ctx* c, int si) {
  tlsError.clear();
  // Needs a successful earlier render, because lastCrop is only set by ka_render_kp_crop.
  if (!c || !c->lastCrop || !validSi(c, si)) {
    setError("ka_paste_last: bad args / no prior render");
    return nullptr;
  }
  return guard<const uint8_t*>(nullptr, into(tlsError, "ka_paste_last"), [&] {
    // Pastes into the context's own frame buffer, so the returned pointer is overwritten by the
    // next paste.
    c->pasteFrame(si, c->lastCrop, c->frame.data());
    return static_cast<const uint8_t*>(c->frame.data());
  });
}

int ka_render_kp_rgba(ka_ctx* c, int si, const float* xs63, const float* xd63, uint8_t* out, size_t cap) {
  if (!c || !ka_render_kp_crop(c, si, xs63, xd63)) return 0;
  return rgbaStep(c, "ka_render_*_rgba", si, out, cap);
}

int ka_render_drive_rgba(ka_ctx* c, int i, uint8_t* out, size_t cap) {
  if (!c || !ka_render_drive_crop(c, i)) return 0;
  // The same source index used to render frame i is pasted; i was already range-checked by
  // ka_render_drive_crop.
  return rgbaStep(c, "ka_render_*_rgba", c->drive.si[size_t(i)], out, cap);
}

const uint8_t* ka_target_frame(ka_ctx* c, int idx) {
  tlsError.clear();
  if (!c || !validSi(c, idx)) {
    setError("ka_target_frame: bad args");
    return nullptr;
  }
  return guard<const uint8_t*>(nullptr, into(tlsError, "ka_target_frame"), [&] {
    // The index that pullAt reports back is discarded.
    int got = -1;
    return c->target->pullAt(idx, &got);
  });
}

int ka_bundle_resolve_member(const char* bundle, const char* member, char* out, size_t cap) {
  // Returns -1 for bad arguments, exceptions or a short buffer, leaving out empty; otherwise 1 if
  // the resolved path is a regular file, else 0, with the path still written.
  if (!bundle || !member || !out || cap == 0) return -1;
  return guard(-1, [&](const std::exception*) noexcept { out[0] = 0; }, [&] {
    const std::string path = ka::resolveMember(ka::resolveBundlePath(bundle), member);
    // The terminator needs room too: a 10-character path requires cap of at least 11.
    if (cap < path.size() + 1) {
      out[0] = 0;
      return -1;
    }
    std::memcpy(out, path.c_str(), path.size() + 1);
    return ka::files::isRegular(path) ? 1 : 0;
  });
}

int ka_bundle_resolve_handle(const char* path, char* out, size_t cap) {
  tlsError.clear();
  // Bad arguments return -1 without recording a reason.
  if (!path || !out || cap == 0) return -1;
  auto report = [&](const std::exception* e) noexcept {
    out[0] = 0;
    setError("ka_bundle_resolve_handle", ka::textout::what(e));
  };
  return guard(-1, report, [&] {
    const std::string dir = ka::resolveBundlePath(path);
    if (cap < dir.size() + 1) {
      out[0] = 0;
      setError("ka_bundle_resolve_handle: buffer too small");
      return -1;
    }
    std::memcpy(out, dir.c_str(), dir.size() + 1);
    return 1;
  });
}

void* ka_prior_open(const char* bundle_dir, int look_ahead, int history) {
  tlsError.clear();
  if (!bundle_dir) {
    setError("ka_prior_open: NULL bundle_dir");
    return nullptr;
  }
  return guard<void*>(nullptr, into(tlsError, "ka_prior_open"), [&] {
    auto p = std::make_unique<Prior>();
    p->manifest = ka::loadManifest(ka::resolveBundlePath(bundle_dir));
    // A look_ahead below 1 becomes 2 and a negative history becomes 0, so (0, -3) opens with (2,
    // 0).
    p->cursor = ka::DriverCursor::openPrior(p->manifest, look_ahead < 1 ? 2 : look_ahead, history < 0 ? 0 : history);
    p->backend = p->cursor->name;
    // Ownership passes to the caller until ka_prior_close.
    return static_cast<void*>(p.release());
  });
}

int ka_prior_row(void* prior, int idx, void* out, size_t cap) {
  tlsError.clear();
  auto* p = static_cast<Prior*>(prior);
  if (!p || !out) {
    setError("ka_prior_row: NULL prior/out");
    return 0;
  }
  return guard<int>(0, into(tlsError, "ka_prior_row"), [&] {
    const size_t bytes = size_t(p->cursor->frameBytes);
    // Throwing inside guard routes the message, with both sizes, into the stored error.
    if (cap < bytes) throw std::runtime_error("cap " + std::to_string(cap) + " < row bytes " + std::to_string(bytes));
    p->cursor->pullAt(idx, static_cast<uint8_t*>(out));
    return 1;
  });
}

size_t ka_prior_row_bytes(void* prior) {
  auto* p = static_cast<Prior*>(prior);
  return p ? size_t(p->cursor->frameBytes) : 0;
}

const char* ka_prior_backend(void* prior) {
  auto* p = static_cast<Prior*>(prior);
  // A null handle gives an empty string, never a null pointer.
  return p ? p->backend.c_str() : "";
}

void ka_prior_close(void* prior) {
  // Accepts only handles from ka_prior_open, since the pointer is deleted as a Prior.
  guard(ignore, [&] { delete static_cast<Prior*>(prior); });
}

}  // extern "C"
