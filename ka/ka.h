/* ka: native engine for real-time talking avatars — the host-facing C interface.
 *
 * Conventions of every function here:
 *  - Nothing throws across this boundary. A call that can fail returns NULL, 0 or -1 and
 *    stores "<function>: <reason>" in a thread-local last-error string (ka_last_error).
 *    The calls documented as "empties the last error" clear it on entry, so after a
 *    successful call of theirs ka_last_error() is "". Other calls leave it unchanged.
 *  - Output buffers come with a byte capacity that is checked before anything is written.
 *  - Units: a keypoint set is 21 rows of 3 floats (63 floats); a face crop is planar float
 *    RGB, 3 x S x S, values nominally 0..1; a frame is packed RGB, 3 bytes a pixel, W x H,
 *    row by row; a source index lies in [0, NT).
 *
 * Threads and lifetimes: an engine context has no lock. Its director, compositor, target
 * cursor and frame buffer each serve one caller at a time. A render call and ka_paste_crop
 * use disjoint members and may run at the same time on two threads; every other overlap
 * on one context must be excluded by the caller. Returned pointers stay valid as each
 * function's comment says, and at most until ka_destroy.
 */
#ifndef KA_KA_H
#define KA_KA_H

#include <stddef.h>
#include <stdint.h>

/* The library's one export mark: on the C functions below (KA_CAPI) and, inside the
 * library, on its named C++ entry points (KA_API). Everything else is hidden. */
#if defined(KA_BUILDING)
#define KA_CAPI __attribute__((visibility("default")))
#else
#define KA_CAPI
#endif
#define KA_API KA_CAPI

/* A keypoint set: KA_KP_ROWS rows of x, y, z, KA_KP_FLOATS floats. */
#define KA_KP_ROWS 21
#define KA_KP_FLOATS 63

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque engine context: one avatar bundle with its director, compositor and idle loop. */
typedef struct ka_ctx ka_ctx;

/* Creates a context on a bundle directory or packed container (unpacked once, next to it
 * or under $KA_ZEB_UNWRAP_ROOT). model_key picks the director member "model_<key>.onnx";
 * threads is ONNX Runtime's intra-op thread count for the director's sessions (below 1: the
 * worker pool's size; above the machine's hardware thread count: capped there). It does not
 * size the library's own worker pool, which KA_CORE_THREADS sets. ep is the
 * execution-provider string (NULL or "" for the ONNX Runtime CPU provider). Returns the context, owned by the caller and
 * freed with ka_destroy, or NULL with the reason in ka_last_error ("ka_create: ...").
 * Empties the last error. Any thread. */
KA_CAPI ka_ctx* ka_create(const char* bundle_dir, const char* model_key, int threads, const char* ep);

/* Releases a context and everything it owns (threads joined, files unmapped). NULL is a
 * no-op. No other call on the context may be running or follow. */
KA_CAPI void ka_destroy(ka_ctx* ctx);

/* The calling thread's last error; never NULL, "" when nothing failed. Valid until the next
 * call on this thread that empties or sets it. */
KA_CAPI const char* ka_last_error(void);

/* Rows of a keypoint set: 21 (of 3 floats each). */
KA_CAPI int ka_host_kp_rows(void);

/* Geometry of the bundle: source frames NT, canvas height H and width W, crop side S, and
 * the frame count of the bundle's own idle track. 0 for NULL. */
KA_CAPI int ka_nt(const ka_ctx* ctx);
KA_CAPI int ka_height(const ka_ctx* ctx);
KA_CAPI int ka_width(const ka_ctx* ctx);
KA_CAPI int ka_crop(const ka_ctx* ctx);
KA_CAPI int ka_drive_frames(const ka_ctx* ctx);

/* Renders one face crop (3 x S x S floats) from source frame src_idx, the source keypoints
 * xs63 and the driving keypoints xd63. Returns a pointer into the director's output,
 * owned by the context, valid until the next render on this context (the RGBA calls
 * render too); NULL on failure ("ka_render_kp_crop: bad args" or the reason). Empties the
 * last error. A failed render keeps the previous crop for ka_paste_last. */
KA_CAPI const float* ka_render_kp_crop(ka_ctx* ctx, int src_idx, const float* xs63, const float* xd63);

/* As ka_render_kp_crop with row i of the bundle's idle track (its source index and both
 * keypoint sets); i in [0, ka_drive_frames). */
KA_CAPI const float* ka_render_drive_crop(ka_ctx* ctx, int i);

