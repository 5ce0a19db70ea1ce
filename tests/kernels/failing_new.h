#pragma once
// A replacement operator new that fails on demand, for tests of what happens when memory
// runs out. Include it in exactly one file of a test program: it defines the program's
// operator new and delete.
#include <cstdlib>
#include <new>

namespace {
// Allocations this thread may still make before operator new throws; -1 = no limit.
thread_local int t_allocsLeft = -1;
}  // namespace

void* operator new(std::size_t n) {
  if (t_allocsLeft == 0) throw std::bad_alloc();
  if (t_allocsLeft > 0) --t_allocsLeft;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
