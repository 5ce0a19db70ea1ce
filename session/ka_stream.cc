// The offline clip renderer: a whole clip's deltas first, then crops rendered on one
// producer thread and pasted on the calling thread through a ring of four crops. It uses
// its engine context only through the exported functions of ka/ka.h.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/ka_xs_target.h"
#include "bundle/ka_bundle.h"
#include "ka/ka.h"
#include "kernels/ka_log.h"
#include "kernels/ka_text_out.h"

struct ka_stream {
  ka_ctx* ctx = nullptr;
  ka_fca* fca = nullptr;
  std::vector<float> xs_target;
  int32_t nt = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t skip_frames = 0;
  float gain = 1.0f;
  std::atomic<bool> running{false};

  ~ka_stream() {
    ka_fca_destroy(fca);
    ka_destroy(ctx);
  }
};

namespace {

constexpr int kRing = 4;
constexpr int kKp = 63;

using ka::textout::guard;
using ka::textout::into;

thread_local std::string tlsError;

void setError(std::string_view text) noexcept { ka::textout::store(tlsError, text); }

void setError(const char* fn, std::string_view reason) noexcept { ka::textout::store(tlsError, fn, reason); }

// Keeps a failure with the clip frame it happened at; the earliest frame's text wins, so
// the message matches the frames that were delivered.
struct Failure {
  int64_t at = std::numeric_limits<int64_t>::max();
  std::string text;
};

struct Run {
  std::mutex m;
  std::condition_variable producedCv;  // a crop was produced, or the producer ended
  std::condition_variable consumedCv;  // a crop was consumed, or a failure
  int64_t produced = 0;
  int64_t consumed = 0;
  bool done = false;
  std::atomic<bool> failed{false};
  Failure failure;

  void fail(int64_t k, const char* text) noexcept {
    {
      std::lock_guard<std::mutex> lk(m);
      if (k < failure.at) {
        failure.at = k;
        ka::textout::store(failure.text, text ? text : "");
      }
      failed.store(true);
    }
    producedCv.notify_all();
    consumedCv.notify_all();
  }
};

// Joins the producer on every way out of the run, an exception from the callback included.
struct Joiner {
  Run& run;
  std::thread t;
  ~Joiner() {
    if (!t.joinable()) return;
    {
      std::lock_guard<std::mutex> lk(run.m);
      run.failed.store(true);
    }
    run.consumedCv.notify_all();
    t.join();
  }
};

// Frees the handle for the next run when this one ends, however it ends.
struct Busy {
  std::atomic<bool>& flag;
  ~Busy() { flag.store(false); }
};

int runClip(ka_stream* s, const float* pcm, int n, ka_stream_cb cb, void* user) {
  const int64_t N = n < 1 ? 0 : (int64_t(n) + 639) / 640;
  std::vector<float> deltas(size_t(N) * kKp);
  if (ka_fca_deltas(s->fca, pcm, n, deltas.data(), int(N)) != N) {
    setError("ka_fca_deltas", ka_fca_last_error());
    return -1;
  }
  const int64_t count = N - s->skip_frames;
  if (count < 1) return 0;

  // Rows: clip frame i shows source frame i mod nt; skipped frames advance the cursor too.
  std::vector<int> sourceIndex(static_cast<size_t>(count));
  std::vector<float> source(size_t(count) * kKp), driving(size_t(count) * kKp);
  int cursor = 0;
  for (int64_t i = 0; i < N; ++i) {
    const int si = cursor;
    cursor = s->nt > 1 ? (cursor + 1) % s->nt : 0;
    if (i < s->skip_frames) continue;
    const size_t k = size_t(i - s->skip_frames);
    sourceIndex[k] = si;
    const float* xs = s->xs_target.data() + size_t(si) * kKp;
    const float* d = deltas.data() + size_t(i) * kKp;
    for (int j = 0; j < kKp; ++j) {
      source[k * kKp + size_t(j)] = xs[j];
      const float scaled = s->gain * d[j];
      driving[k * kKp + size_t(j)] = scaled + xs[j];
    }
  }

  const int crop = ka_crop(s->ctx);  // the context's manifest holds the crop side
  const size_t cropFloats = size_t(3) * size_t(crop) * size_t(crop);
  std::vector<float> ring(kRing * cropFloats);
  std::vector<uint8_t> frame(size_t(s->width) * size_t(s->height) * 3);
  Run run;

  auto produce = [&]() noexcept {
    int64_t k = 0;
    try {
      for (; k < count; ++k) {
        if (run.failed.load()) break;
        const float* crop = ka_render_kp_crop(s->ctx, sourceIndex[size_t(k)], source.data() + size_t(k) * kKp,
                                              driving.data() + size_t(k) * kKp);
        if (!crop) {
          run.fail(k, ka_last_error());
          break;
        }
        std::unique_lock<std::mutex> lk(run.m);
        run.consumedCv.wait(lk, [&] { return run.produced - run.consumed < kRing || run.failed.load(); });
        if (run.failed.load()) break;
        std::memcpy(ring.data() + size_t(run.produced % kRing) * cropFloats, crop, cropFloats * sizeof(float));
        ++run.produced;
        lk.unlock();
        run.producedCv.notify_one();
      }
    } catch (const std::exception& e) {
      run.fail(k, e.what());
    } catch (...) {
      run.fail(k, "unknown exception on the producer thread");
    }
    {
      std::lock_guard<std::mutex> lk(run.m);
      run.done = true;
    }
    run.producedCv.notify_all();
  };

  Joiner joiner{run, std::thread(produce)};
  for (int64_t k = 0; k < count; ++k) {
    const float* slot = nullptr;
    {
      std::unique_lock<std::mutex> lk(run.m);
      run.producedCv.wait(lk, [&] { return run.produced > run.consumed || run.done || run.failed.load(); });
      // Crops already produced are delivered even after a render failure; nothing left
      // means the producer has ended or failed.
      if (run.produced <= run.consumed) break;
      slot = ring.data() + size_t(run.consumed % kRing) * cropFloats;
    }
    if (!ka_paste_crop(s->ctx, sourceIndex[size_t(k)], slot, frame.data(), frame.size())) {
      run.fail(k, ka_last_error());
      break;
    }
    {
      std::lock_guard<std::mutex> lk(run.m);
      ++run.consumed;
    }
    run.consumedCv.notify_one();
    if (cb) cb(user, int(k), frame.data(), s->width, s->height);
  }
  joiner.t.join();
  if (run.failed.load()) {
    // The callee's reason goes out as a diagnostic line; the error text stays fixed.
    ka::log::write("[ka_stream] render/paste failed at frame %lld: %s\n", (long long)run.failure.at,
                   run.failure.text.c_str());
    setError("ka_stream_run: render/paste failed");
    return -1;
  }
  return int(count);
}

}  // namespace