/* Copies target frame src_idx into out_rgb (cap >= W x H x 3 bytes) and pastes crop into it
 * through that frame's paste transform. Returns 1, or 0 with the reason. Empties the last
 * error. May run while another thread renders on the same context. */
KA_CAPI int ka_paste_crop(ka_ctx* ctx, int src_idx, const float* crop, uint8_t* out_rgb, size_t cap);

/* Pastes the last rendered crop into target frame src_idx in the context's own frame
 * buffer and returns it (W x H x 3 bytes, owned by the context), valid until the next
 * ka_paste_last or RGBA call on this context; NULL with the reason on failure (before any
 * successful render: "ka_paste_last: bad args / no prior render"). Empties the last error. */
KA_CAPI const uint8_t* ka_paste_last(ka_ctx* ctx, int src_idx);

/* Render, paste into the target frame, and write the frame as RGBA (alpha 255) into out
 * (cap >= W x H x 4 bytes). Returns 1 or 0 with the reason. The render happens before the
 * capacity check, so after "out buffer too small" ka_paste_last still has the new crop. */
KA_CAPI int ka_render_kp_rgba(ka_ctx* ctx, int src_idx, const float* xs63, const float* xd63, uint8_t* out,
                              size_t cap);
KA_CAPI int ka_render_drive_rgba(ka_ctx* ctx, int i, uint8_t* out, size_t cap);

/* The decoded target frame idx (W x H x 3 bytes), a pointer into the context's idle-loop
 * cursor, valid until the next call on this context that reads a target frame
 * (ka_target_frame, ka_paste_crop, ka_paste_last, the RGBA calls). NULL with the reason on
 * failure. Empties the last error. */
KA_CAPI const uint8_t* ka_target_frame(ka_ctx* ctx, int idx);

/* Writes the path of bundle member `member` (legacy or canonical name) of the bundle
 * directory or container `bundle` into out. Returns 1 when the file opens for reading, 0
 * when it does not, -1 for NULL arguments, cap 0, a short buffer (out[0] = 0) or a bundle
 * that cannot be resolved. Never touches the last error. */
KA_CAPI int ka_bundle_resolve_member(const char* bundle, const char* member, char* out, size_t cap);

/* Writes the bundle directory for a directory, container or container stem into out
 * (unpacking a container once). Returns 1, or -1: NULL arguments or cap 0 (no message), a
 * short buffer or a failed unpack (out[0] = 0, reason in the last error). Empties the last
 * error. */
KA_CAPI int ka_bundle_resolve_handle(const char* path, char* out, size_t cap);

/* A read-only cursor over a bundle's warp prior (3 x S x S half floats a row), independent
 * of any context: look_ahead below 1 becomes 2, history below 0 becomes 0. Returns the
 * handle, freed with ka_prior_close, or NULL with the reason. Empties the last error. One
 * caller at a time per handle. */
KA_CAPI void* ka_prior_open(const char* bundle_dir, int look_ahead, int history);

/* Copies warp-prior row idx into out (cap >= ka_prior_row_bytes). Returns 1, or 0 with the
 * reason. Empties the last error. */
KA_CAPI int ka_prior_row(void* prior, int idx, void* out, size_t cap);

/* Bytes of one warp-prior row (3 x S x S x 2); 0 for NULL. */
KA_CAPI size_t ka_prior_row_bytes(void* prior);

/* Name of the decoder behind the prior cursor, valid until ka_prior_close; "" for NULL. */
KA_CAPI const char* ka_prior_backend(void* prior);

/* Closes a prior handle (stops its decode thread). NULL is a no-op. */
KA_CAPI void ka_prior_close(void* prior);

/* ---- Motion engine ------------------------------------------------------------------
 * A streaming audio engine that turns 16 kHz mono float speech into one keypoint triple per
 * video frame (640 samples, 25 frames per second): a source-frame index from a walk over
 * the bundle's source frames, the source keypoints (that frame's target expression row)
 * and the driving keypoints. It reads a motion directory of raw float tables, meta.json and
 * three ONNX models. An engine has no lock and no threads of its own: one caller at a time.
 * Its error text is thread-local and separate from ka_last_error. */
typedef struct ka_motion ka_motion;

/* Opens the motion directory motion_dir (used as given, no container unpacking). threads
 * below 1 means the worker pool's size; larger counts are used unchanged. ep is the
 * execution-provider string: NULL or "" for the CPU provider, "coreml" or "coreml:<units>"
 * (cpu, gpu, ane, all) for CoreML, which is never replaced by the CPU provider when it
 * cannot be used. Returns the engine, ready for an utterance as after
 * ka_motion_reset(m, 0, 1, 0) with eager mode off, or NULL with "ka_motion_create: <reason>"
 * in ka_motion_last_error; nothing is left behind on failure. Empties the error text. */
