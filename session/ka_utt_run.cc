// The utterance runtime's state-machine thread: one pass decides the next frame (speech,
// ramp or idle), feeds the model worker and collects its answers.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>

#include "session/ka_utt.h"

using ka::utt::kBufCap;
using ka::utt::kKp;
using ka::utt::nowMs;

int ka_utt::wrapNT(long long x) const {
  const long long nt = ctx->manifest.NT;
  if (nt <= 0) return 0;
  return int(((x % nt) + nt) % nt);
}

void ka_utt::run() {
  for (;;) {
    try {
      if (!pass()) return;
    } catch (const std::exception& e) {
      noteRenderFail("scheduler", e.what(), true);
      waitPass(true);
    } catch (...) {
      noteRenderFail("scheduler", nullptr, true);
      waitPass(true);
    }
  }
}

bool ka_utt::teethLatched() {
  std::lock_guard<std::mutex> lk(mu);
  return teethFailed;
}

// Waits up to 2 ms unless there is something to take. A pause (after a failure or a
// refusal) lasts the full 2 ms whatever else wakes cv, so a lasting failure is retried
// at a bounded rate.
void ka_utt::waitPass(bool pause) {
  std::unique_lock<std::mutex> lk(mu);
  const bool hold = state.load() == 3 || (uttOpen && finishSent);
  auto due = [&] { return (!hold && (!pendingAudio.empty() || endRequested)) || shutdown || interruptGen != runGen; };
  if (due()) return;
  if (pause)
    cv.wait_for(lk, std::chrono::milliseconds(2), due);
  else
    cv.wait_for(lk, std::chrono::milliseconds(2));
}

// The per-utterance counters and flags, as a new utterance (or an interrupt) starts them.
void ka_utt::clearUtteranceCounts() {
  speechNo = 0;
  speechStarted = endKnown = finishSent = closeUtt = false;
  bufConsumed = bufCount = 0;
  received = 0;
  modelRemaining = 0;
  modelTotal = -1;
  hybridPhase = 0;
  emptyAfterFinish = 0;
}

// An utterance is over: back to idle, through the end ramp (state 3) when a spoken frame
// went out and the target expressions are known.
void ka_utt::endUtterance() {
  {
    std::lock_guard<std::mutex> lk(mu);
    audioSeen = false;
    // Audio of the next utterance that waited for this one keeps its own first push.
    if (!pendingAudio.empty() || endRequested) {
      audioSeen = true;
      firstPushMs = pendingFirstMs;
    }
  }
  uttOpen = false;
  closeUtt = false;
  emptyAfterFinish = 0;
  bufConsumed = bufCount = 0;
  speechAudio.clear();
  if (speechStarted && !base.empty()) {
    idleCursor = wrapNT(lastIndex + 1);
    const float* b = base.data() + size_t(lastIndex) * kKp;
    for (int i = 0; i < kKp; ++i) rampDelta[i] = lastExpr[i] - b[i];
    rampLeft = rampLen = endRampFrames;
    state = 3;
  } else {
    state = 0;
  }
}

bool ka_utt::idleFrame() {
  const int c = idleCursor;
  // With a teeth pass attached the idle frame first lets the held frame out, on either
  // route; a latched pass refuses it and the pass waits.
  if (enqueue(nullptr, 0, c, -1, nullptr, nullptr))
    idleCursor = wrapNT(c + 1);
  else if (teethLatched())
    return false;
  // A source that fails on every pull would otherwise be retried as fast as it fails
  // (on the paste thread the failure shows up by the next pass).
  const uint64_t failed = deliveryFailures.load();
  const bool fresh = failed != deliveryFailuresSeen;
  deliveryFailuresSeen = failed;
  return !fresh;
}

// Steps 1-2: the snapshot under mu. False on shutdown.
bool ka_utt::passSnapshot(PassView& v) {
  std::lock_guard<std::mutex> lk(mu);
  if (shutdown) return false;
  // During a ramp, and once the open utterance has been finished, the host's audio and
  // end mark belong to the next utterance and wait.
  const bool hold = state.load() == 3 || (uttOpen && finishSent);
  if (!hold) {
    v.audio.swap(pendingAudio);
    v.endMark = endRequested;
    endRequested = false;
    v.tookPush = pendingStarted;
    v.tookFirstMs = pendingFirstMs;
    pendingStarted = false;
  }
  v.lastPush = lastPushMs;
  v.firstPush = firstPushMs;
  v.eng = model.get();
  v.st = steady.get();
  v.gen = interruptGen;
  v.fill = int(ringTail - ringHead);
  // Jobs waiting for the teeth thread are frames ahead of the ring as well.
  v.queued = pastePipelined ? int(pasteQueue.size() + teethQueue.size()) : 0;
  return true;
}

