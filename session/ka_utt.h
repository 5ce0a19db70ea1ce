#pragma once
// The utterance runtime behind ka_utt_*: a state-machine thread that decides the next
// frame, a warm-up thread that loads the audio engine, a model worker that runs it, and
// in pipelined mode a paste thread; frames reach the host through an 8-slot ring.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ka/ka.h"
#include "session/ka_context.h"
#include "session/ka_utt_engine.h"
#include "teeth/ka_tessera_stream.h"

namespace ka::utt {

inline constexpr int kRingSlots = 8;
inline constexpr int kBufCap = 32;
inline constexpr int kKp = 63;
inline constexpr int kSchedQueueMax = 8;  // paste jobs the scheduler side may queue
inline constexpr int kTeethQueueMax = 2;  // paste jobs the teeth thread may queue
// Consecutive empty answers after finish, while frames are still owed, before the
// engine is taken to have stopped short.
inline constexpr int kStallLimit = 16;

using Expr = std::array<float, kKp>;

// The host's options after normalisation.
struct Options {
  std::string motionDir, motionEp, steadyModel;  // steadyModel "-" means none
  int32_t threads = 0, eager = -1, endRampFrames = 6, interruptRampFrames = 4;
  bool hybrid = false;
  double silenceMs = 600.0;  // -1 off; NaN never fires
};

// Throws std::runtime_error("opts.motion_dir required") without a motion directory.
Options normaliseOptions(const ka_utt_opts& o, int ctxThreads);

// Milliseconds on the monotonic clock.
double nowMs();

// Test seam: called with the thread's name ("run", "warm", "dispatch", "paste") before it
// is started; a hook that throws makes that start fail.
void setThreadStartHook(std::function<void(const char*)> hook);

// Test seam: told each speech render step the scheduler chooses, with the state it chose
// from (k 0: it waits for the chunk to fill). Called on the state-machine thread; set it
// before the runtime is created and clear it after it is destroyed.
struct SpeechChoice {
  int32_t buffered = 0, remaining = 0, batch = 0, k = 0;
  bool outstanding = false;
};
void setSpeechChoiceHook(std::function<void(const SpeechChoice&)> hook);
const std::function<void(const SpeechChoice&)>& speechChoiceHook();

// Starts a runtime thread through the start hook; an exception escaping body ends the
// thread quietly.
std::thread startNamedThread(const char* name, std::function<void()> body);

}  // namespace ka::utt

struct ka_utt {
  struct PasteJob {
    std::vector<float> crop;
    bool hasCrop = false;
    int32_t kind = 0, index = 0, speechNo = -1;
    ka::utt::Expr expr{};
    uint64_t gen = 0;
    double enqueueMs = 0;
    double uttStartMs = 0;  // the utterance's start travels with the frame
  };
  struct Slot {
    std::vector<uint8_t> rgb;
    uint64_t seq = 0;
    int32_t kind = 0, index = 0, speechNo = -1;
    ka::utt::Expr expr{};
  };
  struct Request {
    ka::utt::Engine* engine = nullptr;
    std::vector<float> audio;
    bool reset = false, finish = false;
    int32_t start = 0, dir = 1, eager = 0, maxFrames = 0;
  };
  struct Response {
    int32_t n = 0, remaining = 0, total = -1;
    std::vector<int32_t> idx;
    std::vector<float> xs, xd;
    bool pushRefused = false;
    std::string engineError;  // the engine's message when nothing came back
  };
  struct Stats {
    uint64_t framesPulled = 0, speechFramesPulled = 0, utterances = 0;
    double firstFrameMs = 0, renderMsAvg = 0;
  };

  ka_ctx* ctx;
  std::string motionDir, motionEp, steadyModel;
  int32_t threads = 0, eager = -1, endRampFrames = 6, interruptRampFrames = 4;
  bool hybrid = false;
  double silenceMs = 600.0;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<float> pendingAudio;
  bool endRequested = false;
  uint64_t interruptGen = 0;
  bool shutdown = false;
  double lastPushMs = 0, firstPushMs = 0;
  bool audioSeen = false;
  // First push since the scheduler last took pendingAudio: held audio of the next
  // utterance keeps its own start.
  bool pendingStarted = false;
  double pendingFirstMs = 0;
  std::unique_ptr<ka::utt::Engine> model;
  int32_t isA2x = 0;
  bool warmFailed = false;
  std::string warmError;