KA_CAPI ka_motion* ka_motion_create(const char* motion_dir, int threads, const char* ep);

/* Releases the engine, its sessions and buffers. NULL is a no-op. */
KA_CAPI void ka_motion_destroy(ka_motion* m);

/* The calling thread's error text of the motion engine, never NULL; "" when nothing failed.
 * Owned by the library, valid until the next motion call on this thread. */
KA_CAPI const char* ka_motion_last_error(void);

/* Source frames of the motion directory (meta "nt"); 0 for NULL. */
KA_CAPI int ka_motion_nt(const ka_motion* m);

/* Starts a new utterance: drops audio, rows and counts; the walk starts at source frame
 * start clamped into [0, nt), going backwards when dir is negative, else forwards, wrapping
 * around when wrap is non-zero, else turning at the ends. The eager mode and its measured
 * pass time are kept. NULL is a no-op. */
KA_CAPI void ka_motion_reset(ka_motion* m, int start, int dir, int wrap);

/* Eager mode, used from the next avail or pull: 0 off (frames become ready chunk by
 * chunk), above 0 a provisional pass every that many new frames, below 0 an interval
 * paced by the measured pass time. NULL is a no-op. */
KA_CAPI void ka_motion_set_eager(ka_motion* m, int mode);

/* Appends count samples (16 kHz mono float) to the utterance. Returns 1 (count 0 appends
 * nothing), or 0 with "ka_motion_push: bad args / already finished" for a NULL handle or
 * samples, a negative count, or an utterance already finished; nothing is appended then.
 * Empties the error text. */
KA_CAPI int ka_motion_push(ka_motion* m, const float* samples, int count);

/* Ends the utterance's audio: ka_motion_total becomes ceil(samples / 640). A second call
 * does nothing. With KA_MOTION_DUMP set it also runs the remaining work at once and writes
 * the diagnostic files; a failure there sets "ka_motion_finish: <reason>". NULL is a
 * no-op. */
KA_CAPI void ka_motion_finish(ka_motion* m);

/* The utterance's frame count once finished; -1 for NULL and before ka_motion_finish. */
KA_CAPI int ka_motion_total(const ka_motion* m);

/* Runs the pending work (front-end windows, motion chunks, the final or provisional pass)
 * and returns how many frames ka_motion_pull may deliver now, 0 or more. NULL gives 0
 * without a message; a failure gives 0 with "ka_motion_avail: <reason>". Empties the error
 * text. */
KA_CAPI int ka_motion_avail(ka_motion* m);

/* Runs the pending work, then writes up to max ready frames and returns how many: frame j
 * takes index[j] (index may be NULL), 63 floats at xs + 63 x j and 63 at xd + 63 x j, so
 * xs and xd hold max x 63 floats. NULL handle, NULL xs or xd, or max below 1: 0 with
 * "ka_motion_pull: bad args". A failure part-way returns the frames already written (0 when
 * none) with "ka_motion_pull: <reason>"; a later call resumes at the first undelivered
 * frame. Empties the error text. */
KA_CAPI int ka_motion_pull(ka_motion* m, int* index, float* xs, float* xd, int max);
/* ---- Whole-clip delta model and offline clip renderer ----
 *
 * ka_fca turns the speech of a complete clip (16 kHz mono floats, 640 samples a frame)
 * into one 63-float expression delta per frame with a speech encoder over 8-second windows
 * and a recurrent decoder run once per frame, on the ONNX Runtime CPU provider. It keeps
 * no state between calls. Its last error (ka_fca_last_error) is thread-local and no call
 * clears it.
 *
 * ka_stream renders a whole clip into full frames: it owns an engine context (model key
 * "render") and a ka_fca whose decoder is <bundle_dir>/fca_stream.onnx, adds the deltas,
 * scaled by a gain, to the bundle's target expressions (member "xs_target.bin", NT x 63
 * floats), renders crops on one producer thread and pastes each on the calling thread
 * before handing it to the callback. Its last error (ka_stream_last_error) is
 * thread-local; no call clears it. When a callee fails, the text is the callee's name, ": "
 * and the callee's own text ("ka_create: ka_create: ..."). */
typedef struct ka_fca ka_fca;
typedef struct ka_stream ka_stream;

