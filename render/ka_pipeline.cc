// The director's load step: session options, provider, operator domains, the load-time
// graph rewrites in their fixed order, the source-cone hoist and the sessions.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bundle/ka_files.h"
#include "kernels/ka_env.h"
#include "kernels/ka_log.h"
#include "render/ka_ort.h"
#include "render/ka_renderer_impl.h"

namespace ka {
namespace {

// The director's options: every optimisation, KleidiAI off, the given threads and spinning.
ort::Settings directorSettings(int intraThreads, bool spin) {
  ort::Settings s;
  s.threads = intraThreads;
  s.spin = spin;
  s.noKleidiai = true;
  return s;
}

// Dimensions the graph leaves symbolic come back negative, and hoistAttempt counts them as zero
// elements.
std::vector<int64_t> declaredShape(const Ort::TypeInfo& info) {
  return info.GetTensorTypeAndShapeInfo().GetShape();
}

}  // namespace

std::string coremlCacheDir(const std::string& dir) {
  const char* v = OrtGetApiBase()->GetVersionString();
  // The runtime's version string is part of the cache path, so dir "/b" with version V gives
  // "/b/.coreml_cache/ortV". A null or empty version gives "ortunknown".
  return dir + "/.coreml_cache/ort" + ((v && *v) ? std::string(v) : std::string("unknown"));
}

std::string Manifest::modelPath(const std::string& name) const {
  // Model name "x" is looked up as "model_x.onnx" in the bundle folder.
  return resolveMember(dir, "model_" + name + ".onnx");
}

// Fresh session options: threads, spinning, profiling and the execution provider.
// Returns the CoreML unit set ("" for the CPU provider).
std::string Renderer::Impl::configureOptions(const std::string& givenEp, bool coreml) {
  // Every hoist result is cleared first, because the CoreML fall-back calls buildSession a second
  // time and that attempt must not inherit the first one's prep session or boundary.
  prepSession.reset();
  boundaryName.clear();
  boundaryElems = 0;
  boundaryDims.clear();
  ort::Settings settings = directorSettings(threads, ort::spinAsked());
  // Setting profiling here lets the destructor end profiling and log the profile file's name.
  if (const auto prof = env::str("KA_ORT_PROFILE"); prof && !prof->empty()) {
    settings.profilePrefix = *prof;
    profiling = true;
  }
  options = ort::sessionOptions(settings);

  std::string unit;
  if (!givenEp.empty()) {
    // An ep beginning with "xnnpack" is refused before any provider is appended to the options.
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
    // Any other ep must start with "coreml", and the character right after "coreml" is skipped.
    // "coreml:gpu" gives "gpu", while a bare "coreml" gives "all".
    unit = givenEp.size() <= 7 ? std::string("all") : givenEp.substr(7);
    // Mapping: "cpu" gives CPUOnly, "gpu" gives CPUAndGPU, "ane" gives CPUAndNeuralEngine, and any
    // other text gives ALL. The raw unit text is returned because buildSession compares it with
    // "all" and "gpu".
    const char* units = unit == "cpu" ? "CPUOnly" : unit == "gpu" ? "CPUAndGPU" : unit == "ane" ? "CPUAndNeuralEngine" : "ALL";
    ort::appendCoreML(options, units, coremlCacheDir(manifest.dir));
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
    // The probe runs only with KA_GS_FAST=0, since only then is the GridSampleFast domain left
    // unregistered. A file that fails to read or is empty skips the probe, and readModel reports
    // it later.
    if (files::readWhole(path, probe) && !probe.empty() && graphHasBakedGridSampleFast(probe))
      throw std::runtime_error(
          "Renderer: KA_GS_FAST=0 (or PELLORAN_TOLVANE2_GRIDSAMPLE_FAST=0, which sets it) was asked for, but " + path +
          " has com.pelloran::GridSampleFast BAKED INTO THE GRAPH. That flag disables the custom-op registration, so "
          "there would be no kernel to bind and this session would die inside ORT with 'GridSampleFast(-1) is not a "
          "registered function/op'. There is no standard-GridSample arm on this bundle to measure: the artifact itself "
          "is non-standard. Run the A/B on a STANDARD-ONNX bundle, or unset the flag to load this one.");
    // The int8 domain is registered in both branches.
    registerInt8ConvVNNI(options);
  } else {
    registerGridSampleFast(options);
    registerInt8ConvVNNI(options);
    // The rewrite is on unless KA_GS_REWRITE starts with '0'. The log line is skipped under
    // CoreML, where applyRewrites never runs this rewrite anyway.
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
  // KA_WARP_NODE must be non-empty and must not start with '0'. The fusion is never tried under
  // CoreML.
  const bool warpAsked = env::nonEmpty("KA_WARP_NODE") && !env::startsWith("KA_WARP_NODE", '0');
  bool warpApplied = false;
  if (warpAsked && !coreml) {
    std::string err;
    // WarpDirector lives in the com.pelloran domain: without it a fused graph cannot load.
    if (gsFastOff)
      err = "KA_GS_FAST=0: the com.pelloran domain that carries WarpDirector is not registered";
    else
      nWarp = rewriteWarpBlockToCustomOp(bytes, err);  // refuses any block its operator does not compute
    // A count of zero covers both cases: the domain missing under KA_GS_FAST=0, and a rewrite that
    // found or accepted nothing.
    if (nWarp == 0) {
      log::write("[ka] director warp NOT moved to one node (%s) " KA_EM_DASH " the graph loads exactly as it did before\n",
                 err.empty() ? "no reason given" : err.c_str());
    } else {
      log::write("[ka] director warp -> com.pelloran::WarpDirector (%zu nodes removed, the source cone with them)\n",
                 nWarp);
      warpApplied = true;
    }
  }
  // The rewrites run in this fixed order on the same buffer, each one seeing the previous ones'
  // output. The blend and cubic rewrites run whatever the provider and switches are.
  if (!coreml && gsRewrite) nGs = rewriteGridSampleToFast(bytes);
  nBlend = normaliseStudentBlend(bytes);
  nCubic = rewriteHeadCubicResize(bytes);
  return {nWarp, nGs, nBlend, nCubic, warpApplied};
}

void Renderer::Impl::buildSession(const std::string& givenEp) {
  // The CoreML choice rests only on the prefix. configureOptions refuses any other non-empty ep.
  const bool coreml = givenEp.rfind("coreml", 0) == 0;
  const std::string& key = modelKey;
  const std::string unit = configureOptions(givenEp, coreml);

  const std::string path = manifest.modelPath(key);
  const bool gsFastOff = env::startsWith("KA_GS_FAST", '0');
  // When probing, registerDomains reads the file on its own, so the model may be read twice.
  const bool gsRewrite = registerDomains(path, coreml, gsFastOff);

  std::vector<uint8_t> bytes = ort::readModel(path, "Renderer: cannot open " + path, "Renderer: short read on " + path);

  const RewriteCounts rewrites = applyRewrites(bytes, coreml, gsFastOff, gsRewrite);
  const size_t nWarp = rewrites.warp, nGs = rewrites.gs, nBlend = rewrites.blend, nCubic = rewrites.cubic;
  const bool warpApplied = rewrites.warpApplied;

  bool hoisted = false;
  // The hoist is skipped when the warp node was applied, or under the CoreML units "all" and
  // "gpu". It is also skipped when the identity has neither a mapped prior nor a prior path. The
  // CoreML units "cpu" and "ane" still try it.
  if (warpApplied) {
    log::write(
        "[ka] source-cone hoist SKIPPED (%s): the warp node subsumes the cone " KA_EM_DASH " there is nothing left to hoist\n",
        key.c_str());
  } else if (coreml && (unit == "all" || unit == "gpu")) {
    log::write(
        "[ka] source-cone hoist NOT applied (%s): CoreML unit set '%s' can place the director on the GPU and "
        "the 12.58 MB boundary input would cross that partition every frame (measured 0.61x on an M4) " KA_EM_DASH " the "
        "cone stays in the graph\n",
        key.c_str(), unit.c_str());
  } else if ((identity->pMap.data() == nullptr && identity->priorPath.empty()) || bytes.empty()) {
    // nothing to prefetch from
  } else {
    std::string reason;
    // On success hoistAttempt has already placed the per-frame session in session, which is why
    // the open below runs only when nothing was hoisted.
    hoistAttempt(bytes, reason, hoisted);
    if (!hoisted) log::write("[ka] source-cone hoist NOT applied (%s): %s\n", key.c_str(), reason.c_str());
  }

  if (nGs > 0)
    log::write("[ka] std GridSample -> com.pelloran::GridSampleFast load-time rewrite: %zu node(s) (%s)\n", nGs,
               key.c_str());
  if (nBlend > 0)
    log::write(
        "[ka] L3 student blend MatMul -> Gemm load-time normalisation: %zu node(s) (%s) " KA_EM_DASH " a pre-2026-09-11 "
        "student; as MatMul this graph aborts Apple's MPSGraph compiler on every CoreML unit that includes the "
        "GPU\n",
        nBlend, key.c_str());
  if (nCubic > 0)
    log::write(
        "[ka] head cubic x2 -> Pad(edge,2)+Conv5x5(dw)+DepthToSpace(2,CRD) load-time rewrite: %zu node(s) "
        "(%s) " KA_EM_DASH " the same filter to fp32 round-off; ORT's cubic Resize kernel is the pole on every CPU-class "
        "EP and no CoreML/NNAPI EP can claim it\n",
        nCubic, key.c_str());

  // Edited bytes must be loaded from memory, while a graph no rewrite touched is opened from its
  // path.
  if (!hoisted) {
    if (nWarp + nGs + nBlend + nCubic > 0)
      session = ort::sessionFromBytes(env, bytes, options);
    else
      session = ort::openModel(env, path, options, ort::From::Path, "Renderer: cannot open " + path);
  }
  // An empty ep is reported as "cpu", and that includes the CoreML fall-back, which rebuilds with
  // "".
  ep = givenEp.empty() ? std::string("cpu") : givenEp;
  log::write("[ka] director ep=%s (%s)\n", ep.c_str(),
             coreml ? "ORT CoreML EP; unclaimed nodes on the CPU EP; std GridSample kept in the graph" : "ORT CPU EP");
}

void Renderer::Impl::hoistAttempt(const std::vector<uint8_t>& bytes, std::string& reason, bool& hoisted) {
  // hoisted stays false on every early return and on an exception, so the caller then opens the
  // whole graph.
  hoisted = false;
  std::unique_ptr<Ort::Session> prep;
  try {
    std::string boundary;
    const size_t n = findSourceConeBoundary(bytes, boundary);
    // The cone is cut only when exactly one Concat consumes P_rgb. Zero such Concats, or two or
    // more, is refused.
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
    {
      // The prep session gets its own options: one thread and no spinning. These options are
      // independent of the director's threads.
      const Ort::SessionOptions prepOptions = ort::sessionOptions(directorSettings(1, false));
      prep = ort::sessionFromBytes(env, prepBytes, prepOptions);
    }
    const std::vector<int64_t> in = declaredShape(prep->GetInputTypeInfo(0));
    const std::vector<int64_t> out = declaredShape(prep->GetOutputTypeInfo(0));
    // elems is the product of the output dims, and any negative (symbolic) dim makes it zero.
    // [1,8,64,64] gives 32768, and an empty shape gives 0.
    size_t elems = out.empty() ? 0 : 1;
    for (int64_t d : out) elems *= d < 0 ? 0 : size_t(d);
    // The prep graph is fed one source frame's prior at a time, so its input must declare batch 1.
    if (in.size() != 4 || in[0] != 1) {
      reason = "batch-1 lever; this graph declares batch " + std::to_string(in.empty() ? 0 : in[0]);
      return;
    }
    if (out.size() != 4 || elems == 0) {
      reason = "boundary shape is not static";
      return;
    }
    // The per-frame graph takes the boundary as an input with the four static dims read above.
    if (!buildSourceConePerFrame(bytes, boundary, out.data(), 4, perFrame, err)) {
      reason = err;
      return;
    }
    // The per-frame session uses the director's options, so it carries the provider and domains
    // configured earlier.
    std::unique_ptr<Ort::Session> perFrameSession = ort::sessionFromBytes(env, perFrame, options);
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
    // Members are assigned only after every check has passed, so a refused attempt leaves the
    // renderer's session and boundary fields untouched.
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
    // Only prep needs an explicit reset here; the local per-frame session is freed as the stack
    // unwinds.
    prep.reset();
    reason = e.what();
  }
}

}  // namespace ka
