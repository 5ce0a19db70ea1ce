// Frame delivery: a decided frame (a rendered crop, or an idle frame without one) becomes
// a full frame in the output ring, pasted in place or on the paste thread. Frames of an
// interrupted generation never reach the ring.
#include <chrono>
#include <cstring>
#include <exception>

#include "session/ka_utt.h"

using ka::utt::kKp;
using ka::utt::kRingSlots;
using ka::utt::nowMs;

namespace {

// Poll interval for every bounded wait in this file: a producer blocked on a full ring or queue
// wakes at least this often to recheck shutdown and the interrupt generation, even if no notify
// arrives.
constexpr auto kStep = std::chrono::milliseconds(2);

// Copies kKp floats from expr, or zeroes the destination when expr is null, as it is for idle
// frames.
void setExpr(ka::utt::Expr& dst, const float* expr) {
  if (expr)
    std::memcpy(dst.data(), expr, kKp * sizeof(float));
  else
    dst.fill(0.0f);
}

}  // namespace

// Pulls the target frame into the slot and composites the crop, or steps the warp prior
// for a frame shown unrendered. A failure is recorded and the frame is not published.
bool ka_utt::fillSlot(Slot& s, const float* crop, int index) {
  try {
    const ka::Manifest& m = ctx->manifest;
    // Sized for W*H pixels of 3 channels each; the resize allocates only on the slot's first use
    // or after a size change.
    s.rgb.resize(size_t(m.W) * size_t(m.H) * 3);
    // The whole target frame at the same index is pulled first, so the composite replaces only the
    // crop region and the rest of the frame comes from the target.
    ctx->target->pullAt(index, s.rgb.data());
    if (crop)
      ctx->paste->composite(crop, 255.0f, ctx->identity.M(index), s.rgb.data(), m.W, m.H);
    else
      ctx->identity.walkP(index);
    return true;
  } catch (const std::exception& e) {
    // Both catch branches fall through to the failure count below, so every failed fill is counted
    // once.
    noteRenderFail("paste", e.what(), true);
  } catch (...) {
    noteRenderFail("paste", nullptr, true);
  }
  // idleFrame reads this counter and pauses the pass when it has moved, so a source that fails on
  // every pull is retried at a bounded rate.
  deliveryFailures.fetch_add(1);
  return false;
}

// Returns false only on shutdown or a newer interrupt generation, which callers treat as the frame
// not taken.
bool ka_utt::enqueueRaw(const float* crop, int kind, int index, int speechNo, const float* expr, double* ms) {
  if (pastePipelined) return enqueuePipe(crop, kind, index, speechNo, expr, ms);
  size_t slot = 0;
  {
    std::unique_lock<std::mutex> lk(mu);
    if (shutdown || interruptGen != runGen) return false;
    // ringHead and ringTail only grow, so their difference is the number of published frames; with
    // 4 slots, head 6 and tail 10 mean full, so the loop waits.
    while (ringTail - ringHead >= uint64_t(kRingSlots)) {
      cv.wait_for(lk, kStep);
      if (shutdown || interruptGen != runGen) return false;
    }
    // The slot at the tail is filled outside mu; it becomes visible to the consumer only when
    // ringTail is advanced below.
    slot = size_t(ringTail % kRingSlots);
  }
  Slot& s = ring[slot];
  const double t0 = nowMs();
  const bool ok = fillSlot(s, crop, index);
  if (ms) *ms += nowMs() - t0;
  // A frame that cannot be delivered counts as consumed: retrying it would fail again.
  if (!ok) return true;
  s.kind = kind;
  s.index = index;
  s.speechNo = speechNo;
  setExpr(s.expr, expr);
  // An interrupt or shutdown may arrive during the fill, so it is checked again; returning here
  // leaves ringTail unchanged and the slot is reused.
  std::lock_guard<std::mutex> lk(mu);
  if (shutdown || interruptGen != runGen) return false;
  // seq is taken under mu in the same order the tail advances.
  s.seq = nextSeq++;
  ++ringTail;
  // The first spoken frame of an utterance counts the utterance and records its latency from
  // uttStartMs.
  if (kind == 1 && speechNo == 0) {
    ++stats.utterances;
    stats.firstFrameMs = nowMs() - uttStartMs;
  }
  return true;
}

