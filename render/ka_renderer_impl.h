#pragma once
// Private state of ka::Renderer, shared by the renderer and its load step.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "kernels/ka_pool.h"
#include "render/gridsample_fast.h"
#include "render/int8conv_vnni.h"
#include "render/ka_conv.h"
#include "render/ka_renderer.h"
#include "render/ka_rewrites.h"
#include "render/ka_warp.h"

namespace ka {

struct Renderer::Impl {
  // One prefetched boundary tensor of the hoisted source cone.
  struct Slot {
    int si = -1;  // source frame held; -1 while empty or being filled
    std::vector<float> data;
    Ort::Value value{nullptr};
  };

  Impl(const Manifest& m, const Identity& id, const std::string& modelKey, int threads);
  ~Impl();

  // The construction phases of the renderer, in order.
  bool startConvBackend(const Manifest& manifest, const std::string& model, std::string& ep);
  void readInputContract(const Manifest& manifest, const std::string& model);
  void allocateBuffers(const Identity& identity);
  void bindTensors();

  // The load-time step: options, provider, domains, rewrites, hoist, sessions.
  void buildSession(const std::string& ep);
  struct RewriteCounts {
    size_t warp = 0, gs = 0, blend = 0, cubic = 0;
    bool warpApplied = false;
  };
  std::string configureOptions(const std::string& givenEp, bool coreml);
  bool registerDomains(const std::string& path, bool coreml, bool gsFastOff);
  RewriteCounts applyRewrites(std::vector<uint8_t>& bytes, bool coreml, bool gsFastOff, bool gsRewrite);
  void hoistAttempt(const std::vector<uint8_t>& bytes, std::string& reason, bool& hoisted);

  int acquire(int si);
  void runPrepL(int si, int slot, std::unique_lock<std::mutex>& lock);
  void prefetchLoop();
  void timedRun();

  // Members in declaration order; destroyed in reverse.
  std::string ep;
  Ort::Env env;
  Ort::SessionOptions options;
  std::unique_ptr<Ort::Session> session;
  std::unique_ptr<Ort::IoBinding> binding;
  Ort::RunOptions runOptions;
  bool profiling = false;
  double runMs = 0;
  int64_t runCount = 0;
  const Identity* identity = nullptr;
  int batch = 0;
  size_t pooledElems = 0;
  size_t pElems = 0;
  size_t fsRedElems = 0;
  bool featSynth = false;
  bool featSynthPrior = false;  // a FeatSynth graph that also reads P_rgb
  std::vector<float> pooled;
  std::vector<float> P;
  std::vector<float> fsRed;
  std::vector<float> kpDriving;
  std::vector<float> kpSource;
  std::vector<float> rgb;
  std::vector<Ort::Value> values;
  std::unique_ptr<ConvBackend> conv;
  std::string note;
  std::vector<const uint16_t*> pooledPtrs;
  std::vector<const uint16_t*> PPtrs;
  std::vector<uint16_t> PCopy;
  std::unique_ptr<Ort::Session> prepSession;
  std::unique_ptr<Ort::IoBinding> prepBinding;
  Ort::Value prepInput{nullptr};
  std::string boundaryName;
  size_t boundaryElems = 0;
  std::vector<int64_t> boundaryDims;  // the prep session's four static output dims
  std::vector<std::unique_ptr<Slot>> ring;
  std::thread worker;
  std::mutex mutex;
  std::condition_variable cv;
  int reqSi = -1;
  int reqSlot = -1;
  int busySlot = -1;
  bool stop = false;
  std::string coneError;
  SourcePrediction predict;

  // Inputs of the load step: the caller's manifest (it outlives the renderer; the crop
  // side is read from it), and copies of the model key and thread count.
  const Manifest& manifest;
  std::string modelKey;
  int threads = 0;
};

}  // namespace ka