  std::array<Slot, ka::utt::kRingSlots> ring;
  uint64_t ringHead = 0, ringTail = 0, nextSeq = 0;
  struct {
    bool valid = false;
    int32_t kind = 0, index = 0;
    ka::utt::Expr expr{};
  } lastPulled;
  Stats stats;

  bool pastePipelined = false;
  std::thread pasteThread;
  std::condition_variable pasteCv;
  bool pasteStop = false;
  std::deque<PasteJob> pasteQueue;
  // Crop buffers of finished jobs, kept for the next ones so a frame takes no fresh
  // memory. A leaf lock: nothing else is taken while cropMu is held.
  std::mutex cropMu;
  std::vector<std::vector<float>> freeCrops;

  // Teeth stage: attached by the teeth calls; until then no crop takes that route.
  bool teethPipelined = false;
  std::thread teethThread;
  std::condition_variable teethCv;
  bool teethStop = false;
  bool teethFailed = false;
  // The teeth pass as the host sees it, under mu. Routing reads teethArmed, never the
  // wrapper: an attach posts its wrapper as a pending install, and the thread that uses
  // the pass takes it between two of its frames.
  bool teethArmed = false;
  std::deque<PasteJob> teethQueue;
  uint64_t teethEpoch = 0;  // +1 per successful attach
  uint64_t teethDelivered = 0, teethFailures = 0;
  std::string teethError, teethGeometry;
  struct TessStats {
    uint64_t frames = 0;
    double meanSum = 0, max = 0;
  } teethStats;  // the pass's statistics, published after each of its results
  std::unique_ptr<ka::tessera::StreamBorrow> pendingBorrow;
  uint64_t pendingEpoch = 0, pendingGen = 0;
  // The pass in use and its hold: the state-machine thread's (synchronous route) or the
  // teeth thread's (pipelined route) alone.
  std::unique_ptr<ka::tessera::StreamBorrow> borrow;
  uint64_t borrowEpoch = 0;
  bool tessLatched = false;  // this thread latched the pass it uses
  uint64_t teethGen = 0, heldGen = 0;
  double heldEnqueueMs = 0, heldUttStartMs = 0;
  std::vector<float> heldCrop;
  bool heldValid = false;
  bool heldCounted = false;  // the scheduler counted the held frame as accepted
  int32_t heldKind = 0, heldIndex = 0, heldSpeechNo = -1;
  ka::utt::Expr heldExpr{};
  ka::tessera::FrameResult tessResult;

  double stageAMs = 0, pasteWallMs = 0, stageBMs = 0, stageCMs = 0, deliverLatMs = 0;
  uint64_t jobsC = 0, speechDelivered = 0, stageAN = 0, jobsB = 0;
  double stageAWaitMs = 0, enqueueWaitMs = 0;
  // Frames whose delivery failed (pull, composite or prior step); lets the scheduler
  // pause instead of spinning on a broken source.
  std::atomic<uint64_t> deliveryFailures{0};
  uint64_t deliveryFailuresSeen = 0;  // the scheduler's last look at it

  uint64_t renderFailures = 0;
  std::string renderError;
  bool renderFatal = false;

  std::mutex dispatchMu;
  std::condition_variable dispatchCv;
  bool requestPosted = false, responseReady = false, dispatchStop = false;
  bool schedRelease = false;  // shutdown: the scheduler stops waiting for an answer
  Request request;
  Response response;

  std::thread runThread, warmThread, dispatchThread;
  std::unique_ptr<ka::Renderer> steady;
  std::vector<float> base;

