#include "kernels/ka_pool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kernels/ka_env.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ka::pool {
namespace {

using Job = std::function<void(size_t, size_t)>;

int computeBudget() {
  std::optional<long> v = env::leadingInt("KA_CORE_THREADS");
  if (!v) v = env::leadingInt("KA_PASTE_THREADS");
  long budget = 4;
  // Clamp in long before narrowing so that "4294967297" cannot wrap to 1.
  if (v) budget = std::clamp<long>(*v, 1, INT_MAX);
  const unsigned hw = std::thread::hardware_concurrency();
  if (hw > 0 && hw < static_cast<unsigned long>(budget)) budget = static_cast<long>(hw);
  return static_cast<int>(budget);
}

// Back-to-back calls are common (one per row band of a frame): waiting threads first
// watch an atomic copy of the state for about this many pauses (tens of microseconds)
// before they sleep on the condition variable, which costs a wake-up per call.
constexpr int kSpinPauses = 2000;

inline void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// True while this thread runs its own chunk of a posted call; nested calls go inline.
thread_local bool g_inRegion = false;

class Pool {
 public:
  explicit Pool(int threadsWanted) : nthreads(threadsWanted) {
    workers.reserve(nthreads > 1 ? static_cast<size_t>(nthreads - 1) : 0);
    for (int i = 1; i < nthreads; ++i) {
      try {
        workers.emplace_back([this, i] { loop(i); });
      } catch (...) {
        // Out of threads or memory (std::system_error, std::bad_alloc): keep the workers
        // that started; the caller runs the chunks of the missing ones itself.
        break;
      }
    }
  }

  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(m);
      ++generation;
      stop = true;
      posted.store(generation, std::memory_order_release);
    }
    work.notify_all();
    for (std::thread& t : workers) t.join();
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs the p chunks of [0, total); rethrows the first exception after all are done.
  void run(size_t total, int p, const Job& fn) {
    const size_t c = (total + static_cast<size_t>(p) - 1) / static_cast<size_t>(p);
    {
      std::lock_guard<std::mutex> lock(m);
      job = &fn;
      parts = p;
      n = total;
      error = nullptr;
      ++generation;
      pending = static_cast<int>(workers.size());
      left.store(pending, std::memory_order_relaxed);
      posted.store(generation, std::memory_order_release);
    }
    work.notify_all();

    runChunk(fn, 0, std::min(c, total));
    // Chunks whose worker could not be started run here, in order.
    for (int k = static_cast<int>(workers.size()) + 1; k < p; ++k) {
      const size_t begin = static_cast<size_t>(k) * c;
      if (begin < total) runChunk(fn, begin, std::min(total, begin + c));
    }

    for (int s = 0; s < kSpinPauses && left.load(std::memory_order_acquire) != 0; ++s) cpuPause();
    std::exception_ptr first;
    {
      std::unique_lock<std::mutex> lock(m);
      done.wait(lock, [this] { return pending == 0; });
      job = nullptr;
      first = error;
      error = nullptr;
    }
    if (first) std::rethrow_exception(first);
  }

 private:
  void runChunk(const Job& fn, size_t begin, size_t end) {
    try {
      fn(begin, end);
    } catch (...) {
      std::lock_guard<std::mutex> lock(m);
      if (!error) error = std::current_exception();
    }
  }

  void loop(int i) {
    uint64_t seen = 0;
    for (;;) {
      const Job* fn;
      size_t total;
      int p;
      for (int s = 0; s < kSpinPauses && posted.load(std::memory_order_acquire) == seen; ++s) cpuPause();
      {
        std::unique_lock<std::mutex> lock(m);
        work.wait(lock, [&] { return generation != seen; });
        if (stop) return;
        seen = generation;
        fn = job;
        total = n;
        p = parts;
      }
      if (i < p) {
        const size_t c = (total + static_cast<size_t>(p) - 1) / static_cast<size_t>(p);
        const size_t begin = static_cast<size_t>(i) * c;
        if (begin < total) runChunk(*fn, begin, std::min(total, begin + c));
      }
      {
        std::lock_guard<std::mutex> lock(m);
        left.store(--pending, std::memory_order_release);
        if (pending == 0) done.notify_all();
      }
    }
  }

  int nthreads;
  std::vector<std::thread> workers;
  std::mutex m;
  std::condition_variable work;
  std::condition_variable done;
  const Job* job = nullptr;
  size_t n = 0;
  int parts = 1;
  int pending = 0;
  uint64_t generation = 0;
  bool stop = false;
  std::exception_ptr error;  // first exception of the current call
  // Copies of generation and pending for the spinning phase; the fields above, under m,
  // stay the ones every decision is made on.
  std::atomic<uint64_t> posted{0};
  std::atomic<int> left{0};
};

// Destroyed (workers joined) when the owning thread exits.
thread_local std::unique_ptr<Pool> t_pool;

struct RegionGuard {
  RegionGuard() { g_inRegion = true; }
  ~RegionGuard() { g_inRegion = false; }
};

}  // namespace

int threads() {
  static const int budget = computeBudget();
  return budget;
}

bool available() { return true; }

int parts(size_t n, size_t grain) {
  const int t = threads();
  if (t < 2) return 1;
  const size_t q = n / std::max<size_t>(grain, 1);
  if (q <= 1) return 1;
  return static_cast<int>(std::min<size_t>(q, static_cast<size_t>(t)));
}

void parallelRange(size_t n, size_t grain, const std::function<void(size_t, size_t)>& fn) {
  const int p = parts(n, grain);
  if (p < 2 || g_inRegion) {
    fn(0, n);
    return;
  }
  if (!t_pool) t_pool = std::make_unique<Pool>(threads());
  RegionGuard region;
  t_pool->run(n, p, fn);
}

}  // namespace ka::pool
