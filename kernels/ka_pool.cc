#include "kernels/ka_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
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

// Back-to-back calls are common (one per row band of a frame, several per paste): a
// waiting thread watches the atomics for this long before it sleeps on a condition
// variable, so a call that follows within it costs no wake-up at all.
constexpr std::chrono::microseconds kSpin{50};

inline void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Workers of every pool in the process that are awake: running a chunk, or spinning for
// the next call before they sleep. Each calling thread has a pool of its own, so several
// callers at once can have more of them than the machine has cores, and then a spinning
// thread keeps a core from a thread it waits for. Callers are not counted one by one:
// they spin only until their own call is done, and a count they changed on every call
// would put a shared write on the single caller's hand-off; the awake workers and the one
// caller they serve stand for the pools' demand.
std::atomic<int> g_awakeWorkers{0};

enum class Demand { Spare, Full, Over };

// The pools' demand against the cores: spare cores left, every core taken (nothing else
// of the host or the machine has one, so it takes one from a spinner), or more than the
// cores (or their count unknown).
inline Demand demand() {
  static const int cores = static_cast<int>(std::min<unsigned>(std::thread::hardware_concurrency(), INT_MAX));
  const int wanting = g_awakeWorkers.load(std::memory_order_relaxed) + 1;
  if (cores == 0 || wanting > cores) return Demand::Over;
  return wanting == cores ? Demand::Full : Demand::Spare;
}

// Waits until done() holds or the spin time is up; true when done() holds. With cores to
// spare, the waiter only pauses: the thread it waits for has a core of its own, and a
// yield can hand this core away for a whole time slice. With every core taken, it pauses
// for the first tenth of the window, when most waits end, and yields between looks after
// that, so that a thread that needs this core gets it; with more threads than cores it
// yields from the start. Either way it then sleeps on a condition variable.
template <class Done>
bool spinUntil(Done done) {
  if (done()) return true;
  const auto start = std::chrono::steady_clock::now();
  const auto yieldFrom = start + kSpin / 10, deadline = start + kSpin;
  auto now = start;
  bool yielding = false;
  for (;;) {
    if (!yielding) {
      const Demand d = demand();
      yielding = d == Demand::Over || (d == Demand::Full && now >= yieldFrom);
    }
    // The clock is read every 32 pauses, but every few yields, each of which may run
    // another thread for a while.
    const int looks = yielding ? 4 : 32;
    for (int s = 0; s < looks; ++s) {
      if (yielding) {
        std::this_thread::yield();
      } else {
        cpuPause();
      }
      if (done()) return true;
    }
    now = std::chrono::steady_clock::now();
    if (now >= deadline) return done();
  }
}

// True while this thread runs its own chunk of a posted call; nested calls go inline.
thread_local bool g_inRegion = false;