namespace {

// Free crop buffers kept: more than the queues and the stages can hold at once.
constexpr size_t kFreeCropsMax = size_t(ka::utt::kSchedQueueMax + ka::utt::kTeethQueueMax + 6);

// The crop is copied into the job because the job is consumed later on the paste thread; hasCrop
// stays false for idle frames, and a null expr is zeroed.
ka_utt::PasteJob makeJob(ka_utt& u, const float* crop, int kind, int index, int speechNo, const float* expr,
                         uint64_t gen, double enqueueMs, double uttStart) {
  ka_utt::PasteJob job;
  if (crop) {
    u.copyCrop(job.crop, crop);
    job.hasCrop = true;
  }
  job.kind = kind;
  job.index = index;
  job.speechNo = speechNo;
  setExpr(job.expr, expr);
  job.gen = gen;
  job.enqueueMs = enqueueMs;
  job.uttStartMs = uttStart;
  return job;
}

}  // namespace

void ka_utt::copyCrop(std::vector<float>& dst, const float* crop) {
  // n is 3 channels times crop by crop floats.
  const size_t n = size_t(3) * size_t(ctx->manifest.crop) * size_t(ctx->manifest.crop);
  if (dst.capacity() < n) {
    std::lock_guard<std::mutex> lk(cropMu);
    // Each swap takes a pooled buffer and drops the one it replaces with pop_back; the lock is
    // taken only when dst must grow. With an empty pool, assign allocates.
    while (!freeCrops.empty() && dst.capacity() < n) {
      dst.swap(freeCrops.back());
      freeCrops.pop_back();
    }
  }
  dst.assign(crop, crop + n);  // within capacity: no allocation
}

void ka_utt::recycleCrop(std::vector<float>& v) {
  // The swap leaves v empty, so the job no longer owns the buffer; buffers beyond kFreeCropsMax
  // are freed when keep goes out of scope.
  if (v.capacity() == 0) return;
  std::vector<float> keep;
  keep.swap(v);
  std::lock_guard<std::mutex> lk(cropMu);
  // Reserving once keeps the pool's push_back from allocating later.
  if (freeCrops.capacity() < kFreeCropsMax) freeCrops.reserve(kFreeCropsMax);
  if (freeCrops.size() < kFreeCropsMax) freeCrops.push_back(std::move(keep));
}

bool ka_utt::enqueuePipe(const float* crop, int kind, int index, int speechNo, const float* expr, double* ms) {
  const double t0 = nowMs();
  // The crop is copied before mu is taken, keeping the copy outside the lock.
  PasteJob job = makeJob(*this, crop, kind, index, speechNo, expr, runGen, t0, uttStartMs);
  {
    std::unique_lock<std::mutex> lk(mu);
    // The comma expression returns the crop buffer to the pool, then returns false.
    if (shutdown || interruptGen != runGen) return recycleCrop(job.crop), false;
    const double w0 = nowMs();
    while (pasteQueue.size() >= size_t(ka::utt::kSchedQueueMax)) {
      cv.wait_for(lk, kStep);
      if (shutdown || interruptGen != runGen) return recycleCrop(job.crop), false;
    }
    // renderSpeech zeroes enqueueWaitMs before each frame and adds it to stageAWaitMs afterwards.
    enqueueWaitMs += nowMs() - w0;
    pasteQueue.push_back(std::move(job));
  }
  pasteCv.notify_one();
  if (ms) *ms += nowMs() - t0;
  return true;
}

