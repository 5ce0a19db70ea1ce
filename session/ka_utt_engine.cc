// The two audio engines behind the runtime's engine interface, and the replaceable factory.
#include "session/ka_utt_engine.h"

#include <exception>
#include <utility>

#include "ka/ka.h"
#include "ka/ka_a2x.h"

namespace ka::utt {

namespace {

// Forwards each interface call to the matching ka_a2x function and owns the handle, destroying it
// with the adapter.
class A2xEngine final : public Engine {
 public:
  explicit A2xEngine(ka_a2x* e) : e_(e) {}
  ~A2xEngine() override { ka_a2x_destroy(e_); }
  int nt() override { return ka_a2x_nt(e_); }
  void setEager(int mode) override { ka_a2x_set_eager(e_, mode); }
  void reset(int start, int dir, int wrap) override { ka_a2x_reset(e_, start, dir, wrap); }
  int push(const float* s, int n) override { return ka_a2x_push(e_, s, n); }
  void finish() override { ka_a2x_finish(e_); }
  int avail() override { return ka_a2x_avail(e_); }
  int pull(int* idx, float* xs, float* xd, int max) override { return ka_a2x_pull(e_, idx, xs, xd, max); }
  int total() override { return ka_a2x_total(e_); }
  // The module's last-error call takes no handle.
  std::string lastError() override { return ka_a2x_last_error(); }

 private:
  ka_a2x* e_;
};

// Forwards each interface call to the matching ka_motion function and owns the handle, destroying
// it with the adapter.
class MotionEngine final : public Engine {
 public:
  explicit MotionEngine(ka_motion* e) : e_(e) {}
  ~MotionEngine() override { ka_motion_destroy(e_); }
  int nt() override { return ka_motion_nt(e_); }
  void setEager(int mode) override { ka_motion_set_eager(e_, mode); }
  void reset(int start, int dir, int wrap) override { ka_motion_reset(e_, start, dir, wrap); }
  int push(const float* s, int n) override { return ka_motion_push(e_, s, n); }
  void finish() override { ka_motion_finish(e_); }
  int avail() override { return ka_motion_avail(e_); }
  int pull(int* idx, float* xs, float* xd, int max) override { return ka_motion_pull(e_, idx, xs, xd, max); }
  int total() override { return ka_motion_total(e_); }
  std::string lastError() override { return ka_motion_last_error(); }

 private:
  ka_motion* e_;
};

// Empty until setEngineFactory stores a factory; engineFactory then falls back to real().
EngineFactory& current() {
  static EngineFactory f;
  return f;
}

const EngineFactory& real() {
  static const EngineFactory f = createEngine;
  return f;
}

}  // namespace

// choice.a2x picks the engine; ep is passed only to the motion engine.
std::unique_ptr<Engine> createEngine(const EngineChoice& choice, std::string* error) {
  try {
    if (choice.a2x) {
      if (ka_a2x* e = ka_a2x_create(choice.dir.c_str(), choice.threads)) {
        // If allocating the adapter throws, the handle is destroyed here and the exception is
        // rethrown to the outer catch, which writes the message.
        try {
          return std::make_unique<A2xEngine>(e);
        } catch (...) {
          ka_a2x_destroy(e);
          throw;
        }
      }
      // Reached only when creation returned null.
      if (error) *error = ka_a2x_last_error();
    } else {
      if (ka_motion* e = ka_motion_create(choice.dir.c_str(), choice.threads, choice.ep.c_str())) {
        try {
          return std::make_unique<MotionEngine>(e);
        } catch (...) {
          ka_motion_destroy(e);
          throw;
        }
      }
      if (error) *error = ka_motion_last_error();
    }
  } catch (const std::exception& e) {
    if (error) *error = std::string("ka_utt: engine creation: ") + e.what();
  } catch (...) {
    // An exception of unknown type leaves *error empty.
    if (error) error->clear();
  }
  return nullptr;
}

EngineFactory setEngineFactory(EngineFactory f) {
  // The old factory is moved out before the new one is stored, so the caller gets back whatever
  // was installed, possibly an empty function.
  EngineFactory old = std::move(current());
  current() = std::move(f);
  return old;
}

// A nonempty installed factory wins; otherwise the library's own createEngine is used.
const EngineFactory& engineFactory() { return current() ? current() : real(); }

}  // namespace ka::utt
