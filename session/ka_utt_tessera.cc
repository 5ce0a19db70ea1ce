// The teeth stage of the utterance runtime: arming the pass (ka_utt_tessera_attach), the
// host's three queries, and the two routes a rendered crop takes through the pass: on the
// state-machine thread with a one-frame hold, or on the teeth thread between the render
// stage and the paste thread. A failure of the pass latches: no frame of any kind is
// delivered until the host attaches again.
//
// The wrapper is used by one thread only, outside mu. An attach builds the new wrapper
// without a lock and posts it under mu as a pending install; that thread takes it at its
// next frame boundary, delivers the old pass's last accepted frame, and frees the old
// wrapper itself. Results carry the install epoch they were made under, so a result of a
// replaced wrapper neither counts nor latches.
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

#include "bundle/ka_bundle.h"
#include "bundle/ka_files.h"
#include "kernels/ka_text_out.h"
#include "session/ka_utt.h"
#include "teeth/ka_bundle_tessera.h"
#include "teeth/ka_tessera_pi.h"

using ka::tessera::FrameResult;
using ka::tessera::StreamBorrow;
using ka::utt::kKp;
using ka::utt::nowMs;

namespace {

constexpr auto kStep = std::chrono::milliseconds(2);
const float kZeroExpr[kKp] = {};

size_t cropFloats(const ka_ctx* ctx) { return size_t(3) * size_t(ctx->manifest.crop) * size_t(ctx->manifest.crop); }

}  // namespace

// ------------------------------------------------------------------ hand-over

// Records one result of the wrapper in use. True when it belongs to the pass the host
// sees; a skipped result or a failure then latches. Every write of the host's counters
// happens here, under mu, together with the published statistics.
bool ka_utt::tessRecord(TessOutcome o, const std::string& text) {
  std::lock_guard<std::mutex> lk(mu);
  if (borrowEpoch != teethEpoch) return false;
  if (o == TessOutcome::Served) {
    ++teethDelivered;
  } else {
    if (o == TessOutcome::Skipped) ++teethFailures;
    ka::textout::store(teethError, text);
    teethFailed = true;
    tessLatched = true;
  }
  if (borrow) {
    teethStats.frames = borrow->pass.statFrames;
    teethStats.meanSum = borrow->pass.statMeanSum;
    teethStats.max = borrow->pass.statMax;
  }
  return true;
}

void ka_utt::tessDeliverHeld(double* ms) {
  if (pastePipelined)
    pushPaste(heldCrop.data(), heldKind, heldIndex, heldSpeechNo, heldExpr.data(), heldGen, heldEnqueueMs,
              heldUttStartMs);
  else
    enqueueRaw(heldCrop.data(), heldKind, heldIndex, heldSpeechNo, heldExpr.data(), ms);
}

// Takes a pending install, if there is one. The old pass's held frame was counted by the
// scheduler as accepted, so it is delivered with its result; dropping it would leave the
// video a frame short of the audio. Its result counts for nothing: the host's counters
// belong to the new pass.
void ka_utt::tessSwap() {
  std::unique_ptr<StreamBorrow> fresh;
  uint64_t epoch = 0, gen = 0;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!pendingBorrow) return;
    fresh = std::move(pendingBorrow);
    epoch = pendingEpoch;
    gen = pendingGen;
  }
  if (borrow && heldValid && heldCounted && !tessLatched) {
    bool served = false;
    try {
      served = borrow->flush(&tessResult) && !tessResult.skipped;
      if (served) StreamBorrow::writeWindowDelta(heldCrop.data(), ctx->manifest.crop, tessResult, borrow->pass.stamp);
    } catch (...) {
      served = false;
    }
    if (served) tessDeliverHeld(nullptr);
  }
  // The old pass is done: its frame buffers serve the new one, which would otherwise
  // fault a frame's worth of fresh memory in at its first frames.
  if (borrow) fresh->adoptBuffers(*borrow);
  std::unique_ptr<StreamBorrow> old = std::move(borrow);
  borrow = std::move(fresh);
  borrowEpoch = epoch;
  tessLatched = false;
  heldValid = false;
  teethGen = gen;
  // old is released here, outside mu.
}

