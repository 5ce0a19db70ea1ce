/*
 * Plays a frame source as an endless loop: a DriverCursor owns an Impl whose constructor starts a
 * decode thread that fills a ring of frame buffers ahead of the consumer. The public pulls, seeks
 * and readAt lock apiMutex, then reach Impl::seekTo and Impl::take, which work under stateMutex.
 * The decode thread and the callers share the counters produced and consumed, the posted
 * pendingSeek and a generation number; wake rouses the decoder and ready rouses a waiting take. A
 * decode failure is stored once and rethrown by every later seek or take. open and openPrior
 * choose the bundle member and hand its source to over.
 */
#include "bundle/ka_driver.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bundle/ka_driver_ff.h"
#include "bundle/ka_driver_jpg.h"
#include "bundle/ka_manifest.h"
#include "kernels/ka_env.h"
#include "kernels/ka_log.h"

namespace ka {

// Ring indices count published frames from 0; index p lives in slot p mod slots. The
// decode thread rewrites the slot of index i only when it publishes i + slots, which it
// starts only while that is below consumed + lookAhead: the frame last taken and
// `history` frames before it stay intact.
struct DriverCursor::Impl {
  std::unique_ptr<driver::Source> src;
  int NT = 0;
  int W = 0;
  int H = 0;
  size_t frameBytes = 0;
  // Clamped to at least 1; the decode thread starts another frame only while produced - consumed
  // is below it.
  int lookAhead = 1;
  // Clamped to at least 0.
  int history = 0;
  // lookAhead + history + 1, as computed by ringSlots.
  int slots = 2;
  std::vector<std::vector<uint8_t>> ring;
  // The loop index held by each slot, or -1 before the slot is first written.
  std::vector<int> slotFrame;
  // Mutable so that const position() and seeks() can lock it.
  mutable std::mutex stateMutex;
  // Serialises the public calls, so each call's seekTo and take run as one step with no other pull
  // between them.
  std::mutex apiMutex;
  std::condition_variable wake;
  std::condition_variable ready;
  // Guarded by stateMutex.
  uint64_t consumed = 0;
  // Count of published frames; consumed is the ring index of the next frame to take and is never
  // above it.
  uint64_t produced = 0;
  // Ring indices below this were handed out writable, so seekTo never serves them again.
  uint64_t mutableFloor = 0;
  // True while the decode thread writes slot produced % slots with the lock released; seekTo then
  // excludes the frame that slot held.
  bool busy = false;
  // The loop index the decode thread publishes next.
  int nextFrame = 0;
  // The index the next sequential pull should yield; set by seekTo and by take.
  int expected = 0;
  // Position of the source itself, which can differ from nextFrame; at NT the source is rewound.
  int srcPos = 0;  // decode thread only
  int pendingSeek = -1;
  // Raised by every seek posted to the source; a frame decoded under an older value is dropped.
  uint64_t generation = 0;
  bool stop = false;
  std::string error;
  uint64_t seeks = 0;
  std::thread decodeThread;

  // Ring size in slots; a host-chosen look-ahead or history must not overflow it or ask
  // for more memory than can exist.
  static int ringSlots(int la, int hi, size_t bytes) {
    // For example la=4, hi=2 gives 7 slots; la=0, hi=-3 is clamped to 1 + 0 + 1 = 2.
    const int64_t n = int64_t(la < 1 ? 1 : la) + int64_t(hi < 0 ? 0 : hi) + 1;
    // A 1920x1080 RGB frame of 6220800 bytes allows at most 176747 slots under the 2^40-byte cap;
    // with zero bytes only the 2^20-slot cap applies.
    if (n > (int64_t(1) << 20) || (bytes && uint64_t(n) > (uint64_t(1) << 40) / bytes))
      throw std::runtime_error("ka_driver: a ring of " + std::to_string(n) + " frames of " + std::to_string(bytes) +
                               " bytes is too large (look-ahead " + std::to_string(la) + ", history " +
                               std::to_string(hi) + ")");
    return int(n);
  }

  Impl(std::unique_ptr<driver::Source> s, int NT_, int W_, int H_, size_t bytes, int la, int hi)
      : src(std::move(s)), NT(NT_), W(W_), H(H_), frameBytes(bytes),
        lookAhead(la < 1 ? 1 : la), history(hi < 0 ? 0 : hi), slots(ringSlots(la, hi, bytes)),
        ring(size_t(slots), std::vector<uint8_t>(bytes, 0)), slotFrame(size_t(slots), -1) {
    // Started last in the constructor, since run reads every member.
    decodeThread = std::thread([this] { run(); });
  }

