// The utterance runtime: options, construction and thread start, the warm-up thread,
// render-failure bookkeeping, destruction and the exported host calls. The model worker
// is in ka_utt_worker.cc, the scheduler in ka_utt_run.cc, delivery in ka_utt_deliver.cc.
#include "session/ka_utt.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "audio/ka_xs_target.h"
#include "bundle/ka_files.h"
#include "kernels/ka_env.h"
#include "kernels/ka_log.h"
#include "kernels/ka_text_out.h"

namespace ka::utt {

namespace {
// Function-local static so the hook exists before first use from any translation unit; an empty
// function means no hook is set.
std::function<void(const char*)>& threadStartHook() {
  static std::function<void(const char*)> h;
  return h;
}
}  // namespace

// Replaces any earlier hook; passing an empty function turns the seam off.
void setThreadStartHook(std::function<void(const char*)> hook) { threadStartHook() = std::move(hook); }

namespace {
// Same pattern as the thread-start hook: one process-wide function, empty when unset.
std::function<void(const SpeechChoice&)>& choiceHook() {
  static std::function<void(const SpeechChoice&)> h;
  return h;
}
}  // namespace

void setSpeechChoiceHook(std::function<void(const SpeechChoice&)> hook) { choiceHook() = std::move(hook); }
const std::function<void(const SpeechChoice&)>& speechChoiceHook() { return choiceHook(); }

// steady_clock is monotonic, so differences between two calls never go negative, though the
// absolute value has no fixed epoch.
double nowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Maps the host's raw options to usable values: zero or negative counts fall back to defaults, and
// some choices can be overridden from the environment.
Options normaliseOptions(const ka_utt_opts& o, int ctxThreads) {
  if (!o.motion_dir || !*o.motion_dir) throw std::runtime_error("opts.motion_dir required");
  Options r;
  r.motionDir = o.motion_dir;
  // Zero or negative threads take the context's already-resolved count, e.g. threads 0 with a
  // context of 4 gives 4.
  r.threads = o.threads < 1 ? ctxThreads : o.threads;
  r.motionEp = o.motion_ep ? o.motion_ep : "";
  r.steadyModel = (o.steady_model && *o.steady_model) ? o.steady_model : "b24_fp32";
  // KA_STEADY_MODEL wins even over a model the host named explicitly.
  if (auto v = env::str("KA_STEADY_MODEL")) r.steadyModel = *v;
  // eager -2 forces hybrid on; 0 or -1 leaves eager off and takes hybrid from KA_UTT_HYBRID; 5
  // gives eager 5 with hybrid off.
  if (o.eager == -2) {
    r.eager = -1;
    r.hybrid = true;
  } else if (o.eager < 1) {
    r.eager = -1;
    r.hybrid = env::notZero("KA_UTT_HYBRID");
  } else {
    r.eager = o.eager;
    r.hybrid = false;
  }
  // NaN fails every comparison and stays NaN through the multiplication.
  if (o.silence_timeout_s == 0.0)
    r.silenceMs = 600.0;
  else if (o.silence_timeout_s < 0.0)
    r.silenceMs = -1.0;
  else
    r.silenceMs = o.silence_timeout_s * 1000.0;
  // Ramp lengths below 1 take the defaults, e.g. end_ramp_frames 0 gives 6 and
  // interrupt_ramp_frames -2 gives 4.
  r.endRampFrames = o.end_ramp_frames < 1 ? 6 : o.end_ramp_frames;
  r.interruptRampFrames = o.interrupt_ramp_frames < 1 ? 4 : o.interrupt_ramp_frames;
  return r;
}

}  // namespace ka::utt

using ka::textout::guard;
using ka::textout::into;
using ka::utt::kBufCap;
using ka::utt::kKp;
using ka::utt::nowMs;

namespace {

// Runs a thread body, keeping any escaping exception inside the library.
template <class F>
std::thread startThread(const char* name, F&& body) {
  // The hook runs before the thread object is made, so a throwing hook means no thread starts and
  // the exception reaches the caller.
  if (auto& hook = ka::utt::threadStartHook(); hook) hook(name);
  return std::thread([b = std::forward<F>(body)]() mutable {
    // An exception leaving a std::thread body would call std::terminate; swallowing it here ends
    // only that thread.
    try {
      b();
    } catch (...) {
    }
  });
}

}  // namespace

std::thread ka::utt::startNamedThread(const char* name, std::function<void()> body) {
  return startThread(name, std::move(body));
}

