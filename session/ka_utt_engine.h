#pragma once
// The audio engine as the utterance runtime drives it: the streaming call set shared by
// the audio-to-expression engine and the motion engine, behind one small interface so the
// runtime does not care which one it holds. Tests swap the factory for a scripted engine.
#include <functional>
#include <memory>
#include <string>

namespace ka::utt {

class Engine {
 public:
  virtual ~Engine() = default;
  virtual int nt() = 0;
  virtual void setEager(int mode) = 0;
  virtual void reset(int start, int dir, int wrap) = 0;
  // 1 when the samples were taken, 0 when the engine refused them.
  virtual int push(const float* samples, int count) = 0;
  virtual void finish() = 0;
  virtual int avail() = 0;
  virtual int pull(int* idx, float* xs, float* xd, int max) = 0;
  virtual int total() = 0;
  // The engine module's last error on the calling thread.
  virtual std::string lastError() = 0;
};

struct EngineChoice {
  std::string dir;  // motion directory
  int threads = 1;
  std::string ep;  // motion engine's provider string
  bool a2x = false;
};

// Creates an engine; on failure returns null and sets *error to the engine module's
// own message. Never throws.
using EngineFactory = std::function<std::unique_ptr<Engine>(const EngineChoice&, std::string* error)>;

// The factory over the library's two engines.
std::unique_ptr<Engine> createEngine(const EngineChoice& choice, std::string* error);

// The factory runtimes created from now on use; an empty function restores the real one.
// Returns the previous factory. Not thread-safe against a runtime being created.
EngineFactory setEngineFactory(EngineFactory f);
const EngineFactory& engineFactory();

}  // namespace ka::utt