  // stop is set under the lock so run's wait predicate sees it; run leaves only at the top of its
  // loop, so a frame being decoded is finished first, and the join happens before any member is
  // destroyed.
  ~Impl() {
    {
      std::lock_guard<std::mutex> lk(stateMutex);
      stop = true;
    }
    wake.notify_all();
    ready.notify_all();
    if (decodeThread.joinable()) decodeThread.join();
  }

  // Only the first message is kept; takers waiting on ready wake and throw it.
  void fail(const std::string& message) {
    {
      std::lock_guard<std::mutex> lk(stateMutex);
      if (error.empty()) error = message;
    }
    ready.notify_all();
  }

  // Makes the next take yield si; the caller holds apiMutex.
  void seekTo(int si) {
    if (si < 0 || si >= NT)
      throw std::runtime_error("ka_driver: seek(" + std::to_string(si) + ") outside [0," +
                               std::to_string(NT) + ")");
    std::unique_lock<std::mutex> lk(stateMutex);
    if (!error.empty()) throw std::runtime_error(error);
    expected = si;
    int upcoming = consumed < produced ? slotFrame[consumed % uint64_t(slots)]
                   : pendingSeek >= 0  ? pendingSeek
                                       : nextFrame;
    if (upcoming == si) return;
    if (pendingSeek < 0) {
      uint64_t lo = 0;
      if (produced >= uint64_t(slots)) lo = produced - uint64_t(slots) + (busy ? 1 : 0);
      if (mutableFloor > lo) lo = mutableFloor;
      uint64_t h1 = uint64_t(history) + 1;
      if (consumed > h1 && consumed - h1 > lo) lo = consumed - h1;
      for (uint64_t i = lo; i < produced; ++i) {
        if (slotFrame[i % uint64_t(slots)] == si) {
          consumed = i;
          lk.unlock();
          wake.notify_one();
          return;
        }
      }
      // The frame being decoded is si, so the unconsumed frames are skipped and the take waits for
      // it.
      if (nextFrame == si) {
        consumed = produced;
        lk.unlock();
        wake.notify_one();
        return;
      }
    }
    // No usable copy exists: the new generation drops the frame in flight, consumed = produced
    // discards unread frames, and run performs the source seek.
    generation += 1;
    seeks += 1;
    consumed = produced;
    pendingSeek = si;
    lk.unlock();
    wake.notify_one();
  }

  // Takes the next published frame; the caller holds apiMutex.
  uint8_t* take(int* got, bool mut) {
    std::unique_lock<std::mutex> lk(stateMutex);
    for (;;) {
      if (!error.empty()) throw std::runtime_error(error);
      if (consumed < produced) break;
      ready.wait(lk);
    }
    uint64_t i = consumed;
    size_t slot = size_t(i % uint64_t(slots));
    consumed = i + 1;
    if (mut) mutableFloor = i + 1;
    int f = slotFrame[slot];
    *got = f;
    expected = (f + 1) % NT;
    lk.unlock();
    wake.notify_one();
    return ring[slot].data();
  }

