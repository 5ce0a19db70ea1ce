// Worker pool: exact chunking and where chunks run, nesting, exceptions, the thread
// budget (in fresh processes) and worker shut-down.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kernels/ka_pool.h"

// Counts the yields of every thread of the program (std::this_thread::yield lands here).
// The sanitizers' runtimes yield on their own, so there the count says nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KA_TEST_RUNTIME_YIELDS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KA_TEST_RUNTIME_YIELDS 1
#endif
#endif
std::atomic<long> g_yields{0};
extern "C" int sched_yield() noexcept {
  g_yields.fetch_add(1, std::memory_order_relaxed);
  return int(syscall(SYS_sched_yield));
}

namespace ka::test {
namespace {

struct Chunk {
  size_t begin, end;
  std::thread::id thread;
};

// The suite runs with KA_CORE_THREADS=4; a machine with fewer hardware threads caps it.
#define REQUIRE_FOUR_THREADS()                                                        \
  if (pool::threads() != 4) GTEST_SKIP() << "needs a budget of 4, have " << pool::threads()

// Runs one parallelRange and returns its chunks sorted by start.
std::vector<Chunk> record(size_t n, size_t grain) {
  std::mutex m;
  std::vector<Chunk> chunks;
  pool::parallelRange(n, grain, [&](size_t b, size_t e) {
    std::lock_guard<std::mutex> lock(m);
    chunks.push_back({b, e, std::this_thread::get_id()});
  });
  std::sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) { return a.begin < b.begin; });
  return chunks;
}

// The chunking rule written out independently: p chunks of ceil(n / p), empty ones dropped.
std::vector<std::pair<size_t, size_t>> expectedChunks(size_t n, size_t grain, int budget) {
  const size_t g = grain == 0 ? 1 : grain;
  const size_t q = n / g;
  const size_t p = budget < 2 || q <= 1 ? 1 : std::min<size_t>(q, budget);
  if (p == 1) return {{0, n}};
  const size_t c = n / p + (n % p != 0);
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t k = 0; k < p; ++k) {
    if (k * c < n) out.push_back({k * c, std::min(n, (k + 1) * c)});
  }
  return out;
}

TEST(Pool, PartsTable) {
  REQUIRE_FOUR_THREADS();
  struct Case {
    size_t n, grain;
    int parts;  // with a budget of 4
  };
  const Case cases[] = {{0, 1, 1},   {1, 1, 1},   {2, 1, 2},      {3, 1, 3},       {10, 1, 4},  {5, 1, 4},
                        {127, 64, 1}, {128, 64, 2}, {191, 64, 2},  {192, 64, 3},    {1000, 64, 4}, {7, 0, 4},
                        {1, 0, 1},   {3, 2, 1},   {100000, 4096, 4}, {SIZE_MAX, 1, 4}, {SIZE_MAX, SIZE_MAX, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + "/" + std::to_string(c.grain));
    EXPECT_EQ(pool::parts(c.n, c.grain), c.parts);
  }
  EXPECT_TRUE(pool::available());
}

TEST(Pool, ChunksAndWhereTheyRun) {
  REQUIRE_FOUR_THREADS();
  struct Case {
    const char* name;
    size_t n, grain;
    std::vector<std::pair<size_t, size_t>> want;
  };
  const Case cases[] = {
      {"ten by four", 10, 1, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
      {"five skips chunk three", 5, 1, {{0, 2}, {2, 4}, {4, 5}}},
      {"below two grains runs inline", 127, 64, {{0, 127}}},
      {"grain 0 is grain 1", 10, 0, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
      {"two grains", 128, 64, {{0, 64}, {64, 128}}},
      {"empty", 0, 1, {{0, 0}}},
      {"large", 1000003, 64, expectedChunks(1000003, 64, 4)},
  };
  std::map<size_t, std::thread::id> workerOfChunk;  // chunk index -> thread, across calls
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.want, expectedChunks(c.n, c.grain, 4));
    for (int repeat = 0; repeat < 3; ++repeat) {
      const std::vector<Chunk> got = record(c.n, c.grain);
      ASSERT_EQ(got.size(), c.want.size());
      std::set<std::thread::id> threads;
      for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].begin, c.want[k].first);
        EXPECT_EQ(got[k].end, c.want[k].second);
        threads.insert(got[k].thread);
        if (k == 0) {
          EXPECT_EQ(got[k].thread, std::this_thread::get_id()) << "chunk 0 runs on the caller";
        } else {
          EXPECT_NE(got[k].thread, std::this_thread::get_id());
          auto [it, fresh] = workerOfChunk.emplace(k, got[k].thread);
          EXPECT_EQ(it->second, got[k].thread) << "chunk " << k << " moved to another worker";
        }
      }
      EXPECT_EQ(threads.size(), got.size()) << "two chunks shared a thread";
    }
  }
}

