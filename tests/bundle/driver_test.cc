// The driver cursor over a scripted source: ring serving, seeks, pointer lifetime,
// mutable slots, sticky failures and destruction.
#include <climits>
#include <future>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bundle/ka_driver.h"
#include "scripted_source.h"
#include "ka_test_util.h"

using namespace ka_test;

namespace {

// Couples a cursor to a scripted source whose calls are counted in a Probe that the test also
// holds. The shared probe outlives the cursor, so destruction can be checked afterwards.
struct Rig {
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  std::unique_ptr<ka::DriverCursor> cur;
  // A copy of the script the source was built from.
  Script script;
  // la and hi are passed through unclamped, so tests reach the cursor's own clamping and refusals.
  Rig(const Script& s, int la, int hi) : script(s) { cur = ka::DriverCursor::over(scripted(s, probe), la, hi); }
  // Waits until the decode thread has made `n` next() calls.
  void settleNexts(int n) { ASSERT_TRUE(settle([&] { return probe->nexts.load() >= n; })) << "nexts " << probe->nexts; }
};


// The source supplies only W and H, and the base class derives frameBytes. 50000 * 30000 * 3 =
// 4,500,000,000 exceeds 32-bit range, so the product must be computed in size_t.
TEST(DriverCursor, DefaultFrameBytesIsPackedRgbIn64Bits) {
  struct Bare : ka::driver::Source {
    int NT() const override { return 1; }
    int W() const override { return 50000; }
    int H() const override { return 30000; }
    bool next(uint8_t*) override { return false; }
    void rewind() override {}
    void seek(int) override {}
    std::string name() const override { return "bare"; }
    size_t residentBytes() const override { return 0; }
  } bare;
  EXPECT_EQ(bare.frameBytes(), size_t(50000) * 30000 * 3);
}

TEST(DriverCursor, CopiesGeometryAndClampsRing) {
  struct Case {
    int la, hi, slots;
  } cases[] = {{2, 11, 14}, {0, -5, 2}, {1, 0, 2}, {3, 4, 8}, {-7, 2, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE("la=" + std::to_string(c.la) + " hi=" + std::to_string(c.hi));
    Script s;
    s.NT = 9, s.W = 3, s.H = 5, s.frameBytes = 40, s.resident = 777;
    Rig r(s, c.la, c.hi);
    EXPECT_EQ(r.cur->NT, 9);
    EXPECT_EQ(r.cur->W, 3);
    EXPECT_EQ(r.cur->H, 5);
    EXPECT_EQ(r.cur->frameBytes, 40u);
    EXPECT_EQ(r.cur->name, "scripted");
    // The cursor reports its ring at 40 bytes per slot, plus the 777 the source says it holds.
    EXPECT_EQ(r.cur->residentBytes(), size_t(c.slots) * 40 + 777);
    EXPECT_EQ(r.cur->position(), 0);
    // The decode thread fills exactly the clamped look-ahead from frame 0.
    int la = c.la < 1 ? 1 : c.la;
    // Waits for the look-ahead fill before the first pull, which must then be frame 0.
    r.settleNexts(la);
    int got = -1;
    const uint8_t* p = r.cur->pull(&got);
    EXPECT_EQ(got, 0);
    EXPECT_TRUE(frameIs(p, 40, 0));
  }
}

TEST(DriverCursor, RefusesAMemberWithoutFrames) {
  Script s;
  s.NT = 0;
  auto probe = std::make_shared<Probe>();
  EXPECT_EQ(errorOf([&] { ka::DriverCursor::over(scripted(s, probe), 2, 11); }),
            "ka_driver: scripted has 0 frames \u2014 nothing to play, refusing");
  // The cursor refuses NT = 0 and still destroys the source it was handed.
  EXPECT_TRUE(probe->destroyed);
}

TEST(DriverCursor, RefusesARingThatCannotExist) {
  Script s;
  // INT_MAX look-ahead plus history cannot be summed in an int, and a look-ahead of 1 << 21 is
  // refused as well; only the message prefix is pinned.
  for (const std::pair<int, int>& c : {std::pair{INT_MAX, INT_MAX}, std::pair{2, INT_MAX}, std::pair{1 << 21, 0}}) {
    const int la = c.first, hi = c.second;
    SCOPED_TRACE(std::to_string(la) + " " + std::to_string(hi));
    EXPECT_THAT(errorOf([&] { ka::DriverCursor::over(scripted(s, std::make_shared<Probe>()), la, hi); }),
                testing::StartsWith("ka_driver: a ring of "));
  }
}

// The ways to obtain a frame: a copy or a pointer, at the cursor position or at an index, or a
// callback that reads in place.
enum class Form { Copy, Pointer, CopyAt, PointerAt, ReadAt };

TEST(DriverCursor, SequentialPlayLoopsWithoutSeeks) {
  struct Case {
    const char* name;
    Form form;
    int la, hi;
  } cases[] = {{"copy", Form::Copy, 2, 11},          {"pointer", Form::Pointer, 2, 11},
               {"copy-at", Form::CopyAt, 1, 0},      {"pointer-at", Form::PointerAt, 3, 2},
               {"read-at", Form::ReadAt, 2, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.NT = 7;
    Rig r(s, c.la, c.hi);
    // 3 * 7 + 2 = 23 pulls cross the end of the member three times.
    const int pulls = 3 * s.NT + 2;
    std::vector<uint8_t> buf(s.frameBytes);
    for (int i = 0; i < pulls; ++i) {
      int want = i % s.NT, got = -1;
      bool ok = false;
      switch (c.form) {
        case Form::Copy:
          got = r.cur->pull(buf.data());
          ok = frameIs(buf.data(), buf.size(), want);
          break;
        case Form::Pointer:
          ok = frameIs(r.cur->pull(&got), s.frameBytes, want);
          break;
        case Form::CopyAt:
          got = r.cur->pullAt(want, buf.data());
          ok = frameIs(buf.data(), buf.size(), want);
          break;
        case Form::PointerAt:
          ok = frameIs(r.cur->pullAt(want, &got), s.frameBytes, want);
          break;
        case Form::ReadAt:
          r.cur->readAt(want, [&](const uint8_t* f) { ok = frameIs(f, s.frameBytes, want); });
          got = want;
          break;
      }
      ASSERT_EQ(got, want) << "pull " << i;
      ASSERT_TRUE(ok) << "pull " << i;
      // Every form, including the indexed ones given the next frame, moves the position to the
      // following frame, wrapping from 6 to 0.
      ASSERT_EQ(r.cur->position(), (want + 1) % s.NT);
    }
    // The decode thread stops la frames past the last pull. With la = 2 that is 25 frames, 0..24,
    // and the source is rewound before frames 7, 14 and 21, so (25 - 1) / 7 = 3.
    r.settleNexts(pulls + c.la);
    EXPECT_EQ(r.cur->seeks(), 0u);
    EXPECT_EQ(r.probe->seeks, 0);
    // One source rewind at every NT-th decoded frame, the look-ahead included.
    EXPECT_EQ(r.probe->rewinds, (pulls + c.la - 1) / s.NT);
  }
}

// Pulls frames 0..20 in order with look-ahead 2 and history 11, then asks for one frame.
TEST(DriverCursor, ServesFromTheRingOrSeeksOnce) {
  // The default script has 120 frames.
  struct Case {
    int si;
    int seeks;  // source seeks the request needs
  } cases[] = {
      {20, 0}, {19, 0}, {15, 0}, {9, 0},   // the last pull and up to 11 behind it
      {8, 1},  {0, 1},                     // further back
      {21, 0}, {22, 0},                    // decoded ahead
      {23, 0},                             // the frame the decode thread produces next
      {24, 1}, {40, 1}, {119, 1},          // past the look-ahead
  };
  // After 21 pulls and 23 decodes, the 14 slots hold frames 9..22: frame 20, the 11 frames behind
  // it, and 21 and 22 ahead. Frame 23 only needs a wait, while 8 or 24 need a source seek to
  // exactly that frame.
  for (const Case& c : cases) {
    SCOPED_TRACE("si=" + std::to_string(c.si));
    Script s;
    Rig r(s, 2, 11);
    std::vector<uint8_t> buf(s.frameBytes);
    for (int i = 0; i <= 20; ++i) ASSERT_EQ(r.cur->pull(buf.data()), i);
    // 23 = 21 pulls + look-ahead 2, so the ring contents are fixed before the request.
    r.settleNexts(23);
    EXPECT_EQ(r.cur->pullAt(c.si, buf.data()), c.si);
    EXPECT_TRUE(frameIs(buf.data(), buf.size(), c.si));
    EXPECT_EQ(r.cur->seeks(), uint64_t(c.seeks));
    EXPECT_EQ(r.probe->seeks, c.seeks);
    if (c.seeks) {
      EXPECT_EQ(r.probe->lastSeek, c.si);
    }
    // Play continues from there without further seeks.
    for (int k = 1; k <= 15; ++k) {
      int want = (c.si + k) % s.NT, got = -1;
      ASSERT_TRUE(frameIs(r.cur->pull(&got), s.frameBytes, want));
      ASSERT_EQ(got, want);
    }
    EXPECT_EQ(r.cur->seeks(), uint64_t(c.seeks));
  }
}

TEST(DriverCursor, StepBackThenContinue) {
  Script s;
  Rig r(s, 2, 11);
  std::vector<uint8_t> buf(s.frameBytes);
  // Frame 10 lies beyond the look-ahead of a fresh cursor, so it costs a seek.
  EXPECT_EQ(r.cur->pullAt(10, buf.data()), 10);
  EXPECT_EQ(r.cur->seeks(), 1u);
  for (int i = 11; i <= 20; ++i) ASSERT_EQ(r.cur->pull(buf.data()), i);
  // Frame 15 is 5 behind the last pull (20), within the history of 11, so it is served from the
  // ring and play resumes at 16.
  EXPECT_EQ(r.cur->pullAt(15, buf.data()), 15);
  EXPECT_EQ(r.cur->seeks(), 1u);
  EXPECT_EQ(r.cur->position(), 16);
  EXPECT_EQ(r.cur->pull(buf.data()), 16);
  EXPECT_TRUE(frameIs(buf.data(), buf.size(), 16));
  // seek() counts a cursor seek and moves the position at once, before any frame is decoded.
  r.cur->seek(60);
  EXPECT_EQ(r.cur->position(), 60);
  EXPECT_EQ(r.cur->seeks(), 2u);
  // A second seek before the first one is served replaces its target.
  r.cur->seek(80);
  // Only the replacing target is played.
  EXPECT_EQ(r.cur->pull(buf.data()), 80);
  EXPECT_TRUE(frameIs(buf.data(), buf.size(), 80));
}

// The ring may hold frames from before a seek next to those after it: stepping back into
// the older run plays on through it, and leaving it costs one seek.
TEST(DriverCursor, BackIntoFramesBeforeASeek) {
  Script s;
  Rig r(s, 2, 11);
  std::vector<uint8_t> buf(s.frameBytes);
  for (int i = 0; i <= 20; ++i) ASSERT_EQ(r.cur->pull(buf.data()), i);
  r.settleNexts(23);
  EXPECT_EQ(r.cur->pullAt(60, buf.data()), 60);
  r.settleNexts(26);  // 60, 61, 62 overwrote the slots of frames 9, 10, 11
  EXPECT_EQ(r.cur->seeks(), 1u);
  // Frame 18 is still in the ring, and the frames after it up to 22 were decoded before the jump,
  // so they play without a seek.
  EXPECT_EQ(r.cur->pullAt(18, buf.data()), 18);
  for (int want = 19; want <= 22; ++want) {
    int got = -1;
    ASSERT_TRUE(frameIs(r.cur->pull(&got), s.frameBytes, want));
    ASSERT_EQ(got, want);
  }
  EXPECT_EQ(r.cur->seeks(), 1u);
  // Frame 23 was never decoded before the jump to 60, so it takes the second seek, to 23.
  EXPECT_EQ(r.cur->pull(buf.data()), 23);
  EXPECT_TRUE(frameIs(buf.data(), buf.size(), 23));
  EXPECT_EQ(r.cur->seeks(), 2u);
  EXPECT_EQ(r.probe->lastSeek, 23);
  // Frame 11 is more than the history behind now: it comes back through a source seek.
  EXPECT_EQ(r.cur->pullAt(11, buf.data()), 11);
  EXPECT_TRUE(frameIs(buf.data(), buf.size(), 11));
  EXPECT_EQ(r.cur->seeks(), 3u);
}

TEST(DriverCursor, RefusesIndicesOutsideTheMember) {
  struct Case {
    int si;
    const char* message;
  } cases[] = {{120, "ka_driver: seek(120) outside [0,120)"},
               {-1, "ka_driver: seek(-1) outside [0,120)"},
               {1000000, "ka_driver: seek(1000000) outside [0,120)"}};
  Script s;
  Rig r(s, 2, 11);
  std::vector<uint8_t> buf(s.frameBytes);
  // Four pulls put the position at 4. Every refusal below must leave it there and record no seek.
  for (int i = 0; i < 4; ++i) r.cur->pull(buf.data());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.si);
    int got = 0;
    EXPECT_EQ(errorOf([&] { r.cur->pullAt(c.si, buf.data()); }), c.message);
    EXPECT_EQ(errorOf([&] { r.cur->pullAt(c.si, &got); }), c.message);
    // All indexed forms and seek() share the same range check and message.
    EXPECT_EQ(errorOf([&] { r.cur->pullMutAt(c.si, &got); }), c.message);
    EXPECT_EQ(errorOf([&] { r.cur->seek(c.si); }), c.message);
    EXPECT_EQ(r.cur->position(), 4);
  }
  EXPECT_EQ(r.cur->pull(buf.data()), 4);
  EXPECT_EQ(r.cur->seeks(), 0u);
}

// A ring pointer survives `history` further sequential pulls even when the decode
// thread runs as far ahead as it may after each one.
TEST(DriverCursor, PointerOutlivesHistoryPulls) {
  struct Case {
    int la, hi;
  } cases[] = {{1, 0}, {1, 3}, {2, 11}, {4, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE("la=" + std::to_string(c.la) + " hi=" + std::to_string(c.hi));
    Script s;
    s.NT = 50;
    Rig r(s, c.la, c.hi);
    // Pairs each pointer with the frame it was handed for.
    std::vector<std::pair<int, const uint8_t*>> held;
    for (int i = 0; i < 40; ++i) {
      int got = -1;
      const uint8_t* p = r.cur->pull(&got);
      ASSERT_EQ(got, i);
      held.push_back({got, p});
      // Lets the decode thread fill every slot it may before checking, the worst case for
      // overwriting.
      r.settleNexts(i + 1 + c.la);
      // The last hi + 1 pointers still show their frames.
      size_t from = held.size() > size_t(c.hi) + 1 ? held.size() - c.hi - 1 : 0;
      for (size_t k = from; k < held.size(); ++k)
        ASSERT_TRUE(frameIs(held[k].second, s.frameBytes, held[k].first)) << "frame " << held[k].first << " after " << i;
    }
  }
}

TEST(DriverCursor, MutableSlotsAreNeverServedAgain) {
  struct Case {
    const char* name;
    bool mut, at;
    int seeks;
  } cases[] = {{"pullMutAt", true, true, 1}, {"pullMut", true, false, 1}, {"pullAt", false, true, 0},
               {"pull", false, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    Rig r(s, 2, 11);
    std::vector<uint8_t> buf(s.frameBytes);
    for (int i = 0; i < 5; ++i) r.cur->pull(buf.data());
    int got = -1;
    if (c.mut) {
      uint8_t* p = c.at ? r.cur->pullMutAt(5, &got) : r.cur->pullMut(&got);
      // Overwriting the slot is what a mutable pull permits, yet the later pullAt(5) must still
      // return the clean frame.
      std::fill(p, p + s.frameBytes, uint8_t(0xEE));
    } else {
      c.at ? r.cur->pullAt(5, &got) : r.cur->pull(&got);
    }
    ASSERT_EQ(got, 5);
    // Two more pulls keep frame 5 well within the history, so only the mutable flag decides
    // whether it is reused.
    r.cur->pull(buf.data());
    r.cur->pull(buf.data());
    EXPECT_EQ(r.cur->pullAt(5, buf.data()), 5);
    EXPECT_TRUE(frameIs(buf.data(), buf.size(), 5));
    EXPECT_EQ(r.cur->seeks(), uint64_t(c.seeks));
  }
}

TEST(DriverCursor, FirstFailureIsSticky) {
  const std::string shortMsg =
      "ka_driver: scripted ended after 100 frames, the manifest says NT=120 \u2014 a short driver is a session "
      "that stops part way through the loop, refusing";
  struct Case {
    const char* name;
    Script s;
    int jumpTo;       // -1: play in order
    int minGood;      // frames that must have been served before the failure showed
    std::string message;
  };
  // shortS ends at 100 while NT is 120, throwS fails at frame 7, seekS fails any source seek, and
  // shortLate adds 300 microseconds to each next().
  Script shortS, throwS, seekS, shortLate;
  shortS.endAt = 100;
  throwS.throwAt = 7;
  seekS.seekThrows = true;
  shortLate.endAt = 100;
  shortLate.nextCost = std::chrono::microseconds(300);
  // minGood allows 3 frames short of the failure point, since the failure can surface before the
  // consumer has drained them. The seek case fails on its very first request, a jump to 50.
  Case cases[] = {
      {"short", shortS, -1, 100 - 3, shortMsg},
      {"short, slow decode", shortLate, -1, 100 - 3, shortMsg},
      {"next throws", throwS, -1, 7 - 3, "ka_driver: scripted fault at frame 7"},
      {"seek throws", seekS, 50, 0, "ka_driver: seek failed: scripted seek fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.s, 2, 11);
    std::vector<uint8_t> buf(c.s.frameBytes);
    int good = 0;
    std::string first;
    // A jump from a fresh cursor starts with a source seek, which is where seekS fails.
    if (c.jumpTo >= 0) {
      first = errorOf([&] { r.cur->pullAt(c.jumpTo, buf.data()); });
    } else {
      for (;;) {
        int got = -1;
        try {
          got = r.cur->pull(buf.data());
        } catch (const std::runtime_error& e) {
          first = e.what();
          break;
        }
        ASSERT_EQ(got, good);
        ASSERT_TRUE(frameIs(buf.data(), buf.size(), good));
        // Bounds the loop in case no failure ever comes.
        ASSERT_LT(++good, 200);
      }
    }
    EXPECT_EQ(first, c.message);
    EXPECT_GE(good, c.minGood);
    int got = 0;
    // Every later call fails alike, even for frames the ring still holds.
    EXPECT_EQ(errorOf([&] { r.cur->pull(buf.data()); }), c.message);
    EXPECT_EQ(errorOf([&] { r.cur->pull(&got); }), c.message);
    EXPECT_EQ(errorOf([&] { r.cur->pullAt(0, buf.data()); }), c.message);
    EXPECT_EQ(errorOf([&] { r.cur->pullMutAt(1, &got); }), c.message);
    EXPECT_EQ(errorOf([&] { r.cur->seek(3); }), c.message);
    EXPECT_EQ(errorOf([&] { r.cur->readAt(2, [](const uint8_t*) {}); }), c.message);
    // The range test comes first.
    EXPECT_EQ(errorOf([&] { r.cur->seek(120); }), "ka_driver: seek(120) outside [0,120)");
  }
}

TEST(DriverCursor, DestroysPromptlyWhileIdle) {
  Script s;
  auto r = std::make_unique<Rig>(s, 2, 11);
  // Waits until the look-ahead of 2 is full, leaving the decode thread with nothing to do.
  r->settleNexts(2);
  auto probe = r->probe;
  // Destroys on another thread, so a hang fails the 10-second wait instead of blocking the test.
  auto done = std::async(std::launch::async, [&] { r.reset(); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "destructor hangs";
  EXPECT_TRUE(probe->destroyed);
  // Destruction decodes nothing further.
  EXPECT_EQ(probe->nexts, 2);
}

TEST(DriverCursor, DestructionWaitsForASourceSeek) {
  Script s;
  // The scripted seek blocks until the probe releases it.
  s.seekBlocks = true;
  auto r = std::make_unique<Rig>(s, 2, 11);
  auto probe = r->probe;
  r->cur->seek(70);
  // The decode thread is now inside the source seek.
  ASSERT_TRUE(settle([&] { return probe->inSeek.load(); }));
  std::atomic<bool> gone{false};
  std::thread killer([&] {
    r.reset();
    gone = true;
  });
  // After 50 ms, a destructor that did not wait would already have finished.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(gone.load()) << "the destructor did not wait for the source seek";
  probe->release();
  killer.join();
  EXPECT_TRUE(gone);
  EXPECT_TRUE(probe->destroyed);
  // The source is destroyed only after its seek has returned.
  EXPECT_FALSE(probe->destroyedInSeek);
}

}  // namespace
