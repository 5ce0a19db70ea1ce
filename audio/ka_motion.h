#pragma once
// The motion engine: 16 kHz speech -> log-mel windows -> student speech features ->
// chunked motion rows -> one keypoint triple per 640-sample video frame.
//
// Record layouts shared by the stages (all floats):
//   info record (328): expression 0..62, canonical keypoints 63..125, pitch bins 126..191,
//     roll bins 192..257, scale 258, translation 259..261, yaw bins 262..327;
//   motion row (265): scale - 1 at 0, pitch bins 1..66, yaw bins 67..132, roll bins
//     133..198, translation 199..201 (the pose part, 0..201), expression 202..264;
//   condition row (1103): speech features 0..1023, emotion 1024..1031, eye openness
//     1032..1033, eye ball 1034..1039, the constant block 1040..1102.
#include <onnxruntime_cxx_api.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/ka_floats.h"

namespace ka::motion {

constexpr int kFrameSamples = 640;
constexpr int kWindowFrames = 5;
constexpr int kWindowSamples = 6480;
constexpr int kWindowLead = 2000;   // samples of a window before its first frame
constexpr int kFftN = 512;
constexpr int kHop = 320;
constexpr int kMelFrames = 21;
constexpr int kBins = 257;
constexpr int kMels = 80;
constexpr int kFeat = 1024;
constexpr int kStudentRows = 20;
constexpr int kCondW = 1103;
constexpr int kRowW = 265;
constexpr int kPoseW = 202;
constexpr int kInfoW = 328;
constexpr int kKp = 63;
constexpr int kChunk = 80;
constexpr int kChunkStep = 70;
constexpr int kOverlap = 10;
// Meta counts above this are refused: they would make tables of gigabytes.
constexpr int kMaxCount = 1 << 20;

// The number under "key" in a meta.json text (first occurrence of the quoted key, strtod
// after the next ':'); dflt when absent and not required. Throws "meta.json: missing K" /
// "meta.json: bad K".
double jsonNum(const std::string& text, const std::string& key, double dflt, bool required);

// The whole file as floats (length / 4, 1 to 3 trailing bytes ignored); expected 0 takes
// any length. Throws "cannot open P", "short read P", "P: N floats, expected M".
std::vector<float> readFloats(const std::string& path, uint64_t expected);

// CoreML compute units for an execution-provider string: "" for "" (the CPU provider),
// "ALL" / "CPUOnly" / "CPUAndGPU" / "CPUAndNeuralEngine" for "coreml[?<units>]".
// Throws "ka_motion: unknown ep '<ep>'" for anything else.
std::string epUnits(const std::string& ep);

// Twiddle factors of the 512-point transform, computed in single precision.
std::vector<std::complex<float>> makeTwiddles();

// Log-mel block of window f (first frame f, 21 transform frames) over audio[0..n), the
// samples outside read as zeros: out[m * 21 + t] = ln(sum_k mel[k * 80 + m] |X_t[k]| + 1e-8).
// Scratch is thread-local.
// melLo/melHi bound each band's non-zero weights (melRanges).
void logMel(const float* audio, int64_t n, int64_t f, const float* window, const float* melBasis, const int* melLo,
            const int* melHi, const std::complex<float>* twiddles, float* winSamples, float* out);

// Per band m, the bins [lo[m], hi[m]) outside which its weights are zero.
void melRanges(const float* melBasis, int* lo, int* hi);
// Band energies e[m] = sum_k mel[k * 80 + m] x mag[k]: over the non-zero range, or all bins.
void melSparse(const float* mag, const float* melBasis, const int* lo, const int* hi, float* e);
void melDense(const float* mag, const float* melBasis, float* e);

// In-place 512-point radix-2 transform (bit reversal, then butterflies of 2 .. 512).
void fft512(float* re, float* im, const std::complex<float>* twiddles);

// Angle in degrees of 66 bin scores: softmax expectation x 3 - 97.5.
float bin66(const float* scores);

// Row-major rotation from angles in degrees (the transpose of Rz(roll) Ry(yaw) Rx(pitch)).
void poseToR(float pitch, float yaw, float roll, float R[9]);

// Provisional-pass interval in frames: 1 until a frame was pulled, then the fixed mode,
// or for a negative mode min(8, max(1, trunc(eagerMs / 40 + 0.999))).
int eagerInterval(int eager, int pulled, double eagerMs);

// One ONNX Runtime session, bound by input position under the model's own names.
struct Net {
  std::unique_ptr<Ort::Session> session;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  std::vector<const char*> input_name_ptrs;
  std::vector<const char*> output_name_ptrs;
  std::vector<std::vector<int64_t>> input_shapes;

