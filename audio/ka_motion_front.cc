// Motion front end: 512-point transform, log-mel, student encoder, condition rows.
// Single precision throughout, no fused multiply-add (the build turns contraction off).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/ka_motion.h"

namespace ka::motion {

// The 256 factors e^(-2 pi i k / 512) of one half turn; this is enough for every stage, since
// stage len reads index j x 512 / len.
std::vector<std::complex<float>> makeTwiddles() {
  std::vector<std::complex<float>> t(kFftN / 2);
  for (int k = 0; k < kFftN / 2; ++k) {
    const float theta = float(k) * -6.2831855f / float(kFftN);
    t[size_t(k)] = {std::cos(theta), std::sin(theta)};
  }
  return t;
}

namespace {

// Swap list for the 9-bit bit reversal: each pair is stored once with i < r, and self-reversed
// indices are skipped, so one pass of swaps permutes the whole array.
struct BitReverse {
  uint16_t pairs[2 * kFftN];
  int n = 0;
  BitReverse() {
    for (int i = 0; i < kFftN; ++i) {
      int r = 0;
      for (int b = 0; b < 9; ++b) r |= ((i >> b) & 1) << (8 - b);
      if (i < r) {
        pairs[2 * n] = uint16_t(i);
        pairs[2 * n + 1] = uint16_t(r);
        ++n;
      }
    }
  }
};

const BitReverse& bitReverse() {
  static const BitReverse t;
  return t;
}

}  // namespace

void fft512(float* re, float* im, const std::complex<float>* tw) {
  constexpr int n = kFftN;
  const BitReverse& br = bitReverse();
  for (int p = 0; p < br.n; ++p) {
    const int i = br.pairs[2 * p], j = br.pairs[2 * p + 1];
    std::swap(re[i], re[j]);
    std::swap(im[i], im[j]);
  }
  // Butterfly j of every block shares one twiddle; each butterfly's arithmetic is the
  // textbook one, so the loop order changes no result.
  for (int len = 2; len <= n; len <<= 1) {
    // For example, with len 8 the step is 64, and butterflies j = 0..3 use twiddles 0, 64, 128 and
    // 192.
    const int half = len >> 1, step = n / len;
    for (int j = 0; j < half; ++j) {
      const float wr = tw[j * step].real(), wi = tw[j * step].imag();
      for (int a = j; a < n; a += len) {
        const int b = a + half;
        const float vr = re[b] * wr - im[b] * wi;
        const float vi = re[b] * wi + im[b] * wr;
        re[b] = re[a] - vr;
        im[b] = im[a] - vi;
        re[a] = re[a] + vr;
        im[a] = im[a] + vi;
      }
    }
  }
}

void melRanges(const float* melBasis, int* lo, int* hi) {
  for (int m = 0; m < kMels; ++m) {
    int a = kBins, b = 0;
    for (int k = 0; k < kBins; ++k)
      if (melBasis[k * kMels + m] != 0.0f) {
        a = std::min(a, k);
        b = k + 1;
      }
    // A band with no non-zero weight gets the empty range [0, 0), so its energy is 0 and its
    // log-mel value is ln(1e-8).
    lo[m] = a < b ? a : 0;
    hi[m] = a < b ? b : 0;
  }
}

// Weights outside [lo, hi) are zero, and adding a zero product leaves a finite sum exactly
// as it was, so the sparse sum equals the dense one.
void melSparse(const float* mag, const float* melBasis, const int* lo, const int* hi, float* e) {
  for (int m = 0; m < kMels; ++m) {
    float s = 0.0f;
    for (int k = lo[m]; k < hi[m]; ++k) s += melBasis[k * kMels + m] * mag[k];
    e[m] = s;
  }
}

void melDense(const float* mag, const float* melBasis, float* e) {
  for (int m = 0; m < kMels; ++m) {
    float s = 0.0f;
    for (int k = 0; k < kBins; ++k) s += melBasis[k * kMels + m] * mag[k];
    e[m] = s;
  }
}

namespace {

struct Scratch {
  float padded[kWindowSamples + 2 * (kFftN / 2)];
  float re[kFftN], im[kFftN], fin[kFftN], mag[kBins];
  float e[kMels];
};

Scratch& scratch() {
  // Allocated on the heap once per thread and reused by every later call on that thread.
  thread_local std::unique_ptr<Scratch> s = std::make_unique<Scratch>();
  return *s;
}

}  // namespace

void logMel(const float* audio, int64_t n, int64_t f, const float* window, const float* melBasis, const int* melLo,
            const int* melHi, const std::complex<float>* twiddles, float* x, float* out) {
  Scratch& sc = scratch();
  // The window spans samples 640f - 2000 .. 640f + 4479; window 0 starts with 2000 zeros, and
  // samples not yet received also read as zeros.
  const int64_t first = int64_t(kFrameSamples) * f - kWindowLead;
  for (int i = 0; i < kWindowSamples; ++i) {
    const int64_t s = first + i;
    x[i] = s >= 0 && s < n ? audio[s] : 0.0f;
  }
  constexpr int margin = kFftN / 2;
  // Reflection padding of 256 samples on each side, without repeating the edge sample:
  // x[256]..x[1] before and x[6478]..x[6223] after.
  for (int i = 0; i < margin; ++i) sc.padded[i] = x[margin - i];
  std::memcpy(sc.padded + margin, x, sizeof(float) * kWindowSamples);
  for (int i = 0; i < margin; ++i) sc.padded[margin + kWindowSamples + i] = x[kWindowSamples - 2 - i];
  // Transform frame t starts at padded sample 320t, so it is centred on window sample 320t; the
  // last frame ends at 6911, inside the 6992 padded samples.
  for (int t = 0; t < kMelFrames; ++t) {
    const float* p = sc.padded + kHop * t;
    for (int k = 0; k < kFftN; ++k) {
      sc.re[k] = p[k] * window[k];
      sc.im[k] = 0.0f;
    }
    fft512(sc.re, sc.im, twiddles);
    // Only bins 0..256 are kept: the input is real, so the remaining bins mirror them.
    for (int k = 0; k < kBins; ++k) sc.mag[k] = std::sqrt(sc.re[k] * sc.re[k] + sc.im[k] * sc.im[k]);
    melSparse(sc.mag, melBasis, melLo, melHi, sc.e);
    for (int m = 0; m < kMels; ++m) out[m * kMelFrames + t] = std::log(sc.e[m] + 1e-8f);
  }
}

}  // namespace ka::motion

