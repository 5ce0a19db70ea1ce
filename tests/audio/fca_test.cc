// The whole-clip delta model: frame counts, the window and offset read-out, voicing and
// centring against the numpy oracle of the fixture builder, the running percentile
// against sorting, the decoder state wiring and every refusal.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/ka_fca.h"
#include "ka/ka.h"
#include "ka_test_util.h"

namespace {

using ka_test::fixture;
using testing::StartsWith;

constexpr int kOffs[7] = {-1, 0, 1, 2, 3, 4, 5};

std::string model(const std::string& name) { return fixture("fca") + "/" + name; }

std::vector<float> floats(const std::string& name) {
  const std::string bytes = ka_test::readBytes(model(name));
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

struct Fca {
  ka_fca* f;
  Fca(const std::string& enc, const std::string& dec) : f(ka_fca_create(model(enc).c_str(), model(dec).c_str(), 1)) {}
  ~Fca() { ka_fca_destroy(f); }
  std::vector<float> run(const std::vector<float>& pcm) {
    const int max = int(pcm.size() / 640 + 2);
    std::vector<float> out(size_t(max) * 63, -7.0f);
    const int got = ka_fca_deltas(f, pcm.data(), int(pcm.size()), out.data(), max);
    EXPECT_EQ(got, int((pcm.size() + 639) / 640)) << ka_fca_last_error();
    out.resize(size_t(std::max(got, 0)) * 63);
    return out;
  }
};

TEST(FcaDeltas, FrameCountsAndCapacity) {
  Fca m("enc_rms.onnx", "dec_slice.onnx");
  ASSERT_NE(m.f, nullptr) << ka_fca_last_error();
  const int kMax = 3;
  std::vector<float> pcm(640 * kMax + 1, 0.25f);
  for (size_t i = 0; i < pcm.size(); i += 2) pcm[i] = -0.25f;
  // A known text first: no call below may clear or replace it.
  EXPECT_EQ(ka_fca_deltas(nullptr, pcm.data(), 10, nullptr, 1), -1);
  ASSERT_STREQ(ka_fca_last_error(), "ka_fca_deltas: NULL handle");
  struct Case {
    int n, max, want;
  } table[] = {{0, kMax, 0}, {-5, kMax, 0}, {1, kMax, 1}, {640, kMax, 1}, {641, kMax, 2},
               {640 * kMax, kMax, kMax}, {640 * kMax + 1, kMax, -1}, {1, 0, -1}};
  for (const Case& c : table) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " max " + std::to_string(c.max));
    std::vector<float> out(size_t(kMax + 1) * 63, -7.0f);
    EXPECT_EQ(ka_fca_deltas(m.f, pcm.data(), c.n, out.data(), c.max), c.want);
    EXPECT_STREQ(ka_fca_last_error(), "ka_fca_deltas: NULL handle");
    // Nothing past the N rows is written, and nothing at all when the clip does not fit.
    const size_t written = c.want > 0 ? size_t(c.want) * 63 : 0;
    for (size_t i = written; i < out.size(); ++i) ASSERT_EQ(out[i], -7.0f) << "float " << i;
  }
  // A clip near INT_MAX samples counts its frames without wrapping (and does not fit).
  EXPECT_EQ(ka_fca_deltas(m.f, pcm.data(), std::numeric_limits<int>::max(), nullptr, 1000), -1);
}

// Every block o of row i is the offset-0 block of row clamp(i + OFFS[o]): the offsets, in
// order, clamped at both ends of the clip.
void expectOffsets(const std::vector<float>& out) {
  const int N = int(out.size() / 63);
  for (int i = 0; i < N; ++i)
    for (int o = 0; o < 7; ++o) {
      const int fr = std::clamp(i + kOffs[o], 0, N - 1);
      for (int q = 0; q < 9; ++q)
        ASSERT_EQ(out[size_t(i) * 63 + size_t(9 * o + q)], out[size_t(fr) * 63 + size_t(9 + q)])
            << "row " << i << " offset " << kOffs[o] << " channel " << q;
    }
}

void expectNear(const std::vector<float>& got, const std::vector<float>& want, int fromRow = 0) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = size_t(fromRow) * 63; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], 2e-4 + 2e-5 * std::fabs(want[i])) << "row " << i / 63 << " value " << i % 63;
}