void ka_utt::tessHold(const float* crop, int kind, int index, int speechNo, const float* expr, bool counted) {
  heldCrop.assign(crop, crop + cropFloats(ctx));
  heldKind = kind;
  heldIndex = index;
  heldSpeechNo = speechNo;
  std::memcpy(heldExpr.data(), expr ? expr : kZeroExpr, kKp * sizeof(float));
  heldCounted = counted;
  heldValid = true;
}

// ------------------------------------------------------------------ synchronous route

bool ka_utt::tessStep(const float* crop, int kind, int index, int speechNo, const float* expr, double* ms) {
  tessSwap();
  if (!borrow) return enqueueRaw(crop, kind, index, speechNo, expr, ms);
  if (!crop) {
    if (!tessDrain(ms)) return false;
    return enqueueRaw(nullptr, kind, index, speechNo, expr, ms);
  }
  const float* kp = expr ? expr : kZeroExpr;
  bool pushed = false, value = true, deliver = false;
  try {
    const bool ok = borrow->push(crop, kp, &tessResult);
    pushed = true;
    if (ok && heldValid) {
      heldValid = false;
      if (tessResult.skipped) {
        // A stale skip (an attach came in during the push) drops the frame without latching.
        value = !tessRecord(TessOutcome::Skipped, tessResult.reason);
      } else {
        StreamBorrow::writeWindowDelta(heldCrop.data(), ctx->manifest.crop, tessResult, borrow->pass.stamp);
        tessRecord(TessOutcome::Served, std::string());
        deliver = heldCounted;
      }
    }
  } catch (const std::exception& e) {
    value = !tessRecord(TessOutcome::Threw, e.what()) && pushed;
  } catch (...) {
    value = !tessRecord(TessOutcome::Threw, "unknown failure") && pushed;
  }
  if (deliver) {
    // The held crop's buffer is reused by the hold below only after the delivery.
    value = enqueueRaw(heldCrop.data(), heldKind, heldIndex, heldSpeechNo, heldExpr.data(), ms);
  }
  if (pushed) tessHold(crop, kind, index, speechNo, expr, value);
  return value;
}

bool ka_utt::tessDrain(double* ms) {
  if (!borrow || !heldValid) return true;
  heldValid = false;
  bool ok = false;
  try {
    ok = borrow->flush(&tessResult);
    if (ok && tessResult.skipped) return !tessRecord(TessOutcome::Skipped, tessResult.reason);
    if (ok) StreamBorrow::writeWindowDelta(heldCrop.data(), ctx->manifest.crop, tessResult, borrow->pass.stamp);
  } catch (const std::exception& e) {
    return !tessRecord(TessOutcome::Threw, e.what());
  } catch (...) {
    return !tessRecord(TessOutcome::Threw, "unknown failure");
  }
  if (!ok) return true;
  tessRecord(TessOutcome::Served, std::string());
  if (!heldCounted) return true;
  return enqueueRaw(heldCrop.data(), heldKind, heldIndex, heldSpeechNo, heldExpr.data(), ms);
}

// An interrupt on the synchronous route: the held frame is dropped, the pass flushed and
// its result discarded. The latch stays as it is.
void ka_utt::tessDropHold() {
  heldValid = false;
  if (borrow) {
    try {
      borrow->flush(&tessResult);
    } catch (...) {
    }
  }
  tessSwap();
}

// ------------------------------------------------------------------ pipelined route

