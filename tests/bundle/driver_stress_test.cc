// Two threads pull distant frames from one cursor while a third reads its figures; every
// copy must carry the frame asked for. Meant to run under ThreadSanitizer as well.
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bundle/ka_driver.h"
#include "scripted_source.h"

using namespace ka_test;

namespace {

TEST(DriverCursorStress, TwoThreadsPullingDistantFrames) {
  Script s;
  s.NT = 300;
  s.frameBytes = 1024;
  auto probe = std::make_shared<Probe>();
  auto cur = ka::DriverCursor::over(scripted(s, probe), 2, 11);
  std::atomic<bool> run{true};
  std::atomic<int> bad{0}, pulls{0};
  auto puller = [&](int base, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> buf(s.frameBytes);
    int si = base;
    while (run) {
      // Mostly sequential play with jumps back and far, like a renderer and the
      // runtime sharing one prior.
      unsigned r = rng() % 10;
      if (r == 0) si = int(rng() % unsigned(s.NT));
      else if (r == 1) si = (si + s.NT - int(rng() % 12)) % s.NT;
      else si = (si + 1) % s.NT;
      if (rng() % 2) {
        if (cur->pullAt(si, buf.data()) != si || !frameIs(buf.data(), buf.size(), si)) bad++;
      } else {
        cur->readAt(si, [&](const uint8_t* f) {
          if (!frameIs(f, s.frameBytes, si)) bad++;
        });
      }
      pulls++;
    }
  };
  std::thread a(puller, 0, 1u), b(puller, 150, 2u);
  std::thread watcher([&] {
    while (run) {
      (void)cur->position();
      (void)cur->seeks();
      (void)cur->residentBytes();
      std::this_thread::yield();
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  run = false;
  a.join();
  b.join();
  watcher.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(pulls.load(), 100);
  EXPECT_GT(cur->seeks(), 0u);
  // A posted seek may be replaced before the decode thread acts on it.
  EXPECT_LE(uint64_t(probe->seeks.load()), cur->seeks());
}

}  // namespace