  // Each pass either performs a posted source seek or decodes one frame into slot produced %
  // slots. Both run with the lock released, so pulls and seeks continue meanwhile. A decoded frame
  // is published only if no seek raised generation during the decode; otherwise it is discarded
  // and the next pass handles the seek. Any source failure is stored through fail and ends the
  // thread.
  void run() {
    for (;;) {
      std::unique_lock<std::mutex> lk(stateMutex);
      wake.wait(lk, [this] { return stop || pendingSeek >= 0 || produced - consumed < uint64_t(lookAhead); });
      if (stop) return;
      if (pendingSeek >= 0) {
        int ps = pendingSeek;
        nextFrame = ps;
        pendingSeek = -1;
        lk.unlock();
        try {
          src->seek(ps);
        } catch (const std::exception& e) {
          fail(std::string("ka_driver: seek failed: ") + e.what());
          return;
        } catch (...) {
          fail("ka_driver: seek failed: unknown exception");
          return;
        }
        srcPos = ps;
        continue;
      }
      uint64_t gen = generation;
      int frame = nextFrame;
      size_t slot = size_t(produced % uint64_t(slots));
      busy = true;
      lk.unlock();
      try {
        // Reaching NT rewinds the source, so index NT-1 is followed by 0.
        if (srcPos == NT) {
          src->rewind();
          srcPos = 0;
        }
        // srcPos is always below NT here, so a false return means the member holds fewer frames
        // than the manifest's NT.
        if (!src->next(ring[slot].data())) {
          fail("ka_driver: " + src->name() + " ended after " + std::to_string(srcPos) +
               " frames, the manifest says NT=" + std::to_string(NT) +
               " \u2014 a short driver is a session that stops part way through the loop, refusing");
          return;
        }
      } catch (const std::exception& e) {
        fail(std::string("ka_driver: ") + e.what());
        return;
      } catch (...) {
        fail("ka_driver: unknown exception from the frame source");
        return;
      }
      // Counts the source's own advance, even when the frame is then discarded.
      srcPos += 1;
      lk.lock();
      busy = false;
      if (generation == gen) {
        slotFrame[slot] = frame;
        produced += 1;
        nextFrame = (frame + 1) % NT;
        lk.unlock();
        ready.notify_all();
      }
    }
  }
};

// The metadata is copied from the source before ownership moves into Impl.
DriverCursor::DriverCursor(std::unique_ptr<driver::Source> src, int lookAhead, int history) {
  if (!src) throw std::invalid_argument("ka_driver: cursor over a null source");
  name = src->name();
  NT = src->NT();
  W = src->W();
  H = src->H();
  frameBytes = src->frameBytes();
  // The loop arithmetic wraps modulo NT; a member without frames has nothing to play.
  if (NT <= 0)
    throw std::runtime_error("ka_driver: " + name + " has " + std::to_string(NT) +
                             " frames \u2014 nothing to play, refusing");
  impl = std::make_unique<Impl>(std::move(src), NT, W, H, frameBytes, lookAhead, history);
}

DriverCursor::~DriverCursor() = default;

std::unique_ptr<DriverCursor> DriverCursor::over(std::unique_ptr<driver::Source> src, int lookAhead,
                                                 int history) {
  return std::make_unique<DriverCursor>(std::move(src), lookAhead, history);
}

int DriverCursor::position() const {
  std::lock_guard<std::mutex> lk(impl->stateMutex);
  return impl->expected;
}

uint64_t DriverCursor::seeks() const {
  std::lock_guard<std::mutex> lk(impl->stateMutex);
  return impl->seeks;
}

// Reads slots without the lock, since it does not change after construction; the source adds its
// own estimate.
size_t DriverCursor::residentBytes() const {
  return size_t(impl->slots) * impl->frameBytes + impl->src->residentBytes();
}

void DriverCursor::seek(int si) {
  std::lock_guard<std::mutex> api(impl->apiMutex);
  impl->seekTo(si);
}

namespace {

// Read under stateMutex only; the caller's apiMutex keeps any pull from running between this read
// and the following seekTo.
int expectedOf(DriverCursor::Impl& d) {
  std::lock_guard<std::mutex> lk(d.stateMutex);
  return d.expected;
}

[[noreturn]] void mismatch(int got, int si) {
  throw std::runtime_error("ka_driver: cursor yielded frame " + std::to_string(got) + " for si=" +
                           std::to_string(si));
}

}  // namespace

// seekTo(expected) anchors the take on the position left by the last take or seek; when the
// upcoming frame already matches, it changes nothing.
int DriverCursor::pull(uint8_t* dst) {
  std::lock_guard<std::mutex> api(impl->apiMutex);
  impl->seekTo(expectedOf(*impl));
  int got = -1;
  const uint8_t* p = impl->take(&got, false);
  std::copy(p, p + frameBytes, dst);
  return got;
}

const uint8_t* DriverCursor::pull(int* got) {
  std::lock_guard<std::mutex> api(impl->apiMutex);
  impl->seekTo(expectedOf(*impl));
  return impl->take(got, false);
}

uint8_t* DriverCursor::pullMut(int* got) {
  std::lock_guard<std::mutex> api(impl->apiMutex);
  impl->seekTo(expectedOf(*impl));
  return impl->take(got, true);
}

int DriverCursor::pullAt(int si, uint8_t* dst) {
  std::lock_guard<std::mutex> api(impl->apiMutex);
  impl->seekTo(si);
  int got = -1;
  const uint8_t* p = impl->take(&got, false);
  // Guards that the ring or the source served exactly si.
  if (got != si) mismatch(got, si);
  std::copy(p, p + frameBytes, dst);
  return si;
}

const uint8_t* DriverCursor::pullAt(int si, int* got) {
  std::lock_guard<std::mutex> api(impl->apiMutex);
  impl->seekTo(si);
  const uint8_t* p = impl->take(got, false);
  if (*got != si) mismatch(*got, si);
  return p;
}

uint8_t* DriverCursor::pullMutAt(int si, int* got) {
  std::lock_guard<std::mutex> api(impl->apiMutex);
  impl->seekTo(si);
  uint8_t* p = impl->take(got, true);
  if (*got != si) mismatch(*got, si);
  return p;
}

// use runs while apiMutex is held, so calling this cursor from use would lock the same std::mutex
// twice on one thread.
void DriverCursor::readAt(int si, const std::function<void(const uint8_t* frame)>& use) {
  std::lock_guard<std::mutex> api(impl->apiMutex);
  impl->seekTo(si);
  int got = -1;
  const uint8_t* p = impl->take(&got, false);
  if (got != si) mismatch(got, si);
  use(p);
}

// ---------------------------------------------------------------------------
// Bundle video cursors.

namespace {

// A member name taken from the manifest; refused when it would leave the bundle.
void memberName(const OptionalName& given, const char* key, std::string* name) {
  // The name checked is the one get wrote into *name; when get returns false, *name keeps the
  // caller's default.
  if (given.get(name)) checkMemberName(*name, key);
}

// True for any entry stat can reach, a directory included.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The JPEG directory counts as populated when its frame NT-1 exists. It is used unless
// KA_DRIVER_PREFER_MP4=1 and the video member also exists. Without a populated directory, the
// video member is opened, or the call throws when it is absent.
std::unique_ptr<DriverCursor> DriverCursor::open(const Manifest& m, int lookAhead, int history) {
  std::string jpg = "target_frames", mp4 = "target_frames.mp4";
  memberName(m.target_frames, "target_frames", &jpg);
  memberName(m.target_frames_mp4, "target_frames_mp4", &mp4);
  const std::string jdir = m.dir + "/" + jpg;
  const bool populated = exists(driver::jpgFramePath(jdir, m.NT - 1));
  const bool preferMp4 = env::equals("KA_DRIVER_PREFER_MP4", "1") && exists(resolveMember(m.dir, mp4));
  if (preferMp4 && populated)
    log::write(
        "[ka-driver] KA_DRIVER_PREFER_MP4=1 \u2014 %s/ is populated and NOT used; %s is the member this "
        "consumer reads\n",
        jpg.c_str(), mp4.c_str());
  if (!preferMp4 && populated) {
    log::write("[ka-driver] %s/ (raw jpg, %d frames) \u2014 read one frame per pull\n", jpg.c_str(), m.NT);
    return over(driver::openJpgDir(jdir, m.NT, m.W, m.H), lookAhead, history);
  }
  const std::string p = resolveMember(m.dir, mp4);
  if (!exists(p))
    throw std::runtime_error("this bundle carries neither a populated " + jpg + "/ nor " + mp4 + " (" + p +
                             ") \u2014 there is no driver video to play. REFUSING to create a session.");
  auto src = driver::openMp4(p, m.NT, m.W, m.H);
  log::write(
      "[ka-driver] %s decoded IN PLACE (%s, %d frames %dx%d, look-ahead %d, history %d) \u2014 no frame of "
      "the driver is expanded ahead of the paste\n",
      mp4.c_str(), src->name().c_str(), m.NT, m.W, m.H, std::max(lookAhead, 1), std::max(history, 0));
  return over(std::move(src), lookAhead, history);
}

// The prior's frames are crop x crop, so crop is passed as both width and height.
std::unique_ptr<DriverCursor> DriverCursor::openPrior(const Manifest& m, int lookAhead, int history) {
  std::string name = "P_hevc.mov";
  memberName(m.P_hevc, "P_hevc", &name);
  const std::string p = resolveMember(m.dir, name);
  if (!exists(p))
    throw std::runtime_error("this bundle carries neither a raw P.f16 nor " + name + " (" + p +
                             ") \u2014 there is no warp prior to play. REFUSING to create a session.");
  auto src = driver::openPriorHevc(p, m.NT, m.crop);
  log::write(
      "[ka-prior] %s decoded IN PLACE (%s, %d frames %dx%d f16 CHW, look-ahead %d, history %d) \u2014 no "
      "P.f16 is expanded or mapped\n",
      name.c_str(), src->name().c_str(), m.NT, m.crop, m.crop, std::max(lookAhead, 1), std::max(history, 0));
  return over(std::move(src), lookAhead, history);
}

}  // namespace ka
