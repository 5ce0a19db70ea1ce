// Motion engine: the directory, the three networks, construction and the C call set.
#include "audio/ka_motion.h"

#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "audio/ka_xs_target.h"
#include "bundle/ka_bundle.h"
#include "bundle/ka_files.h"
#include "ka/ka.h"
#include "kernels/ka_env.h"
#include "kernels/ka_log.h"
#include "kernels/ka_text_out.h"
#include "render/ka_ort.h"
#include "render/ka_renderer.h"

namespace ka::motion {

// Finds the first occurrence of the quoted key anywhere in the text, then the first colon after
// it; a missing key throws only when required, otherwise returns dflt.
double jsonNum(const std::string& text, const std::string& key, double dflt, bool required) {
  const size_t at = text.find("\"" + key + "\"");
  if (at == std::string::npos) {
    if (required) throw std::runtime_error("meta.json: missing " + key);
    return dflt;
  }
  const size_t colon = text.find(':', at);
  if (colon == std::string::npos) throw std::runtime_error("meta.json: bad " + key);
  // strtod in the "C" locale whatever the host set: meta.json always uses '.'.
  static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  // Parses from just after the colon; strtod_l skips leading spaces and returns 0 when no number
  // follows.
  return strtod_l(text.c_str() + colon + 1, nullptr, c);
}

namespace {

// readFloats' refusals, worded from what a read of `path` found; nothing when it succeeded.
void checkFloats(const std::string& path, const ka::files::Read& r, uint64_t expected) {
  using ka::files::Read;
  if (r.status == Read::kCannotOpen) throw std::runtime_error("cannot open " + path);
  if (r.status == Read::kTooSmall || r.status == Read::kTooLarge)
    throw std::runtime_error(path + ": " + std::to_string(r.size / 4) + " floats, expected " + std::to_string(expected));
  // Any other failed read is reported as a short read.
  if (!r) throw std::runtime_error("short read " + path);
}

}  // namespace

std::vector<float> readFloats(const std::string& path, uint64_t expected) {
  uint64_t size = 0;
  const ka::files::Fd fd = ka::files::openRegular(path, &size);
  if (!fd) throw std::runtime_error("cannot open " + path);
  // Bytes beyond a multiple of four are left out of the count; expected 0 accepts any count.
  const uint64_t count = size / 4;
  // Checked before anything is allocated, so a huge file costs nothing.
  if (expected != 0 && count != expected)
    checkFloats(path, {count < expected ? ka::files::Read::kTooSmall : ka::files::Read::kTooLarge, size}, expected);
  std::vector<float> out(size_t(count), 0.0f);
  checkFloats(path, ka::files::readExact(fd, size, count * 4, out.data()), expected);
  return out;
}

// Empty means no provider is appended beyond the CPU default. Otherwise the name must start with
// coreml and the text from its eighth character picks the units: "coreml:gpu" gives CPUAndGPU;
// plain "coreml" or an unknown suffix gives ALL.
std::string epUnits(const std::string& ep) {
  if (ep.empty()) return "";
  if (ep.rfind("coreml", 0) != 0) throw std::runtime_error("ka_motion: unknown ep '" + ep + "'");
  const std::string units = ep.size() < 8 ? std::string("all") : ep.substr(7);
  if (units == "cpu") return "CPUOnly";
  if (units == "gpu") return "CPUAndGPU";
  if (units == "ane") return "CPUAndNeuralEngine";
  return "ALL";
}

namespace {

const char* elementName(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    default: return "a non-float type";
  }
}

std::string shapeText(const std::vector<int64_t>& s) {
  std::string t = "[";
  for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
  return t + "]";
}

}  // namespace