// Copies the normalised options into members before any thread starts, since the threads read them
// without locking.
ka_utt::ka_utt(ka_ctx* c, const ka_utt_opts& o) : ctx(c) {
  const ka::utt::Options n = ka::utt::normaliseOptions(o, ctx->threads);
  motionDir = n.motionDir;
  motionEp = n.motionEp;
  steadyModel = n.steadyModel;
  threads = n.threads;
  eager = n.eager;
  endRampFrames = n.endRampFrames;
  interruptRampFrames = n.interruptRampFrames;
  hybrid = n.hybrid;
  silenceMs = n.silenceMs;

  // The a2x mode is chosen by whether a2x_enc_stream.onnx exists as a regular file in the motion
  // directory.
  isA2x = ka::files::isRegular(ka::resolveMember(motionDir, "a2x_enc_stream.onnx")) ? 1 : 0;
  pastePipelined = isA2x != 0;
  // The variable, when set, overrides the a2x default: "0" or a non-integer value turns pipelined
  // paste off, any other integer turns it on.
  if (ka::env::isSet("KA_UTT_PIPELINE_PASTE")) {
    const auto v = ka::env::wholeInt("KA_UTT_PIPELINE_PASTE");
    pastePipelined = v && *v != 0;
  }
  // Starts equal to the value warm() later passes to setEager, 3 in hybrid mode.
  lastEagerSent = hybrid ? 3 : eager;

  // A context with NT of 0 or less skips the read; a failed read also leaves base empty without
  // raising an error.
  const size_t want = size_t(ctx->manifest.NT > 0 ? ctx->manifest.NT : 0) * kKp;
  if (want > 0) {
    ka::XsTarget xs = ka::readXsTarget(motionDir, want, ka::XsFit::kExact);
    if (xs.read) base = std::move(xs.values);
  }

  // Every buffer holds kBufCap rows up front, e.g. 32 indices and 32 x 63 = 2016 floats per
  // keypoint array, so passes do not resize them.
  bufIdx.assign(kBufCap, 0);
  bufXs.assign(size_t(kBufCap) * kKp, 0.0f);
  bufXd.assign(size_t(kBufCap) * kKp, 0.0f);
  response.idx.assign(kBufCap, 0);
  response.xs.assign(size_t(kBufCap) * kKp, 0.0f);
  response.xd.assign(size_t(kBufCap) * kKp, 0.0f);

  try {
    runThread = startThread("run", [this] { run(); });
    warmThread = startThread("warm", [this] { warm(); });
    dispatchThread = startThread("dispatch", [this] { dispatchLoop(); });
    // The paste thread exists only in pipelined mode; stopThreads checks joinable, so its absence
    // is fine there.
    if (pastePipelined) pasteThread = startThread("paste", [this] { pasteLoop(); });
  } catch (...) {
    // The destructor does not run for a half-built object: stop what already runs.
    stopThreads();
    throw;
  }
}

// Wakes each thread's wait and joins them; dispatchStop is set only after the run and warm threads
// are joined, so the dispatch thread stays up to answer until they have ended.
void ka_utt::stopThreads() {
  {
    std::lock_guard<std::mutex> lk(mu);
    shutdown = true;
  }
  cv.notify_all();
  {
    // schedRelease lets a scheduler blocked on an answer give up, without yet stopping the
    // dispatch loop.
    std::lock_guard<std::mutex> lk(dispatchMu);
    schedRelease = true;
  }
  dispatchCv.notify_all();
  {
    std::lock_guard<std::mutex> lk(mu);
    teethStop = true;
    pasteStop = true;
  }
  teethCv.notify_all();
  pasteCv.notify_all();
  if (teethThread.joinable()) teethThread.join();
  if (pasteThread.joinable()) pasteThread.join();
  if (runThread.joinable()) runThread.join();
  if (warmThread.joinable()) warmThread.join();
  {
    std::lock_guard<std::mutex> lk(dispatchMu);
    dispatchStop = true;
  }
  dispatchCv.notify_all();
  if (dispatchThread.joinable()) dispatchThread.join();
}

