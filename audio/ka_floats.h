#pragma once
// The audio engines' per-utterance float store.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

// ThreadSanitizer does not follow mremap: the moved pages would keep stale shadow.
#if defined(__SANITIZE_THREAD__)
#define KA_FLOATS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KA_FLOATS_TSAN 1
#endif
#endif
#if defined(__linux__) && !defined(KA_FLOATS_TSAN)
#define KA_FLOATS_MAPPED 1
#else
#define KA_FLOATS_MAPPED 0
#endif

namespace ka::audio {

// A per-utterance float store. It grows geometrically in pages of its own, moved with
// mremap, so grown data is neither copied nor faulted in again (realloc copies once the
// allocator's mmap threshold has risen above the block, as it does after the first large
// free); growUnset leaves the new values for the caller to write; clear keeps the capacity
// for the next utterance. Elsewhere it grows through realloc.
class Floats {
 public:
  using value_type = float;
  using iterator = float*;
  using const_iterator = const float*;

  Floats() = default;
  Floats(const Floats&) = delete;
  Floats& operator=(const Floats&) = delete;
  ~Floats() {
#if KA_FLOATS_MAPPED
    if (p_) ::munmap(p_, cap_ * sizeof(float));
#else
    std::free(p_);
#endif
  }
  size_t size() const { return n_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return n_ == 0; }
  float* data() { return p_; }
  const float* data() const { return p_; }
  float* begin() { return p_; }
  float* end() { return p_ + n_; }
  const float* begin() const { return p_; }
  const float* end() const { return p_ + n_; }
  float& operator[](size_t i) { return p_[i]; }
  const float& operator[](size_t i) const { return p_[i]; }
  void clear() { n_ = 0; }
  void reserve(size_t n) {
    if (n <= cap_) return;
    if (n > std::numeric_limits<size_t>::max() / (2 * sizeof(float))) throw std::bad_alloc();
    const size_t c = std::max(n, 2 * cap_);
#if KA_FLOATS_MAPPED
    // Whole pages, at least 16 of them: only the pages written are ever faulted in.
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    const size_t bytes = std::max((c * sizeof(float) + page - 1) / page * page, 16 * page);
    void* q = p_ ? ::mremap(p_, cap_ * sizeof(float), bytes, MREMAP_MAYMOVE)
                 : ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (q == MAP_FAILED) throw std::bad_alloc();
    p_ = static_cast<float*>(q);
    cap_ = bytes / sizeof(float);
#else
    void* q = std::realloc(p_, c * sizeof(float));
    if (!q) throw std::bad_alloc();
    p_ = static_cast<float*>(q);
    cap_ = c;
#endif
  }
  // Size at least n; values from the old size on are unset until the caller writes them.
  void growUnset(size_t n) {
    if (n <= n_) return;
    reserve(n);
    n_ = n;
  }
  // Size at least n; values from the old size on are zero.
  void growZero(size_t n) {
    if (n <= n_) return;
    reserve(n);
    std::memset(p_ + n_, 0, (n - n_) * sizeof(float));
    n_ = n;
  }
  // Size exactly n, as std::vector::resize: a smaller n drops the tail, a larger one adds zeros.
  void resize(size_t n) {
    if (n < n_)
      n_ = n;
    else
      growZero(n);
  }
  void append(const float* x, size_t k) {
    if (k == 0) return;
    if (k > std::numeric_limits<size_t>::max() / (2 * sizeof(float)) - n_) throw std::bad_alloc();
    reserve(n_ + k);
    std::memcpy(p_ + n_, x, k * sizeof(float));
    n_ += k;
  }

  // Element-wise, as for std::vector.
  friend bool operator==(const Floats& a, const Floats& b) {
    return a.n_ == b.n_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  float* p_ = nullptr;
  size_t n_ = 0, cap_ = 0;
};

}  // namespace ka::audio
