// Motion front end, one thread: the engine's own 512-point transform against FFTW (r2c)
// and KissFFT (kiss_fftr), numpy's rfft over a window's 21 frames (run out of process),
// dense against sparse mel, the whole log-mel window as ms per audio second with its largest
// deviation from the float64 oracle, the student run and engine creation.
#include <fftw3.h>
#include <kiss_fftr.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/ka_motion.h"
#include "ka/ka.h"

namespace {

// The fixture root comes from the KA_BENCH_FIXTURES build definition, and the engine's model
// directory is the motion/base folder beneath it.
std::string fixtures() { return std::string(KA_BENCH_FIXTURES) + "/motion"; }
std::string base() { return fixtures() + "/base"; }

template <class T>
std::vector<T> load(const std::string& path) {
  std::vector<T> v;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return v;
  std::fseek(f, 0, SEEK_END);
  v.resize(size_t(std::ftell(f)) / sizeof(T));
  std::fseek(f, 0, SEEK_SET);
  if (std::fread(v.data(), sizeof(T), v.size(), f) != v.size()) v.clear();
  std::fclose(f);
  return v;
}

ka_motion* engine() {
  // One engine with one thread is shared by every benchmark in the process and made on first use.
  // A failed create prints the engine's last error and ends the process, so no benchmark runs
  // against null.
  static ka_motion* m = [] {
    ka_motion* e = ka_motion_create(base().c_str(), 1, nullptr);
    if (!e) {
      std::fprintf(stderr, "motion_front_bench: %s\n", ka_motion_last_error());
      std::exit(1);
    }
    return e;
  }();
  return m;
}

std::vector<float> frame512() {
  // Seed 1 is fixed, so every run transforms the same 512 samples in [-1, 1).
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> v(512);
  for (float& x : v) x = u(rng);
  return v;
}

void BM_OwnFft512(benchmark::State& state) {
  const auto in = frame512();
  const auto tw = ka::motion::makeTwiddles();
  float re[512], im[512];
  for (auto _ : state) {
    // The transform works in place on re and im, so each iteration restores the input and zeroes
    // the imaginary part. That reset is timed along with the transform.
    std::memcpy(re, in.data(), sizeof re);
    std::memset(im, 0, sizeof im);
    ka::motion::fft512(re, im, tw.data());
    benchmark::DoNotOptimize(re);
    benchmark::DoNotOptimize(im);
  }
}

void BM_FftwR2c512(benchmark::State& state) {
  const auto in = frame512();
  float* buf = fftwf_alloc_real(512);
  // A real-to-complex transform of 512 samples gives 512 / 2 + 1 = 257 complex bins.
  fftwf_complex* out = fftwf_alloc_complex(257);
  // FFTW_MEASURE tries plans before choosing and may overwrite buf, so planning stays outside the
  // loop and the input is copied in on every iteration.
  fftwf_plan p = fftwf_plan_dft_r2c_1d(512, buf, out, FFTW_MEASURE);
  for (auto _ : state) {
    std::memcpy(buf, in.data(), 512 * sizeof(float));
    fftwf_execute(p);
    benchmark::DoNotOptimize(out);
  }
  fftwf_destroy_plan(p);
  fftwf_free(buf);
  fftwf_free(out);
}

void BM_KissFftr512(benchmark::State& state) {
  const auto in = frame512();
  // Inverse flag 0 asks for a forward transform. Null memory arguments let KissFFT allocate the
  // config itself, and kiss_fftr_free releases it after the loop.
  kiss_fftr_cfg cfg = kiss_fftr_alloc(512, 0, nullptr, nullptr);
  std::vector<kiss_fft_cpx> out(257);
  for (auto _ : state) {
    kiss_fftr(cfg, in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  kiss_fftr_free(cfg);
}

// numpy's rfft of a [21, 512] float32 batch, timed inside the interpreter.
void BM_NumpyRfft21(benchmark::State& state) {
  // The script times 2000 rfft calls itself and prints the mean in microseconds. Interpreter
  // start-up and import therefore stay out of the counter, though they are in the iteration's wall
  // time.
  const char* code =
      "import numpy as np, timeit;"
      "x = np.random.default_rng(1).standard_normal((21, 512)).astype(np.float32);"
      "n = 2000; t = timeit.timeit(lambda: np.fft.rfft(x, axis=1), number=n);"
      "print(t / n * 1e6)";
  double us = -1;
  for (auto _ : state) {
    FILE* p = popen((std::string("/usr/bin/python3 -c '") + code + "'").c_str(), "r");
    if (p) {
      // If popen fails or the output does not parse, the counter reports -1.
      if (std::fscanf(p, "%lf", &us) != 1) us = -1;
      pclose(p);
    }
  }
  state.counters["numpy_us_per_window"] = us;
}

void BM_MelDense(benchmark::State& state) {
  ka_motion* m = engine();
  float mag[257], e[80];
  // Magnitudes cycle through 0..16 across the 257 bins. The dense and sparse cases get identical
  // input, so their times compare directly.
  for (int k = 0; k < 257; ++k) mag[k] = float(k % 17);
  for (auto _ : state) {
    ka::motion::melDense(mag, m->mel_basis.data(), e);
    benchmark::DoNotOptimize(e);
  }
}

void BM_MelSparse(benchmark::State& state) {
  ka_motion* m = engine();
  float mag[257], e[80];
  for (int k = 0; k < 257; ++k) mag[k] = float(k % 17);
  for (auto _ : state) {
    ka::motion::melSparse(mag, m->mel_basis.data(), m->mel_lo.data(), m->mel_hi.data(), e);
    benchmark::DoNotOptimize(e);
  }
}

// Largest |ln deviation| from the oracle over every window of the speech clip, on bands
// holding more than 1e-4 of their frame's peak energy.
double deviation(ka_motion* m, const std::vector<float>& x, const std::vector<double>& oracle) {
  // One window's output is 80 bands by 21 frames, 1680 values indexed b * 21 + t. win is the
  // 6480-float work buffer that logMel takes.
  std::vector<float> win(6480), out(1680);
  double worst = 0;
  // The oracle is consecutive 1680-value windows, and window w starts at frame 5 * w. An oracle of
  // 3360 doubles checks w = 0 and w = 1 only.
  for (size_t w = 0; (w + 1) * 1680 <= oracle.size(); ++w) {
    ka::motion::logMel(x.data(), int64_t(x.size()), int64_t(5 * w), m->stft_window.data(), m->mel_basis.data(),
                       m->mel_lo.data(), m->mel_hi.data(), m->twiddles.data(), win.data(), out.data());
    const double* o = oracle.data() + w * 1680;
    for (int t = 0; t < 21; ++t) {
      double peak = 0;
      // exp(o) - 1e-8 is taken as a band's energy, and peak is the largest in that frame.
      for (int b = 0; b < 80; ++b) peak = std::max(peak, std::exp(o[b * 21 + t]) - 1e-8);
      // With a peak of 2.0, only bands above 2e-4 count, so near-silent bands, where logs swing
      // widely, do not set the maximum.
      for (int b = 0; b < 80; ++b)
        if (std::exp(o[b * 21 + t]) - 1e-8 > 1e-4 * peak)
          worst = std::max(worst, std::fabs(double(out[size_t(b * 21 + t)]) - o[b * 21 + t]));
    }
  }
  return worst;
}

// One log-mel window (5 video frames, 0.2 s of audio).
void BM_LogMelWindow(benchmark::State& state) {
  ka_motion* m = engine();
  const auto x = load<float>(fixtures() + "/signals/speech.f32");
  const auto oracle = load<double>(fixtures() + "/signals/speech.mel.f64");
  std::vector<float> win(6480), out(1680);
  int64_t f = 0;
  // frames counts the whole 640-sample frames in the clip. Any remainder is ignored.
  const int64_t frames = int64_t(x.size()) / 640;
  for (auto _ : state) {
    ka::motion::logMel(x.data(), int64_t(x.size()), f, m->stft_window.data(), m->mel_basis.data(), m->mel_lo.data(),
                       m->mel_hi.data(), m->twiddles.data(), win.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    // Each iteration steps 5 frames ahead and wraps modulo frames, so the start frame stays within
    // the clip.
    f = (f + 5) % frames;
  }
  // Wall time per audio second (each window is 0.2 s), the real-time factor, and its inverse.
  state.counters["wall_per_audio_s"] = benchmark::Counter(0.2 * double(state.iterations()),
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // kIsRate divides by elapsed seconds. For example, 1000 iterations in 0.5 s give 200 audio s /
  // 0.5 s = 400 audio seconds per wall second. kInvert above turns the same count into 0.0025 wall
  // seconds per audio second.
  state.counters["audio_s_per_wall_s"] = benchmark::Counter(0.2 * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["max_ln_dev"] = deviation(m, x, oracle);
}

// The whole window step: log-mel, student run, scale and pairing into condition rows.
void BM_FrontEndWindow(benchmark::State& state) {
  ka_motion* m = engine();
  const auto x = load<float>(fixtures() + "/signals/speech.f32");
  const auto oracle = load<double>(fixtures() + "/signals/speech.mel.f64");
  ka_motion_reset(m, 0, 1, 0);
  // The whole clip is pushed once before timing, so each iteration only processes a window of
  // audio the engine already holds.
  ka_motion_push(m, x.data(), int(x.size()));
  int f = 0;
  const int frames = int(x.size()) / 640;
  for (auto _ : state) {
    // The condition store is set back to f rows of 1103 floats before each call, so it cannot grow
    // across iterations. The resize is part of the timed work.
    m->cond_rows = f;
    m->cond.resize(size_t(f) * 1103);
    m->processWindow(f);
    // Wrapping modulo frames - 5 keeps f below frames - 5. For example, with 100 frames the
    // largest start frame is 90.
    f = (f + 5) % (frames - 5);
  }
  // The shared engine is reset so later benchmarks do not start with this one's pushed audio and
  // rows.
  ka_motion_reset(m, 0, 1, 0);
  // Wall time per audio second (each window is 0.2 s), the real-time factor, and its inverse.
  state.counters["wall_per_audio_s"] = benchmark::Counter(0.2 * double(state.iterations()),
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["audio_s_per_wall_s"] = benchmark::Counter(0.2 * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["max_ln_dev"] = deviation(m, x, oracle);
}

void BM_StudentRun(benchmark::State& state) {
  ka_motion* m = engine();
  const float* in[1] = {m->student_in.data()};
  const int64_t n[1] = {1680};
  // The student runs on the engine's own buffers: one 1680-value input, and an output capacity of
  // 20480, which equals 1 × 20 × 1024, the shape passed.
  for (auto _ : state) m->student.run(in, n, m->student_out.data(), 20480, {1, 20, 1024});
}

void BM_Create(benchmark::State& state) {
  for (auto _ : state) {
    ka_motion* m = ka_motion_create(base().c_str(), 1, nullptr);
    // A failed create marks the benchmark as errored, but the loop still runs to its end.
    if (!m) state.SkipWithError(ka_motion_last_error());
    ka_motion_destroy(m);
  }
}

BENCHMARK(BM_OwnFft512);
BENCHMARK(BM_FftwR2c512);
BENCHMARK(BM_KissFftr512);
// A single iteration is enough, because the script does its own 2000-call timing.
BENCHMARK(BM_NumpyRfft21)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MelDense);
BENCHMARK(BM_MelSparse);
BENCHMARK(BM_LogMelWindow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrontEndWindow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StudentRun)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Create)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const std::string make = std::string("/usr/bin/python3 ") + KA_BENCH_FIXTURE_TOOL + " motion --out " + fixtures();
  // The Python tool builds the fixtures only when the base directory is missing, since test -d
  // short-circuits the ||. A nonzero status ends the program before any benchmark runs.
  if (std::system(("test -d " + base() + " || " + make).c_str()) != 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
