#pragma once
// The interface every frame source of a bundle's per-frame members implements.
#include <cstddef>
#include <cstdint>
#include <string>

namespace ka::driver {

// Produces the frames of one member in order, one per next(). Not thread-safe: after
// construction one thread at a time drives it (its cursor's decode thread); only
// residentBytes() may be read from another thread. Failures are std::runtime_error.
class Source {
 public:
  virtual ~Source() = default;
  virtual int NT() const = 0;
  virtual int W() const = 0;
  virtual int H() const = 0;
  // Bytes one next() writes; packed RGB unless a source says otherwise.
  virtual size_t frameBytes() const { return size_t(W()) * size_t(H()) * 3; }
  // Writes the frame at the current position into dst and advances; false (dst
  // untouched) when the member has no frame there.
  virtual bool next(uint8_t* dst) = 0;
  virtual void rewind() = 0;
  // position = f for 0 <= f < NT(); otherwise throws.
  virtual void seek(int f) = 0;
  virtual std::string name() const = 0;
  // Bytes held beyond the caller's buffers (an estimate).
  virtual size_t residentBytes() const = 0;
};

}  // namespace ka::driver