// Step 3: a new interrupt generation. The pass ends after it.
void ka_utt::passInterrupt(PassView& v) {
  decltype(lastPulled) lp;
  {
    std::lock_guard<std::mutex> lk(mu);
    lp = lastPulled;
    audioSeen = false;
    // ka_utt_interrupt emptied both under mu, so what step 1 took was pushed after it:
    // it goes back, ahead of anything pushed since, and opens the next utterance.
    if (!v.audio.empty()) {
      v.audio.insert(v.audio.end(), pendingAudio.begin(), pendingAudio.end());
      pendingAudio.swap(v.audio);
    }
    endRequested = endRequested || v.endMark;
    if (v.tookPush) {
      pendingStarted = true;
      pendingFirstMs = v.tookFirstMs;
      audioSeen = true;
      firstPushMs = v.tookFirstMs;
    }
  }
  runGen = v.gen;
  // Without the teeth thread the held frame belongs to this thread: drop it.
  if (!pastePipelined) tessDropHold();
  clearUtteranceCounts();
  uttOpen = resetNext = false;
  speechAudio.clear();
  if (lp.valid && lp.kind == 0) {
    idleCursor = wrapNT(lp.index + 1);
    state = 0;
  } else if (!lp.valid || base.empty()) {
    state = 0;
  } else {
    idleCursor = wrapNT(lp.index + 1);
    const float* b = base.data() + size_t(lp.index) * kKp;
    for (int i = 0; i < kKp; ++i) rampDelta[i] = lp.expr[i] - b[i];
    rampLeft = rampLen = interruptRampFrames;
    state = 3;
  }
}

// Steps 5-6: audio intake (opening an utterance) and end detection.
void ka_utt::passIntake(const PassView& v) {
  if (!v.audio.empty()) {
    if (!v.eng) {
      std::lock_guard<std::mutex> lk(mu);
      audioSeen = false;
    } else {
      if (!uttOpen) {
        clearUtteranceCounts();
        uttOpen = true;
        resetNext = true;
        uttStartMs = v.firstPush;
        if (state.load() == 0) state = 1;
      }
      speechAudio.insert(speechAudio.end(), v.audio.begin(), v.audio.end());
    }
  }
  if (uttOpen && !endKnown) {
    if (v.endMark)
      endKnown = true;
    else if (silenceMs >= 0 && nowMs() - v.lastPush >= silenceMs)
      endKnown = true;
  }
}

// Steps 7-9: this pass's eager mode, the batch size, and the request to the model worker
// (waited for without hybrid mode). Returns the batch size.
int ka_utt::passRequest(const PassView& v) {
  int mode = eager;
  if (hybrid) {
    if (uttOpen) {
      const int backlog = modelRemaining + (bufCount - bufConsumed) + v.fill;
      if (hybridPhase == 0 && backlog > 23)
        hybridPhase = 1;
      else if (hybridPhase == 1 && backlog <= 11)
        hybridPhase = 0;
    }
    mode = hybridPhase ? 24 : 3;
  }

  const int b = (speechStarted && v.st) ? v.st->batch() : 0;
  if (!v.eng || !uttOpen || outstanding || closeUtt) return b;
  const int buf = bufCount - bufConsumed;
  const bool batchPending = b > std::max(buf, 0) && modelRemaining + buf >= b;
  const bool finishNow = endKnown && !finishSent;
  if (speechAudio.empty() && !finishNow && !batchPending && !(!passDone() && buf <= 7)) return b;
  {
    std::lock_guard<std::mutex> lk(dispatchMu);
    request.engine = v.eng;
    request.audio.swap(speechAudio);
    request.reset = resetNext;
    request.start = idleCursor;
    request.dir = 1;
    request.finish = finishNow;
    request.eager = mode != lastEagerSent ? mode : 0;
    request.maxFrames = kBufCap - buf;
    requestPosted = true;
    responseReady = false;
  }
  speechAudio.clear();
  requestMaxFrames = kBufCap - buf;
  if (endKnown) finishSent = true;
  lastEagerSent = mode;
  requestGen = runGen;
  outstanding = true;
  resetNext = false;
  dispatchCv.notify_all();
  if (!hybrid) {
    {
      std::unique_lock<std::mutex> lk(dispatchMu);
      dispatchCv.wait(lk, [&] { return responseReady || schedRelease; });
    }
    collectJob();
  }
  return b;
}

// The engine has delivered every frame of the utterance.
bool ka_utt::passDone() const {
  return finishSent && !outstanding && modelTotal >= 0 && received >= modelTotal;
}

