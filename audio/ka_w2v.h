#pragma once
// The speech encoders every audio-to-expression engine of the process shares: the legacy
// 8-second window encoder, and the optional short-window pair (a 2-second trunk and a
// per-block head). Loaded once under one mutex, run afterwards without a lock, never freed.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include <onnxruntime_cxx_api.h>

namespace ka::a2x {

// Features per frame: 12 layers of 768 channels.
constexpr int kLayers = 12;
constexpr int kChannels = 768;
constexpr int kFeat = kLayers * kChannels;
// Legacy window: 8 s of samples, 200 frames of output.
constexpr int kWinSamples = 128000;
constexpr int kWinFrames = 200;
constexpr int64_t kEmbValues = int64_t(kLayers) * kWinFrames * kChannels;
// Short-window trunk: 2 s of samples, 640 channels; the head takes one 8-frame block.
constexpr int kTrunkSamples = 32000;
constexpr int kTrunkChannels = 640;
constexpr int kBlock = 8;

// Session options with the optimisation level they carry (the Gelu retry lowers it, and
// a pair's head then opens at the level its trunk needed).
struct Options {
  Ort::SessionOptions so;
  GraphOptimizationLevel level = ORT_ENABLE_ALL;
  void setLevel(GraphOptimizationLevel l) {
    so.SetGraphOptimizationLevel(l);
    level = l;
  }
};

// Intra-op threads, one inter-op thread, no spinning, full optimisation; threads below 1
// mean the worker pool's size. The CUDA provider is added for `label` when asked for.
void buildOptions(Options& o, int threads, const char* label);

// The legacy encoder, loaded from path by the first successful call of the process; later
// calls return it whatever path they pass. Throws on a load failure (the next call retries).
Ort::Session& get_shared_w2v(const std::string& path, int threads);

// True when the short-window pair is loaded. Only the first call of the process tries to
// load it; never throws on a model problem.
bool get_shared_w2v_win(int threads, const std::string& legacy_path);

// The loaded pair (null before a successful get_shared_w2v_win), its trunk's output name,
// and the trunk's output length (0 until known; the first trunk run stores it).
Ort::Session* w2vwinTrunk();
Ort::Session* w2vwinHead();
const std::string& w2vwinTrunkOut();
std::atomic<int32_t>& w2vwinLT();

// A session from a model file; a float16 Gelu kernel refusal reopens it once at the basic
// optimisation level (which then stays on the options). Throws on failure.
Ort::Session* ka_a2x_open_session(Ort::Env& env, const std::string& path, Options& options);

// Opens a model file without the retry (the engine's own encoder and decoder). Only a
// regular file is handed to ONNX Runtime.
Ort::Session* openPlain(Ort::Env& env, const std::string& path, Options& options);

// Appends the CUDA provider when KA_A2X_CUDA is "1" (for labels other than "w2v" also
// KA_A2X_CUDA_ALL); a build without it prints the fallback line. Never throws.
void ka_a2x_maybe_cuda(Ort::SessionOptions& options, const char* label);

// The CUDA memory limit in MiB for a KA_A2X_CUDA_MEM_MIB value: the value when it is
// above 0, else 3072; capped so that the byte limit fits 64 bits.
int64_t cudaMemMib(std::optional<long> value);

// Size of a model file in bytes; -1 for NULL, "" or a file that does not open.
int64_t w2v_file_bytes(const char* path);

// The legacy encoder's output for 128000 zero samples (12 x 200 x 768, layer-major),
// computed once per process under its own mutex; a failure leaves it to the next caller.
const float* zeroEmbedding(Ort::Session& w2v, const Ort::MemoryInfo& mem);

// Test seams. The open hook runs before every session creation attempt of this module
// (with the path and the options' level) and may throw Ort::Exception to stand for a
// refusal of ONNX Runtime; the run hook runs before every model run of the engine
// ("w2v", "trunk", "head", "enc", "dec") and may throw to stand for a failed run.
using OpenHook = void (*)(const std::string& path, GraphOptimizationLevel level);
using RunHook = void (*)(const char* model);
void setOpenHook(OpenHook hook);
void setRunHook(RunHook hook);
void beforeRun(const char* model);

}  // namespace ka::a2x