TEST(FcaDeltas, SlicingDecoderShowsWindowsOffsetsAndClamping) {
  {  // 250 frames: windows at 0, 100 and 200; frames 200..249 come from the window at 100
    Fca m("enc_ramp.onnx", "dec_slice.onnx");
    ASSERT_NE(m.f, nullptr) << ka_fca_last_error();
    const std::vector<float> out = m.run(floats("ramp.f32"));
    ASSERT_EQ(out.size(), 250u * 63);
    expectOffsets(out);
    expectNear(out, floats("ramp_sliced.f32"));
  }
  Fca m("enc_rms.onnx", "dec_slice.onnx");
  ASSERT_NE(m.f, nullptr) << ka_fca_last_error();
  for (size_t n : {size_t(1), size_t(640), size_t(1280), size_t(5 * 640 - 3)}) {
    SCOPED_TRACE("n " + std::to_string(n));
    std::vector<float> pcm(n);
    for (size_t i = 0; i < n; ++i) pcm[i] = float(std::sin(0.01 * double(i) * double(i % 7 + 1)));
    const std::vector<float> out = m.run(pcm);
    expectOffsets(out);  // a 1-frame clip: seven copies of its one row
  }
}

TEST(FcaDeltas, VoicingAndCentringMatchTheOracle) {
  Fca m("enc_rms.onnx", "dec_slice.onnx");
  ASSERT_NE(m.f, nullptr) << ka_fca_last_error();
  const std::vector<float> out = m.run(floats("voicing.f32"));
  const std::vector<float> want = floats("voicing_sliced.f32");
  expectNear(out, want);
  // Frame 0 is voiced: its own feature minus itself, exactly zero.
  for (int q = 0; q < 9; ++q) EXPECT_EQ(out[size_t(9 + q)], 0.0f);
  // Frame 2 is silent (energy exactly 0), so not voiced: its centred row is the running
  // mean's negative, which the oracle pins, and not zero.
  EXPECT_NE(out[2 * 63 + 9], 0.0f);
}

TEST(FcaDeltas, DecoderStateStartsFromZeroOnEveryCall) {
  Fca slice("enc_rms.onnx", "dec_slice.onnx");
  Fca recur("enc_rms.onnx", "dec_recur.onnx");
  ASSERT_NE(recur.f, nullptr) << ka_fca_last_error();
  const std::vector<float> pcm = floats("voicing.f32");
  const std::vector<float> rows = slice.run(pcm);
  const std::vector<float> first = recur.run(pcm);
  const std::vector<float> second = recur.run(pcm);
  ASSERT_EQ(first.size(), second.size());
  EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(float)), 0);
  // m_i = 0.5 m_(i-1) + cond_i[0:63] + h_i with h_i = i: cond_i[0:63] is the centred row of
  // frame clamp(i - 1), one value in every channel of this encoder.
  std::vector<float> prev(63, 0.0f);
  for (size_t i = 0; i < rows.size() / 63; ++i) {
    const float c = rows[i * 63];
    for (size_t k = 0; k < 63; ++k) {
      const float want = (0.5f * prev[k] + c) + float(i);
      ASSERT_NEAR(first[i * 63 + k], want, 1e-5f * (1.0f + std::fabs(want))) << "row " << i << " value " << k;
      prev[k] = first[i * 63 + k];
    }
  }
}

TEST(FcaPercentile, RunningHeapsEqualSortingWithTies) {
  std::mt19937 rng(11);
  for (int levels : {3, 50, 100000}) {
    SCOPED_TRACE("levels " + std::to_string(levels));
    std::uniform_int_distribution<int> d(0, levels - 1);
    ka::fca::RunningPercentile run;
    std::vector<float> seen;
    for (int f = 0; f < 1500; ++f) {
      const float e = (f % 97 == 13) ? std::numeric_limits<float>::quiet_NaN() : float(d(rng)) * 0.125f;
      seen.push_back(e);
      run.push(e);
      const float a = run.threshold(), b = ka::fca::percentileBySort(seen);
      ASSERT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << "frame " << f << ": " << a << " vs " << b;
    }
  }
  // Frame 7: s[1] + 0.4 (s[2] - s[1]).
  std::vector<float> e = {9, 1, 8, 2, 7, 3, 6, 4};
  EXPECT_FLOAT_EQ(ka::fca::percentileBySort(e), 2.0f + 0.4f * (3.0f - 2.0f));
}