/* Loads the encoder ("input_values" [1,128000] -> "audio_emb", at least 12 x 200 x 768
 * floats, layer-frame-channel) and the decoder ("cond" [1,5376], "prev" [1,63], "h"
 * [1,1,384] -> "m" 63 floats, "hn" 384 floats) from regular files. threads below 1 means
 * the worker pool's size (intra-op threads of each session). Returns the handle, freed
 * with ka_fca_destroy, or NULL with "ka_fca_create: <reason>". Any thread. */
KA_CAPI ka_fca* ka_fca_create(const char* encoder_path, const char* decoder_path, int threads);

/* Writes N = ceil(n / 640) rows of 63 floats (the decoder's raw outputs) into out, which
 * holds max_frames x 63 floats. Returns N; 0 when n < 1; -1 when N > max_frames (the
 * last error is left as it was) or on a failure ("ka_fca_deltas: <reason>", rows written
 * before the failure stay). Every call starts from silence. One caller at a time per
 * handle. */
KA_CAPI int ka_fca_deltas(ka_fca* fca, const float* pcm, int n, float* out, int max_frames);

/* Releases the handle and its sessions. NULL is a no-op. */
KA_CAPI void ka_fca_destroy(ka_fca* fca);

/* The calling thread's last ka_fca error; never NULL, "" until a failure. */
KA_CAPI const char* ka_fca_last_error(void);

/* The frame callback of ka_stream_run: k counts the delivered frames from 0; rgb is the
 * packed RGB frame (width x height x 3 bytes), valid only during the call. Called on the
 * thread that called ka_stream_run. */
typedef void (*ka_stream_cb)(void* user, int k, const uint8_t* rgb, int width, int height);

/* Opens the offline clip renderer on a bundle directory with the host's encoder model.
 * skip_frames leading clip frames are computed but neither rendered nor delivered (a
 * negative value is refused); gain scales the deltas. threads as for ka_create. Returns the
 * handle, freed with ka_stream_destroy, or NULL with the reason in ka_stream_last_error. */
KA_CAPI ka_stream* ka_stream_create(const char* bundle_dir, const char* encoder_path, int threads, int skip_frames,
                                    float gain);

/* Renders the clip pcm[0..n) and calls cb (may be NULL) once per delivered frame, in
 * order. Returns the number of frames delivered (N - skip_frames, 0 when that is below 1),
 * or -1 with the reason; after a render or paste failure at frame k the frames before k
 * have been delivered and the text is "ka_stream_run: render/paste failed: " followed by
 * the failing call's own text. Starts one producer thread and joins it before returning.
 * One run at a time per handle (an overlapping run is refused). */
KA_CAPI int ka_stream_run(ka_stream* s, const float* pcm, int n, ka_stream_cb cb, void* user);

/* Frame width and height of the bundle; 0 for NULL. */
KA_CAPI int ka_stream_width(const ka_stream* s);
KA_CAPI int ka_stream_height(const ka_stream* s);

/* The calling thread's last ka_stream error; never NULL, "" until a failure. */
KA_CAPI const char* ka_stream_last_error(void);

/* Releases the renderer, its delta model and its engine context. NULL is a no-op. */
KA_CAPI void ka_stream_destroy(ka_stream* s);
/* ---- Teeth members -------------------------------------------------------------------
 * A bundle that carries the teeth pass holds four members, by slot: "bank_track" (video of
 * donor mouth patches), "bank_sidecar" (JSON describing the bank), "head_weights" and
 * "head_config" (the blend head). The manifest's tessera.members block may rename them
 * (names must stay inside the bundle). No function here locks: one handle serves one
 * thread at a time; distinct handles are independent. None touches ka_last_error.
 * Returned pointers point into the handle and stay valid until it is closed, except where
 * noted; the caller never frees them. Error buffers (err, err_len): written only when err
 * is not NULL and err_len > 0, with at most err_len - 1 bytes of the message followed by
 * zero bytes up to the end of the buffer; untouched on success. */

typedef struct ka_tessera_carriage ka_tessera_carriage;
typedef struct ka_tessera_members ka_tessera_members;

/* 4, and the key of slot i (static storage), NULL outside 0..3. */
KA_CAPI int ka_tessera_slot_count(void);
KA_CAPI const char* ka_tessera_slot_key(int i);

/* Which members a bundle directory or container has. Returns a handle (free it with
 * ka_tessera_carriage_close), NULL only for a NULL path or no memory; a bundle that cannot
 * be resolved gives a handle with all four slots missing. */
