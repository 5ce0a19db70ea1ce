// Worker pool under memory exhaustion: a std::bad_alloc while the workers start leaves the
// pool with the workers that did start, and the call still covers its whole range.
// This program replaces operator new, so it stands apart from the other pool tests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "kernels/ka_pool.h"
#include "failing_new.h"

namespace ka::test {
namespace {

TEST(PoolAlloc, BadAllocWhileStartingWorkersKeepsTheProcess) {
  ASSERT_GE(pool::threads(), 3) << "needs room for more than one worker";
  constexpr size_t kN = 1000;
  // Fail the k-th allocation of the first call on a fresh thread (the pool, its worker
  // list, each worker's start-up state, ...): every k either fails the call with
  // std::bad_alloc or runs every index exactly once.
  int completed = 0;
  for (int k = 0; k < 12; ++k) {
    SCOPED_TRACE(k);
    std::vector<std::atomic<int>> hits(kN);
    bool threw = false;
    std::thread host([&] {
      t_allocsLeft = k;
      try {
        pool::parallelRange(kN, 1, [&](size_t b, size_t e) {
          for (size_t i = b; i < e; ++i) hits[i].fetch_add(1);
        });
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      t_allocsLeft = -1;
    });
    host.join();
    if (threw) continue;
    ++completed;
    for (size_t i = 0; i < kN; ++i) ASSERT_EQ(hits[i].load(), 1) << "index " << i;
  }
  EXPECT_GT(completed, 0);
}

}  // namespace
}  // namespace ka::test
