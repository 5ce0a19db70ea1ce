/* ka_a2x: the streaming audio-to-expression engine — turns 16 kHz mono float speech into
 * one keypoint triple per video frame (640 samples, 25 frames per second).
 *
 * A triple is a source-frame index (chosen by a walk over the bundle's source frames), the
 * target expression of that frame (63 floats: 21 rows of x, y, z) and the same row plus
 * the decoded expression delta of the frame.
 *
 * Conventions of every function here:
 *  - Nothing throws across this boundary. A call that fails stores "<function>: <reason>"
 *    in this module's thread-local last error (ka_a2x_last_error), separate from
 *    ka_last_error. No call clears it: it holds the most recent failure on the thread.
 *  - Handles are opaque, created by ka_a2x_create and freed by ka_a2x_destroy.
 *  - Threads: an engine has no lock; one thread at a time may use it. Engines on
 *    different threads run at the same time. The speech encoders are shared by every
 *    engine of the process (loaded by the first ka_a2x_create or by ka_a2x_preload_w2v,
 *    whose thread count they keep) and live until the process ends.
 *
 * Environment: W2V_ONNX (the shared legacy speech encoder), KA_A2X_W2V_WIN_ONNX and
 * KA_A2X_W2V_HEAD_ONNX (the optional short-window encoder pair; else looked for beside
 * $W2V_ONNX), KA_A2X_W2V_RIGHT (right-context frames held back while streaming, default
 * 12), KA_A2X_SILENCE_PRIME (frames of silence that prime the decoder, replaces the
 * bundle's value), KA_A2X_CUDA, KA_A2X_CUDA_ALL, KA_A2X_CUDA_MEM_MIB (CUDA provider).
 */
#ifndef KA_KA_A2X_H
#define KA_KA_A2X_H

#include "ka.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque audio-to-expression engine. */
typedef struct ka_a2x ka_a2x;

/* Builds an engine on a model directory (or a packed bundle container, unpacked once):
 * a2x_meta.json, a2x_pos.f32, a2x_norm.f32, xs_target.bin, a2x_enc_stream.onnx and
 * a2x_dec.onnx (the last three also under their canonical bundle names). threads below 1,
 * or not below the worker pool's size, means the pool's size. Needs $W2V_ONNX. Returns the
 * engine, owned by the caller and freed with ka_a2x_destroy, or NULL with the reason
 * ("ka_a2x_create: ..."). The engine starts ready for an utterance (walk from source frame
 * 0, forward, wrapping). Any thread. */
KA_CAPI ka_a2x* ka_a2x_create(const char* dir, int threads);

/* Releases the engine and its own sessions; the shared speech encoders stay. NULL is a
 * no-op. No other call on the engine may be running or follow. */
KA_CAPI void ka_a2x_destroy(ka_a2x* engine);

/* The calling thread's last error of this module; never NULL, "" when nothing failed.
 * Valid until the next failing ka_a2x_ call on this thread. */
KA_CAPI const char* ka_a2x_last_error(void);

/* Number of source frames (rows of xs_target.bin); 0 for NULL. */
KA_CAPI int ka_a2x_nt(const ka_a2x* engine);

/* 1 when the engine's encoder emits a per-frame width value (wn), else 0 (also for NULL). */
KA_CAPI int ka_a2x_width(const ka_a2x* engine);

/* Accepted for parity with the motion engine's call set; this engine has no eager pass,
 * so it changes nothing. NULL is a no-op. */
KA_CAPI void ka_a2x_set_eager(ka_a2x* engine, int mode);

/* Starts a new utterance: drops the audio and every decoded frame and restores the
 * decoder's start state. The walk starts at source frame `start`; a negative start
 * continues where the previous utterance's walk stands. dir < 0 walks backwards, else
 * forwards; wrap non-zero wraps around the source frames, zero goes back and forth.
 * NULL is a no-op. */
KA_CAPI void ka_a2x_reset(ka_a2x* engine, int start, int dir, int wrap);

/* Appends count samples (16 kHz mono floats, nominally -1..1) to the utterance; a count
 * below 1 appends nothing. Samples pushed after ka_a2x_finish are appended as well.
 * Returns 1, or 0 for a NULL engine or NULL samples with count >= 1
 * ("ka_a2x_push: bad args"). */
KA_CAPI int ka_a2x_push(ka_a2x* engine, const float* samples, int count);

/* Marks the utterance's audio complete: its tail, a last partial frame included, can then
 * be decoded. NULL is a no-op. */
KA_CAPI void ka_a2x_finish(ka_a2x* engine);

/* Frames of the utterance: -1 until ka_a2x_finish, then ceil(samples / 640). 0 for NULL. */
KA_CAPI int ka_a2x_total(ka_a2x* engine);

/* Decodes a few more frames toward what the audio received allows (at most 8 per call with
 * the short-window encoder, 64 with the legacy one) and returns the frames ready to pull.
 * While streaming, only whole 8-frame blocks count and the newest right-context frames are
 * held back. A decoding failure stores "ka_a2x extend: <reason>" and leaves the frames
 * already ready; the next call tries again. 0 for NULL. */
KA_CAPI int ka_a2x_avail(ka_a2x* engine);

/* Writes up to max frames: index[j] the source frame, base[j] its 63-float target
 * expression (at base + 63 j), driving[j] that row plus the frame's delta (at
 * driving + 63 j); index holds max ints, base and driving max x 63 floats each. Decodes
 * only when nothing is ready. Returns the number of frames written (0 when none is ready
 * or max < 1), or 0 with "ka_a2x_pull: bad args" for a NULL engine or buffer. */
KA_CAPI int ka_a2x_pull(ka_a2x* engine, int* index, float* base, float* driving, int max);

/* As ka_a2x_pull, plus one wn float per frame into wn (max floats; NULL skips them); 0 for
 * every frame when the engine has no wn output. Errors read "ka_a2x_pull: bad args". */
KA_CAPI int ka_a2x_pull_wn(ka_a2x* engine, int* index, float* base, float* driving, float* wn, int max);

/* Loads the shared legacy speech encoder ahead of the first engine, with the worker pool's
 * thread count. path NULL or "" means $W2V_ONNX. Returns 1 when the shared encoder exists
 * afterwards (also when it existed already; path is then ignored), else 0 with the reason
 * ("ka_a2x_preload_w2v: ..."). The short-window pair is not loaded here. Any thread. */
KA_CAPI int ka_a2x_preload_w2v(const char* path);

/* Turns a whole clip (n samples, 16 kHz mono) into its N = ceil(n / 640) expression deltas,
 * 63 floats a frame, into out (room for max x 63 floats), starting from the decoder's
 * primed state. Leaves the engine's streaming utterance untouched. Returns N; 0 when
 * n < 1; -2 when N > max (nothing written, error unchanged); -1 with "ka_a2x_deltas: ..."
 * for a NULL argument or a failure (rows written before it stay). */
KA_CAPI int ka_a2x_deltas(ka_a2x* engine, const float* samples, int n, float* out, int max);

/* As ka_a2x_deltas, plus the encoder's wn value of each frame into wn (room for max
 * floats). Returns -3 with "ka_a2x_deltas_wn: encoder declares no wn output" when the
 * engine has no wn output (nothing computed, outputs untouched); -1 with
 * "ka_a2x_deltas_wn: bad args" for a NULL argument; failures inside read
 * "ka_a2x_deltas: ...". */
KA_CAPI int ka_a2x_deltas_wn(ka_a2x* engine, const float* samples, int n, float* out, float* wn, int max);

#ifdef __cplusplus
}
#endif

#endif /* KA_KA_A2X_H */
