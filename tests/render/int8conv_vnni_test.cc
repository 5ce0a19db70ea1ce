// Int8ConvVNNI: bit-exact against a numpy reference of its arithmetic, within the
// quantisation bound of a float Conv, VNNI path identical to the generic path, and
// every refusal.
#include "render/int8conv_vnni.h"

#include <cmath>
#include <cstring>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ort_util.h"

namespace {

using ka_test::Tensor;

// Every fixture file for these tests sits in this one directory, named as a kind prefix joined to
// the case name.
std::string dir() { return ka_test::fixture("render-int8"); }

std::vector<float> readFloats(const std::string& path) {
  const std::string b = ka_test::readBytes(path);
  // Reinterprets the file's bytes as native floats; any tail shorter than four bytes is dropped by
  // the integer division.
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

struct Fixture {
  Tensor x;
  std::vector<int64_t> yShape;
  std::vector<float> y, bound;
};

// The shape file holds seven integers: N, Cin, H, W of X, then the output's channels, height and
// width; both shapes take the batch N from the first of them.
Fixture load(const std::string& name) {
  Fixture f;
  std::istringstream s(ka_test::readBytes(dir() + "/shape_" + name + ".txt"));
  int64_t v[7];
  for (int64_t& d : v) s >> d;
  f.x.shape = {v[0], v[1], v[2], v[3]};
  f.yShape = {v[0], v[4], v[5], v[6]};
  f.x.data = readFloats(dir() + "/x_" + name + ".f32");
  f.y = readFloats(dir() + "/y_" + name + ".f32");
  // bound holds one tolerance per output channel, looked up by channel in the quantisation-bound
  // test.
  f.bound = readFloats(dir() + "/bound_" + name + ".f32");
  return f;
}

Ort::SessionOptions int8Options(int threads) {
  Ort::SessionOptions so;
  so.SetIntraOpNumThreads(threads);
  // Spinning is turned off so idle intra-op threads do not busy-wait between runs.
  so.AddConfigEntry("session.intra_op.allow_spinning", "0");
  ka::registerInt8ConvVNNI(so);
  return so;
}

// Fastest leaves the choice to the operator, NoVnni forces the tile without VNNI, and Generic
// forces the generic path.
enum class Path { Fastest, NoVnni, Generic };

Tensor runModel(const std::string& model, Tensor& x, Path path, int threads = 1) {
  // The force flags are set before the session is built and cleared right after it, before the
  // run, so each comparison uses the path in force while the session was created and later
  // sessions start unforced.
  ka::int8ConvForceGeneric(path == Path::Generic);
  ka::int8ConvForceNoVnni(path == Path::NoVnni);
  Ort::SessionOptions so = int8Options(threads);
  Ort::Session s = ka_test::session(model, so);
  ka::int8ConvForceGeneric(false);
  ka::int8ConvForceNoVnni(false);
  return ka_test::run(s, {{"X", &x}});
}

const char* kCases[] = {"k3p1", "k3s2d2", "k1_defaults", "k3_negative", "k3_two_pads", "k3_zeros", "k3p1_wide",
                        "k5_rect"};

TEST(Int8ConvVNNI, BitExactAgainstNumpyReference) {
  for (const char* name : kCases) {
    SCOPED_TRACE(name);
    Fixture f = load(name);
    for (Path path : {Path::Fastest, Path::NoVnni, Path::Generic}) {
      SCOPED_TRACE(path == Path::Generic ? "generic path" : path == Path::NoVnni ? "tile without VNNI" : "default path");
      // Three intra-op threads, so the bit-exact check also covers work split across threads.
      const Tensor y = runModel(dir() + "/int8_" + name + ".onnx", f.x, path, 3);
      ASSERT_EQ(y.shape, f.yShape);
      size_t mismatches = 0, first = 0;
      for (size_t i = 0; i < y.data.size(); ++i)
        if (std::memcmp(&y.data[i], &f.y[i], 4) != 0 && mismatches++ == 0) first = i;
      EXPECT_EQ(mismatches, 0u) << "first at " << first << ": " << y.data[first] << " vs " << f.y[first];
    }
  }
}

TEST(Int8ConvVNNI, WithinQuantisationBoundOfFloatConv) {
  for (const char* name : kCases) {
    SCOPED_TRACE(name);
    Fixture f = load(name);
    const Tensor y = runModel(dir() + "/int8_" + name + ".onnx", f.x, Path::Fastest);
    Ort::SessionOptions so;
    Ort::Session conv = ka_test::session(dir() + "/conv_" + name + ".onnx", so);
    const Tensor ref = ka_test::run(conv, {{"X", &f.x}});
    ASSERT_EQ(ref.shape, y.shape);
    // plane is H*W of the output, so an NCHW flat index divided by it counts whole channel planes.
    const size_t M = size_t(y.shape[1]), plane = size_t(y.shape[2] * y.shape[3]);
    for (size_t i = 0; i < y.data.size(); ++i) {
      // Channel of element i, e.g. M=6, plane=16, i=100: 100/16=6, 6%6=0, channel 0 of the second
      // batch item.
      const size_t m = (i / plane) % M;
      ASSERT_LE(std::fabs(y.data[i] - ref.data[i]), f.bound[m]) << "element " << i;
    }
  }
}

TEST(Int8ConvVNNI, TiledPathsIdenticalToGenericPath) {
  // Inputs the numpy fixtures do not cover: fresh random ranges, several thread counts.
  for (const char* name : {"k3p1", "k3p1_wide", "k5_rect", "k3s2d2"}) {
    SCOPED_TRACE(name);
    Fixture f = load(name);
    for (uint32_t seed : {1u, 2u}) {
      // Seed 1 draws from [-4, 2) and seed 2 from [-8, 3), so each seed gives a different input
      // range as well as different values.
      Tensor x = ka_test::randomTensor(f.x.shape, -4.0f * seed, 1.0f + seed, seed);
      const Tensor b = runModel(dir() + "/int8_" + name + ".onnx", x, Path::Generic, 1);
      for (Path path : {Path::Fastest, Path::NoVnni}) {
        // Without VNNI the Fastest path is the tile without VNNI, which the NoVnni pass already
        // checks.
        if (path == Path::Fastest && !ka::int8ConvHasVnni()) continue;  // that is the tile without VNNI
        const Tensor a = runModel(dir() + "/int8_" + name + ".onnx", x, path, 4);
        ASSERT_EQ(a.shape, b.shape);
        EXPECT_EQ(std::memcmp(a.data.data(), b.data.data(), a.data.size() * 4), 0)
            << (path == Path::NoVnni ? "tile without VNNI" : "VNNI tile");
      }
    }
  }
}

TEST(Int8ConvVNNI, RefusesOutsideItsDomain) {
  struct Case {
    const char* name;
    std::string model;
    std::vector<int64_t> x;
    float poison;  // 0: none; else written into X, with its negation beside it
    const char* text;
  };
  const Case cases[] = {
      {"zero stride", "int8_bad_stride0", {1, 4, 6, 6}, 0, "strides are [0,1], expected at least 1"},
      {"zero dilation", "int8_bad_dilation0", {1, 4, 6, 6}, 0, "dilations are [1,0]"},
      {"group 2", "int8_bad_group2", {1, 4, 6, 6}, 0, "group is 2"},
      {"weight scale of 5 for M=6", "int8_bad_scale5", {1, 4, 6, 6}, 0, "the weight scale has 5 values, expected M=6"},
      {"bias of 7 for M=6", "int8_bad_bias7", {1, 4, 6, 6}, 0, "the bias has 7 values, expected M=6"},
      {"Cin 5 for Cg 4", "int8_k3_negative", {1, 5, 6, 6}, 0, "X has Cin=5 channels and the weights Cg=4"},
      {"X of rank 3", "int8_k3_negative", {4, 6, 6}, 0, "X is [4,6,6], expected rank 4"},
      {"kernel larger than padded X", "int8_bad_kernel_too_big", {1, 4, 5, 5}, 0, "does not fit X [1,4,5,5]"},
      {"NaN in X", "int8_k3_negative", {1, 4, 9, 9}, NAN, "X holds a NaN or an infinity"},
      {"infinity in X", "int8_k3_negative", {1, 4, 90, 90}, INFINITY, "X holds a NaN or an infinity"},
      {"range beyond float", "int8_k3_negative", {1, 4, 9, 9}, 3e38f, "X holds a NaN or an infinity"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Tensor x = ka_test::randomTensor(k.x, -1.0f, 1.0f, 5);
    if (k.poison != 0) {
      // Two neighbouring elements just past the middle; for 3e38 both are finite, but the span
      // from -3e38 to 3e38 exceeds the largest float.
      x.data[x.data.size() / 2 + 3] = k.poison;
      x.data[x.data.size() / 2 + 4] = -k.poison;
    }
    try {
      runModel(dir() + "/" + k.model + ".onnx", x, Path::Fastest, 2);
      ADD_FAILURE() << "the run succeeded";
    } catch (const Ort::Exception& e) {
      // Every refusal message carries this operator prefix before its specific text.
      EXPECT_THAT(e.what(), ::testing::HasSubstr("com.pelloran.int8::Int8ConvVNNI: "));
      EXPECT_THAT(e.what(), ::testing::HasSubstr(k.text));
    }
  }
}

TEST(Int8ConvVNNI, ConcurrentRegistrationAndFirstRuns) {
  // Sessions built on several threads at once, then one session run from several
  // threads at once (its weight preparation races to happen once).
  Fixture f = load("k3p1_wide");
  std::vector<std::thread> ts;
  std::vector<Tensor> outs(4);
  Ort::SessionOptions so = int8Options(1);
  Ort::Session shared = ka_test::session(dir() + "/int8_k3p1_wide.onnx", so);
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&, i] {
      Ort::SessionOptions own = int8Options(1);
      // This per-thread session is only built, never run, so that registration and session
      // creation happen on four threads at once.
      Ort::Session s = ka_test::session(dir() + "/int8_k3p1.onnx", own);
      Tensor x = f.x;
      // All four threads run the one shared session at the same time.
      outs[i] = ka_test::run(shared, {{"X", &x}});
    });
  for (auto& t : ts) t.join();
  // Every concurrent output must match the fixture bit for bit.
  for (const Tensor& y : outs) EXPECT_EQ(std::memcmp(y.data.data(), f.y.data(), f.y.size() * 4), 0);
}

}  // namespace