bool ka_utt::enqueueTess(const float* crop, int kind, int index, int speechNo, const float* expr, double* ms) {
  const double t0 = nowMs();
  PasteJob job;
  job.kind = kind;
  job.index = index;
  job.speechNo = speechNo;
  job.gen = runGen;
  job.enqueueMs = t0;
  job.uttStartMs = uttStartMs;
  std::memcpy(job.expr.data(), expr ? expr : kZeroExpr, kKp * sizeof(float));
  if (crop) {
    copyCrop(job.crop, crop);
    job.hasCrop = true;
  }
  {
    std::unique_lock<std::mutex> lk(mu);
    if (shutdown) return recycleCrop(job.crop), false;
    const double w0 = nowMs();
    for (;;) {
      if (interruptGen != job.gen) return recycleCrop(job.crop), false;
      if (teethQueue.size() < size_t(ka::utt::kTeethQueueMax)) break;
      cv.wait_for(lk, kStep);
      if (shutdown) return recycleCrop(job.crop), false;
    }
    enqueueWaitMs += nowMs() - w0;
    teethQueue.push_back(std::move(job));
  }
  teethCv.notify_all();
  if (ms) *ms += nowMs() - t0;
  return true;
}

void ka_utt::tessLoop() {
  for (;;) {
    PasteJob job;
    bool current = false;
    {
      std::unique_lock<std::mutex> lk(mu);
      teethCv.wait(lk, [&] { return !teethQueue.empty() || teethStop || shutdown; });
      if (teethStop || shutdown) return;
      job = std::move(teethQueue.front());
      teethQueue.pop_front();
      current = job.gen == interruptGen;
    }
    cv.notify_all();
    if (current) {
      // Nothing the pass does may end the process: a failure latches with its message.
      try {
        tessStage(job);
      } catch (const std::exception& e) {
        tessRecord(TessOutcome::Threw, e.what());
      } catch (...) {
        tessRecord(TessOutcome::Threw, "unknown failure");
      }
      ++jobsB;
    }
    // The job's buffer (or the held crop it swapped out) serves a later job.
    recycleCrop(job.crop);
  }
}

void ka_utt::tessStage(PasteJob& job) {
  tessSwap();
  if (teethGen != job.gen) {
    // The first job after an interrupt: the hold belongs to the old generation.
    heldValid = false;
    if (borrow) {
      try {
        borrow->flush(&tessResult);
      } catch (...) {
      }
    }
    teethGen = job.gen;
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    if (teethFailed) return;
  }
  if (!borrow) {
    pushPaste(job.hasCrop ? job.crop.data() : nullptr, job.kind, job.index, job.speechNo, job.expr.data(), job.gen,
              job.enqueueMs, job.uttStartMs);
    return;
  }
  if (!job.hasCrop) {
    if (tessDrainP())
      pushPaste(nullptr, job.kind, job.index, job.speechNo, job.expr.data(), job.gen, job.enqueueMs, job.uttStartMs);
    return;
  }
  const double t0 = nowMs();
  bool ok = false;
  try {
    ok = borrow->push(job.crop.data(), job.expr.data(), &tessResult);
  } catch (const std::exception& e) {
    stageBMs += nowMs() - t0;
    tessRecord(TessOutcome::Threw, e.what());
    return;
  }
  stageBMs += nowMs() - t0;
  if (ok && !tessEmitHeldP(tessResult)) return;
  // The held crop takes over the job's buffer.
  heldCrop.swap(job.crop);
  heldKind = job.kind;
  heldIndex = job.index;
  heldSpeechNo = job.speechNo;
  heldExpr = job.expr;
  heldGen = job.gen;
  heldEnqueueMs = job.enqueueMs;
  heldUttStartMs = job.uttStartMs;
  heldCounted = true;
  heldValid = true;
}

bool ka_utt::tessEmitHeldP(const FrameResult& r) {
  if (!heldValid) return true;
  heldValid = false;
  if (r.skipped) return !tessRecord(TessOutcome::Skipped, r.reason);
  const double t0 = nowMs();
  try {
    StreamBorrow::writeWindowDelta(heldCrop.data(), ctx->manifest.crop, r, borrow->pass.stamp);
  } catch (const std::exception& e) {
    stageBMs += nowMs() - t0;
    return !tessRecord(TessOutcome::Threw, e.what());
  }
  stageBMs += nowMs() - t0;
  tessRecord(TessOutcome::Served, std::string());
  tessDeliverHeld(nullptr);
  return true;
}