// Step 10: the first rule that applies.
ka_utt::PassNext ka_utt::passDecide(const PassView& v, int b) {
  const int buf = bufCount - bufConsumed;
  if (state.load() == 3) {
    if (rampLeft > 0 && v.fill <= 7) return produceRamp() ? PassNext::AfterRender : PassNext::Pause;
    return PassNext::Step12;
  }
  if (uttOpen && closeUtt) {
    endUtterance();
    return state.load() == 3 ? PassNext::End : PassNext::AfterRender;
  }
  if (uttOpen && buf > 0 && v.fill <= 7) {
    state = 2;
    int k;
    if (b <= buf)
      k = std::max(b, 1);
    else if (outstanding && b <= modelRemaining + buf)
      k = 0;  // the chunk is complete after the next answer
    else
      k = 1;
    if (const auto& hook = ka::utt::speechChoiceHook(); hook) hook({buf, modelRemaining, b, k, outstanding});
    if (k == 0) return PassNext::Step12;
    return renderSpeech(k, v.st) ? PassNext::AfterRender : PassNext::Pause;
  }
  if (uttOpen && buf == 0 && passDone()) {
    endUtterance();
    return state.load() == 3 ? PassNext::End : PassNext::AfterRender;
  }
  if (state.load() != 0 || v.fill + v.queued > 0) return PassNext::Step12;
  return PassNext::Idle;
}

// Steps 11-14: an idle frame when nothing is ahead of the ring, else the wait.
void ka_utt::passFinish(PassNext next, const PassView& v, bool got) {
  if (next == PassNext::End) return;
  if (next == PassNext::AfterRender && (state.load() != 0 || v.fill + v.queued > 0)) return;
  if (next == PassNext::AfterRender || next == PassNext::Idle) {
    if (!idleFrame()) waitPass(true);
    return;
  }
  if (next == PassNext::Step12 && got) return;
  waitPass(next == PassNext::Pause);
}

bool ka_utt::pass() {
  PassView v;
  if (!passSnapshot(v)) return false;
  if (v.gen != runGen) {
    passInterrupt(v);
    return true;
  }
  const bool got = collectJob();  // step 4
  passIntake(v);
  const int b = passRequest(v);
  passFinish(passDecide(v, b), v, got);
  return true;
}

// Routes a decided frame: straight to delivery, or through the teeth pass on its route.
bool ka_utt::enqueue(const float* crop, int kind, int index, int speechNo, const float* expr, double* ms) {
  // Once a teeth pass is attached every frame, idle ones included, takes the teeth route;
  // while it is latched nothing is accepted.
  bool armed = false, pipe = false, failed = false;
  {
    std::lock_guard<std::mutex> lk(mu);
    armed = teethArmed;
    pipe = teethPipelined;
    failed = teethFailed;
  }
  if (!armed) return enqueueRaw(crop, kind, index, speechNo, expr, ms);
  if (failed) return false;
  if (pipe) return enqueueTess(crop, kind, index, speechNo, expr, ms);
  return tessStep(crop, kind, index, speechNo, expr, ms);
}

bool ka_utt::collectJob() {
  std::string failure;
  {
    std::lock_guard<std::mutex> lk(dispatchMu);
    if (!outstanding || !responseReady) return false;
    outstanding = false;
    responseReady = false;
    if (requestGen != runGen) return true;  // asked for before an interrupt
    const Response& r = response;
    const int nt = ctx->manifest.NT;
    if (r.pushRefused) {
      failure = "the engine refused audio: " + (r.engineError.empty() ? std::string("no reason given") : r.engineError);
    } else if (r.n < 0 || r.n > requestMaxFrames) {
      failure = "the engine returned " + std::to_string(r.n) + " frames, expected 0.." + std::to_string(requestMaxFrames);
    } else {
      for (int i = 0; i < r.n; ++i) {
        if (r.idx[size_t(i)] < 0 || r.idx[size_t(i)] >= nt) {
          failure = "the engine returned source index " + std::to_string(r.idx[size_t(i)]) + ", expected 0.." +
                    std::to_string(nt - 1);
          break;
        }
      }
    }
    if (failure.empty()) {
      if (r.n > 0) {
        if (bufCount + r.n > kBufCap && bufConsumed > 0) {
          const int keep = bufCount - bufConsumed;
          std::memmove(bufIdx.data(), bufIdx.data() + bufConsumed, size_t(keep) * sizeof(int32_t));
          std::memmove(bufXs.data(), bufXs.data() + size_t(bufConsumed) * kKp, size_t(keep) * kKp * sizeof(float));
          std::memmove(bufXd.data(), bufXd.data() + size_t(bufConsumed) * kKp, size_t(keep) * kKp * sizeof(float));
          bufCount = keep;
          bufConsumed = 0;
        }
        std::memcpy(bufIdx.data() + bufCount, r.idx.data(), size_t(r.n) * sizeof(int32_t));
        std::memcpy(bufXs.data() + size_t(bufCount) * kKp, r.xs.data(), size_t(r.n) * kKp * sizeof(float));
        std::memcpy(bufXd.data() + size_t(bufCount) * kKp, r.xd.data(), size_t(r.n) * kKp * sizeof(float));
        bufCount += r.n;
        received += r.n;
      }
      modelRemaining = r.remaining;
      modelTotal = r.total;
      // After finish an engine that has nothing ready while frames are still owed has
      // stopped short; a bounded number of such answers ends the utterance.
      if (finishSent && r.n == 0 && r.remaining <= 0 && modelTotal >= 0 && received < modelTotal) {
        if (++emptyAfterFinish >= ka::utt::kStallLimit)
          failure = "the engine stopped after " + std::to_string(received) + " of " + std::to_string(modelTotal) +
                    " frames: " + (r.engineError.empty() ? std::string("no reason given") : r.engineError);
      } else {
        emptyAfterFinish = 0;
      }
    }
  }
  if (!failure.empty()) {
    noteRenderFail("engine", failure.c_str(), true);
    closeUtt = true;
  }
  return true;
}

