// The director: construction, the host keypoint contract, render paths, the hoisted
// source-cone prefetch and destruction.
#include "render/ka_renderer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "kernels/ka_env.h"
#include "kernels/ka_log.h"
#include "render/ka_ort.h"
#include "render/ka_renderer_impl.h"

namespace ka {
namespace {

// The number of floats in one item's keypoints. It is the stride for both the host arrays and the
// bound keypoint buffers.
constexpr size_t kKp = KA_KP_FLOATS;

std::string contractMessage(const std::string& path, const std::string& input, int64_t rows) {
  std::string m = "Renderer: HOST KEYPOINT CONTRACT MISMATCH on " + path + " — the graph declares " + input + " with " +
                  std::to_string(rows) + " keypoint rows, and this renderer feeds " + std::to_string(kHostKpRows) +
                  " (ka::kHostKpRows, ka/ka). ";
  // A graph declaring 22 rows gets the extra explanation. Any other mismatched count gets only the
  // general text.
  if (rows == 22)
    m += "That is the recipe_v4 / kd_v4 shape: row " + std::to_string(kHostKpRows) +
         " is the WIDTH ROW (wn, seal, 0), fed from the a2x encoder's second output. This engine has no width feed "
         "(see ka_a2x_width / ka_a2x_pull_wn in ka/ka_a2x, which nothing on this path calls yet), so it cannot drive "
         "this director. ";
  return m + "REFUSING AT LOAD rather than dying inside ORT at the first Run.";
}

const char* kNoPrior =
    "m4b graph (P_rgb input) but this bundle carries no warp prior: neither P.f16, nor fs_red.f16, nor a P_hevc.mov "
    "to play in place is present, so ka::Identity mapped NOTHING and Identity::P(si) would be an offset from a null "
    "pointer — a SEGFAULT on the first frame, not a refusal. REFUSING to create a session.";

}  // namespace

// Guesses the source frame the next call will use, so the prefetch can prepare it. A step of +1 or
// -1 between consecutive calls is remembered. A jump from the last frame to 0 marks the sequence
// as looping, and after that predictions wrap around. Without looping, a prediction past either
// end bounces back: with NT=10 and step 1, s=9 predicts 8, and with step -1, s=0 predicts 1.
int predictNextSource(SourcePrediction& st, int s, int NT) {
  const int old = st.lastSi;
  st.lastSi = s;
  if (NT <= 1) return s;
  // Keeps a negative prediction in range: with NT=10, -1 gives 9.
  auto wrapTo = [NT](int p) { return ((p % NT) + NT) % NT; };
  if (old == NT - 1 && s == 0) {
    st.wrap = true;
    if (old == 1) st.step = -1;
    return wrapTo(st.step);
  }
  if (old >= 0 && (s - old == 1 || s - old == -1)) st.step = s - old;
  int p = s + st.step;
  if (st.wrap) return wrapTo(p);
  if (p >= NT) p = NT - 2;
  if (p < 0) p = 1;
  return p;
}

Renderer::Impl::Impl(const Manifest& m, const Identity& id, const std::string& key, int nThreads)
    : env(ort::makeEnv("ka")),
      runOptions(),
      identity(&id),
      manifest(m),
      modelKey(key),
      threads(nThreads) {}

Renderer::Impl::~Impl() {
  if (runCount > 0)
    log::write(
        "[ka-director-ort] %ld frames: %.2f ms/frame in Session::Run (the director this plane serves today; "
        "its Adreno counterpart prints the same line)\n",
        long(runCount), runMs / double(runCount));
  // The worker is stopped and joined before the members it uses, the ring and the prep session,
  // are destroyed with Impl.
  if (worker.joinable()) {
    {
      std::lock_guard<std::mutex> lk(mutex);
      stop = true;
    }
    cv.notify_all();
    worker.join();
  }
  // Profiling can end only on a live session. A failure is logged instead of thrown, since this
  // runs in a destructor.
  if (profiling && session) {
    try {
      Ort::AllocatorWithDefaultOptions alloc;
      Ort::AllocatedStringPtr name = session->EndProfilingAllocated(alloc);
      log::write("[ka_ort_profile] %s\n", name.get());
    } catch (const std::exception& e) {
      log::write("[ka_ort_profile] FAILED: %s\n", e.what());
    }
  }
}

// ONNX Runtime's own exception type leaves the renderer as the library's
// std::runtime_error, with ONNX Runtime's message, so callers catch one kind.
Renderer::Renderer(const Manifest& manifest, const Identity& identity, const std::string& model, int threads,
                   const std::string& epIn) try {
  threads = pool::sessionThreads(threads);
  impl_ = std::make_unique<Impl>(manifest, identity, model, threads);
  Impl& d = *impl_;

  std::string ep = epIn;
  // When the NEON backend takes the director, none of the ONNX Runtime session, binding or buffers
  // below are made, and render uses the conv branch.
  if (d.startConvBackend(manifest, model, ep)) return;
  try {
    d.buildSession(ep);
  } catch (const std::exception& e) {
    // Only a CoreML request falls back. buildSession("") then builds fresh options and clears the
    // first attempt's hoist fields.
    if (ep.rfind("coreml", 0) != 0) throw;
    log::write("[ka] CoreML EP session refused: %s " KA_EM_DASH " falling back to the ORT CPU EP\n", e.what());
    d.session.reset();
    d.buildSession("");
  }

  // The order is required: the contract sets batch from the session, the buffers are sized from
  // batch, and the tensors view those buffers, so the buffers must not be resized after binding.
  d.readInputContract(manifest, model);
  d.allocateBuffers(identity);
  d.bindTensors();
} catch (const Ort::Exception& e) {
  throw std::runtime_error(e.what());
}

// The NEON convolution backend when asked for and usable; ep is cleared when it was asked
// for and cannot serve. True when the backend took the director.
bool Renderer::Impl::startConvBackend(const Manifest& manifest, const std::string& model, std::string& ep) {
  Impl& d = *this;
  const std::string epIn = ep;
  // The backend is asked for by ep "neon", or by KA_CONV_BACKEND=neon when no ep is given.
  const bool convAsked = epIn == "neon" || (epIn.empty() && env::equals("KA_CONV_BACKEND", "neon"));
  if (convAsked) {
    if (!ConvBackend::available()) {
      log::write("[ka] fp16 NEON backend requested but unavailable on this build/CPU; using ORT\n");
      // Clearing ep sends the ORT path down the CPU provider.
      ep.clear();
    } else if (!ConvBackend::graphSupported(manifest.modelPath(model))) {
      log::write(
          "[ka] NEON backend refused: %s is not the fused m4b graph (golden/unified director?); using ORT\n",
          model.c_str());
      ep.clear();
    } else {
      if (manifest.crop != 512) throw std::runtime_error("ka_conv: only crop=512 m4b bundles");
      d.conv = ConvBackend::create(manifest.modelPath(model), threads);
      d.ep = "neon";
      d.batch = d.conv->batch();
      // One item's prior is 3*512*512 = 786432 floats, and rgb holds batch times that.
      d.pElems = size_t(3) * size_t(d.manifest.crop) * size_t(d.manifest.crop);
      d.rgb.assign(size_t(d.batch) * d.pElems, 0.f);
      d.pooledPtrs.resize(size_t(d.batch));
      d.PPtrs.resize(size_t(d.batch));
      return true;
    }
  }
  return false;
}

// Input names, the batch and the host keypoint contract of the session's graph.
void Renderer::Impl::readInputContract(const Manifest& manifest, const std::string& model) {
  Impl& d = *this;
  Ort::AllocatorWithDefaultOptions alloc;
  const size_t nIn = d.session->GetInputCount();
  std::vector<std::string> names(nIn);
  for (size_t i = 0; i < nIn; ++i) {
    names[i] = d.session->GetInputNameAllocated(i, alloc).get();
    // An input named fs_red marks a FeatSynth graph. Such a graph is read through pooled, kd and
    // ks instead of pooled64, kp_driving and kp_source.
    if (names[i] == "fs_red") d.featSynth = true;
  }
  // featSynthPrior is set only for a FeatSynth graph that also reads P_rgb.
  for (const std::string& n : names) d.featSynthPrior = d.featSynthPrior || (d.featSynth && n == "P_rgb");
  const std::string pooledName = d.featSynth ? "pooled" : "pooled64";
  for (size_t i = 0; i < nIn; ++i) {
    if (names[i] != pooledName) continue;
    const auto shape = d.session->GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape();
    // The batch comes only from a rank-4 input with a positive first dim. A symbolic batch leaves
    // it unchanged, and a value not above zero is refused below.
    if (shape.size() == 4 && shape[0] > 0) d.batch = int(shape[0]);
  }
  if (d.batch <= 0) throw std::runtime_error(pooledName + " input not found / bad shape");

  const std::string kdName = d.featSynth ? "kd" : "kp_driving";
  const std::string ksName = d.featSynth ? "ks" : "kp_source";
  for (size_t i = 0; i < nIn; ++i) {
    if (names[i] != kdName && names[i] != ksName) continue;
    const auto shape = d.session->GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape();
    // Only a rank-3 input with a known row count is checked, so a symbolic row count passes.
    if (shape.size() == 3 && shape[1] > 0 && shape[1] != kHostKpRows)
      throw std::runtime_error(contractMessage(manifest.modelPath(model), names[i], shape[1]));
  }
}

// Host-side input and output buffers; refuses a graph whose prior the bundle lacks.
void Renderer::Impl::allocateBuffers(const Identity& identity) {
  Impl& d = *this;
  const size_t B = size_t(d.batch), S = size_t(d.manifest.crop);
  // These sizes match the bound shapes: 64*32*32 = 65536 for pooled, and 64*64*64 = 262144 for
  // fs_red.
  d.pooledElems = 65536;
  d.fsRedElems = 262144;
  d.pElems = 3 * S * S;
  d.pooled.assign(B * d.pooledElems, 0.f);
  d.kpDriving.assign(B * kKp, 0.f);
  d.kpSource.assign(B * kKp, 0.f);
  d.rgb.assign(B * d.pElems, 0.f);
  if (d.featSynth) {
    if (!identity.fsRedMap.data()) throw std::runtime_error("FeatSynth graph but bundle lacks fs_red.f16");
    d.fsRed.assign(B * d.fsRedElems, 0.f);
  }
  // P is needed by every non-FeatSynth graph, including the hoisted path whose prep input reads P,
  // and by a FeatSynth graph that reads P_rgb.
  if (!d.featSynth || d.featSynthPrior) {
    if (!identity.pMap.data() && identity.priorPath.empty()) throw std::runtime_error(kNoPrior);
    d.P.assign(B * d.pElems, 0.f);
  }
}

// Tensors over the buffers bound to the session, and the prefetch ring of a hoisted cone.
void Renderer::Impl::bindTensors() {
  Impl& d = *this;
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  d.binding = std::make_unique<Ort::IoBinding>(*d.session);
  const int64_t b = d.batch, s = d.manifest.crop;
  auto tensor = [&mem](std::vector<float>& buf, std::vector<int64_t> dims) {
    return Ort::Value::CreateTensor<float>(mem, buf.data(), buf.size(), dims.data(), dims.size());
  };

  if (d.prepSession) {
    // Two ring slots, each wrapped as a tensor once, let render rebind the boundary input to
    // whichever slot holds the wanted frame.
    for (int i = 0; i < 2; ++i) {
      auto slot = std::make_unique<Impl::Slot>();
      slot->data.assign(d.boundaryElems, 0.f);
      slot->value = tensor(slot->data, d.boundaryDims);
      d.ring.push_back(std::move(slot));
    }
    d.prepBinding = std::make_unique<Ort::IoBinding>(*d.prepSession);
    // The prep graph's P_rgb has batch 1 (the hoist requires it).
    d.prepInput = Ort::Value::CreateTensor<float>(mem, d.P.data(), d.pElems, std::vector<int64_t>{1, 3, s, s}.data(), 4);
    d.prepBinding->BindInput("P_rgb", d.prepInput);
    // The worker starts only once the ring, the prep binding and its input exist, because
    // prefetchLoop uses all three.
    d.worker = std::thread([&d] { d.prefetchLoop(); });
  }

  auto bindIn = [&](const char* name, std::vector<float>& buf, std::vector<int64_t> dims) {
    // values holds each tensor for the renderer's lifetime while the binding refers to it.
    d.values.push_back(tensor(buf, std::move(dims)));
    d.binding->BindInput(name, d.values.back());
  };
  if (d.featSynth) {
    bindIn("fs_red", d.fsRed, {b, 64, 64, 64});
    bindIn("pooled", d.pooled, {b, 64, 32, 32});
    bindIn("kd", d.kpDriving, {b, kHostKpRows, 3});
    bindIn("ks", d.kpSource, {b, kHostKpRows, 3});
    if (d.featSynthPrior) bindIn("P_rgb", d.P, {b, 3, s, s});
  } else {
    bindIn("pooled64", d.pooled, {b, 64, 32, 32});
    // The hoisted per-frame graph does not read P_rgb; render binds the boundary slot on each call
    // instead.
    if (!d.prepSession) bindIn("P_rgb", d.P, {b, 3, s, s});
    bindIn("kp_driving", d.kpDriving, {b, kHostKpRows, 3});
    bindIn("kp_source", d.kpSource, {b, kHostKpRows, 3});
  }
  d.values.push_back(tensor(d.rgb, {b, 3, s, s}));
  d.binding->BindOutput("rgb", d.values.back());
}

Renderer::~Renderer() = default;

int Renderer::batch() const { return impl_->batch; }
const char* Renderer::ep() const { return impl_->ep.c_str(); }
const char* Renderer::backend() const { return impl_->conv ? "neon" : "ort"; }
const char* Renderer::directorNote() const { return impl_->note.c_str(); }

void Renderer::Impl::timedRun() {
  const auto t0 = std::chrono::steady_clock::now();
  session->Run(runOptions, *binding);
  const auto t1 = std::chrono::steady_clock::now();
  // The run time is added up in milliseconds, and the destructor logs the average per run.
  runMs += double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e6;
  ++runCount;
}

const float* Renderer::render(const int* si, const float* kp_source, const float* kp_driving, int n) try {
  Impl& d = *impl_;
  // n must lie between 1 and the batch, and every si is range-checked before any buffer is
  // touched.
  if (n < 1 || n > d.batch) throw std::runtime_error("render: bad n");
  for (int i = 0; i < n; ++i)
    if (si[i] < 0 || si[i] >= d.identity->NT)
      throw std::runtime_error("render: bad si " + std::to_string(si[i]) + " at item " + std::to_string(i) +
                               " (the bundle has " + std::to_string(d.identity->NT) + " source frames)");
  const Identity& id = *d.identity;

  if (d.conv) {
    // A mapped prior is read in place; any other prior is copied per item into PCopy.
    const bool video = !id.pMap.data();  // any prior not mapped comes through the cursor's ring
    if (video) d.PCopy.resize(size_t(n) * d.pElems);
    for (int i = 0; i < n; ++i) {
      d.pooledPtrs[size_t(i)] = id.pooled64(si[i]);
      // A video prior's ring slot may be recycled by another thread's pull: copy it
      // while the cursor is locked.
      const uint16_t* p = nullptr;
      if (video) {
        id.copyP(si[i], d.PCopy.data() + size_t(i) * d.pElems);
        p = d.PCopy.data() + size_t(i) * d.pElems;
      } else {
        p = id.P(si[i]);
      }
      d.PPtrs[size_t(i)] = p;
    }
    d.conv->render(d.pooledPtrs.data(), d.PPtrs.data(), kp_source, kp_driving, n, d.rgb.data());
    return d.rgb.data();
  }

  if (d.prepSession) {
    // acquire blocks until a slot holds si[0]'s boundary. That single boundary serves every item
    // of the call.
    const int slot = d.acquire(si[0]);
    d.binding->BindInput(d.boundaryName.c_str(), d.ring[size_t(slot)]->value);
    // The boundary (a batch-1 prior) serves the call; every item's features and
    // keypoints are filled, items past n repeat the last one.
    for (size_t i = 0; i < size_t(d.batch); ++i) {
      // With n=2 and a batch of 4, items 2 and 3 repeat item 1.
      const size_t k = i < size_t(n) ? i : size_t(n) - 1;
      halfToFloat(id.pooled64(si[k]), d.pooled.data() + i * d.pooledElems, d.pooledElems);
      std::memcpy(d.kpSource.data() + i * kKp, kp_source + k * kKp, kKp * sizeof(float));
      std::memcpy(d.kpDriving.data() + i * kKp, kp_driving + k * kKp, kKp * sizeof(float));
    }
    const int p = predictNextSource(d.predict, si[0], id.NT);
    {
      std::lock_guard<std::mutex> lk(d.mutex);
      bool resident = false;
      for (auto& s : d.ring) resident = resident || s->si == p;
      // A request is queued only when none is pending, no error is latched and the predicted frame
      // is not already in a slot. The busy slot is skipped so the boundary this call reads is not
      // overwritten, and the chosen slot's si is cleared so acquire cannot match it while it
      // refills.
      if (d.reqSi < 0 && d.coneError.empty() && !resident) {
        for (size_t i = 0; i < d.ring.size(); ++i) {
          if (int(i) == d.busySlot) continue;
          d.ring[i]->si = -1;
          d.reqSi = p;
          d.reqSlot = int(i);
          d.cv.notify_one();
          break;
        }
      }
    }
    d.timedRun();
    return d.rgb.data();
  }

  const size_t B = size_t(d.batch);
  // FeatSynth graphs take fs_red as their per-item prior; the others take P.
  const size_t per = d.featSynth ? d.fsRedElems : d.pElems;
  std::vector<float>& prior = d.featSynth ? d.fsRed : d.P;
  for (size_t i = 0; i < B; ++i) {
    if (i < size_t(n)) {
      const int s = si[i];
      halfToFloat(id.pooled64(s), d.pooled.data() + i * d.pooledElems, d.pooledElems);
      if (d.featSynth) halfToFloat(id.fsRed(s), prior.data() + i * per, per);
      if (!d.featSynth || d.featSynthPrior) id.floatP(s, d.P.data() + i * d.pElems);
      std::memcpy(d.kpSource.data() + i * kKp, kp_source + i * kKp, kKp * sizeof(float));
      std::memcpy(d.kpDriving.data() + i * kKp, kp_driving + i * kKp, kKp * sizeof(float));
    } else {
      // Items past n copy the last item's already converted rows instead of converting them again.
      const size_t last = size_t(n) - 1;
      std::memcpy(d.pooled.data() + i * d.pooledElems, d.pooled.data() + last * d.pooledElems,
                  d.pooledElems * sizeof(float));
      std::memcpy(prior.data() + i * per, prior.data() + last * per, per * sizeof(float));
      // In a FeatSynth graph, prior is fsRed, so P is copied separately when that graph also reads
      // P_rgb.
      if (d.featSynthPrior)
        std::memcpy(d.P.data() + i * d.pElems, d.P.data() + last * d.pElems, d.pElems * sizeof(float));
      std::memcpy(d.kpSource.data() + i * kKp, kp_source + last * kKp, kKp * sizeof(float));
      std::memcpy(d.kpDriving.data() + i * kKp, kp_driving + last * kKp, kKp * sizeof(float));
    }
  }
  d.timedRun();
  return d.rgb.data();
} catch (const Ort::Exception& e) {
  throw std::runtime_error(e.what());
}

int Renderer::Impl::acquire(int si) {
  std::unique_lock<std::mutex> lk(mutex);
  // No slot is marked busy until the wanted one is found, so while this call waits, render's
  // request logic may pick either slot.
  busySlot = -1;
  for (;;) {
    // A latched cone error makes this call and every later one throw.
    if (!coneError.empty()) throw std::runtime_error("Renderer: the hoisted source cone failed in ORT — " + coneError);
    for (size_t i = 0; i < ring.size(); ++i) {
      if (ring[i]->si == si) {
        busySlot = int(i);
        return int(i);
      }
    }
    // A fill is pending, so this thread waits for the worker's notify_all and then looks again,
    // since the pending fill may be the wanted frame.
    if (reqSi >= 0) {
      cv.wait(lk);
      continue;
    }
    // With nothing pending and the frame not resident, slot 0 is refilled on this thread before
    // the loop looks again.
    ring[0]->si = -1;
    runPrepL(si, 0, lk);
  }
}

void Renderer::Impl::runPrepL(int si, int slot, std::unique_lock<std::mutex>& lock) {
  Slot& s = *ring[size_t(slot)];
  // The mutex is released during the run so render and the worker are not blocked. The function is
  // entered with the lock held and returns with it held.
  lock.unlock();
  std::string failure;
  bool failed = false;
  try {
    identity->floatP(si, P.data());  // runs on the prefetch thread too: converted under the cursor's lock
    prepBinding->BindOutput(boundaryName.c_str(), s.value);
    prepSession->Run(Ort::RunOptions{}, *prepBinding);
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  } catch (...) {
    failed = true;
  }
  // An empty message must still latch the failure, or acquire would retry forever.
  if (failed && failure.empty()) failure = "prep run failed without a message";
  lock.lock();
  // The slot's si is set only after a successful run and under the lock, so acquire never matches
  // a half-filled slot. Only the first failure is kept.
  if (!failed)
    s.si = si;
  else if (coneError.empty())
    coneError = failure;
}

void Renderer::Impl::prefetchLoop() {
  std::unique_lock<std::mutex> lk(mutex);
  for (;;) {
    // stop is checked on every wake, before any pending request, so the destructor's notify ends
    // the loop.
    if (stop) return;
    if (reqSi < 0) {
      cv.wait(lk);
      continue;
    }
    runPrepL(reqSi, reqSlot, lk);
    reqSi = -1;
    reqSlot = -1;
    // notify_all wakes an acquire that is waiting on this request as well as any other waiter.
    cv.notify_all();
  }
}

}  // namespace ka
