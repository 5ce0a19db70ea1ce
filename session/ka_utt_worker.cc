// The utterance runtime's model worker: serves the scheduler's one request at a time,
// running the audio engine outside every lock.
#include <algorithm>
#include <exception>
#include <string>

#include "session/ka_utt.h"

// Waits under dispatchMu for a posted request, copies it out, runs the engine with the lock
// released, then publishes the response and wakes both condition variables.
void ka_utt::dispatchLoop() {
  std::unique_lock<std::mutex> lk(dispatchMu);
  for (;;) {
    dispatchCv.wait(lk, [&] { return requestPosted || dispatchStop; });
    // A stop with a request still posted serves that request first; the loop returns only once
    // nothing is pending.
    if (!requestPosted) return;
    Request r;
    r.audio.swap(request.audio);
    r.engine = request.engine;
    r.reset = request.reset;
    r.finish = request.finish;
    r.start = request.start;
    r.dir = request.dir;
    r.eager = request.eager;
    r.maxFrames = request.maxFrames;
    requestPosted = false;
    // Clearing reset and finish on the shared request keeps a later post that does not set them
    // from repeating them.
    request.reset = false;
    request.finish = false;
    lk.unlock();

    // If the engine throws before total() is read, t stays -1 and the response reports that.
    int a = 0, p = 0, t = -1;
    bool refused = false;
    std::string error;
    try {
      ka::utt::Engine* e = r.engine;
      if (r.reset) e->reset(r.start, r.dir, 1);
      if (r.eager != 0) e->setEager(r.eager);
      // The refusal's text is taken at once: later calls may empty the engine's error.
      if (!r.audio.empty() && e->push(r.audio.data(), int(r.audio.size())) == 0) {
        refused = true;
        error = e->lastError();
      }
      if (r.finish) e->finish();
      a = e->avail();
      // For example, maxFrames 4 with 10 available pulls at most 4, so remaining becomes 6 if all
      // 4 come back.
      if (r.maxFrames >= 1 && a >= 1)
        p = e->pull(response.idx.data(), response.xs.data(), response.xd.data(), std::min(r.maxFrames, a));
      t = e->total();
      if (!refused && p <= 0) error = e->lastError();
    } catch (const std::exception& ex) {
      error = ex.what();
      refused = true;
      p = 0;
    } catch (...) {
      error = "unknown failure";
      refused = true;
      p = 0;
    }

    lk.lock();
    response.n = p;
    response.remaining = a - p;
    response.total = t;
    response.pushRefused = refused;
    response.engineError.swap(error);
    responseReady = true;
    lk.unlock();
    cv.notify_all();
    dispatchCv.notify_all();
    // The wait at the loop's top needs the lock held.
    lk.lock();
    r.audio.clear();
  }
}