TEST(FcaCreate, RefusalsNameTheProblem) {
  struct Case {
    const char* name;
    const char* enc;
    const char* dec;
    std::string message;
    bool exact;
  };
  const std::string hout = model("dec_hout.onnx"), encAsDec = model("enc_rms.onnx");
  const Case table[] = {
      {"missing encoder", "nosuch.onnx", "dec_slice.onnx", "ka_fca_create: cannot open encoder model " + model("nosuch.onnx"), true},
      {"folder as decoder", "enc_rms.onnx", "adir.onnx", "ka_fca_create: cannot open decoder model " + model("adir.onnx"), true},
      {"decoder names its state h_out", "enc_rms.onnx", "dec_hout.onnx", "ka_fca_create: " + hout + " has no output \"hn\"", true},
      {"encoder as decoder", "enc_rms.onnx", "enc_rms.onnx", "ka_fca_create: " + encAsDec + " has no input \"cond\"", true},
      {"decoder as encoder", "dec_slice.onnx", "dec_slice.onnx", "ka_fca_create: " + model("dec_slice.onnx") + " has no input \"input_values\"", true},
      {"not a model", "garbage.onnx", "dec_slice.onnx", "ka_fca_create: ", false},
  };
  for (int round = 0; round < 2; ++round)  // repeated, so that a leak shows under the sanitizer
    for (const Case& c : table) {
      SCOPED_TRACE(c.name);
      ka_test::StderrCapture quiet;
      EXPECT_EQ(ka_fca_create(model(c.enc).c_str(), model(c.dec).c_str(), 1), nullptr);
      if (c.exact) EXPECT_EQ(ka_fca_last_error(), c.message);
      else EXPECT_THAT(ka_fca_last_error(), StartsWith(c.message));
      EXPECT_GT(std::strlen(ka_fca_last_error()), std::strlen("ka_fca_create: "));
    }
  EXPECT_EQ(ka_fca_create(nullptr, model("dec_slice.onnx").c_str(), 1), nullptr);
  EXPECT_STREQ(ka_fca_last_error(), "ka_fca_create: NULL encoder/decoder path");
  EXPECT_EQ(ka_fca_create(model("enc_rms.onnx").c_str(), nullptr, 0), nullptr);
  EXPECT_STREQ(ka_fca_last_error(), "ka_fca_create: NULL encoder/decoder path");
  ka_fca_destroy(nullptr);
}

TEST(FcaDeltas, FailuresReportAndReturnMinusOne) {
  std::vector<float> pcm(3000, 0.1f), out(10 * 63);
  for (size_t i = 0; i < pcm.size(); i += 3) pcm[i] = -0.2f;
  struct Case {
    const char* enc;
    const char* dec;
    const char* message;
  } table[] = {
      {"enc_short.onnx", "dec_slice.onnx", "ka_fca_deltas: output \"audio_emb\" holds 921600 floats, expected at least 1843200"},
      {"enc_rms.onnx", "dec_m62.onnx", "ka_fca_deltas: output \"m\" holds 62 floats, expected at least 63"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.message);
    Fca m(c.enc, c.dec);
    ASSERT_NE(m.f, nullptr) << ka_fca_last_error();
    EXPECT_EQ(ka_fca_deltas(m.f, pcm.data(), int(pcm.size()), out.data(), 10), -1);
    EXPECT_STREQ(ka_fca_last_error(), c.message);
  }
  Fca m("enc_rms.onnx", "dec_slice.onnx");
  EXPECT_EQ(ka_fca_deltas(m.f, nullptr, 5, out.data(), 10), -1);
  EXPECT_STREQ(ka_fca_last_error(), "ka_fca_deltas: NULL samples");
  EXPECT_EQ(ka_fca_deltas(m.f, pcm.data(), 5, nullptr, 10), -1);
  EXPECT_STREQ(ka_fca_last_error(), "ka_fca_deltas: NULL output");
  EXPECT_EQ(ka_fca_deltas(nullptr, nullptr, 0, nullptr, 0), 0);
  // The handle stays usable after a refusal.
  EXPECT_EQ(ka_fca_deltas(m.f, pcm.data(), int(pcm.size()), out.data(), 10), 5) << ka_fca_last_error();
}

}  // namespace