KA_CAPI ka_tessera_carriage* ka_tessera_carriage_open(const char* bundle_dir);
KA_CAPI void ka_tessera_carriage_close(ka_tessera_carriage* h);
/* 1 when all four members are present; 0 otherwise or for NULL. */
KA_CAPI int ka_tessera_carriage_complete(const ka_tessera_carriage* h);
/* 1 when the manifest parsed and holds a tessera object; 0 otherwise or for NULL. */
KA_CAPI int ka_tessera_carriage_declared(const ka_tessera_carriage* h);
/* The resolved path of a slot by key ("" for NULL, an unknown key or a name that would
 * leave the bundle). Valid until the next ka_tessera_carriage_path call on this handle or
 * its close. */
KA_CAPI const char* ka_tessera_carriage_path(ka_tessera_carriage* h, const char* slot_key);
/* Number of missing slots (0 for NULL) and the key of the i-th, in slot order (NULL for
 * NULL or i outside 0..count-1). */
KA_CAPI int ka_tessera_carriage_missing_count(const ka_tessera_carriage* h);
KA_CAPI const char* ka_tessera_carriage_missing(const ka_tessera_carriage* h, int i);

/* Loads and cross-checks the four members (and the optional "lip_template.v1.json").
 * Returns a handle (free it with ka_tessera_members_close), or NULL with the refusal in
 * err: the loader's own message (naming the member and the values), or
 * "ka_tessera_members_open: null bundle_dir" / "...: out of memory" / "...: unknown failure". */
KA_CAPI ka_tessera_members* ka_tessera_members_open(const char* bundle_dir, char* err, int err_len);
KA_CAPI void ka_tessera_members_close(ka_tessera_members* m);

/* Accessors, in the order the teeth attach takes them; for NULL: 0, NULL or "". */
KA_CAPI int ka_tessera_members_n_donors(const ka_tessera_members* m);             /* 1..1024 */
KA_CAPI const double* ka_tessera_members_cent(const ka_tessera_members* m);       /* x, y per donor */
KA_CAPI const double* ka_tessera_members_c_canon(const ka_tessera_members* m);    /* x, y */
KA_CAPI const double* ka_tessera_members_aperture(const ka_tessera_members* m);   /* one per donor */
/* Twelve integers: canvas_w, canvas_h, window_x0, window_y0, window_w, window_h, pad,
 * band_r0, band_r1, band_c0, band_c1, shift_margin. */
KA_CAPI const int32_t* ka_tessera_members_stamp(const ka_tessera_members* m);
KA_CAPI const uint8_t* ka_tessera_members_head_pt(const ka_tessera_members* m);   /* NULL when empty */
KA_CAPI int ka_tessera_members_head_pt_len(const ka_tessera_members* m);          /* bytes (low 32 bits) */
KA_CAPI const char* ka_tessera_members_head_json(const ka_tessera_members* m);
KA_CAPI const char* ka_tessera_members_manifest_json(const ka_tessera_members* m);
KA_CAPI const char* ka_tessera_members_lip_template_json(const ka_tessera_members* m); /* "" when absent */
KA_CAPI const char* ka_tessera_members_bank_track_path(const ka_tessera_members* m);
KA_CAPI const char* ka_tessera_members_bank_container(const ka_tessera_members* m);
KA_CAPI const char* ka_tessera_members_bank_codec(const ka_tessera_members* m);
KA_CAPI const char* ka_tessera_members_bank_pix_fmt(const ka_tessera_members* m);
KA_CAPI const char* ka_tessera_members_bank_packing(const ka_tessera_members* m);
/* One stored patch: band_h rows of band_w packed-RGB pixels. */
KA_CAPI int ka_tessera_members_band_w(const ka_tessera_members* m);
KA_CAPI int ka_tessera_members_band_h(const ka_tessera_members* m);
/* n_donors x band_h x band_w x 3: the size of the donor buffer. */
KA_CAPI int64_t ka_tessera_members_band_bytes(const ka_tessera_members* m);
/* Copies a bank track decoded in track order (n_donors frames of band_h x band_w x 3
 * bytes) into donor order in donors (ka_tessera_members_band_bytes bytes; no overlap).
 * Returns 0, or 1 with the reason in err ("ka_tessera_members_reorder: null argument" for
 * a NULL handle, track or donors). */
KA_CAPI int ka_tessera_members_reorder(const ka_tessera_members* m, const uint8_t* track, uint8_t* donors,
                                       char* err, int err_len);

