#pragma once
// Fork-join worker pool: each calling thread gets its own set of workers on first use.
#include <cstddef>
#include <functional>

#include "ka/ka.h"

namespace ka::pool {

// Worker budget of the process, fixed by the first call: KA_CORE_THREADS, else
// KA_PASTE_THREADS (parsed in base 10, at least 1), else 4; never above the hardware
// thread count when that is known. Also the library's default thread count.
int threads();

// Always true.
KA_API bool available();

// Chunk count parallelRange uses for (n, grain): 1 when threads() < 2 or when
// n / max(grain, 1) <= 1, otherwise min(n / max(grain, 1), threads()). Callers keeping
// one slot per chunk size their arrays with it.
int parts(size_t n, size_t grain);

// Calls fn(begin, end) on disjoint chunks covering [0, n) and returns when all have
// returned. With p = parts(n, grain) and c = ceil(n / p), chunk k is
// [k*c, min(n, (k+1)*c)); chunks starting at or past n are skipped. Chunk 0 runs on the
// calling thread, chunk k >= 1 on the calling thread's worker k. With p < 2, or when
// called from inside the calling thread's own chunk, fn(0, n) runs once inline.
// The first exception thrown by any chunk is rethrown here after every chunk has
// finished; the pool stays usable. fn must only write data of its own chunk.
void parallelRange(size_t n, size_t grain, const std::function<void(size_t begin, size_t end)>& fn);

}  // namespace ka::pool