// The hand-off: the caller publishes job, n and parts, then bumps generation; each worker
// reports by decrementing pending. Nobody takes the mutex unless someone sleeps: a worker
// that gives up spinning counts itself in `sleeping` before its last look at generation,
// and the caller counts itself in `callerWaiting` before its last look at pending, so a
// poster (or the last worker) that sees no sleeper knows the other side will see its
// store (all four are sequentially consistent).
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
    stop.store(true, std::memory_order_relaxed);
    generation.fetch_add(1);
    wakeWorkers(true);
    for (std::thread& t : workers) t.join();
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs the p chunks of [0, total); rethrows the first exception after all are done.
  void run(size_t total, int p, const Job& fn) {
    const size_t c = (total + static_cast<size_t>(p) - 1) / static_cast<size_t>(p);
    const int nworkers = static_cast<int>(workers.size());
    job.store(&fn, std::memory_order_relaxed);
    n.store(total, std::memory_order_relaxed);
    parts.store(p, std::memory_order_relaxed);
    pending.store(nworkers, std::memory_order_relaxed);
    generation.fetch_add(1);  // publishes the four stores above
    wakeWorkers(false);

    runChunk(fn, 0, std::min(c, total));
    // Chunks whose worker could not be started run here, in order.
    for (int k = nworkers + 1; k < p; ++k) {
      const size_t begin = static_cast<size_t>(k) * c;
      if (begin < total) runChunk(fn, begin, std::min(total, begin + c));
    }

    if (!spinUntil([this] { return pending.load(std::memory_order_acquire) == 0; })) {
      std::unique_lock<std::mutex> lock(m);
      callerWaiting.store(true);
      done.wait(lock, [this] { return pending.load() == 0; });
      callerWaiting.store(false, std::memory_order_relaxed);
    }
    job.store(nullptr, std::memory_order_relaxed);
    if (failed.load(std::memory_order_acquire)) {
      std::exception_ptr first;
      {
        std::lock_guard<std::mutex> lock(errorMutex);
        first = std::move(error);
        error = nullptr;
        failed.store(false, std::memory_order_relaxed);
      }
      std::rethrow_exception(first);
    }
  }

 private:
  void runChunk(const Job& fn, size_t begin, size_t end) {
    try {
      fn(begin, end);
    } catch (...) {
      std::lock_guard<std::mutex> lock(errorMutex);
      if (!error) error = std::current_exception();
      failed.store(true, std::memory_order_release);
    }
  }

  // After a new generation: wakes the workers if any sleeps (all of them at shut-down).
  void wakeWorkers(bool always) {
    if (!always && sleeping.load() == 0) return;
    { std::lock_guard<std::mutex> lock(m); }
    work.notify_all();
  }

  void loop(int i) {
    g_awakeWorkers.fetch_add(1, std::memory_order_relaxed);
    uint64_t seen = 0;
    for (;;) {
      auto moved = [&] { return generation.load(std::memory_order_acquire) != seen; };
      if (!spinUntil(moved)) {
        std::unique_lock<std::mutex> lock(m);
        sleeping.fetch_add(1);
        g_awakeWorkers.fetch_sub(1, std::memory_order_relaxed);
        work.wait(lock, [&] { return generation.load() != seen; });
        g_awakeWorkers.fetch_add(1, std::memory_order_relaxed);
        sleeping.fetch_sub(1, std::memory_order_relaxed);
      }
      seen = generation.load(std::memory_order_acquire);
      if (stop.load(std::memory_order_relaxed)) {
        g_awakeWorkers.fetch_sub(1, std::memory_order_relaxed);
        return;
      }
      const int p = parts.load(std::memory_order_relaxed);
      if (i < p) {
        const size_t total = n.load(std::memory_order_relaxed);
        const size_t c = (total + static_cast<size_t>(p) - 1) / static_cast<size_t>(p);
        const size_t begin = static_cast<size_t>(i) * c;
        if (begin < total) runChunk(*job.load(std::memory_order_relaxed), begin, std::min(total, begin + c));
      }
      // Release: the chunk's writes reach the caller. The job may be gone once this
      // lands; only the pool itself is touched afterwards.
      if (pending.fetch_sub(1) == 1 && callerWaiting.load()) {
        { std::lock_guard<std::mutex> lock(m); }
        done.notify_one();
      }
    }
  }

  int nthreads;
  std::vector<std::thread> workers;
  std::mutex m;  // only for sleeping and waking
  std::condition_variable work;
  std::condition_variable done;
  // Written by the caller before it bumps generation, read by workers after they see the
  // bump; unchanged until pending has drained.
  std::atomic<const Job*> job{nullptr};
  std::atomic<size_t> n{0};
  std::atomic<int> parts{1};
  std::atomic<int> pending{0};
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> stop{false};
  std::atomic<int> sleeping{0};
  std::atomic<bool> callerWaiting{false};
  std::atomic<bool> failed{false};
  std::mutex errorMutex;
  std::exception_ptr error;  // first exception of the current call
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

int sessionThreads(int requested) {
  if (requested < 1) return threads();
  const unsigned hw = std::thread::hardware_concurrency();
  const int cap = hw > 0 && hw < unsigned(INT_MAX) ? int(hw) : std::max(threads(), 1);
  return std::min(requested, cap);
}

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