/* ---- Teeth pass, offline run ----------------------------------------------------------
 * ka_tessera_run_shift runs the teeth pass over n_frames frames in one call. The bank:
 * track holds n_donors patches of stored_h x stored_w x 3 bytes (RGB24, sizes from the
 * stamp: stored_h = band_r1 - band_r0 + 2 shift_margin, stored_w likewise with the band
 * columns), cent 2 x n_donors doubles (mouth centre x, y), c_canon 2 doubles, aperture
 * n_donors doubles, stamp the twelve geometry integers (canvas_w, canvas_h, window_x0,
 * window_y0, window_w, window_h, pad, band_r0, band_r1, band_c0, band_c1, shift_margin).
 * head_pt / head_pt_len are the blend-head checkpoint bytes, head_json its configuration.
 * Frame i is frames_rgb + i x canvas_w x canvas_h x 3 (RGB24) with its compose mask at
 * frames_pi + i x canvas_w x canvas_h; shifts is NULL or 2 x n_frames integers {dy, dx},
 * a dy of -10000 meaning "derive this frame's shift from its mask".
 * Window i (window_w x window_h x 3 bytes) of out_windows and out_status[i] belong to frame
 * i: status 0 when the window was written, 1 when the frame was skipped (no mask pixel, or a
 * shift beyond pad), its window slot then left as it was.
 * Returns 0, or 1 with the reason in err (when err is not NULL and err_cap > 0: at most
 * err_cap - 1 bytes, NUL-terminated, the rest of the buffer zeroed). Outputs written before
 * a failure stay written. Each call builds and releases its own pass; calls may run on
 * several threads at once. */
KA_CAPI int ka_tessera_run_shift(const uint8_t* track, int n_donors, const double* cent, const double* c_canon,
                                 const double* aperture, const int32_t* stamp, const uint8_t* head_pt,
                                 int head_pt_len, const char* head_json, const uint8_t* frames_rgb,
                                 const uint8_t* frames_pi, const int32_t* shifts, int n_frames,
                                 uint8_t* out_windows, int32_t* out_status, char* err, int err_cap);

/* ka_tessera_run_shift with shifts NULL. */
KA_CAPI int ka_tessera_run(const uint8_t* track, int n_donors, const double* cent, const double* c_canon,
                           const double* aperture, const int32_t* stamp, const uint8_t* head_pt, int head_pt_len,
                           const char* head_json, const uint8_t* frames_rgb, const uint8_t* frames_pi, int n_frames,
                           uint8_t* out_windows, int32_t* out_status, char* err, int err_cap);

/* ---- Utterance runtime ---------------------------------------------------------------
 * A real-time handle on an engine context: the host pushes 16 kHz mono 16-bit speech as
 * it arrives, marks the end of an utterance or interrupts it, and pulls finished full
 * frames (packed RGB, W x H x 3) at its own pace. Between utterances the bundle's idle
 * loop plays; after one, the face ramps back to the idle expression. While a runtime
 * exists on a context its threads are the context's only users: the host makes no
 * render, paste or target-frame call on that context, and destroys the runtime before
 * the context. At most one runtime per context at a time.
 *
 * Failures are reported through results and the runtime's own thread-local last error
 * (ka_utt_last_error), "<function>: <reason>". Only ka_utt_create empties it; other calls
 * change it only when they fail. Host calls may come from any thread, concurrently,
 * except ka_utt_destroy, which must not overlap any other call on the same handle. */

typedef struct ka_utt ka_utt;

typedef struct ka_utt_opts {
  const char* motion_dir;      /* audio engine model directory; required */
  int32_t threads;             /* audio engine threads; below 1: the context's */
  const char* motion_ep;       /* motion engine provider string; NULL: "" */
  const char* steady_model;    /* batched director key; NULL or "": "b24_fp32" ($KA_STEADY_MODEL
                                  replaces it when set); "-": none */
  int32_t eager;               /* -2: hybrid; below 1: automatic (hybrid when $KA_UTT_HYBRID is
                                  set and not "0"); 1 or more: that fixed mode */
  double silence_timeout_s;    /* 0: 0.6 s; negative: off; NaN never fires */
  int32_t end_ramp_frames;     /* below 1: 6 */
  int32_t interrupt_ramp_frames; /* below 1: 4 */
} ka_utt_opts;

typedef struct ka_utt_frame_info {
  uint64_t seq;      /* from 0, +1 per published frame; interrupts leave gaps */
  int32_t kind;      /* 0 idle, 1 speech, 2 ramp */
  int32_t index;     /* source frame index */
  int32_t speech_no; /* frame number within its utterance for speech, else -1 */
} ka_utt_frame_info;

typedef struct ka_utt_stats {
  uint64_t frames_pulled;
  uint64_t speech_frames_pulled;
  uint64_t utterances;   /* utterances whose first speech frame was published */
  double first_frame_ms; /* latest utterance: first push to its first published speech frame */
  double render_ms_avg;  /* moving average of render + enqueue per speech frame */
  int32_t state;         /* 0 idle, 1 speech started, 2 rendering speech, 3 ramp */
} ka_utt_stats;