bool ka_utt::renderSpeech(int k, ka::Renderer* st) {
  const int n = std::min(k, bufCount - bufConsumed);
  if (n < 1) return true;
  if (teethLatched()) return false;
  const int j0 = bufConsumed;
  const size_t cropFloats = size_t(3) * size_t(ctx->manifest.crop) * size_t(ctx->manifest.crop);
  const float* chunk = nullptr;
  double chunkMs = 0;
  if (n > 1 && st && n <= st->batch()) {
    const double t0 = nowMs();
    try {
      chunk = st->render(bufIdx.data() + j0, bufXs.data() + size_t(j0) * kKp, bufXd.data() + size_t(j0) * kKp, n);
      chunkMs = nowMs() - t0;
    } catch (const std::exception& e) {
      chunk = nullptr;
      noteRenderFail("b24 chunk", e.what(), false);
    } catch (...) {
      chunk = nullptr;
      noteRenderFail("b24 chunk", nullptr, false);
    }
  }
  for (int j = j0; j < j0 + n; ++j) {
    const float* crop = nullptr;
    double ms = 0;
    if (chunk) {
      crop = chunk + size_t(j - j0) * cropFloats;
      ms = chunkMs / n;
    } else {
      const double t0 = nowMs();
      try {
        crop = ctx->renderer->render(bufIdx.data() + j, bufXs.data() + size_t(j) * kKp, bufXd.data() + size_t(j) * kKp, 1);
      } catch (const std::exception& e) {
        noteRenderFail("render", e.what(), true);
        return false;
      } catch (...) {
        noteRenderFail("render", nullptr, true);
        return false;
      }
      ms = nowMs() - t0;
    }
    idleCursor = lastIndex = bufIdx[size_t(j)];
    std::memcpy(lastExpr.data(), bufXd.data() + size_t(j) * kKp, kKp * sizeof(float));
    enqueueWaitMs = 0;
    if (!enqueue(crop, 1, bufIdx[size_t(j)], speechNo, lastExpr.data(), &ms)) return false;
    ++bufConsumed;
    ++speechNo;
    speechStarted = true;
    std::lock_guard<std::mutex> lk(mu);
    ++stageAN;
    stageAWaitMs += enqueueWaitMs;
    stageAMs += ms;
    stats.renderMsAvg = stats.renderMsAvg == 0 ? ms : 0.9 * stats.renderMsAvg + 0.1 * ms;
  }
  idleCursor = wrapNT(idleCursor + 1);
  return true;
}

bool ka_utt::produceRamp() {
  if (teethLatched()) return false;
  const int c = idleCursor;
  const int R = rampLen, r = rampLeft;
  const float t = float(R - r + 1) / float(R);
  const float w = 1.0f - t;
  const float* b = base.data() + size_t(c) * kKp;
  ka::utt::Expr drv;
  for (int i = 0; i < kKp; ++i) drv[size_t(i)] = w * rampDelta[size_t(i)] + b[i];
  const float* crop = nullptr;
  try {
    crop = ctx->renderer->render(&c, b, drv.data(), 1);
  } catch (const std::exception& e) {
    noteRenderFail("ramp", e.what(), true);
  } catch (...) {
    noteRenderFail("ramp", nullptr, true);
  }
  lastExpr = drv;
  lastIndex = c;
  if (crop && !enqueue(crop, 2, c, -1, drv.data(), nullptr)) return false;
  idleCursor = wrapNT(c + 1);
  if (--rampLeft <= 0) {
    rampLeft = 0;
    state = 0;
  }
  return true;
}