using namespace ka::motion;

void ka_motion::processWindow(int f) {
  logMel(audio.data(), int64_t(audio.size()), f, stft_window.data(), mel_basis.data(), mel_lo.data(), mel_hi.data(),
         twiddles.data(),
         win_samples.data(), student_in.data());
  {
    const float* in[1] = {student_in.data()};
    const int64_t n[1] = {int64_t(student_in.size())};
    student.run(in, n, student_out.data(), int64_t(student_out.size()), {1, kStudentRows, kFeat});
  }
  // Student outputs are normalised; each column is mapped back with its own std and mean.
  for (int r = 0; r < kStudentRows; ++r) {
    float* row = student_out.data() + size_t(r) * kFeat;
    for (int j = 0; j < kFeat; ++j) row[j] = row[j] * fstd[size_t(j)] + fmean[size_t(j)];
  }
  if (f == 0) {
    dump("/mel0.bin", student_in.data(), student_in.size(), false);
    dump("/feat0.bin", student_out.data(), student_out.size(), false);
  }
  cond.growUnset(size_t(cond_rows + kWindowFrames) * kCondW);  // every field of the rows is written below
  // Frame i of the window averages student rows 6 + 2i and 7 + 2i (rows 6 and 7 for i = 0, rows 14
  // and 15 for i = 4).
  for (int i = 0; i < kWindowFrames; ++i) {
    float* row = cond.data() + size_t(cond_rows) * kCondW;
    const float* a = student_out.data() + size_t(6 + 2 * i) * kFeat;
    const float* b = a + kFeat;
    for (int j = 0; j < kFeat; ++j) row[j] = (a[j] + b[j]) * 0.5f;
    // Emotion rows cycle with the absolute frame index: with 3 rows, frame 7 uses row 1.
    const int64_t g = (int64_t(f) + i) % n_emo;
    std::memcpy(row + 1024, emo.data() + size_t(g) * 8, sizeof(float) * 8);
    std::memcpy(row + 1032, ch_eye_open.data(), sizeof(float) * 2);
    std::memcpy(row + 1034, ch_eye_ball.data(), sizeof(float) * 6);
    std::memcpy(row + 1040, ch_sc.data(), sizeof(float) * kKp);
    ++cond_rows;
  }
}