extern "C" {

ka_stream* ka_stream_create(const char* bundle_dir, const char* encoder_path, int threads, int skip_frames,
                            float gain) {
  return guard<ka_stream*>(nullptr, into(tlsError, "ka_stream_create"), [&]() -> ka_stream* {
    if (skip_frames < 0) {
      setError("ka_stream_create: negative skip_frames " + std::to_string(skip_frames));
      return nullptr;
    }
    auto s = std::make_unique<ka_stream>();
    s->skip_frames = skip_frames;
    s->gain = gain;
    s->ctx = ka_create(bundle_dir, "render", threads, "");
    if (!s->ctx) {
      setError("ka_create", ka_last_error());
      return nullptr;
    }
    s->nt = ka_nt(s->ctx);
    s->width = ka_width(s->ctx);
    s->height = ka_height(s->ctx);
    // The decoder sits beside the manifest under its own name, not resolved as a member.
    const std::string decoder = std::string(bundle_dir) + "/fca_stream.onnx";
    s->fca = ka_fca_create(encoder_path, decoder.c_str(), threads);
    if (!s->fca) {
      setError("ka_fca_create", ka_fca_last_error());
      return nullptr;
    }
    const size_t want = size_t(s->nt) * kKp;
    ka::XsTarget xs = ka::readXsTarget(bundle_dir, want, ka::XsFit::kAtLeast);
    if (!xs.read) {
      setError("ka_stream_create: cannot read xs_target.bin (NT*63 f32)");
      return nullptr;
    }
    s->xs_target = std::move(xs.values);
    return s.release();
  });
}

int ka_stream_run(ka_stream* s, const float* pcm, int n, ka_stream_cb cb, void* user) {
  if (!s) {
    setError("ka_stream_run: NULL handle");
    return -1;
  }
  if (n < 0) {
    setError("ka_stream_run: negative sample count " + std::to_string(n));
    return -1;
  }
  if (n > 0 && !pcm) {
    setError("ka_stream_run: NULL samples");
    return -1;
  }
  if (s->running.exchange(true)) {
    setError("ka_stream_run: a run is already in progress on this handle");
    return -1;
  }
  Busy busy{s->running};
  return guard<int>(-1, into(tlsError, "ka_stream_run"), [&] {
    return runClip(s, pcm, n, cb, user);
  });
}

int ka_stream_width(const ka_stream* s) { return s ? s->width : 0; }
int ka_stream_height(const ka_stream* s) { return s ? s->height : 0; }

const char* ka_stream_last_error(void) { return tlsError.c_str(); }

void ka_stream_destroy(ka_stream* s) {
  guard(ka::textout::ignore, [&] { delete s; });
}

}  // extern "C"