// model is released only after every thread is joined, so no thread can still be using the engine.
ka_utt::~ka_utt() {
  stopThreads();
  model.reset();
  if (ka::env::isSet("KA_UTT_STAGE_REPORT")) {
    const int pipe = teethPipelined ? 1 : 0;
    // jobsC > 0 guards the unchecked division by jobsC; e.g. stageAN 4, stageAMs 10 and
    // stageAWaitMs 2 give a 2.5, aw 2.0, awt 0.5.
    if (jobsC > 0) {
      const double an = double(stageAN);
      const double a = stageAN ? stageAMs / an : 0.0;
      const double aw = stageAN ? (stageAMs - stageAWaitMs) / an : 0.0;
      const double awt = stageAN ? stageAWaitMs / an : 0.0;
      const double b = jobsB ? stageBMs / double(jobsB) : 0.0;
      const double cc = stageCMs / double(jobsC);
      const double d = speechDelivered ? deliverLatMs / double(speechDelivered) : 0.0;
      ka::log::write(
          "[ka_utt-stage] pipe=%d jobsB=%lld jobsC=%lld stageA_ms=%.3f stageA_work_ms=%.3f stageA_wait_ms=%.3f "
          "stageB_ms=%.3f stageC_ms=%.3f deliver_lat_ms=%.3f over %lld speech frames\n",
          pipe, (long long)jobsB, (long long)jobsC, a, aw, awt, b, cc, d, (long long)speechDelivered);
    } else {
      ka::log::write(
          "[ka_utt-stage] MEASURED NOTHING " KA_EM_DASH " the stage report was asked for and the paste-job counter "
          "never advanced (pipe=%d jobsB=%lld jobsC=0, %lld speech frames delivered). stageA/stageB/stageC and "
          "the deliver latency are NOT reported rather than reported as zero: on this path the paste does not run "
          "through the counted queue.\n",
          pipe, (long long)jobsB, (long long)speechDelivered);
    }
  }
}

// Records the last failure as "ep=<ep> <stage>: <what>", e.g. "ep=unknown warm-up: unknown
// failure", and counts every call under mu.
void ka_utt::noteRenderFail(const char* stage, const char* what, bool fatal) {
  try {
    const char* ep = (ctx && ctx->renderer) ? ctx->renderer->ep() : nullptr;
    std::string text = "ep=";
    text += (ep && *ep) ? ep : "unknown";
    text += " ";
    text += stage;
    text += ": ";
    text += (what && *what) ? what : "unknown failure";
    std::lock_guard<std::mutex> lk(mu);
    ++renderFailures;
    renderError.swap(text);
    if (fatal) renderFatal = true;
  } catch (...) {
    std::lock_guard<std::mutex> lk(mu);
    ++renderFailures;
    renderError.clear();
    if (fatal) renderFatal = true;
  }
}

// Runs on the warm thread: builds the engine, optional steady renderer and a one-frame warm-up,
// then publishes them; on any engine failure it publishes the error instead.
void ka_utt::warm() {
  std::unique_ptr<ka::utt::Engine> engine;
  std::string err;
  try {
    const ka::utt::EngineChoice choice{motionDir, threads, motionEp, isA2x != 0};
    // The factory returns null with err filled when it cannot build an engine.
    engine = ka::utt::engineFactory()(choice, &err);
    if (engine && engine->nt() != ctx->manifest.NT) {
      // Its table is the bundle's own source keypoints: more rows name source frames the
      // bundle does not have, fewer break the walk's continuity with the idle loop.
      err = "ka_utt: the engine walks " + std::to_string(engine->nt()) + " source frames, the bundle has " +
            std::to_string(ctx->manifest.NT);
      engine.reset();
    }
  } catch (const std::exception& e) {
    engine.reset();
    err = std::string("ka_utt: engine creation: ") + e.what();
  } catch (...) {
    engine.reset();
    err = "ka_utt: engine creation: unknown failure";
  }
  // warmFailed is set and waiters woken so ka_utt_ready reports -1 with this text rather than
  // waiting forever.
  if (!engine) {
    {
      std::lock_guard<std::mutex> lk(mu);
      warmFailed = true;
      ka::textout::store(warmError, err.empty() ? std::string_view("ka_utt: engine creation failed") : std::string_view(err));
    }
    cv.notify_all();
    return;
  }
  // Hybrid mode drives the engine with eager 3; otherwise the normalised eager value, -1 when off.
  engine->setEager(hybrid ? 3 : eager);

  std::unique_ptr<ka::Renderer> st;
  // "-" means no steady renderer; a constructor failure also leaves none, silently.
  if (steadyModel != "-") {
    try {
      st = std::make_unique<ka::Renderer>(ctx->manifest, ctx->identity, steadyModel, ctx->threads, ctx->ep);
    } catch (...) {
      st.reset();
    }
  }
  if (st) {
    const std::string mine = ctx->renderer->ep() ? ctx->renderer->ep() : "";
    const std::string theirs = st->ep() ? st->ep() : "";
    // rfind with position 0 is a prefix test; the steady renderer is dropped only when the main
    // one runs coreml-native and it does not.
    if (mine.rfind("coreml-native", 0) == 0 && theirs.rfind("coreml-native", 0) != 0) {
      ka::log::write(
          "[ka_utt] steady chunk renderer '%s' DROPPED (rendering b1-only): this frame graph runs on ep=%s while "
          "the chunk graph fell back to ep=%s. A chunk that gives up the bundle's own CoreML director costs MORE "
          "per frame than the per-frame path it was meant to amortize, and letting timing choose between two "
          "runtimes makes the delivered pixels depend on scheduling.\n",
          steadyModel.c_str(), mine.c_str(), theirs.c_str());
      st.reset();
    }
  }
  // One render of the drive's first row, used as both source and driving keypoints, with a failure
  // recorded but not fatal.
  if (ctx->drive.frames >= 1) {
    try {
      const int si = ctx->drive.si[0];
      const float* row = ctx->drive.xs.data();
      ctx->renderer->render(&si, row, row, 1);
      if (st) st->render(&si, row, row, 1);
    } catch (const std::exception& e) {
      noteRenderFail("warm-up", e.what(), false);
    } catch (...) {
      noteRenderFail("warm-up", nullptr, false);
    }
  }
  {
    // Both are published in one critical section, so ka_utt_ready sees a model only once the
    // steady renderer choice is in place too.
    std::lock_guard<std::mutex> lk(mu);
    steady = std::move(st);
    model = std::move(engine);
  }
  cv.notify_all();
}