  // Builds the session and checks the model against what the engine binds: exactly
  // inCounts.size() float inputs of inCounts[i] declared elements (dynamic dimensions as
  // 1), and a float output 0 whose fixed dimensions agree with outShape.
  void open(Ort::Env& env, const std::string& path, int threads, const std::string& ep, const std::string& cacheDir,
            const std::vector<int64_t>& inCounts, const std::vector<int64_t>& outShape);
  void run(const float* const* inputs, const int64_t* counts, float* out, int64_t outCount,
           const std::vector<int64_t>& outShape);
};

}  // namespace ka::motion

struct ka_motion {
  std::string motion_dir;
  std::string dump_dir;
  int32_t nt = 0;
  int32_t n_src = 0;
  int32_t n_emo = 0;
  float s_bridge = 0;
  float delta_pitch = 0;
  float scale_ratio = 1;
  std::vector<float> stft_window, mel_basis, fmean, fstd, emo;
  std::vector<float> ch_xs_info, ch_sc, ch_eye_open, ch_eye_ball, v_min, v_max;
  std::vector<float> src_xs_info, xs_target, ref_motion;
  std::vector<int> mel_lo, mel_hi;  // non-zero bin range of each mel band
  std::unique_ptr<Ort::Env> env;
  ka::motion::Net student, lmdm, stitch;
  int32_t fft_n = ka::motion::kFftN;
  std::vector<std::complex<float>> twiddles;

  // The per-utterance stores keep their capacity across reset.
  ka::audio::Floats audio;
  bool finished = false;
  int32_t total = -1;
  int32_t win_next = 0;
  ka::audio::Floats cond;
  int32_t cond_rows = 0;
  ka::audio::Floats motion;
  int32_t motion_rows = 0;
  int32_t chunk_next = 0;
  std::vector<float> kp_cond;
  std::vector<float> kp_eager;  // the provisional pass's chunk input, kept between passes
  bool final_ready = false;
  ka::audio::Floats final;
  int32_t pulled = 0;
  bool ref_exp_set = false;
  float ref_exp[63] = {};
  int32_t cursor = 0;
  int32_t dir = 1;
  int32_t wrap = 0;
  int32_t eager = 0;
  int32_t prov_rows = 0;
  bool rows_altered = false;
  int32_t saved_rows = 0;
  std::vector<float> snapshot;
  int32_t eager_frames = 0;
  int32_t high_water = 0;
  bool chunk_ran = false;
  double eager_ms = 0;
  std::vector<float> win_samples, student_in, student_out, lmdm_out, lmdm_aud;

  // Reads the directory, opens the networks and warms them up; throws on any failure.
  ka_motion(const std::string& dir, int threads, const std::string& ep);

  void reset(int start, int dirIn, int wrapIn);
  void finish();  // may throw from the dump-time work
  int pendingWork();
  // Emits up to max ready frames; `emitted` counts the frames written so far, also when a
  // later frame throws.
  int pull(int* index, float* xs, float* xd, int max, int& emitted);

  void processWindow(int f);
  void runChunk(int s, int limit, std::vector<float>& kp);
  void smooth(int a, int b);
  void buildFinal();
  void eagerAdvance();
  void frameRow(int p, float* row) const;
  void emitFrame(const float* row, int src, float* xs, float* xd);

  // Sample count as frames begun: ceil(samples / 640).
  int framesBegun() const;
  void dropProvisional();
  void takeBack();
  void dump(const char* name, const float* data, size_t n, bool append) const;
};