// Opens the session and checks its declared interface against what run will bind: inCounts[i]
// floats for input i, and output 0 shaped like outShape; names and shapes are kept for run.
void Net::open(Ort::Env& env, const std::string& path, int threads, const std::string& ep, const std::string& cacheDir,
               const std::vector<int64_t>& inCounts, const std::vector<int64_t>& outShape) {
  ka::ort::Settings settings;
  settings.threads = threads;
  settings.spin = ka::ort::spinAsked();
  Ort::SessionOptions so = ka::ort::sessionOptions(settings);
  const std::string units = epUnits(ep);
  // No fall-back: a build without CoreML refuses here with ONNX Runtime's own text.
  if (!ep.empty()) ka::ort::appendCoreML(so, units, cacheDir);
  // Through the file kit: a FIFO, a folder or a missing file is refused at once, by name.
  session = ka::ort::openModel(env, path, so, ka::ort::From::Path, "cannot open model file " + path);

  Ort::AllocatorWithDefaultOptions alloc;
  const size_t nIn = session->GetInputCount();
  if (nIn != inCounts.size())
    throw std::runtime_error(path + ": " + std::to_string(nIn) + " inputs, expected " +
                             std::to_string(inCounts.size()));
  input_names.clear();
  input_shapes.clear();
  for (size_t i = 0; i < nIn; ++i) {
    input_names.push_back(session->GetInputNameAllocated(i, alloc).get());
    const std::string what = path + ": input " + std::to_string(i) + " '" + input_names.back() + "'";
    Ort::TypeInfo ti = session->GetInputTypeInfo(i);
    if (ti.GetONNXType() != ONNX_TYPE_TENSOR) throw std::runtime_error(what + " is not a tensor, expected float");
    auto tt = ti.GetTensorTypeAndShapeInfo();
    if (tt.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      throw std::runtime_error(what + " is " + elementName(tt.GetElementType()) + ", expected float");
    std::vector<int64_t> shape = tt.GetShape();
    // A dynamic dimension is bound as 1; a model declaring one would silently read a
    // fraction of the buffer, so the declared count must be exactly what is bound.
    int64_t count = 1;
    // Dynamic dimensions are stored as 1 in the shape run binds, and the count saturates at 2^40
    // instead of overflowing: [1, -1, 768] becomes [1, 1, 768] with count 768.
    for (int64_t& d : shape) {
      if (d < 1) d = 1;
      count = d > (int64_t(1) << 40) / count ? (int64_t(1) << 40) : count * d;
    }
    if (count != inCounts[i])
      throw std::runtime_error(what + " holds " + std::to_string(count) + " floats " + shapeText(shape) +
                               ", expected " + std::to_string(inCounts[i]));
    input_shapes.push_back(std::move(shape));
  }
  output_names.clear();
  const size_t nOut = session->GetOutputCount();
  for (size_t i = 0; i < nOut; ++i) output_names.push_back(session->GetOutputNameAllocated(i, alloc).get());
  if (nOut == 0) throw std::runtime_error(path + ": no outputs");
  {
    const std::string what = path + ": output 0 '" + output_names[0] + "'";
    Ort::TypeInfo ti = session->GetOutputTypeInfo(0);
    if (ti.GetONNXType() != ONNX_TYPE_TENSOR) throw std::runtime_error(what + " is not a tensor, expected float");
    auto tt = ti.GetTensorTypeAndShapeInfo();
    if (tt.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      throw std::runtime_error(what + " is " + elementName(tt.GetElementType()) + ", expected float");
    const std::vector<int64_t> shape = tt.GetShape();
    bool ok = shape.size() == outShape.size();
    // A dynamic output dimension matches any expected size; the rank must agree and fixed
    // dimensions must be equal.
    for (size_t d = 0; ok && d < shape.size(); ++d) ok = shape[d] < 1 || shape[d] == outShape[d];
    if (!ok) throw std::runtime_error(what + " is " + shapeText(shape) + ", expected " + shapeText(outShape));
  }
  // Pointers are taken only after both name vectors are complete, since growing a vector can move
  // its strings and their characters.
  input_name_ptrs.clear();
  output_name_ptrs.clear();
  for (const auto& n : input_names) input_name_ptrs.push_back(n.c_str());
  for (const auto& n : output_names) output_name_ptrs.push_back(n.c_str());
}

// Wraps the caller's buffers as tensors without copying, inputs in the shapes stored by open, and
// has Run write output 0 straight into out; only the first output is fetched.
void Net::run(const float* const* inputs, const int64_t* counts, float* out, int64_t outCount,
              const std::vector<int64_t>& outShape) {
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> in;
  in.reserve(input_shapes.size());
  for (size_t i = 0; i < input_shapes.size(); ++i)
    in.push_back(Ort::Value::CreateTensor<float>(mem, const_cast<float*>(inputs[i]), size_t(counts[i]),
                                                 input_shapes[i].data(), input_shapes[i].size()));
  Ort::Value o = Ort::Value::CreateTensor<float>(mem, out, size_t(outCount), outShape.data(), outShape.size());
  session->Run(Ort::RunOptions{nullptr}, input_name_ptrs.data(), in.data(), in.size(), output_name_ptrs.data(), &o,
               1);
}

}  // namespace ka::motion

using namespace ka::motion;

namespace {

// A meta count: finite, a whole int before truncation, and within the engine's cap.
int32_t metaCount(const std::string& key, double v) {
  // Range checked before the cast, which is undefined for a double outside int32; inside, the cast
  // truncates toward zero, so 3.7 gives 3 and -2147483648.5 gives INT32_MIN.
  if (!std::isfinite(v) || v >= 2147483648.0 || v <= -2147483649.0)
    throw std::runtime_error("meta.json: " + key + " is out of range");
  return int32_t(v);
}

void checkCount(const std::string& key, int32_t v) {
  if (v < 1 || v > kMaxCount)
    throw std::runtime_error("meta.json: " + key + " " + std::to_string(v) + " is out of range, expected 1 to " +
                             std::to_string(kMaxCount));
}

// A value beyond 3e38 in size could round to infinity as a float, so it is refused together with
// NaN and infinity.
float metaFloat(const std::string& key, double v) {
  if (!std::isfinite(v) || std::fabs(v) > 3.0e38) throw std::runtime_error("meta.json: " + key + " is not finite");
  return float(v);
}

}  // namespace

// Order matters: meta.json first, since nt and n_emo size the tables; then the tables, the
// reference row built from them, the three networks, fixed buffers, reset, and one warm-up run of
// each network.
ka_motion::ka_motion(const std::string& dirIn, int threads, const std::string& ep) {
  motion_dir = dirIn;
  dump_dir = ka::env::str("KA_MOTION_DUMP").value_or("");
  env = std::make_unique<Ort::Env>(ka::ort::makeEnv("ka_motion"));
  twiddles = makeTwiddles();

  const std::string metaPath = motion_dir + "/meta.json";
  std::string meta;
  bool shortRead = false;
  if (!ka::files::readText(metaPath, meta, &shortRead))
    throw std::runtime_error((shortRead ? "short read " : "cannot open ") + metaPath);
  nt = metaCount("nt", jsonNum(meta, "nt", 0, true));
  n_src = metaCount("n_src", jsonNum(meta, "n_src", 0, true));
  n_emo = metaCount("n_emo", jsonNum(meta, "n_emo", 0, true));
  s_bridge = metaFloat("s_bridge", jsonNum(meta, "s_bridge", 0, true));
  // delta_pitch is optional and defaults to 0; the other four keys are required.
  delta_pitch = metaFloat("delta_pitch", jsonNum(meta, "delta_pitch", 0, false));
  if (n_src != nt) throw std::runtime_error("ka_motion: n_src != nt unsupported");
  checkCount("nt", nt);
  checkCount("n_emo", n_emo);

  // Each table must hold exactly n floats; readFloats throws naming the file otherwise.
  const auto table = [&](const char* name, uint64_t n) { return readFloats(motion_dir + "/" + name, n); };
  stft_window = table("hubert_stft_window.bin", kFftN);
  mel_basis = table("hubert_stft_binmat.bin", uint64_t(kBins) * kMels);
  fmean = table("hubert_fmean.bin", kFeat);
  fstd = table("hubert_fstd.bin", kFeat);
  mel_lo.assign(kMels, 0);
  mel_hi.assign(kMels, 0);
  melRanges(mel_basis.data(), mel_lo.data(), mel_hi.data());
  emo = table("emo.bin", uint64_t(n_emo) * 8);
  ch_xs_info = table("ch_xs_info.bin", kInfoW);
  ch_sc = table("ch_sc.bin", kKp);
  ch_eye_open = table("ch_eye_open.bin", 2);
  ch_eye_ball = table("ch_eye_ball.bin", 6);
  // One file of 2 x kRowW floats: minima first, maxima second.
  const std::vector<float> bounds = table("v_min_max.bin", 2 * kRowW);
  v_min.assign(bounds.begin(), bounds.begin() + kRowW);
  v_max.assign(bounds.begin() + kRowW, bounds.end());
  src_xs_info = table("src_xs_info.bin", uint64_t(n_src) * kInfoW);
  ka::XsTarget xs = ka::readXsTarget(motion_dir, uint64_t(nt) * kKp, ka::XsFit::kExact);
  checkFloats(xs.path, xs.read, uint64_t(nt) * kKp);
  xs_target = std::move(xs.values);

  // ref_motion is assembled from fixed slices of ch_xs_info; reset copies it into kp_cond, so
  // every utterance starts from this row.
  ref_motion.assign(kRowW, 0.0f);
  const float* ci = ch_xs_info.data();
  ref_motion[0] = ci[258] - 1.0f;
  for (int i = 0; i < 66; ++i) {
    ref_motion[1 + i] = ci[126 + i];
    ref_motion[67 + i] = ci[262 + i];
    ref_motion[133 + i] = ci[192 + i];
  }
  for (int i = 0; i < 3; ++i) ref_motion[199 + i] = ci[259 + i];
  for (int i = 0; i < kKp; ++i) ref_motion[202 + i] = ci[i];
  // A zero scale in src_xs_info gives an infinite or NaN ratio, which is refused here at
  // construction.
  scale_ratio = ci[258] / src_xs_info[258];
  if (!std::isfinite(scale_ratio))
    throw std::runtime_error(motion_dir + "/src_xs_info.bin: scale " + std::to_string(src_xs_info[258]) +
                             " of record 0 gives a non-finite scale ratio");

  const std::string cache = ka::coremlCacheDir(motion_dir);
  // Each network is checked against the same input counts and output shape that its warm-up run
  // below passes.
  student.open(*env, motion_dir + "/hubert_student.onnx", threads, ep, cache, {kMels * kMelFrames},
               {1, kStudentRows, kFeat});
  lmdm.open(*env, motion_dir + "/lmdm.onnx", threads, ep, cache, {kRowW, int64_t(kChunk) * kCondW},
            {1, kChunk, kRowW});
  stitch.open(*env, motion_dir + "/stitch.onnx", threads, ep, cache, {kKp, kKp}, {1, 21, 3});

  win_samples.assign(kWindowSamples, 0.0f);
  student_in.assign(size_t(kMels) * kMelFrames, 0.0f);
  student_out.assign(size_t(kStudentRows) * kFeat, 0.0f);
  lmdm_out.assign(size_t(kChunk) * kRowW, 0.0f);
  lmdm_aud.assign(size_t(kChunk) * kCondW, 0.0f);
  snapshot.assign(size_t(kOverlap) * kRowW, 0.0f);

  // Must precede the warm-up, because the lmdm run reads kp_cond, which reset fills from
  // ref_motion. eager is set after it and reset never touches it, so a mode set through
  // ka_motion_set_eager survives later resets.
  reset(0, 1, 0);
  eager = 0;
  eager_ms = 0;

  // First runs pay for the sessions' lazy set-up; done here, not on the first frame.
  {
    const float* in[1] = {student_in.data()};
    const int64_t n[1] = {int64_t(student_in.size())};
    student.run(in, n, student_out.data(), int64_t(student_out.size()), {1, kStudentRows, kFeat});
  }
  {
    const float* in[2] = {kp_cond.data(), lmdm_aud.data()};
    const int64_t n[2] = {kRowW, int64_t(lmdm_aud.size())};
    lmdm.run(in, n, lmdm_out.data(), int64_t(lmdm_out.size()), {1, kChunk, kRowW});
  }
  {
    // stitch warms up on zero inputs; its output lands in a stack buffer that is discarded.
    float zeros[kKp] = {}, out[kKp];
    const float* in[2] = {zeros, zeros};
    const int64_t n[2] = {kKp, kKp};
    stitch.run(in, n, out, kKp, {1, 21, 3});
  }
}

void ka_motion::reset(int start, int dirIn, int wrapIn) {
  audio.clear();
  cond.clear();
  motion.clear();
  final.clear();
  finished = false;
  total = -1;
  win_next = 0;
  cond_rows = 0;
  motion_rows = 0;
  chunk_next = 0;
  kp_cond = ref_motion;
  final_ready = false;
  pulled = 0;
  ref_exp_set = false;
  prov_rows = 0;
  rows_altered = false;
  saved_rows = 0;
  eager_frames = 0;
  high_water = 0;
  chunk_ran = false;
  wrap = wrapIn;
  dir = dirIn < 0 ? -1 : 1;
  // dir becomes -1 or 1, and the cursor is clamped to [0, nt - 1], nt being at least 1: with nt =
  // 10, start 15 gives 9 and start -3 gives 0.
  cursor = std::min(nt - 1, std::max(start, 0));
}

void ka_motion::dump(const char* name, const float* data, size_t n, bool append) const {
  // An unset or empty KA_MOTION_DUMP disables dumping; otherwise name is appended to it as is, so
  // a folder needs its own trailing separator.
  if (dump_dir.empty()) return;
  // Diagnostics only: a file that cannot be written is skipped; one that is no regular
  // file (a FIFO would block, a link would lead elsewhere) is skipped with one line.
  const std::string path = dump_dir + name;
  bool notRegular = false;
  const ka::files::Fd f = ka::files::createRegular(path, append, &notRegular);
  if (!f) {
    // One line per path and process: the per-frame dumps would repeat it every frame.
    static std::mutex saidMu;
    static std::set<std::string> said;
    if (notRegular) {
      std::lock_guard<std::mutex> lk(saidMu);
      if (said.insert(path).second)
        ka::log::write("[ka_motion] dump skipped: %s is not a regular file\n", path.c_str());
    }
    return;
  }
  ka::files::writeAll(f, data, n * sizeof(float));
}

// ------------------------------------------------------------------------ C boundary
namespace {

using ka::textout::guard;
using ka::textout::into;

thread_local std::string tlsError;

void setError(const char* fn, const char* reason) noexcept { ka::textout::store(tlsError, fn, reason); }

// Called first by most entry points, so ka_motion_last_error describes only the latest such call.
void clearError() noexcept { tlsError.clear(); }

}  // namespace

extern "C" {

KA_CAPI ka_motion* ka_motion_create(const char* motion_dir, int threads, const char* ep) {
  clearError();
  if (!motion_dir) {
    setError("ka_motion_create", "NULL motion_dir");
    return nullptr;
  }
  return guard<ka_motion*>(nullptr, into(tlsError, "ka_motion_create"), [&] {
    // threads below 1 are replaced through belowOneIsPool; a null ep becomes empty, meaning no
    // provider beyond the CPU default.
    threads = ka::ort::belowOneIsPool(threads);
    return new ka_motion(motion_dir, threads, ep ? ep : "");
  });
}

// Deleting null does nothing.
KA_CAPI void ka_motion_destroy(ka_motion* m) { delete m; }

KA_CAPI const char* ka_motion_last_error(void) { return tlsError.c_str(); }

KA_CAPI int ka_motion_nt(const ka_motion* m) { return m ? m->nt : 0; }

KA_CAPI void ka_motion_reset(ka_motion* m, int start, int dir, int wrap) {
  if (m) m->reset(start, dir, wrap);
}

KA_CAPI void ka_motion_set_eager(ka_motion* m, int mode) {
  if (m) m->eager = mode;
}

KA_CAPI int ka_motion_push(ka_motion* m, const float* samples, int count) {
  clearError();
  // A count of 0 is accepted and appends nothing; a null pointer, a negative count or an utterance
  // already finished fails with 0.
  if (!m || !samples || count < 0 || m->finished) {
    setError("ka_motion_push", "bad args / already finished");
    return 0;
  }
  // One NaN or infinity would spread through the transform and the model's rows.
  return guard<int>(0, into(tlsError, "ka_motion_push"), [&] {
    // All samples are checked before any is appended, so a refused batch leaves the stored audio
    // as it was; the message names the first bad index.
    for (int i = 0; i < count; ++i)
      if (!std::isfinite(samples[i])) {
        setError("ka_motion_push", ("sample " + std::to_string(i) + " is not finite").c_str());
        return 0;
      }
    m->audio.append(samples, size_t(count));
    return 1;
  });
}

KA_CAPI void ka_motion_finish(ka_motion* m) {
  if (!m) return;
  guard(into(tlsError, "ka_motion_finish"), [&] {
    m->finish();
  });
}

// The total is reported only after finish; before it, or for a null handle, -1.
KA_CAPI int ka_motion_total(const ka_motion* m) { return m && m->finished ? m->total : -1; }

KA_CAPI int ka_motion_avail(ka_motion* m) {
  clearError();
  if (!m) return 0;
  return guard<int>(0, into(tlsError, "ka_motion_avail"), [&] {
    // An exception from pendingWork comes back as 0 with its message stored.
    return m->pendingWork();
  });
}

KA_CAPI int ka_motion_pull(ka_motion* m, int* index, float* xs, float* xd, int max) {
  clearError();
  if (!m || !xs || !xd || max < 1) {
    setError("ka_motion_pull", "bad args");
    return 0;
  }
  // A failure still reports the frames already written.
  int emitted = 0;
  bool failed = false;
  // pull updates emitted through the reference it receives; this handler only flags the failure
  // and stores its text, so the return below can prefer emitted over the guard's 0.
  const int pulled = guard<int>(0, [&](const std::exception* e) noexcept {
    failed = true;
    setError("ka_motion_pull", ka::textout::what(e));
  }, [&] { return m->pull(index, xs, xd, max, emitted); });
  return failed ? emitted : pulled;
}

}  // extern "C"
