// Shared speech encoders: found, loaded and retried once per process, then run without a
// lock by every engine.
#include "audio/ka_w2v.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "bundle/ka_files.h"
#include "kernels/ka_env.h"
#include "kernels/ka_log.h"
#include "kernels/ka_pool.h"
#include "render/ka_ort.h"

namespace ka::a2x {
namespace {

// g_w2v_mtx guards every load and every read of the globals below except g_w2vwin_LT, so a caller
// never sees a trunk published without its head or output name.
std::mutex g_w2v_mtx;
// Created lazily by sharedEnv and never deleted; every shared session of this module lives in this
// one environment.
Ort::Env* g_w2v_env = nullptr;
// Stays null when ka_a2x_open_session throws, which is what lets the next get_shared_w2v call
// retry the load.
Ort::Session* g_w2v_session = nullptr;
// Records the path of the load that succeeded; later calls passing another path still get this
// session.
std::string g_w2v_path;
Ort::Session* g_w2vwin_trunk = nullptr;
Ort::Session* g_w2vwin_head = nullptr;
std::string g_w2vwin_trunk_out;
// Atomic because w2vwinLT hands it out without taking g_w2v_mtx; 0 means the trunk's output length
// is not known yet.
std::atomic<int32_t> g_w2vwin_LT{0};
// Set before the first attempt, so an absent or failing pair is tried only once per process.
bool g_w2vwin_tried = false;

struct PairNames {
  const char* trunk;
  const char* head;
};
// Searched in this order beside the legacy encoder; the first pair whose two files are both
// regular files wins.
constexpr PairNames kPairs[] = {
    {"audio_encoder_fp16_window_trunk.onnx", "audio_encoder_fp16_window_head.onnx"},
    {"w2v_trunk32.onnx", "w2v_head32.onnx"},
};

// The zero embedding has its own mutex, so computing it never waits on an encoder load; an empty
// vector means not yet computed.
std::mutex g_zeroemb_mtx;
std::vector<float> g_zeroemb;

// The hooks are atomic so a test can install or clear them while other threads open or run models.
std::atomic<OpenHook> g_openHook{nullptr};
std::atomic<RunHook> g_runHook{nullptr};

// Only called with g_w2v_mtx held (from get_shared_w2v and get_shared_w2v_win), which keeps the
// lazy creation single.
Ort::Env& sharedEnv() {
  if (!g_w2v_env) g_w2v_env = new Ort::Env(ka::ort::makeEnv("ka_a2x_w2v"));
  return *g_w2v_env;
}

// ONNX Runtime ends some messages with a newline; the log lines add their own.
std::string trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

Ort::Session* create(Ort::Env& env, const std::string& path, Options& options) {
  // Runs before every attempt, the Gelu retry included, with the level the options carry at that
  // moment; a throw here propagates exactly like a refusal from openModel.
  if (OpenHook h = g_openHook.load()) h(path, options.level);
  // release() passes ownership of the session to the caller.
  return ka::ort::openModel(env, path, options.so, ka::ort::From::Path, "cannot open model file " + path).release();
}

}  // namespace

void setOpenHook(OpenHook hook) { g_openHook.store(hook); }
void setRunHook(RunHook hook) { g_runHook.store(hook); }
void beforeRun(const char* model) {
  if (RunHook h = g_runHook.load()) h(model);
}

// Examples: no value, 0 or -5 give 3072; 4096 gives 4096; anything above INT64_MAX / 1048576 is
// capped so mib * 1048576 cannot overflow.
int64_t cudaMemMib(std::optional<long> value) {
  constexpr int64_t kMax = INT64_MAX / 1048576;
  if (!value || *value <= 0) return 3072;
  return *value > kMax ? kMax : int64_t(*value);
}

void ka_a2x_maybe_cuda(Ort::SessionOptions& options, const char* label) {
  if (!ka::env::equals("KA_A2X_CUDA", "1")) return;
  // Only the "w2v" label gets CUDA from KA_A2X_CUDA alone; a label such as "enc" also needs
  // KA_A2X_CUDA_ALL=1.
  if (!ka::env::equals("KA_A2X_CUDA_ALL", "1") && std::strcmp(label, "w2v") != 0) return;
  const int64_t mib = cudaMemMib(ka::env::leadingInt("KA_A2X_CUDA_MEM_MIB"));
  std::string why;
  // A failed append leaves the options on CPU and only logs.
  if (!ka::ort::appendCuda(options, mib, &why)) {
    ka::log::write("[ka_a2x] CUDA EP append failed (%s): %s -- falling back to CPU\n", label,
                   trimmed(why.c_str()).c_str());
    return;
  }
  ka::log::write("[ka_a2x] CUDA EP appended (%s, V2: no-max-workspace, mem<=%zuMiB)\n", label, size_t(mib));
}

void buildOptions(Options& o, int threads, const char* label) {
  ka::ort::Settings s;
  s.threads = ka::ort::belowOneIsPool(threads);
  o.so = ka::ort::sessionOptions(s);
  // The level is copied so that the open hook and the Gelu retry see what these options will
  // actually use.
  o.level = s.level;
  ka_a2x_maybe_cuda(o.so, label);
}

Ort::Session* openPlain(Ort::Env& env, const std::string& path, Options& options) {
  return create(env, path, options);
}

Ort::Session* ka_a2x_open_session(Ort::Env& env, const std::string& path, Options& options) {
  try {
    return create(env, path, options);
  } catch (const Ort::Exception& e) {
    const char* msg = e.what();
    // Only a message naming both "Gelu" and "float16" is retried; any other Ort::Exception is
    // rethrown, and other exception types pass straight through.
    if (!std::strstr(msg, "Gelu") || !std::strstr(msg, "float16")) throw;
  }
  ka::log::write(
      "[ka_a2x] %s: ORT's level-2 Gelu fusion produced a float16 com.microsoft.Gelu this runtime has no CPU kernel "
      "for; reopening at ORT_ENABLE_BASIC\n",
      path.c_str());
  // The level is lowered on the caller's Options, so in get_shared_w2v_win a trunk that needed the
  // retry makes its head open at the basic level too.
  options.setLevel(ORT_ENABLE_BASIC);
  // A second failure propagates; there is no further retry.
  return create(env, path, options);
}

int64_t w2v_file_bytes(const char* path) {
  if (!path || !*path) return -1;
  uint64_t size = 0;
  ka::files::Fd fd = ka::files::openRegular(path, &size);
  if (!fd) return -1;
  return int64_t(size);
}

// The lock is held across the whole load, so concurrent first callers wait and then all get the
// same session.
Ort::Session& get_shared_w2v(const std::string& path, int threads) {
  std::lock_guard<std::mutex> lock(g_w2v_mtx);
  if (g_w2v_session) return *g_w2v_session;
  Ort::Env& env = sharedEnv();
  Options o;
  buildOptions(o, threads, "w2v");
  g_w2v_session = ka_a2x_open_session(env, path, o);
  g_w2v_path = path;
  return *g_w2v_session;
}

bool get_shared_w2v_win(int threads, const std::string& legacy_path) {
  std::lock_guard<std::mutex> lock(g_w2v_mtx);
  if (g_w2vwin_trunk && g_w2vwin_head) return true;
  if (g_w2vwin_tried) return false;
  g_w2vwin_tried = true;
  std::string trunkPath, headPath;
  if (ka::env::nonEmpty("KA_A2X_W2V_WIN_ONNX") && ka::env::nonEmpty("KA_A2X_W2V_HEAD_ONNX")) {
    trunkPath = *ka::env::str("KA_A2X_W2V_WIN_ONNX");
    headPath = *ka::env::str("KA_A2X_W2V_HEAD_ONNX");
  } else {
    if (!legacy_path.empty()) {
      // Examples: "/m/w2v.onnx" gives folder "/m"; "w2v.onnx" gives "."; "/w2v.onnx" gives "", so
      // the pair is looked for as "/audio_encoder_...".
      const size_t slash = legacy_path.rfind('/');
      const std::string folder = slash == std::string::npos ? "." : legacy_path.substr(0, slash);
      for (const PairNames& p : kPairs) {
        const std::string t = folder + "/" + p.trunk, h = folder + "/" + p.head;
        if (ka::files::isRegular(t) && ka::files::isRegular(h)) {
          trunkPath = t;
          headPath = h;
          break;
        }
      }
    }
    // Reached when legacy_path is empty or no pair was found; because g_w2vwin_tried is already
    // set, this is logged once per process.
    if (trunkPath.empty()) {
      ka::log::write(
          "[ka_a2x] short-window audio frontend NOT DEPLOYED on this plane: neither "
          "KA_A2X_W2V_WIN_ONNX/KA_A2X_W2V_HEAD_ONNX are set nor is the pair beside $W2V_ONNX (%s) as "
          "audio_encoder_fp16_window_{trunk,head}.onnx (legacy w2v_trunk32.onnx/w2v_head32.onnx). Serving the "
          "LEGACY 8s window " KA_EM_DASH " same reference quality, 2.8-3.9x the audio hop cost. Ship the pair beside "
          "the encoder.\n",
          legacy_path.c_str());
      return false;
    }
  }
  // The unique_ptrs free whatever was opened if a later check throws, so only a fully checked pair
  // is published.
  std::unique_ptr<Ort::Session> trunk, head;
  try {
    Ort::Env& env = sharedEnv();
    Options o;
    buildOptions(o, threads, "w2v");
    trunk.reset(ka_a2x_open_session(env, trunkPath, o));
    head.reset(ka_a2x_open_session(env, headPath, o));
    if (trunk->GetOutputCount() < 1) throw std::runtime_error("trunk declares no output");
    Ort::AllocatorWithDefaultOptions alloc;
    std::string outName = trunk->GetOutputNameAllocated(0, alloc).get();
    Ort::TypeInfo info = trunk->GetOutputTypeInfo(0);
    if (info.GetONNXType() != ONNX_TYPE_TENSOR) throw std::runtime_error("trunk output 0 is not a tensor");
    auto tinfo = info.GetTensorTypeAndShapeInfo();
    const std::vector<int64_t> shape = tinfo.GetShape();
    // The block features read the output as float16 [1, 640, LT]; anything else would be
    // read out of its layout.
    if (tinfo.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 || shape.size() != 3)
      throw std::runtime_error("trunk output " + outName + " is not float16 [1, 640, LT]");
    int32_t lt = 0;
    // A symbolic or out-of-range third dimension leaves lt at 0, for the first trunk run to fill
    // in.
    if (shape[2] > 0 && shape[2] <= INT32_MAX) lt = int32_t(shape[2]);
    const std::string ltText = lt > 0 ? std::to_string(lt) : "from-first-run";
    ka::log::write("[ka_a2x] short-window w2v frontend loaded (LT=%s) trunk=%s (%lld B) head=%s (%lld B)\n",
                   ltText.c_str(), trunkPath.c_str(), (long long)w2v_file_bytes(trunkPath.c_str()), headPath.c_str(),
                   (long long)w2v_file_bytes(headPath.c_str()));
    // The globals are written only after every check has passed.
    g_w2vwin_trunk_out = outName;
    g_w2vwin_LT.store(lt);
    g_w2vwin_trunk = trunk.release();
    g_w2vwin_head = head.release();
    return true;
  } catch (const std::exception& e) {
    ka::log::write("[ka_a2x] short-window w2v load FAILED (%s) " KA_EM_DASH " legacy 8s path\n", trimmed(e.what()).c_str());
    return false;
  }
}

// The returned pointers stay valid for the rest of the process, because the sessions are never
// freed.
Ort::Session* w2vwinTrunk() {
  std::lock_guard<std::mutex> lock(g_w2v_mtx);
  return g_w2vwin_trunk;
}
Ort::Session* w2vwinHead() {
  std::lock_guard<std::mutex> lock(g_w2v_mtx);
  return g_w2vwin_head;
}
const std::string& w2vwinTrunkOut() {
  std::lock_guard<std::mutex> lock(g_w2v_mtx);
  return g_w2vwin_trunk_out;
}
// No lock is taken, because the value is atomic and may be stored by a trunk run after loading.
std::atomic<int32_t>& w2vwinLT() { return g_w2vwin_LT; }

// The first call that succeeds fills the cache; a throw leaves g_zeroemb empty, so the next caller
// runs the encoder again.
const float* zeroEmbedding(Ort::Session& w2v, const Ort::MemoryInfo& mem) {
  std::lock_guard<std::mutex> lock(g_zeroemb_mtx);
  if (!g_zeroemb.empty()) return g_zeroemb.data();
  std::vector<float> zeros(kWinSamples, 0.0f);
  const int64_t shape[2] = {1, kWinSamples};
  // CreateTensor wraps the zeros buffer without copying it, so zeros must outlive the Run below.
  Ort::Value in = Ort::Value::CreateTensor<float>(mem, zeros.data(), zeros.size(), shape, 2);
  const char* inName = "input_values";
  const char* outName = "audio_emb";
  beforeRun("w2v");
  std::vector<Ort::Value> out = w2v.Run(Ort::RunOptions{nullptr}, &inName, &in, 1, &outName, 1);
  auto info = out.at(0).GetTensorTypeAndShapeInfo();
  // kEmbValues is 12 * 200 * 768 = 1843200; a larger output is accepted, and only its first
  // kEmbValues floats are kept.
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || int64_t(info.GetElementCount()) < kEmbValues)
    throw std::runtime_error("w2v: audio_emb is not float32 with at least 12 x 200 x 768 values");
  const float* p = out[0].GetTensorData<float>();
  g_zeroemb.assign(p, p + kEmbValues);
  return g_zeroemb.data();
}

}  // namespace ka::a2x
