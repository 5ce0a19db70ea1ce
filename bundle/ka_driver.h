#pragma once
// The cursor that plays one of a bundle's frame sources (bundle/ka_driver_source.h) as
// an endless loop through a background decode thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bundle/ka_driver_source.h"
#include "ka/ka.h"

namespace ka {

struct Manifest;

// Plays one member as an endless loop. A decode thread keeps lookAhead frames ahead of
// the consumer in a ring that also keeps the last `history` consumed frames, so short
// backward steps are served without touching the source. Pulls and seeks from several
// threads are serialised; a ring pointer stays valid until the next pull or seek on the
// cursor (up to `history` further sequential pulls), so callers sharing a cursor across
// threads use the copying pulls or readAt.
class KA_API DriverCursor {
 public:
  struct Impl;

  DriverCursor(std::unique_ptr<driver::Source> src, int lookAhead, int history);
  ~DriverCursor();
  DriverCursor(const DriverCursor&) = delete;
  DriverCursor& operator=(const DriverCursor&) = delete;

  KA_API static std::unique_ptr<DriverCursor> over(std::unique_ptr<driver::Source> src, int lookAhead,
                                                   int history);
  // The bundle's idle-loop video: its JPEG frame directory when complete, else its video.
  static std::unique_ptr<DriverCursor> open(const Manifest& m, int lookAhead, int history);
  // The bundle's warp-prior video (three half-float planes per frame).
  static std::unique_ptr<DriverCursor> openPrior(const Manifest& m, int lookAhead, int history);

  // The frame index the next sequential pull yields.
  int position() const;
  // Source seeks posted so far.
  uint64_t seeks() const;
  size_t residentBytes() const;

  // The next pull yields si. Throws for si outside [0, NT) or after a decode failure.
  void seek(int si);
  // Copy of the next frame into dst (frameBytes bytes); returns its index.
  int pull(uint8_t* dst);
  // The next frame's ring slot; *got = its index.
  const uint8_t* pull(int* got);
  // As pull(int*), writable; the slot is never served again.
  uint8_t* pullMut(int* got);
  // Frame si copied into dst; returns si.
  int pullAt(int si, uint8_t* dst);
  const uint8_t* pullAt(int si, int* got);
  uint8_t* pullMutAt(int si, int* got);
  // Frame si handed to `use` while the cursor stays locked, so the slot cannot be
  // recycled by another thread's pull before `use` returns.
  void readAt(int si, const std::function<void(const uint8_t* frame)>& use);

 private:
  std::unique_ptr<Impl> impl;

 public:
  int NT = 0;
  int W = 0;
  int H = 0;
  size_t frameBytes = 0;
  std::string name;
};

}  // namespace ka
