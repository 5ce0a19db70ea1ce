/*
 * Wraps ONNX Runtime setup for the engines: it makes environments, appends the CoreML or CUDA
 * provider to session options, maps requested thread counts onto the worker pool's count, and
 * opens models. appendCuda works through the C API, so it owns the provider options and status it
 * creates and releases both before it returns. openModel sends From::Bytes through readModel and
 * then sessionFromBytes. From::Path goes to ONNX Runtime's own path loader only after the file kit
 * has confirmed a regular file.
 */
#include "render/ka_ort.h"

#include <stdexcept>
#include <unordered_map>

#include "bundle/ka_files.h"
#include "kernels/ka_env.h"
#include "kernels/ka_pool.h"

namespace ka::ort {

Ort::Env makeEnv(const char* logId) { return Ort::Env(ORT_LOGGING_LEVEL_WARNING, logId); }

bool spinAsked() { return env::startsWith("KA_ORT_SPIN", '1'); }

void appendCoreML(Ort::SessionOptions& so, const std::string& computeUnits, const std::string& cacheDir) {
  const std::unordered_map<std::string, std::string> po{
      {"ModelFormat", "MLProgram"}, {"MLComputeUnits", computeUnits}, {"ModelCacheDirectory", cacheDir}};
  so.AppendExecutionProvider("CoreML", po);
}

bool appendCuda(Ort::SessionOptions& so, int64_t mib, std::string* why) {
  // The version 2 options take only strings, so the limit is written as a decimal byte count; 512
  // MiB gives "536870912".
  const std::string bytes = std::to_string(mib * 1048576);
  const OrtApi& api = Ort::GetApi();
  OrtCUDAProviderOptionsV2* cuda = nullptr;
  // Each later step runs only while st is still null, so the first failing call skips the rest and
  // its status is the one reported below.
  OrtStatus* st = api.CreateCUDAProviderOptions(&cuda);
  if (!st) {
    const char* keys[] = {"device_id", "arena_extend_strategy", "gpu_mem_limit", "cudnn_conv_use_max_workspace",
                          "use_tf32"};
    const char* vals[] = {"0", "kSameAsRequested", bytes.c_str(), "0", "0"};
    st = api.UpdateCUDAProviderOptions(cuda, keys, vals, 5);
    if (!st) st = api.SessionOptionsAppendExecutionProvider_CUDA_V2(so, cuda);
  }
  // Released on every path, the failing ones included.
  if (cuda) api.ReleaseCUDAProviderOptions(cuda);
  if (!st) return true;
  // The message is copied into *why before the status that owns it is released.
  const char* msg = api.GetErrorMessage(st);
  if (why) *why = msg ? msg : "";
  api.ReleaseStatus(st);
  return false;
}

// With a pool of 8 threads, 0 or -3 gives 8, while 3 and 12 are kept as they are.
int belowOneIsPool(int threads) { return threads < 1 ? pool::threads() : threads; }

int withinPool(int threads) {
  const int pool = pool::threads();
  // With a pool of 8 threads, 0 gives 8, 3 stays 3, and 8 or 12 both give 8.
  return threads < 1 || threads >= pool ? pool : threads;
}

std::vector<uint8_t> readModel(const std::string& path, const std::string& cannotOpen, const std::string& shortRead) {
  std::vector<uint8_t> bytes;
  bool isShort = false;
  // isShort picks the message: a file that opened but read short gets shortRead, and every other
  // failure gets cannotOpen.
  if (!files::readWhole(path, bytes, &isShort)) throw std::runtime_error(isShort ? shortRead : cannotOpen);
  return bytes;
}

std::unique_ptr<Ort::Session> openModel(Ort::Env& env, const std::string& path, const Ort::SessionOptions& so,
                                        From from, const std::string& cannotOpen, const std::string& shortRead) {
  if (from == From::Bytes) return sessionFromBytes(env, readModel(path, cannotOpen, shortRead), so);
  // A FIFO or a folder under the model's name would block or confuse ONNX Runtime's loader.
  if (!files::isRegular(path)) throw std::runtime_error(cannotOpen);
  return std::make_unique<Ort::Session>(env, path.c_str(), so);
}

std::unique_ptr<Ort::Session> sessionFromBytes(Ort::Env& env, const std::vector<uint8_t>& bytes,
                                               const Ort::SessionOptions& so) {
  return std::make_unique<Ort::Session>(env, bytes.data(), bytes.size(), so);
}

}  // namespace ka::ort