// ------------------------------------------------------------------ host calls

namespace {

thread_local std::string tlsUttError;

void fail(const char* fn, std::string_view reason) noexcept { ka::textout::store(tlsUttError, fn, reason); }
void fail(const char* text) noexcept { ka::textout::store(tlsUttError, text); }

}  // namespace

extern "C" {

ka_utt* ka_utt_create(ka_ctx* ctx, const ka_utt_opts* opts) {
  // Cleared first so a success leaves no stale text from an earlier call on this thread.
  tlsUttError.clear();
  if (!ctx || !opts) {
    fail("ka_utt_create: NULL ctx/opts");
    return nullptr;
  }
  // The exchange lets only one runtime attach to a context at a time; a second create fails until
  // the first is destroyed.
  if (ctx->uttAttached.exchange(true)) {
    fail("ka_utt_create: the context already has a runtime; destroy it before creating another");
    return nullptr;
  }
  ka_utt* u = guard<ka_utt*>(nullptr, into(tlsUttError, "ka_utt_create"), [&] {
    auto* made = new ka_utt(ctx, *opts);
    // A director note from the context's renderer is recorded as a non-fatal failure, visible
    // through ka_utt_render_status.
    const char* note = ctx->renderer->directorNote();
    if (note && *note) made->noteRenderFail("director load", note, false);
    return made;
  });
  // The guard returns null when construction threw, so the context is freed for another attempt.
  if (!u) ctx->uttAttached.store(false);
  return u;
}

ka_utt* ka_utt_open(ka_ctx* ctx, const char* motion_dir) {
  ka_utt_opts o;
  // Zeroed options take every default: context threads, eager off, 600 ms silence, ramps of 6 and
  // 4 frames.
  std::memset(&o, 0, sizeof o);
  o.motion_dir = motion_dir;
  return ka_utt_create(ctx, &o);
}

void ka_utt_destroy(ka_utt* u) {
  if (!u) return;
  // ctx is read before delete because u is gone afterwards; the flag is cleared only after every
  // thread is joined.
  ka_ctx* ctx = u->ctx;
  guard(ka::textout::ignore, [&] { delete u; });
  ctx->uttAttached.store(false);
}

const char* ka_utt_last_error(void) { return tlsUttError.c_str(); }

// Returns -1 after a warm failure (its text copied to the thread's error), 0 while loading, 1 once
// the engine is published.
int ka_utt_ready(ka_utt* u) {
  if (!u) return -1;
  std::lock_guard<std::mutex> lk(u->mu);
  if (u->warmFailed) {
    ka::textout::store(tlsUttError, u->warmError);
    return -1;
  }
  return u->model ? 1 : 0;
}

// n of 0 is accepted and still updates the push timestamps and the start of pending audio.
int ka_utt_push_audio(ka_utt* u, const int16_t* pcm, int n) {
  if (!u || !pcm || n < 0) {
    fail("ka_utt_push_audio: bad args");
    return 0;
  }
  return guard<int>(0, into(tlsUttError, "ka_utt_push_audio"), [&] {
    {
      std::lock_guard<std::mutex> lk(u->mu);
      const double t = nowMs();
      u->pendingAudio.reserve(u->pendingAudio.size() + size_t(n));
      // Scales int16 to floats: -32768 gives -1.0 and 16384 gives 0.5.
      for (int i = 0; i < n; ++i) u->pendingAudio.push_back(float(pcm[i]) * (1.0f / 32768.0f));
      u->lastPushMs = t;
      // firstPushMs is set once for the runtime's life; pendingFirstMs only when the scheduler has
      // taken the previous pending audio.
      if (!u->audioSeen) {
        u->audioSeen = true;
        u->firstPushMs = t;
      }
      if (!u->pendingStarted) {
        u->pendingStarted = true;
        u->pendingFirstMs = t;
      }
    }
    u->cv.notify_all();
    u->pasteCv.notify_all();
    return 1;
  });
}

void ka_utt_end_utterance(ka_utt* u) {
  if (!u) return;
  {
    std::lock_guard<std::mutex> lk(u->mu);
    u->endRequested = true;
  }
  u->cv.notify_all();
}

// Drops pending audio, undelivered frames (head moved to tail) and queued paste jobs, and advances
// interruptGen by one, all under mu.
void ka_utt_interrupt(ka_utt* u) {
  if (!u) return;
  {
    std::lock_guard<std::mutex> lk(u->mu);
    u->pendingAudio.clear();
    u->pendingStarted = false;
    u->endRequested = false;
    u->ringHead = u->ringTail;
    // Queued crop buffers go back to the free list so later frames reuse them instead of
    // allocating.
    for (ka_utt::PasteJob& j : u->pasteQueue) u->recycleCrop(j.crop);
    u->pasteQueue.clear();
    ++u->interruptGen;
  }
  u->cv.notify_all();
}

int ka_utt_frames_available(ka_utt* u) {
  if (!u) return 0;
  std::lock_guard<std::mutex> lk(u->mu);
  // Head and tail only grow; their difference is the unpulled frames, e.g. head 5, tail 8 gives 3.
  return int(u->ringTail - u->ringHead);
}

// Copies the oldest frame out and returns 1, or 0 when none is ready or the buffer is too small; a
// failed pull leaves the frame in the ring.
int ka_utt_pull_frame(ka_utt* u, uint8_t* out, size_t cap, ka_utt_frame_info* info) {
  if (!u || !out) {
    fail("ka_utt_pull_frame: bad args");
    return 0;
  }
  {
    std::lock_guard<std::mutex> lk(u->mu);
    if (u->ringTail == u->ringHead) return 0;
    // Ring position is head modulo 8, e.g. head 13 reads slot 5.
    ka_utt::Slot& s = u->ring[u->ringHead % ka::utt::kRingSlots];
    // One packed RGB frame, W x H x 3, e.g. 512 x 512 gives 786432 bytes.
    const size_t bytes = size_t(u->ctx->manifest.W) * size_t(u->ctx->manifest.H) * 3;
    if (cap < bytes || s.rgb.size() < bytes) {
      fail("ka_utt_pull_frame: buffer too small");
      return 0;
    }
    std::memcpy(out, s.rgb.data(), bytes);
    if (info) {
      info->seq = s.seq;
      info->kind = s.kind;
      info->index = s.index;
      info->speech_no = s.speechNo;
    }
    // lastPulled records what the host last received, kind, index and expression.
    u->lastPulled.valid = true;
    u->lastPulled.kind = s.kind;
    u->lastPulled.index = s.index;
    u->lastPulled.expr = s.expr;
    ++u->ringHead;
    ++u->stats.framesPulled;
    if (s.kind == 1) ++u->stats.speechFramesPulled;
  }
  // Waiters are woken after the lock is released, since the pull freed a ring slot.
  u->cv.notify_all();
  return 1;
}

void ka_utt_get_stats(ka_utt* u, ka_utt_stats* out) {
  if (!u || !out) return;
  std::lock_guard<std::mutex> lk(u->mu);
  out->frames_pulled = u->stats.framesPulled;
  out->speech_frames_pulled = u->stats.speechFramesPulled;
  out->utterances = u->stats.utterances;
  out->first_frame_ms = u->stats.firstFrameMs;
  out->render_ms_avg = u->stats.renderMsAvg;
  // state is atomic and written by the state-machine thread, so it is loaded rather than read
  // under mu alone.
  out->state = u->state.load();
}

// Returns -1 once any fatal render failure has been recorded, else 0; the failure count and last
// message are copied when asked for.
int ka_utt_render_status(ka_utt* u, char* msg, int cap, uint64_t* failures) {
  if (!u) return 0;
  std::lock_guard<std::mutex> lk(u->mu);
  if (failures) *failures = u->renderFailures;
  ka::textout::copy(u->renderError, msg, cap);
  return u->renderFatal ? -1 : 0;
}

}  // extern "C"