bool ka_utt::tessDrainP() {
  if (!heldValid) return true;
  bool ok = false;
  try {
    ok = borrow->flush(&tessResult);
  } catch (const std::exception& e) {
    heldValid = false;
    return !tessRecord(TessOutcome::Threw, e.what());
  }
  if (!ok) {
    heldValid = false;
    return true;
  }
  return tessEmitHeldP(tessResult);
}

// ------------------------------------------------------------------ attach

namespace {

// Steps after the argument checks; every failure is an exception whose message follows
// the attach prefix.
void attach(ka_utt* u, const uint8_t* donors, int n_donors, const double* cent, const double* c_canon,
            const double* aperture, const int32_t* stamp, const uint8_t* head_pt, int head_pt_len,
            const char* head_json, const char* manifest_json) {
  ka_ctx* ctx = u->ctx;
  const int S = ctx->manifest.crop;
  const int nt = ctx->manifest.NT;

  ka::tessera::BankData bank;
  std::memcpy(&bank.stamp, stamp, sizeof bank.stamp);
  bank.stamp.validate();
  if (bank.stamp.canvas_w != S || bank.stamp.canvas_h != S)
    throw std::runtime_error("bank canvas " + std::to_string(bank.stamp.canvas_w) + "x" +
                             std::to_string(bank.stamp.canvas_h) + " != this bundle's render crop " +
                             std::to_string(S));

  const uint64_t sh = uint64_t(bank.stamp.storedH()), sw = uint64_t(bank.stamp.storedW());
  const uint64_t n = uint64_t(n_donors);
  if (sh > std::numeric_limits<uint32_t>::max() || sw > std::numeric_limits<uint32_t>::max() ||
      n * sh > std::numeric_limits<uint64_t>::max() / (sw != 0 ? sw * 3 : 1))
    throw std::length_error("donor bank of " + std::to_string(n_donors) + " patches of " + std::to_string(sh) + "x" +
                            std::to_string(sw) + " does not fit in memory");
  const size_t trackBytes = size_t(n * sh * sw * 3);
  bank.track.assign(donors, donors + trackBytes);
  bank.cent.assign(cent, cent + 2 * size_t(n_donors));
  bank.aperture.assign(aperture, aperture + size_t(n_donors));
  bank.c_canon[0] = c_canon[0];
  bank.c_canon[1] = c_canon[1];
  bank.n_donors = n_donors;

  const ka::tessera::ServeConfig config = ka::tessera::ServeConfig::fromHeadMemberJson(head_json);

  // A negative length would become a huge unsigned one in the copy below.
  if (head_pt_len < 0) throw std::length_error("cannot create std::vector larger than max_size()");
  const std::vector<uint8_t> pt(head_pt, head_pt + head_pt_len);
  const ka::tessera::HeadWeights weights = ka::tessera::loadHeadPt(pt);

  if (nt < 1 || u->base.size() != size_t(nt) * kKp)
    throw std::runtime_error(
        "xs_target.bin is absent or the wrong length, so this bundle's corpus pi frame cannot be identified "
        "\xE2\x80\x94 refusing to arm the borrow against the manifest's compose-field geometry");

  std::string name;
  const ka::tessera::UnifiedPi pi =
      ka::tessera::UnifiedPi::corpusFromManifestJson(manifest_json, S, u->base.data(), nt, c_canon, &name);

  // The optional lip template: only a regular file counts (a FIFO would block the
  // attach, a directory is no template); without one the pass uses its ellipse mask.
  std::string lip;
  const std::string lipPath = ka::resolveMember(ctx->manifest.dir, "lip_template.v1.json");
  if (ka::files::isRegular(lipPath)) lip = ka::tessera::readMemberText(lipPath, ka::tessera::kJsonMemberLimit);

  auto sb = std::make_unique<StreamBorrow>(bank, weights, config, pi, lip);

  std::unique_ptr<StreamBorrow> replaced;
  {
    std::lock_guard<std::mutex> lk(u->mu);
    // The teeth thread starts before anything is installed: when it cannot start, the
    // runtime stays exactly as it was.
    if (u->pastePipelined && !u->teethThread.joinable())
      u->teethThread = ka::utt::startNamedThread("teeth", [u] { u->tessLoop(); });
    replaced = std::move(u->pendingBorrow);  // posted and never taken: freed below
    u->pendingBorrow = std::move(sb);
    u->pendingEpoch = ++u->teethEpoch;
    u->pendingGen = u->interruptGen;
    u->teethArmed = true;
    u->teethPipelined = u->pastePipelined;
    ka::textout::store(u->teethGeometry, name);
    u->teethFailed = false;
    u->teethError.clear();
    u->teethDelivered = u->teethFailures = 0;
    u->teethStats = {};
  }
  u->cv.notify_all();
  u->teethCv.notify_all();
}

}  // namespace