/* Creates a runtime on ctx; its threads start at once and the audio engine loads in the
 * background (see ka_utt_ready), while idle frames already flow. Returns the handle, freed
 * with ka_utt_destroy, or NULL ("ka_utt_create: NULL ctx/opts", "ka_utt_create: " +
 * reason, also when ctx already has a runtime). Empties the last error. */
KA_CAPI ka_utt* ka_utt_create(ka_ctx* ctx, const ka_utt_opts* opts);

/* ka_utt_create with motion_dir and every other option zero (the defaults). */
KA_CAPI ka_utt* ka_utt_open(ka_ctx* ctx, const char* motion_dir);

/* Stops and joins the runtime's threads (waiting for an engine load in progress), destroys
 * the engine and frees the handle. NULL is a no-op. With $KA_UTT_STAGE_REPORT set, prints
 * the stage-timing report to standard error. */
KA_CAPI void ka_utt_destroy(ka_utt* u);

/* The calling thread's runtime last error; never NULL. Valid until the next call on this
 * thread that changes it. */
KA_CAPI const char* ka_utt_last_error(void);

/* 1 once the engine is loaded and warmed up, 0 while loading, -1 for NULL or when the engine
 * could not be created (then the engine's own message is in ka_utt_last_error). Speech
 * pushed before 1 is dropped. */
KA_CAPI int ka_utt_ready(ka_utt* u);

/* Appends n samples (each / 32768) to the pending speech and restarts the silence timer
 * (n = 0 too). Returns 1, or 0 with "ka_utt_push_audio: bad args" (NULL u or pcm, n < 0). */
KA_CAPI int ka_utt_push_audio(ka_utt* u, const int16_t* pcm, int n);

/* Marks the end of the current utterance. NULL is a no-op. */
KA_CAPI void ka_utt_end_utterance(ka_utt* u);

/* Drops pending speech, the end mark and every undelivered frame; the face ramps back from
 * the last pulled frame. NULL is a no-op. */
KA_CAPI void ka_utt_interrupt(ka_utt* u);

/* Frames ready to pull (0..8); 0 for NULL. */
KA_CAPI int ka_utt_frames_available(ka_utt* u);

/* Copies the oldest frame into out (cap >= W x H x 3) and, when info is non-NULL, writes
 * its four fields. Returns 1; 0 without a message when no frame is ready; 0 with
 * "ka_utt_pull_frame: bad args" (NULL u or out) or "ka_utt_pull_frame: buffer too small"
 * (the frame stays). */
KA_CAPI int ka_utt_pull_frame(ka_utt* u, uint8_t* out, size_t cap, ka_utt_frame_info* info);

/* Copies the statistics into *out; nothing for NULL arguments. */
KA_CAPI void ka_utt_get_stats(ka_utt* u, ka_utt_stats* out);

/* Render-failure record: *failures (when non-NULL) gets the failure count; msg (when
 * non-NULL and cap >= 1) the latest failure text, at most cap - 1 bytes, zero-filled to
 * cap. Returns -1 once a fatal failure happened, else 0 (also for NULL u). */
KA_CAPI int ka_utt_render_status(ka_utt* u, char* msg, int cap, uint64_t* failures);

/* ---- Utterance runtime, teeth pass ---------------------------------------------------
 * ka_utt_tessera_attach arms the teeth pass on a runtime; the arguments are the teeth
 * members in the order of the ka_tessera_members_* accessors: donors holds n_donors
 * patches in donor order (stored_h x stored_w x 3 bytes of RGB24 each, sizes from the
 * stamp), cent 2 x n_donors doubles, c_canon 2 doubles, aperture n_donors doubles, stamp
 * the twelve geometry integers, head_pt / head_pt_len the blend-head checkpoint, head_json
 * its configuration, manifest_json the bundle's manifest text. The runtime checks them
 * against its crop size and target expressions, reads the bundle's lip template (a regular
 * file only; without one the pass uses its ellipse mask) and builds the pass; the previous
 * pass, if any, is replaced between two frames. Returns 0 when armed, or 1 with
 * "ka_utt_tessera_attach: <reason>" in err (when err is not NULL and err_len >= 1: at most
 * err_len - 1 bytes, zero-terminated, the rest zeroed); a failed attach changes nothing.
 * ka_utt_last_error is not touched.
 *
 * While a pass is attached every frame goes through it, one frame late. When the pass
 * fails on a frame (a skipped mouth, or an error) it latches: no frame of any kind is
 * delivered until the next successful attach, after which delivery resumes with the
 * refused frame. An interrupt does not clear the latch. */