// The caller passes its own gen, compared with interruptGen; this path has its own bound and waits
// on teethCv instead of cv.
void ka_utt::pushPaste(const float* crop, int kind, int index, int speechNo, const float* expr, uint64_t gen,
                       double enqueueMs, double uttStart) {
  PasteJob job = makeJob(*this, crop, kind, index, speechNo, expr, gen, enqueueMs, uttStart);
  {
    std::unique_lock<std::mutex> lk(mu);
    bool take = !shutdown;
    while (take && pasteQueue.size() >= size_t(ka::utt::kTeethQueueMax)) {
      if (gen != interruptGen || shutdown) {
        take = false;
        break;
      }
      teethCv.wait_for(lk, kStep);
    }
    // Checked again after the last wait, since an interrupt or shutdown may come in while the
    // queue drained.
    if (take && (gen != interruptGen || shutdown)) take = false;
    if (!take) {
      lk.unlock();
      recycleCrop(job.crop);
      return;
    }
    pasteQueue.push_back(std::move(job));
  }
  pasteCv.notify_one();
}

void ka_utt::pasteLoop() {
  for (;;) {
    PasteJob job;
    {
      std::unique_lock<std::mutex> lk(mu);
      pasteCv.wait(lk, [&] { return !pasteQueue.empty() || pasteStop || shutdown; });
      // Exits even with jobs still queued.
      if (pasteStop || shutdown) return;
      job = std::move(pasteQueue.front());
      pasteQueue.pop_front();
      const bool stale = job.gen != interruptGen;
      lk.unlock();
      // Woken after the pop so producers blocked on a full queue, enqueuePipe on cv and pushPaste
      // on teethCv, see the free place.
      cv.notify_all();
      teethCv.notify_all();
      if (stale) {
        recycleCrop(job.crop);
        continue;
      }
    }
    const double t0 = nowMs();
    // A job without a crop reaches fillSlot as a null crop and takes the unrendered branch.
    pasteInto(job.hasCrop ? job.crop.data() : nullptr, job.kind, job.index, job.speechNo, job.expr.data(), job.gen,
              job.enqueueMs, job.uttStartMs);
    recycleCrop(job.crop);
    ++jobsC;
    pasteWallMs += nowMs() - t0;
    cv.notify_all();
    teethCv.notify_all();
  }
}

void ka_utt::pasteInto(const float* crop, int kind, int index, int speechNo, const float* expr, uint64_t gen,
                       double enqueueMs, double uttStart) {
  size_t slot = 0;
  {
    std::unique_lock<std::mutex> lk(mu);
    // Same ring handling as enqueueRaw, but checked against the job's gen, since runGen belongs to
    // the state-machine thread.
    if (gen != interruptGen || shutdown) return;
    while (ringTail - ringHead >= uint64_t(kRingSlots)) {
      cv.wait_for(lk, kStep);
      if (gen != interruptGen || shutdown) return;
    }
    slot = size_t(ringTail % kRingSlots);
  }
  Slot& s = ring[slot];
  const double t0 = nowMs();
  const bool ok = fillSlot(s, crop, index);
  stageCMs += nowMs() - t0;
  // A failed fill is already counted by fillSlot; the frame is dropped.
  if (!ok) return;
  std::lock_guard<std::mutex> lk(mu);
  if (shutdown || gen != interruptGen) return;
  s.kind = kind;
  s.index = index;
  s.speechNo = speechNo;
  setExpr(s.expr, expr);
  s.seq = nextSeq++;
  ++ringTail;
  const double now = nowMs();
  // Delivery latency runs from the job's enqueue time to publication, for speech frames only.
  if (enqueueMs > 0 && kind == 1) {
    ++speechDelivered;
    deliverLatMs += now - enqueueMs;
  }
  if (kind == 1 && speechNo == 0) {
    ++stats.utterances;
    stats.firstFrameMs = now - uttStart;
  }
}
