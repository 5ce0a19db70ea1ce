#pragma once
// The one place ONNX Runtime sessions are made: environments, session options, the
// thread-count rules of the engines' sessions, and the model open that takes every model
// file through the file kit before ONNX Runtime sees it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

namespace ka::ort {

// An environment at warning level; each engine keeps its own, under its own log id.
Ort::Env makeEnv(const char* logId);

// What a session's options hold besides a provider.
struct Settings {
  int threads = 1;                                // intra-op; inter-op is always 1
  bool spin = false;                              // false: "session.intra_op.allow_spinning" = "0"
  GraphOptimizationLevel level = ORT_ENABLE_ALL;
  bool noKleidiai = false;                        // "mlas.disable_kleidiai" = "1"
  std::string profilePrefix;                      // not empty: profiling with this file prefix
};

// The one builder of session options. Inline, so that test programs below the render
// folder build their options with it without linking that folder.
inline Ort::SessionOptions sessionOptions(const Settings& s) {
  Ort::SessionOptions so;
  so.SetIntraOpNumThreads(s.threads);
  so.SetInterOpNumThreads(1);
  so.SetGraphOptimizationLevel(s.level);
  if (!s.spin) so.AddConfigEntry("session.intra_op.allow_spinning", "0");
  if (s.noKleidiai) so.AddConfigEntry("mlas.disable_kleidiai", "1");
  if (!s.profilePrefix.empty()) so.EnableProfiling(s.profilePrefix.c_str());
  return so;
}

// KA_ORT_SPIN's first character is '1': the director and motion sessions keep spinning.
bool spinAsked();

// Appends the CoreML provider with its three options; a build without it throws ONNX
// Runtime's own text (no fall-back here).
void appendCoreML(Ort::SessionOptions& so, const std::string& computeUnits, const std::string& cacheDir);

// Appends the CUDA provider (version 2 options) with a memory limit of `mib` MiB; false
// with ONNX Runtime's message in *why when it cannot be appended, the options unchanged.
bool appendCuda(Ort::SessionOptions& so, int64_t mib, std::string* why);

// Thread-count rules of the engines' sessions.
// A count below 1 means the worker pool's count; larger counts are kept.
int belowOneIsPool(int threads);
// A count below 1, or not below the worker pool's count, means the pool's count.
int withinPool(int threads);

// How a model file reaches ONNX Runtime: read through the kit and handed over as bytes,
// or checked by the kit and handed over by path (a large encoder is then not held twice).
enum class From { Bytes, Path };

// Reads a model file whole through the kit; throws `cannotOpen` when it is not a regular
// file that opens, `shortRead` when the read comes up short.
std::vector<uint8_t> readModel(const std::string& path, const std::string& cannotOpen, const std::string& shortRead);

// The model open: the file goes through the kit (a regular file, opened without blocking)
// before ONNX Runtime sees it. Refusals throw std::runtime_error with `cannotOpen` (or
// `shortRead` for bytes); ONNX Runtime's own refusals pass through as Ort::Exception.
std::unique_ptr<Ort::Session> openModel(Ort::Env& env, const std::string& path, const Ort::SessionOptions& so,
                                        From from, const std::string& cannotOpen, const std::string& shortRead = {});

// A session from model bytes already in memory (read through readModel, or built here).
std::unique_ptr<Ort::Session> sessionFromBytes(Ort::Env& env, const std::vector<uint8_t>& bytes,
                                               const Ort::SessionOptions& so);

}  // namespace ka::ort
