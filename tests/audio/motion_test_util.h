#pragma once
// Shared pieces of the motion engine tests: fixture paths, an owning handle, signals.
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/ka_motion.h"
#include "ka/ka.h"
#include "ka_test_util.h"

namespace motion_test {

inline std::string dir(const std::string& variant) { return ka_test::fixture("motion") + "/" + variant; }

struct Destroy {
  void operator()(ka_motion* m) const { ka_motion_destroy(m); }
};
using Engine = std::unique_ptr<ka_motion, Destroy>;

inline Engine open(const std::string& variant, int threads = 1) {
  Engine e(ka_motion_create(dir(variant).c_str(), threads, nullptr));
  EXPECT_TRUE(e) << variant << ": " << ka_motion_last_error();
  return e;
}

template <class T>
std::vector<T> load(const std::string& path) {
  const std::string b = ka_test::readBytes(path);
  std::vector<T> v(b.size() / sizeof(T));
  std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
  return v;
}

inline std::vector<float> signal(const std::string& name) { return load<float>(dir("signals/" + name + ".f32")); }

// Deterministic noise with a slow loudness swell, so chunks see varying features.
inline std::vector<float> noise(size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = u(rng) * (0.05f + 0.3f * float((i / 4000) % 5) / 4.0f);
  return v;
}

// Everything one utterance hands out, in order.
struct Frames {
  std::vector<int> index;
  std::vector<float> xs, xd;
  void append(const int* i, const float* s, const float* d, int n) {
    index.insert(index.end(), i, i + n);
    xs.insert(xs.end(), s, s + size_t(n) * 63);
    xd.insert(xd.end(), d, d + size_t(n) * 63);
  }
  bool operator==(const Frames& o) const {
    return index == o.index && xs.size() == o.xs.size() && xd.size() == o.xd.size() &&
           std::memcmp(xs.data(), o.xs.data(), xs.size() * 4) == 0 &&
           std::memcmp(xd.data(), o.xd.data(), xd.size() * 4) == 0;
  }
};

// Pulls up to max frames (max 0: whatever is ready) into f; returns the count.
inline int pullInto(ka_motion* m, Frames& f, int max = 0) {
  const int want = max > 0 ? max : std::max(1, ka_motion_avail(m));
  const size_t w = size_t(want);
  std::vector<int> i(w);
  std::vector<float> s(w * 63), d(w * 63);
  const int n = ka_motion_pull(m, i.data(), s.data(), d.data(), want);
  f.append(i.data(), s.data(), d.data(), n);
  return n;
}

// Pushes the whole signal, finishes and pulls every frame.
inline Frames runAll(ka_motion* m, const std::vector<float>& x) {
  Frames f;
  if (!x.empty()) {
    EXPECT_EQ(ka_motion_push(m, x.data(), int(x.size())), 1);
  }
  ka_motion_finish(m);
  while (pullInto(m, f) > 0) {
  }
  EXPECT_STREQ(ka_motion_last_error(), "");
  return f;
}

// A writable copy of a fixture directory.
inline void copyDir(const std::string& from, const std::string& to) {
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

}  // namespace motion_test
