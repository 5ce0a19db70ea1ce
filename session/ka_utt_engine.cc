// The two audio engines behind the runtime's engine interface, and the replaceable factory.
#include "session/ka_utt_engine.h"

#include <exception>
#include <utility>

namespace ka::utt {

namespace {

EngineFactory& current() {
  static EngineFactory f;
  return f;
}

const EngineFactory& real() {
  static const EngineFactory f = createEngine;
  return f;
}

}  // namespace

std::unique_ptr<Engine> createEngine(const EngineSpec& spec, std::string* error) {
  try {
    std::string why = spec.a2x ? "ka_a2x_create: the audio-to-expression engine is not part of this build"
                               : "ka_motion_create: the motion engine is not part of this build";
    if (error) *error = std::move(why);
  } catch (...) {
  }
  return nullptr;
}

EngineFactory setEngineFactory(EngineFactory f) {
  EngineFactory old = std::move(current());
  current() = std::move(f);
  return old;
}

const EngineFactory& engineFactory() { return current() ? current() : real(); }

}  // namespace ka::utt
