#pragma once
// A scripted audio engine for the runtime benchmarks: it walks the bundle's own keypoint
// rows, so the frames cost what rendering and pasting them costs and nothing else.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "session/ka_utt_engine.h"

namespace ka_bench {

// Walks the bundle's own keypoint rows, one frame per 640 samples, mouth in place.
class WalkEngine final : public ka::utt::Engine {
 public:
  explicit WalkEngine(const std::vector<float>* rows) : rows_(rows) {}
  int nt() override { return int(rows_->size() / 63); }
  void setEager(int) override {}
  void reset(int, int, int) override { samples_ = pulled_ = 0, finished_ = false; }
  int push(const float*, int n) override { return samples_ += n, 1; }
  void finish() override { finished_ = true; }
  int ready() const { return finished_ ? (samples_ + 639) / 640 : samples_ / 640; }
  int avail() override { return std::max(0, ready() - pulled_); }
  int pull(int* idx, float* xs, float* xd, int max) override {
    int n = 0;
    for (; n < max && pulled_ < ready(); ++n, ++pulled_) {
      idx[n] = pulled_ % nt();
      std::memcpy(xs + n * 63, rows_->data() + size_t(idx[n]) * 63, 63 * sizeof(float));
      std::memcpy(xd + n * 63, xs + n * 63, 63 * sizeof(float));
    }
    return n;
  }
  int total() override { return finished_ ? (samples_ + 639) / 640 : -1; }
  std::string lastError() override { return ""; }

 private:
  const std::vector<float>* rows_;
  int samples_ = 0, pulled_ = 0;
  bool finished_ = false;
};

}  // namespace ka_bench