  // Scheduler state: the state-machine thread's alone (state is read by get_stats).
  uint64_t runGen = 0;
  std::atomic<int32_t> state{0};
  int32_t idleCursor = 0;
  bool uttOpen = false, endKnown = false, speechStarted = false;
  int32_t speechNo = 0;
  double uttStartMs = 0;
  int32_t rampLeft = 0, rampLen = 0;
  ka::utt::Expr rampDelta{}, lastExpr{};
  int32_t lastIndex = 0;
  bool outstanding = false, resetNext = false, finishSent = false;
  uint64_t requestGen = 0;
  int32_t received = 0, modelRemaining = 0, modelTotal = -1, hybridPhase = 0, lastEagerSent = -1;
  std::vector<float> speechAudio;
  int32_t requestMaxFrames = 0;
  int32_t emptyAfterFinish = 0;
  bool closeUtt = false;  // the engine failed: close the open utterance

  int32_t bufCap = ka::utt::kBufCap, bufConsumed = 0, bufCount = 0;
  std::vector<int32_t> bufIdx;
  std::vector<float> bufXs, bufXd;

  ka_utt(ka_ctx* ctx, const ka_utt_opts& opts);
  ~ka_utt();
  ka_utt(const ka_utt&) = delete;
  ka_utt& operator=(const ka_utt&) = delete;

  void warm();
  void dispatchLoop();
  bool collectJob();
  void noteRenderFail(const char* stage, const char* what, bool fatal);
  void run();
  // Both return false when the pass should pause before trying again.
  bool renderSpeech(int k, ka::Renderer* steadyNow);
  bool produceRamp();

  // dst becomes a copy of the 3 x S x S crop, in a kept buffer when there is one.
  void copyCrop(std::vector<float>& dst, const float* crop);
  // Keeps v's buffer for a later copyCrop; v is left empty.
  void recycleCrop(std::vector<float>& v);

  bool enqueue(const float* crop, int kind, int index, int speechNo, const float* expr, double* ms);
  bool enqueueRaw(const float* crop, int kind, int index, int speechNo, const float* expr, double* ms);
  bool enqueuePipe(const float* crop, int kind, int index, int speechNo, const float* expr, double* ms);
  void pasteLoop();
  void pasteInto(const float* crop, int kind, int index, int speechNo, const float* expr, uint64_t gen,
                 double enqueueMs, double uttStart);
  void pushPaste(const float* crop, int kind, int index, int speechNo, const float* expr, uint64_t gen,
                 double enqueueMs, double uttStart);

  // Teeth stage.
  bool enqueueTess(const float* crop, int kind, int index, int speechNo, const float* expr, double* ms);
  bool tessStep(const float* crop, int kind, int index, int speechNo, const float* expr, double* ms);
  bool tessDrain(double* ms);
  void tessDropHold();
  void tessLoop();
  void tessStage(PasteJob& job);
  bool tessEmitHeldP(const ka::tessera::FrameResult& r);
  bool tessDrainP();
  enum class TessOutcome { Served, Skipped, Threw };
  bool tessRecord(TessOutcome o, const std::string& text);
  void tessSwap();
  void tessDeliverHeld(double* ms);
  void tessHold(const float* crop, int kind, int index, int speechNo, const float* expr, bool counted);

 private:
  // One pass of the scheduler, by the groups of its steps.
  struct PassView {
    std::vector<float> audio;  // taken from pendingAudio
    bool endMark = false, tookPush = false;
    double tookFirstMs = 0, lastPush = 0, firstPush = 0;
    ka::utt::Engine* eng = nullptr;
    ka::Renderer* st = nullptr;
    uint64_t gen = 0;
    int fill = 0, queued = 0;
  };
  enum class PassNext { AfterRender, Step12, Pause, Idle, End };
  bool passSnapshot(PassView& v);
  void passInterrupt(PassView& v);
  void passIntake(const PassView& v);
  int passRequest(const PassView& v);
  bool passDone() const;
  PassNext passDecide(const PassView& v, int b);
  void passFinish(PassNext next, const PassView& v, bool got);

  void stopThreads();
  bool pass();
  void waitPass(bool pause = false);
  bool idleFrame();
  bool teethLatched();
  void clearUtteranceCounts();
  void endUtterance();
  int wrapNT(long long x) const;
  bool fillSlot(Slot& s, const float* crop, int index);
};