extern "C" {

int ka_utt_tessera_attach(ka_utt* u, const uint8_t* donors, int n_donors, const double* cent, const double* c_canon,
                          const double* aperture, const int32_t* stamp, const uint8_t* head_pt, int head_pt_len,
                          const char* head_json, const char* manifest_json, char* err, int err_len) {
  auto report = [&](const std::exception* e) noexcept {
    std::string msg;
    ka::textout::store(msg, "ka_utt_tessera_attach", ka::textout::what(e));
    // A literal, not composed: an empty msg means memory already ran out.
    ka::textout::copy(msg.empty() ? std::string_view("ka_utt_tessera_attach: unknown failure") : std::string_view(msg),
                      err, err_len);
  };
  return ka::textout::guard(1, report, [&] {
    if (!u) throw std::invalid_argument("null session");
    if (!donors || !cent || !c_canon || !aperture || !stamp || !head_pt || !head_json || !manifest_json)
      throw std::invalid_argument("a required member is null \xE2\x80\x94 this ABI has no partial-attach state");
    if (n_donors < 1) throw std::invalid_argument("n_donors <= 0");
    attach(u, donors, n_donors, cent, c_canon, aperture, stamp, head_pt, head_pt_len, head_json, manifest_json);
    return 0;
  });
}

int ka_utt_tessera_stats(ka_utt* u, uint64_t* delivered, uint64_t* failures, char* msg, int cap) {
  if (!u) return 0;
  std::lock_guard<std::mutex> lk(u->mu);
  if (delivered) *delivered = u->teethDelivered;
  if (failures) *failures = u->teethFailures;
  ka::textout::copy(u->teethError, msg, cap);
  if (!u->teethArmed) return 0;
  return u->teethFailed ? -1 : 1;
}

int ka_utt_tessera_synth_w(ka_utt* u, double* mean, double* max, uint64_t* frames) {
  if (!u) return 0;
  std::lock_guard<std::mutex> lk(u->mu);
  if (!u->teethArmed || u->teethStats.frames < 1) return 0;
  if (mean) *mean = u->teethStats.meanSum / double(u->teethStats.frames);
  if (max) *max = u->teethStats.max;
  if (frames) *frames = u->teethStats.frames;
  return 1;
}

int ka_utt_tessera_geometry(ka_utt* u, char* out, int cap) {
  if (!u || !out || cap < 1) return 0;
  std::lock_guard<std::mutex> lk(u->mu);
  ka::textout::copy(u->teethArmed ? std::string_view(u->teethGeometry) : std::string_view(), out, cap);
  return u->teethArmed ? 1 : 0;
}

}  // extern "C"