TEST(Pool, NestedCallFromChunkZeroRunsInline) {
  REQUIRE_FOUR_THREADS();
  std::mutex m;
  std::vector<Chunk> inner;
  std::atomic<int> outerChunks{0};
  pool::parallelRange(8, 1, [&](size_t b, size_t) {
    ++outerChunks;
    if (b != 0) return;
    pool::parallelRange(100, 1, [&](size_t ib, size_t ie) {
      std::lock_guard<std::mutex> lock(m);
      inner.push_back({ib, ie, std::this_thread::get_id()});
    });
  });
  EXPECT_EQ(outerChunks.load(), 4);
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].begin, 0u);
  EXPECT_EQ(inner[0].end, 100u);
  EXPECT_EQ(inner[0].thread, std::this_thread::get_id());
}

TEST(Pool, NestedCallFromAWorkerUsesThatWorkersOwnPool) {
  REQUIRE_FOUR_THREADS();
  std::mutex m;
  std::vector<Chunk> inner;
  std::set<std::thread::id> outerThreads;
  std::thread::id worker;
  pool::parallelRange(8, 1, [&](size_t b, size_t) {
    {
      std::lock_guard<std::mutex> lock(m);
      outerThreads.insert(std::this_thread::get_id());
    }
    if (b != 2) return;  // chunk 1, on worker 1
    worker = std::this_thread::get_id();
    pool::parallelRange(10, 1, [&](size_t ib, size_t ie) {
      std::lock_guard<std::mutex> lock(m);
      inner.push_back({ib, ie, std::this_thread::get_id()});
    });
  });
  std::sort(inner.begin(), inner.end(), [](const Chunk& a, const Chunk& b) { return a.begin < b.begin; });
  ASSERT_EQ(inner.size(), 4u);
  EXPECT_EQ(inner[0].thread, worker) << "the worker runs its own chunk 0";
  std::set<std::thread::id> innerWorkers;
  for (size_t k = 1; k < inner.size(); ++k) {
    EXPECT_EQ(outerThreads.count(inner[k].thread), 0u) << "inner chunk " << k << " ran on the outer pool";
    innerWorkers.insert(inner[k].thread);
  }
  EXPECT_EQ(innerWorkers.size(), 3u);
}

