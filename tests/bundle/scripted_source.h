#pragma once
// A frame source whose behaviour a test scripts: every frame is filled with its index
// (one int32 per 4 bytes, so a torn frame shows), calls are counted, and the source can
// end early, throw at a frame, throw in seek or block in seek until released.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "bundle/ka_driver.h"

namespace ka_test {

struct Script {
  int NT = 120;
  int W = 4;
  int H = 2;
  size_t frameBytes = 64;
  int endAt = -1;      // next() returns false at this position
  int throwAt = -1;    // next() throws at this position
  bool seekThrows = false;
  bool seekBlocks = false;  // seek() waits until release()
  std::chrono::microseconds nextCost{0};
  size_t resident = 1000;
};

// Shared between the test and the source the cursor owns.
struct Probe {
  std::atomic<int> nexts{0};
  std::atomic<int> seeks{0};
  std::atomic<int> rewinds{0};
  std::atomic<int> lastSeek{-1};
  std::atomic<bool> inSeek{false};
  std::atomic<bool> destroyedInSeek{false};
  std::atomic<bool> destroyed{false};
  std::mutex m;
  std::condition_variable cv;
  bool released = false;

  void release() {
    {
      std::lock_guard<std::mutex> lk(m);
      released = true;
    }
    cv.notify_all();
  }
};

inline int32_t stampOf(const uint8_t* frame) {
  int32_t v;
  std::memcpy(&v, frame, 4);
  return v;
}

// True when every int32 of the frame equals `want`.
inline bool frameIs(const uint8_t* frame, size_t bytes, int32_t want) {
  for (size_t o = 0; o + 4 <= bytes; o += 4) {
    int32_t v;
    std::memcpy(&v, frame + o, 4);
    if (v != want) return false;
  }
  return true;
}

class ScriptedSource : public ka::driver::Source {
 public:
  ScriptedSource(const Script& s, std::shared_ptr<Probe> p) : s_(s), p_(std::move(p)) {}
  ~ScriptedSource() override {
    p_->destroyedInSeek = p_->inSeek.load();
    p_->destroyed = true;
  }
  int NT() const override { return s_.NT; }
  int W() const override { return s_.W; }
  int H() const override { return s_.H; }
  size_t frameBytes() const override { return s_.frameBytes; }
  bool next(uint8_t* dst) override {
    p_->nexts++;
    if (pos_ == s_.throwAt) throw std::runtime_error("scripted fault at frame " + std::to_string(pos_));
    if (pos_ >= s_.NT || pos_ == s_.endAt) return false;
    if (s_.nextCost.count() > 0) std::this_thread::sleep_for(s_.nextCost);
    for (size_t o = 0; o + 4 <= s_.frameBytes; o += 4) std::memcpy(dst + o, &pos_, 4);
    pos_++;
    return true;
  }
  void rewind() override {
    p_->rewinds++;
    pos_ = 0;
  }
  void seek(int f) override {
    p_->seeks++;
    p_->lastSeek = f;
    if (s_.seekBlocks) {
      p_->inSeek = true;
      std::unique_lock<std::mutex> lk(p_->m);
      p_->cv.wait(lk, [&] { return p_->released; });
      p_->inSeek = false;
    }
    if (s_.seekThrows) throw std::runtime_error("scripted seek fault");
    if (f < 0 || f >= s_.NT) throw std::runtime_error("ka_driver: seek outside the member");
    pos_ = f;
  }
  std::string name() const override { return "scripted"; }
  size_t residentBytes() const override { return s_.resident; }

 private:
  Script s_;
  std::shared_ptr<Probe> p_;
  int pos_ = 0;
};

inline std::unique_ptr<ka::driver::Source> scripted(const Script& s, std::shared_ptr<Probe> p) {
  return std::make_unique<ScriptedSource>(s, std::move(p));
}

// Polls until pred holds (the decode thread has caught up); fails the test after 10 s.
template <class Pred>
bool settle(Pred pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace ka_test
