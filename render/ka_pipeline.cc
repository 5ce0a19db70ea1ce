// The director's load step: session options, provider, operator domains, the load-time
// graph rewrites in their fixed order, the source-cone hoist and the sessions.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "bundle/ka_files.h"
#include "kernels/ka_env.h"
#include "kernels/ka_log.h"
#include "render/ka_renderer_impl.h"

namespace ka {
namespace {

// Reads a regular file whole. false when it is not a regular file or cannot be opened
// (a FIFO or a folder would block or fail a plain open); `shortRead` tells a short read.
bool readWhole(const std::string& path, std::vector<uint8_t>& out, bool& shortRead) {
  if (files::readWhole(path, out, &shortRead)) return true;
  if (shortRead) out.clear();
  return shortRead;
}

void commonOptions(Ort::SessionOptions& so, int intraThreads, bool spin) {
  so.SetIntraOpNumThreads(intraThreads);
  so.SetInterOpNumThreads(1);
  so.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  if (!spin) so.AddConfigEntry("session.intra_op.allow_spinning", "0");
  so.AddConfigEntry("mlas.disable_kleidiai", "1");
}

std::vector<int64_t> declaredShape(const Ort::TypeInfo& info) {
  return info.GetTensorTypeAndShapeInfo().GetShape();
}

// The warp fusion replaces a block by an operator that computes one fixed formula (edge-
// replicated second differences, the Catmull-Rom weights of the grid). A block that
// differs in any detail (pad mode or amount, kernels, channel order, slice ranges,
// weight constants) would fuse into different pixels. So the fused model must compute
// what the block did: both models run on the same probe inputs, every output compared.
// Returns "" when they agree, else the reason the fusion is refused.
std::string fusionDiffers(Ort::Env& env, const Ort::SessionOptions& options, const std::vector<uint8_t>& before,
                          const std::vector<uint8_t>& after) {
  try {
    Ort::Session a(env, before.data(), before.size(), options);
    Ort::Session b(env, after.data(), after.size(), options);
    Ort::AllocatorWithDefaultOptions alloc;
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<std::string> inNames, outNames;
    std::vector<std::vector<float>> bufs;
    std::vector<Ort::Value> in;
    uint32_t state = 0x9e3779b9u;
    for (size_t i = 0; i < a.GetInputCount(); ++i) {
      inNames.push_back(a.GetInputNameAllocated(i, alloc).get());
      const Ort::TypeInfo type = a.GetInputTypeInfo(i);
      const auto info = type.GetTensorTypeAndShapeInfo();
      if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        return "cannot check the fused graph: input '" + inNames.back() + "' is not a float tensor";
      std::vector<int64_t> dims = info.GetShape();
      size_t n = 1;
      for (int64_t& d : dims) n *= size_t(d = d < 1 ? 1 : d);
      std::vector<float> v(n);
      for (float& x : v) {
        state = state * 1664525u + 1013904223u;
        x = float(state >> 8) / 16777216.0f;  // [0, 1)
        if (inNames.back() != "P_rgb") x -= 0.5f;
      }
      bufs.push_back(std::move(v));
      in.push_back(Ort::Value::CreateTensor<float>(mem, bufs.back().data(), bufs.back().size(), dims.data(),
                                                   dims.size()));
    }
    for (size_t i = 0; i < a.GetOutputCount(); ++i) outNames.push_back(a.GetOutputNameAllocated(i, alloc).get());
    std::vector<const char*> ci, co;
    for (const auto& s : inNames) ci.push_back(s.c_str());
    for (const auto& s : outNames) co.push_back(s.c_str());
    auto ra = a.Run(Ort::RunOptions{nullptr}, ci.data(), in.data(), in.size(), co.data(), co.size());
    auto rb = b.Run(Ort::RunOptions{nullptr}, ci.data(), in.data(), in.size(), co.data(), co.size());
    for (size_t k = 0; k < ra.size(); ++k) {
      const size_t n = ra[k].GetTensorTypeAndShapeInfo().GetElementCount();
      if (rb[k].GetTensorTypeAndShapeInfo().GetElementCount() != n)
        return "the fused graph's '" + outNames[k] + "' has another shape than the block's";
      const float* x = ra[k].GetTensorData<float>();
      const float* y = rb[k].GetTensorData<float>();
      float peak = 1.f, worst = 0.f;
      for (size_t j = 0; j < n; ++j) {
        peak = std::max(peak, std::fabs(x[j]));
        const float d = std::fabs(x[j] - y[j]);
        worst = std::isnan(d) ? INFINITY : std::max(worst, d);
      }
      if (!(worst <= 1e-4f * peak)) {
        char num[32];
        std::snprintf(num, sizeof num, "%.3g", double(worst));
        return "the block does not compute what WarpDirector does (pad, kernels, channel order, slices or weight "
               "formula differ): '" + outNames[k] + "' moves by up to " + num + " on a probe frame";
      }
    }
    return "";
  } catch (const std::exception& e) {
    return std::string("cannot check the fused graph: ") + e.what();
  }
}

}  // namespace

std::string coremlCacheDir(const std::string& dir) {
  const char* v = OrtGetApiBase()->GetVersionString();
  return dir + "/.coreml_cache/ort" + ((v && *v) ? std::string(v) : std::string("unknown"));
}

std::string Manifest::modelPath(const std::string& name) const {
  return resolveMember(dir, "model_" + name + ".onnx");
}

// Fresh session options: threads, spinning, profiling and the execution provider.
// Returns the CoreML unit set ("" for the CPU provider).
std::string Renderer::Impl::configureOptions(const std::string& givenEp, bool coreml) {
  prepSession.reset();
  boundaryName.clear();
  boundaryElems = 0;
  boundaryDims.clear();
  options = Ort::SessionOptions();
  commonOptions(options, threads, env::startsWith("KA_ORT_SPIN", '1'));
  if (const auto prof = env::str("KA_ORT_PROFILE"); prof && !prof->empty()) {
    options.EnableProfiling(prof->c_str());
    profiling = true;
  }

  std::string unit;
  if (!givenEp.empty()) {
    if (givenEp.rfind("xnnpack", 0) == 0)
      throw std::runtime_error(
          "Renderer: ep '" + givenEp +
          "' is REFUSED. This renderer rewrites its graph to pelloran custom-domain nodes "
          "(com.pelloran::GridSampleFast, and com.pelloran::WarpDirector wherever KA_WARP_NODE is on), and ORT's "
          "XNNPACK execution provider SEGFAULTS while partitioning a graph that carries them — measured 2026-09-15 "
          "on a published tolvane2-android AAR, null deref inside libonnxruntime.so at session create, on both a "
          "door-served and a hand-staged copy of the same identity. It is a signal, not an exception, so it cannot "
          "be caught and reported. Use the default ep (\"\", the ORT CPU EP), which opens the same bundle on the "
          "same bytes.");
    if (!coreml) throw std::runtime_error("Renderer: unknown ep '" + givenEp + "'");
    unit = givenEp.size() <= 7 ? std::string("all") : givenEp.substr(7);
    const char* units = unit == "cpu" ? "CPUOnly" : unit == "gpu" ? "CPUAndGPU" : unit == "ane" ? "CPUAndNeuralEngine" : "ALL";
    std::unordered_map<std::string, std::string> po{
        {"ModelFormat", "MLProgram"}, {"MLComputeUnits", units}, {"ModelCacheDirectory", coremlCacheDir(manifest.dir)}};
    options.AppendExecutionProvider("CoreML", po);
  }
  return unit;
}

// Registers the custom-operator domains the switches allow; true when the load-time
// GridSample rewrite is to run.
bool Renderer::Impl::registerDomains(const std::string& path, bool coreml, bool gsFastOff) {
  const std::string& key = modelKey;
  bool gsRewrite = false;
  if (gsFastOff) {
    std::vector<uint8_t> probe;
    bool shortRead = false;
    if (readWhole(path, probe, shortRead) && !probe.empty() && graphHasBakedGridSampleFast(probe))
      throw std::runtime_error(
          "Renderer: KA_GS_FAST=0 (or PELLORAN_TOLVANE2_GRIDSAMPLE_FAST=0, which sets it) was asked for, but " + path +
          " has com.pelloran::GridSampleFast BAKED INTO THE GRAPH. That flag disables the custom-op registration, so "
          "there would be no kernel to bind and this session would die inside ORT with 'GridSampleFast(-1) is not a "
          "registered function/op'. There is no standard-GridSample arm on this bundle to measure: the artifact itself "
          "is non-standard. Run the A/B on a STANDARD-ONNX bundle, or unset the flag to load this one.");
    registerInt8ConvVNNI(options);
  } else {
    registerGridSampleFast(options);
    registerInt8ConvVNNI(options);
    gsRewrite = !env::startsWith("KA_GS_REWRITE", '0');
    if (!gsRewrite && !coreml)
      log::write(
          "[ka] KA_GS_REWRITE=0: load-time std GridSample -> com.pelloran::GridSampleFast rewrite DISABLED "
          "(%s); the custom op is still registered, so a baked bundle loads and runs its baked kernel. A "
          "standard bundle now runs ORT's own GridSample.\n",
          key.c_str());
  }
  return gsRewrite;
}

// The load-time rewrites the switches ask for, in order; bytes are rewritten in place.
Renderer::Impl::RewriteCounts Renderer::Impl::applyRewrites(std::vector<uint8_t>& bytes, bool coreml, bool gsFastOff,
                                                            bool gsRewrite) {
  size_t nWarp = 0, nGs = 0, nBlend = 0, nCubic = 0;
  const bool warpAsked = env::nonEmpty("KA_WARP_NODE") && !env::startsWith("KA_WARP_NODE", '0');
  bool warpApplied = false;
  if (warpAsked && !coreml) {
    std::string err;
    // WarpDirector lives in the com.pelloran domain: without it a fused graph cannot load.
    if (gsFastOff)
      err = "KA_GS_FAST=0: the com.pelloran domain that carries WarpDirector is not registered";
    else {
      std::vector<uint8_t> block = bytes;
      nWarp = rewriteWarpBlockToCustomOp(bytes, err);
      if (nWarp > 0 && !(err = fusionDiffers(env, options, block, bytes)).empty()) {
        bytes = std::move(block);
        nWarp = 0;
      }
    }
    if (nWarp == 0) {
      log::write("[ka] director warp NOT moved to one node (%s) — the graph loads exactly as it did before\n",
                 err.empty() ? "no reason given" : err.c_str());
    } else {
      log::write("[ka] director warp -> com.pelloran::WarpDirector (%zu nodes removed, the source cone with them)\n",
                 nWarp);
      warpApplied = true;
    }
  }
  if (!coreml && gsRewrite) nGs = rewriteGridSampleToFast(bytes);
  nBlend = normaliseStudentBlend(bytes);
  nCubic = rewriteHeadCubicResize(bytes);
  return {nWarp, nGs, nBlend, nCubic, warpApplied};
}

void Renderer::Impl::buildSession(const std::string& givenEp) {
  const bool coreml = givenEp.rfind("coreml", 0) == 0;
  const std::string& key = modelKey;
  const std::string unit = configureOptions(givenEp, coreml);

  const std::string path = manifest.modelPath(key);
  const bool gsFastOff = env::startsWith("KA_GS_FAST", '0');
  const bool gsRewrite = registerDomains(path, coreml, gsFastOff);

  std::vector<uint8_t> bytes;
  bool shortRead = false;
  if (!readWhole(path, bytes, shortRead)) throw std::runtime_error("Renderer: cannot open " + path);
  if (shortRead) throw std::runtime_error("Renderer: short read on " + path);

  const RewriteCounts rewrites = applyRewrites(bytes, coreml, gsFastOff, gsRewrite);
  const size_t nWarp = rewrites.warp, nGs = rewrites.gs, nBlend = rewrites.blend, nCubic = rewrites.cubic;
  const bool warpApplied = rewrites.warpApplied;

  bool hoisted = false;
  if (warpApplied) {
    log::write(
        "[ka] source-cone hoist SKIPPED (%s): the warp node subsumes the cone — there is nothing left to hoist\n",
        key.c_str());
  } else if (coreml && (unit == "all" || unit == "gpu")) {
    log::write(
        "[ka] source-cone hoist NOT applied (%s): CoreML unit set '%s' can place the director on the GPU and "
        "the 12.58 MB boundary input would cross that partition every frame (measured 0.61x on an M4) — the "
        "cone stays in the graph\n",
        key.c_str(), unit.c_str());
  } else if ((identity->pMap.data == nullptr && identity->priorPath.empty()) || bytes.empty()) {
    // nothing to prefetch from
  } else {
    std::string reason;
    hoistAttempt(bytes, reason, hoisted);
    if (!hoisted) log::write("[ka] source-cone hoist NOT applied (%s): %s\n", key.c_str(), reason.c_str());
  }

  if (nGs > 0)
    log::write("[ka] std GridSample -> com.pelloran::GridSampleFast load-time rewrite: %zu node(s) (%s)\n", nGs,
               key.c_str());
  if (nBlend > 0)
    log::write(
        "[ka] L3 student blend MatMul -> Gemm load-time normalisation: %zu node(s) (%s) — a pre-2026-09-11 "
        "student; as MatMul this graph aborts Apple's MPSGraph compiler on every CoreML unit that includes the "
        "GPU\n",
        nBlend, key.c_str());
  if (nCubic > 0)
    log::write(
        "[ka] head cubic x2 -> Pad(edge,2)+Conv5x5(dw)+DepthToSpace(2,CRD) load-time rewrite: %zu node(s) "
        "(%s) — the same filter to fp32 round-off; ORT's cubic Resize kernel is the pole on every CPU-class "
        "EP and no CoreML/NNAPI EP can claim it\n",
        nCubic, key.c_str());

  if (!hoisted) {
    if (nWarp + nGs + nBlend + nCubic > 0)
      session = std::make_unique<Ort::Session>(env, bytes.data(), bytes.size(), options);
    else
      session = std::make_unique<Ort::Session>(env, path.c_str(), options);
  }
  ep = givenEp.empty() ? std::string("cpu") : givenEp;
  log::write("[ka] director ep=%s (%s)\n", ep.c_str(),
             coreml ? "ORT CoreML EP; unclaimed nodes on the CPU EP; std GridSample kept in the graph" : "ORT CPU EP");
}

void Renderer::Impl::hoistAttempt(const std::vector<uint8_t>& bytes, std::string& reason, bool& hoisted) {
  hoisted = false;
  std::unique_ptr<Ort::Session> prep;
  try {
    Ort::SessionOptions prepOptions;
    std::string boundary;
    const size_t n = findSourceConeBoundary(bytes, boundary);
    if (n != 1) {
      reason = "expected exactly one Concat consuming P_rgb, found " + std::to_string(n);
      return;
    }
    std::vector<uint8_t> prepBytes, perFrame;
    std::string err;
    if (!buildSourceConePrep(bytes, boundary, prepBytes, err)) {
      reason = err;
      return;
    }
    commonOptions(prepOptions, 1, false);
    prep = std::make_unique<Ort::Session>(env, prepBytes.data(), prepBytes.size(), prepOptions);
    const std::vector<int64_t> in = declaredShape(prep->GetInputTypeInfo(0));
    const std::vector<int64_t> out = declaredShape(prep->GetOutputTypeInfo(0));
    size_t elems = out.empty() ? 0 : 1;
    for (int64_t d : out) elems *= d < 0 ? 0 : size_t(d);
    if (in.size() != 4 || in[0] != 1) {
      reason = "batch-1 lever; this graph declares batch " + std::to_string(in.empty() ? 0 : in[0]);
      return;
    }
    if (out.size() != 4 || elems == 0) {
      reason = "boundary shape is not static";
      return;
    }
    if (!buildSourceConePerFrame(bytes, boundary, out.data(), 4, perFrame, err)) {
      reason = err;
      return;
    }
    auto perFrameSession = std::make_unique<Ort::Session>(env, perFrame.data(), perFrame.size(), options);
    // The hoisted render fills the boundary, pooled64 and the two keypoint inputs, nothing
    // else: a graph reading more (a FeatSynth graph's fs_red) stays whole.
    Ort::AllocatorWithDefaultOptions alloc;
    for (size_t i = 0; i < perFrameSession->GetInputCount(); ++i) {
      const std::string name = perFrameSession->GetInputNameAllocated(i, alloc).get();
      if (name != boundary && name != "pooled64" && name != "kp_driving" && name != "kp_source") {
        reason = "the per-frame graph reads '" + name + "', which the hoisted path does not fill";
        return;
      }
    }
    session = std::move(perFrameSession);
    prepSession = std::move(prep);
    boundaryName = boundary;
    boundaryElems = elems;
    boundaryDims = out;
    hoisted = true;
    log::write(
        "[ka] source-cone hoist: '%s' [%lld,%lld,%lld,%lld] leaves the per-frame graph and is prefetched per "
        "SOURCE FRAME on one spare core (%s)\n",
        boundary.c_str(), (long long)out[0], (long long)out[1], (long long)out[2], (long long)out[3],
        modelKey.c_str());
  } catch (const std::exception& e) {
    prep.reset();
    reason = e.what();
  }
}

}  // namespace ka