TEST(Pool, ExceptionsReachTheCallerAfterEveryChunk) {
  REQUIRE_FOUR_THREADS();
  struct Case {
    const char* name;
    size_t thrower;  // chunk start that throws
  };
  const Case cases[] = {{"from chunk 0", 0}, {"from a worker", 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> finished{0};
    try {
      pool::parallelRange(12, 1, [&](size_t b, size_t) {
        if (b == c.thrower) throw std::runtime_error("chunk failed at " + std::to_string(b));
        // Give the thrower a head start so that an early return would be seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++finished;
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "chunk failed at " + std::to_string(c.thrower));
      EXPECT_EQ(finished.load(), 3) << "rethrown before the other chunks finished";
    }
    // The pool stays usable, and its next call still runs in parallel.
    const std::vector<Chunk> after = record(10, 1);
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[3].begin, 9u);
    EXPECT_NE(after[3].thread, std::this_thread::get_id());
  }
}

// The hand-off under load, meant for the ThreadSanitizer build: several owners post
// back-to-back calls (workers still spinning), calls after a pause (workers asleep),
// calls where a chunk throws and calls whose worker chunks nest calls of their own. The
// chunks write plain memory that the caller then reads, so a missing hand-over of the
// writes shows as a race; every index must be covered once by the call it belongs to.
TEST(Pool, HandOffUnderLoadWithNestingAndExceptions) {
  constexpr int kOwners = 3, kCalls = 300;
  std::atomic<int> failures{0};
  auto owner = [&](int id) {
    std::vector<int> out(600, -1);
    for (int call = 0; call < kCalls; ++call) {
      const size_t n = 1 + static_cast<size_t>((call * 37 + id * 11) % 600);
      const int tag = id * kCalls + call;
      const bool throws = call % 7 == 3, nests = call % 13 == 5;
      const size_t thrower = (static_cast<size_t>(call) * 5) % n;
      std::atomic<int> nestedSums{0};
      bool caught = false;
      try {
        pool::parallelRange(n, 1, [&](size_t b, size_t e) {
          for (size_t i = b; i < e; ++i) out[i] = tag;
          if (nests && b > 0) {
            std::vector<int> inner(64, 0);
            pool::parallelRange(inner.size(), 1, [&](size_t ib, size_t ie) {
              for (size_t i = ib; i < ie; ++i) inner[i] = static_cast<int>(i);
            });
            int sum = 0;
            for (int v : inner) sum += v;
            if (sum == 63 * 64 / 2) nestedSums.fetch_add(1);
          }
          if (throws && thrower >= b && thrower < e) throw std::runtime_error("chunk " + std::to_string(b));
        });
      } catch (const std::runtime_error&) {
        caught = true;
      }
      bool ok = caught == throws;
      for (size_t i = 0; i < n; ++i) ok = ok && out[i] == tag;
      // Every chunk but the caller's nested one call, which covered its whole range.
      if (nests) ok = ok && nestedSums.load() == static_cast<int>(expectedChunks(n, 1, pool::threads()).size()) - 1;
      if (!ok) failures.fetch_add(1);
      if (call % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  std::vector<std::thread> owners;
  for (int id = 0; id < kOwners; ++id) owners.emplace_back(owner, id);
  for (std::thread& t : owners) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Counts thread-local destructions, i.e. threads that ran a chunk and then exited.
std::atomic<int> g_exited{0};
struct ExitProbe {
  bool armed = false;
  ~ExitProbe() {
    if (armed) ++g_exited;
  }
};
thread_local ExitProbe t_probe;

TEST(Pool, WorkersAreJoinedWhenTheirThreadExits) {
  REQUIRE_FOUR_THREADS();
  g_exited = 0;
  std::atomic<int> workerChunks{0};
  std::thread owner([&] {
    for (int repeat = 0; repeat < 3; ++repeat) {
      const std::thread::id self = std::this_thread::get_id();
      pool::parallelRange(40, 1, [&](size_t, size_t) {
        if (std::this_thread::get_id() == self) return;
        t_probe.armed = true;
        ++workerChunks;
      });
    }
  });
  owner.join();
  EXPECT_EQ(workerChunks.load(), 9);
  EXPECT_EQ(g_exited.load(), 3) << "the owner's three workers must have exited by its join";
}

// Budget cases run in a fresh process each, since the budget is fixed by the first call.
class PoolBudget : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

int hardwareCapped(long budget) {
  const unsigned hw = std::thread::hardware_concurrency();
  if (hw > 0 && hw < static_cast<unsigned long>(budget)) return static_cast<int>(hw);
  return static_cast<int>(budget);
}

int budgetChild(const char* core, const char* paste) {
  core ? setenv("KA_CORE_THREADS", core, 1) : unsetenv("KA_CORE_THREADS");
  paste ? setenv("KA_PASTE_THREADS", paste, 1) : unsetenv("KA_PASTE_THREADS");
  const int first = pool::threads();
  setenv("KA_CORE_THREADS", "2", 1);  // later changes have no effect
  return pool::threads() == first ? first : 255;
}

TEST_F(PoolBudget, EnvironmentTable) {
  struct Case {
    const char* name;
    const char* core;   // null: unset
    const char* paste;  // null: unset
    long want;          // before the hardware cap
  };
  const Case cases[] = {
      {"neither set", nullptr, nullptr, 4},
      {"core empty, paste 6", "", "6", 6},
      {"core wins over paste", "3", "6", 3},
      {"core 64", "64", nullptr, 64},
      {"core 0", "0", nullptr, 1},
      {"no digits", "many", nullptr, 1},
      {"negative", "-3", "6", 1},
      {"trailing text", "2x", nullptr, 2},
      {"above int range", "4294967297", nullptr, INT_MAX},
      {"above long range", "99999999999999999999999", nullptr, INT_MAX},
      {"both empty", "", "", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int want = hardwareCapped(c.want);
    ASSERT_LT(want, 256) << "exit codes carry the budget";
    EXPECT_EXIT(std::_Exit(budgetChild(c.core, c.paste)), ::testing::ExitedWithCode(want), "");
  }
}

// Live threads of this process.
int taskCount() {
  int n = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) n = std::stoi(line.substr(8));
  }
  return n;
}

int inlineChild() {
  setenv("KA_CORE_THREADS", "1", 1);
  const int before = taskCount();
  int calls = 0;
  bool whole = false, here = false;
  const std::thread::id self = std::this_thread::get_id();
  pool::parallelRange(100000, 1, [&](size_t b, size_t e) {
    ++calls;
    whole = b == 0 && e == 100000;
    here = std::this_thread::get_id() == self;
  });
  return pool::parts(100000, 1) == 1 && calls == 1 && whole && here && taskCount() == before ? 0 : 1;
}

TEST_F(PoolBudget, BudgetOfOneRunsInlineWithoutWorkers) {
  EXPECT_EXIT(std::_Exit(inlineChild()), ::testing::ExitedWithCode(0), "");
}

// An address-space limit below one thread stack makes every worker start fail.
int noThreadsChild() {
  setenv("KA_CORE_THREADS", "4", 1);
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  const rlimit lim{now + (4u << 20), now + (4u << 20)};
  if (setrlimit(RLIMIT_AS, &lim) != 0) return 3;
  bool startFails = false;
  try {
    std::thread t([] {});
    t.join();
  } catch (const std::system_error&) {
    startFails = true;
  }
  if (!startFails) return 4;  // the limit did not bite: nothing to check
  std::vector<int> hits(10, 0);
  for (int repeat = 0; repeat < 2; ++repeat) {
    pool::parallelRange(10, 1, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) ++hits[i];
    });
  }
  for (int h : hits) {
    if (h != 2) return 1;
  }
  return 0;
}

TEST_F(PoolBudget, WorkersThatCannotStartLeaveTheCallComplete) {
  EXPECT_EXIT(std::_Exit(noThreadsChild()), ::testing::ExitedWithCode(0), "");
}

// While the pool's threads leave cores to spare, a thread waiting for its peers only
// pauses and then sleeps: a yield can lose the core for a time slice on a shared machine.
// Here the caller's chunk is empty and every worker's takes about 100 us, so the caller
// waits well past the first microseconds of spinning on every call.
TEST(PoolWait, WaitersDoNotYieldWhileTheThreadsFitTheCores) {
  const unsigned hw = std::thread::hardware_concurrency();
#ifdef KA_TEST_RUNTIME_YIELDS
  GTEST_SKIP() << "the sanitizer's runtime yields by itself";
#endif
  if (pool::threads() < 2 || hw == 0 || unsigned(pool::threads()) >= hw) GTEST_SKIP() << "no core to spare";
  const size_t n = size_t(pool::threads());
  pool::parallelRange(n, 1, [](size_t, size_t) {});  // the workers start
  const long before = g_yields.load();
  for (int call = 0; call < 200; ++call) {
    pool::parallelRange(n, 1, [](size_t b, size_t) {
      if (b == 0) return;
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
      while (std::chrono::steady_clock::now() < until) {
      }
    });
  }
  EXPECT_EQ(g_yields.load() - before, 0);
}

// Callers of their own pools whose workers together take every core: a waiting caller
// yields its core between looks instead of pausing on it while the threads it waits for
// need one. Every worker chunk here holds until all of them have started and the test
// lets them go, so the workers stay over the core count while the callers wait.
TEST(PoolWait, WaitersGiveWayWhileThePoolsOutnumberTheCores) {
#ifdef KA_TEST_RUNTIME_YIELDS
  GTEST_SKIP() << "the sanitizer's runtime yields by itself";
#endif
  const int t = pool::threads();
  const int hw = int(std::thread::hardware_concurrency());
  if (t < 2 || hw == 0) GTEST_SKIP() << "needs workers and a known core count";
  const int callers = hw / (t - 1) + 1;  // callers * (t - 1) workers > hw
  const size_t n = size_t(t);
  std::atomic<int> entered{0}, covered{0};
  std::atomic<bool> release{false};
  const int workerChunks = callers * (t - 1);
  const long before = g_yields.load();
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&] {
      pool::parallelRange(n, 1, [&](size_t b, size_t e) {
        covered += int(e - b);
        if (b == 0) {
          // The caller's own chunk ends once every worker is counted in its chunk; then the
          // caller waits for its workers.
          while (entered.load() < workerChunks) std::this_thread::sleep_for(std::chrono::microseconds(100));
          return;
        }
        ++entered;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
      });
    });
  }
  // Bounds on a hang, not on speed: a correct pool gets there at once.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((entered.load() < workerChunks || g_yields.load() - before < callers) &&
         std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(entered.load(), workerChunks);
  EXPECT_GE(g_yields.load() - before, callers) << "waiting callers kept spinning";
  release = true;
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(covered.load(), callers * t);
}

}  // namespace
}  // namespace ka::test