KA_CAPI int ka_utt_tessera_attach(ka_utt* u, const uint8_t* donors, int n_donors, const double* cent,
                                  const double* c_canon, const double* aperture, const int32_t* stamp,
                                  const uint8_t* head_pt, int head_pt_len, const char* head_json,
                                  const char* manifest_json, char* err, int err_len);

/* 0: no pass attached (or u NULL, then nothing is written); 1: armed; -1: failed. Stores
 * the frames delivered through the current pass and the frames it skipped through the
 * non-NULL pointers, and its latest failure text into msg (cap >= 1, as above). */
KA_CAPI int ka_utt_tessera_stats(ka_utt* u, uint64_t* delivered, uint64_t* failures, char* msg, int cap);

/* 1 when a pass is attached and has blended at least one frame with a non-empty blend
 * mask: the mean and largest synthesis weight and that frame count go through the non-NULL
 * pointers. 0 otherwise, nothing written. */
KA_CAPI int ka_utt_tessera_synth_w(ka_utt* u, double* mean, double* max, uint64_t* frames);

/* Name of the corpus geometry chosen by the latest successful attach ("v1", ...), "" when
 * no pass is attached. Returns 1 when attached, 0 otherwise; NULL u or out, or cap < 1:
 * 0 and nothing written. */
KA_CAPI int ka_utt_tessera_geometry(ka_utt* u, char* out, int cap);

/* ---- Telemetry ----------------------------------------------------------------------
 * A process-wide record of named numbers and strings that the host fills; each flush
 * turns it, with facts about the device, into a JSON snapshot, queues it (at most 256,
 * oldest dropped) and uploads the queue in one POST through the host's transport. The
 * library opens no connection of its own. Any thread may call these functions; none of
 * them touches ka_last_error, none prints anything. */

/* The host's transport: one POST of body to url with the given headers. Returns the
 * server's status code (0 or more) or a negative value when no response was obtained. It
 * may write a reply into response, zero-terminated within capacity bytes. Called on the
 * flushing thread with no library lock held; it may call telemetry functions itself. */
typedef int (*ka_transport_fn)(void* user, const char* url, const char* headers, const char* body,
                               char* response, size_t capacity);

/* Registers the transport and its user pointer, replacing the previous pair; NULL fn
 * leaves the library without a transport. */
KA_CAPI void ka_tel_set_transport(ka_transport_fn fn, void* user);

/* Sets the upload configuration. mode: 0 = not configured (flushes return -1), 3 = no
 * network traffic (flushes return 0 and queue nothing), any other value allows uploads; a
 * negative mode leaves the mode unchanged. base_url: the upload goes to base_url +
 * "/v1/telemetry/ingest". token: sent in each upload body, never queued or printed.
 * sdk_version: reported by every snapshot. A NULL string leaves that value unchanged.
 * Defaults: mode 0, every string empty. */
KA_CAPI void ka_tel_configure(int mode, const char* base_url, const char* token, const char* sdk_version);

/* Stores value under key (insert or overwrite). A NULL or empty key is ignored. A value
 * that is not finite is reported as null. */
KA_CAPI void ka_tel_record(const char* key, double value);

/* Stores a copy of value under key. A NULL or empty key or a NULL value is ignored; an
 * empty value is stored. "device_model" and "model_key" have members of their own in the
 * snapshot; other strings go into its "extra" object. */
KA_CAPI void ka_tel_record_str(const char* key, const char* value);

/* {"queued":N,"snapshot":{...}}: the number of queued snapshots and a fresh snapshot, no
 * whitespace. The text belongs to the calling thread and stays valid until its next call
 * of this function or its exit; "" if memory ran out. The queue is not changed. */
KA_CAPI const char* ka_tel_pending_json(void);

/* Queues a snapshot and uploads every queued snapshot not already carried by an upload in
 * progress, as {"token":"...","batch":[...]}. Returns 0 (mode 3, nothing queued; or the
 * server answered 200, and the snapshots sent are removed), -1 (mode 0 or an empty token,
 * nothing queued), -2 (no transport, the transport obtained no response, or memory ran
 * out) or -3 (any other status, 201 and 204 included); on -2 and -3 the snapshots stay
 * queued for the next flush. */
KA_CAPI int ka_tel_flush(void);

#ifdef __cplusplus
}
#endif

#endif /* KA_KA_H */
