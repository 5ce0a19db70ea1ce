// The utterance runtime: options, construction, readiness, destruction, the model worker,
// host calls, the output ring, idle frames on both paste routes and delivery failures.
#include <cmath>
#include <limits>
#include <sstream>

#include <gmock/gmock.h>

#include "utt_harness.h"

namespace {

using namespace utt_test;
using ka_test::EnvVar;
using testing::HasSubstr;
using testing::StartsWith;

// Each row feeds raw host options to normaliseOptions, with a default thread count of 3, and
// checks every normalised field. The table shows these rules. A non-positive thread count takes
// that default, and a non-positive ramp becomes 6 for the end ramp or 4 for the interrupt ramp. A
// silence of 0 becomes 600, 1.5 becomes 1500 and a negative value is kept. An eager of 0 or below
// becomes -1, except -2, which also turns hybrid on.
TEST(UttOptions, NormalisationTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    int threads;
    const char* ep;
    const char* steady;
    int eager;
    double silence;
    int endRamp, intRamp;
    // Two environment values are set around each row, and nullptr means the variable stays unset
    // for that row.
    const char* envSteady;  // nullptr: unset
    const char* envHybrid;
    // expected
    int xThreads;
    const char* xEp;
    const char* xSteady;
    int xEager;
    bool xHybrid;
    double xSilence;  // NaN: NaN
    int xEnd, xInt;
  };
  // Row order matches the struct: the raw inputs first, then the two environment values, then the
  // expected threads, engine provider, steady key, eager, hybrid flag, silence, end ramp and
  // interrupt ramp.
  const Case cases[] = {
      {"defaults", 0, nullptr, nullptr, 0, 0, 0, 0, nullptr, nullptr, 3, "", "b24_fp32", -1, false, 600, 6, 4},
      {"given values", 2, "coreml", "b8", 5, 1.5, 3, 2, nullptr, nullptr, 2, "coreml", "b8", 5, false, 1500, 3, 2},
      {"empty steady key", -4, "", "", -7, -1, -1, -3, nullptr, nullptr, 3, "", "b24_fp32", -1, false, -1, 6, 4},
      {"env steady replaces", 0, nullptr, "b8", 0, 0, 0, 0, "b4", nullptr, 3, "", "b4", -1, false, 600, 6, 4},
      {"env steady empty", 0, nullptr, "b8", 0, 0, 0, 0, "", nullptr, 3, "", "", -1, false, 600, 6, 4},
      {"steady none", 0, nullptr, "-", 0, 0, 0, 0, nullptr, nullptr, 3, "", "-", -1, false, 600, 6, 4},
      {"eager -2 hybrid", 0, nullptr, nullptr, -2, 0, 0, 0, nullptr, nullptr, 3, "", "b24_fp32", -1, true, 600, 6, 4},
      {"eager -2 beats env 0", 0, nullptr, nullptr, -2, 0, 0, 0, nullptr, "0", 3, "", "b24_fp32", -1, true, 600, 6, 4},
      {"fixed eager beats env", 0, nullptr, nullptr, 5, 0, 0, 0, nullptr, "1", 3, "", "b24_fp32", 5, false, 600, 6, 4},
      {"env hybrid 1", 0, nullptr, nullptr, 0, 0, 0, 0, nullptr, "1", 3, "", "b24_fp32", -1, true, 600, 6, 4},
      {"env hybrid 0", 0, nullptr, nullptr, -1, 0, 0, 0, nullptr, "0", 3, "", "b24_fp32", -1, false, 600, 6, 4},
      {"env hybrid 00", 0, nullptr, nullptr, 0, 0, 0, 0, nullptr, "00", 3, "", "b24_fp32", -1, true, 600, 6, 4},
      {"env hybrid empty", 0, nullptr, nullptr, 0, 0, 0, 0, nullptr, "", 3, "", "b24_fp32", -1, false, 600, 6, 4},
      {"NaN timeout", 0, nullptr, nullptr, 0, nan, 0, 0, nullptr, nullptr, 3, "", "b24_fp32", -1, false, nan, 6, 4},
  };
  // The trace names the failing row, because every row runs inside one test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are restored when the row's scope ends, so one row's environment cannot leak
    // into the next.
    EnvVar s("KA_STEADY_MODEL", c.envSteady), h("KA_UTT_HYBRID", c.envHybrid);
    // The motion directory is fixed at "/m" because every row expects it to pass through
    // unchanged.
    ka_utt_opts o{"/m", c.threads, c.ep, c.steady, c.eager, c.silence, c.endRamp, c.intRamp};
    const ka::utt::Options n = ka::utt::normaliseOptions(o, 3);
    EXPECT_EQ(n.motionDir, "/m");
    EXPECT_EQ(n.threads, c.xThreads);
    EXPECT_EQ(n.motionEp, c.xEp);
    EXPECT_EQ(n.steadyModel, c.xSteady);
    EXPECT_EQ(n.eager, c.xEager);
    EXPECT_EQ(n.hybrid, c.xHybrid);
    // NaN never compares equal, so the NaN row is checked with isnan rather than EXPECT_EQ.
    if (std::isnan(c.xSilence))
      EXPECT_TRUE(std::isnan(n.silenceMs));
    else
      EXPECT_EQ(n.silenceMs, c.xSilence);
    EXPECT_EQ(n.endRampFrames, c.xEnd);
    EXPECT_EQ(n.interruptRampFrames, c.xInt);
  }
  // A null motion directory and an empty one are both rejected with the same message.
  for (const char* dir : {static_cast<const char*>(nullptr), ""}) {
    ka_utt_opts o{};
    o.motion_dir = dir;
    EXPECT_EQ(ka_test::errorOf([&] { ka::utt::normaliseOptions(o, 1); }), "opts.motion_dir required");
  }
}

// Engine choice, paste thread, hybrid start mode and target expressions, per motion
// directory and switch.
TEST(UttCreate, ConstructionTable) {
  // The fake factory replaces the engine factory for this test and logs every engine call it
  // receives.
  FakeFactory ff;
  Ctx ctx("nt10");
  struct Case {
    const char* motion;
    const char* pipe;  // KA_UTT_PIPELINE_PASTE
    int eager;
    bool a2x, pipelined;
    size_t baseFloats;
    int lastEager;
  };
  // The rows show that an a2x10 bundle pastes on its own thread by default, while plain10 does
  // not. An unset switch, "0" and "x1" give each bundle's default, and "2" and "-1" turn the paste
  // thread on. For plain10, eager -2 leaves lastEagerSent at 3. The short10, long10, none and
  // plain100 bundles load with an empty base.
  const Case cases[] = {
      {"a2x10", nullptr, 0, true, true, 630, -1},  {"a2x10", "0", 0, true, false, 630, -1},
      {"a2x10", "x1", 0, true, false, 630, -1},    {"plain10", nullptr, 0, false, false, 630, -1},
      {"plain10", "2", 0, false, true, 630, -1},   {"plain10", "-1", -2, false, true, 630, 3},
      {"plain10", "0", 7, false, false, 630, 7},   {"short10", nullptr, 0, false, false, 0, -1},
      {"long10", nullptr, 0, false, false, 0, -1}, {"none", nullptr, 0, false, false, 0, -1},
      {"plain100", nullptr, 0, false, false, 0, -1},
  };
  for (const Case& c : cases) {
    // The trace joins the motion directory and the switch value so a failing row is clear, with
    // "unset" for a null switch.
    SCOPED_TRACE(std::string(c.motion) + " pipe=" + (c.pipe ? c.pipe : "unset"));
    EnvVar p("KA_UTT_PIPELINE_PASTE", c.pipe);
    ka_utt_opts o = opts(c.motion);
    o.eager = c.eager;
    Utt u(ctx.c, o);
    ASSERT_NE(u.u, nullptr);
    EXPECT_EQ(u.u->isA2x, c.a2x ? 1 : 0);
    EXPECT_EQ(u.u->pastePipelined, c.pipelined);
    // The paste thread is joinable exactly when pipelined paste was chosen, so no thread is
    // started on the unpipelined route.
    EXPECT_EQ(u.u->pasteThread.joinable(), c.pipelined);
    EXPECT_EQ(u.u->lastEagerSent, c.lastEager);
    // 630 floats hold 10 frames of 63 values, so base[629] is value 62 of frame 9.
    ASSERT_EQ(u.u->base.size(), c.baseFloats);
    if (c.baseFloats) {
      EXPECT_EQ(u.u->base[0], targetValue(0, 0));
      EXPECT_EQ(u.u->base[629], targetValue(9, 62));
    }
    // Waiting for readiness before the next row means each Utt is destroyed after its engine is
    // published, not mid-load.
    ASSERT_TRUE(waitReady(u));
  }
  const auto calls = ff.log->snapshot();
  // The first row uses the a2x10 bundle, so the first logged call creates the a2x engine from that
  // fixture path.
  EXPECT_EQ(calls[0], "create a2x " + fix("motion/a2x10"));
}

TEST(UttCreate, RefusalsAndOneRuntimePerContext) {
  FakeFactory ff;
  Ctx ctx("nt10");
  ka_utt_opts o = opts("plain10");
  // A null context or null options is refused before anything is allocated, with one shared
  // message.
  EXPECT_EQ(ka_utt_create(nullptr, &o), nullptr);
  EXPECT_STREQ(ka_utt_last_error(), "ka_utt_create: NULL ctx/opts");
  EXPECT_EQ(ka_utt_create(ctx.c, nullptr), nullptr);
  ka_utt_opts none = o;
  none.motion_dir = nullptr;
  EXPECT_EQ(ka_utt_create(ctx.c, &none), nullptr);
  EXPECT_STREQ(ka_utt_last_error(), "ka_utt_create: opts.motion_dir required");
  // An empty directory passed to ka_utt_open reports under the create prefix, so open goes through
  // the same check as create.
  EXPECT_EQ(ka_utt_open(ctx.c, ""), nullptr);
  EXPECT_STREQ(ka_utt_last_error(), "ka_utt_create: opts.motion_dir required");
  {
    Utt first(ctx.c, o);
    // A successful create clears the last error to an empty string.
    EXPECT_STREQ(ka_utt_last_error(), "");
    EXPECT_EQ(ka_utt_create(ctx.c, &o), nullptr);
    EXPECT_THAT(ka_utt_last_error(), StartsWith("ka_utt_create: the context already has a runtime"));
    Ctx other("nt10");
    Utt second(other.c, o);  // another context is free
    EXPECT_NE(second.u, nullptr);
  }
  // Once the first Utt's scope has ended its runtime is destroyed, which frees the context for a
  // new runtime.
  Utt again(ctx.c, o);  // released by destroy
  EXPECT_NE(again.u, nullptr);
  // Destroying a null handle must return without effect.
  ka_utt_destroy(nullptr);
}

TEST(UttCreate, ThreadStartFailureStopsStartedThreads) {
  FakeFactory ff;
  Ctx ctx("nt10");
  // The thread count is recorded before any runtime exists, so each failed create can be checked
  // for threads it left running.
  const int baseline = threadCount();
  for (const char* which : {"run", "warm", "dispatch", "paste"}) {
    SCOPED_TRACE(which);
    const std::string name = which;
    // The hook throws only for the named thread, so every thread started before it must be stopped
    // by the failing create.
    ka::utt::setThreadStartHook([name](const char* t) {
      if (name == t) throw std::runtime_error(std::string("cannot start the ") + t + " thread");
    });
    EnvVar p("KA_UTT_PIPELINE_PASTE", "1");
    ka_utt_opts o = opts("plain10");
    EXPECT_EQ(ka_utt_create(ctx.c, &o), nullptr);
    EXPECT_EQ(std::string(ka_utt_last_error()), "ka_utt_create: cannot start the " + name + " thread");
    // Started threads may take a moment to exit after create returns, so the count is polled
    // rather than read once.
    EXPECT_TRUE(waitFor([&] { return threadCount() == baseline; })) << threadCount() << " vs " << baseline;
    EXPECT_EQ(ff.log->live.load(), 0);  // an engine that loaded meanwhile is destroyed
  }
  // Started in this order: state machine, warm-up, model worker, paste.
  std::vector<std::string> order;
  // With a hook that never throws, it just records start order for the successful create below.
  ka::utt::setThreadStartHook([&](const char* t) { order.push_back(t); });
  {
    EnvVar p("KA_UTT_PIPELINE_PASTE", "1");
    ka_utt_opts o = opts("plain10");
    Utt u(ctx.c, o);
    EXPECT_NE(u.u, nullptr);
  }
  // Clearing the hook keeps later tests from inheriting it.
  ka::utt::setThreadStartHook({});
  EXPECT_THAT(order, testing::ElementsAre("run", "warm", "dispatch", "paste"));
}

TEST(UttReady, ZeroThenOneAfterWarmUpWithSteadyPublished) {
  Script s;
  s.holdCreate = true;  // still warming up when asked, however slow this thread is
  FakeFactory ff(s);
  Ctx ctx("nt10");
  Utt u(ctx.c, opts("plain10", "b24_fp32"));
  // With the engine creation held in the fake, ready must report 0 rather than 1 or -1.
  EXPECT_EQ(ka_utt_ready(u), 0);
  ff.releaseCreate();
  ASSERT_TRUE(waitReady(u));
  std::lock_guard<std::mutex> lk(u.u->mu);
  ASSERT_NE(u.u->steady, nullptr);  // published together with the engine
  EXPECT_EQ(u.u->steady->batch(), 24);
  EXPECT_EQ(u.u->renderFailures, 0u);
  // The last engine call sets eager to -1, the normalised default, once warm-up has finished.
  EXPECT_EQ(ff.log->snapshot().back(), "set_eager -1");
}

// A steady director that cannot be built is silently absent: speech renders singly.
TEST(UttReady, MissingSteadyDirectorIsNoFailure) {
  FakeFactory ff;
  Ctx ctx("nosteady");
  Utt u(ctx.c, opts("plain10", "b24_fp32"));
  ASSERT_TRUE(waitReady(u));
  {
    std::lock_guard<std::mutex> lk(u.u->mu);
    EXPECT_EQ(u.u->steady, nullptr);
  }
  // 30 frames of 640 samples each must give exactly 30 speech frames without the steady director.
  push(u, 30 * 640);
  ka_utt_end_utterance(u);
  auto frames = pullUntil(u, [](const std::vector<Frame>& f) { return countKind(f, 1) == 30; });
  EXPECT_EQ(countKind(frames, 1), 30);
  int r = 1;
  uint64_t failures = 1;
  // The status text stays empty and the failure count stays zero: a missing director is not
  // counted as a failure.
  EXPECT_EQ(status(u, &r, &failures), "");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(failures, 0u);
}

// A warm-up frame that fails is recorded, not fatal; the engine is still published.
TEST(UttReady, WarmUpFailureIsNotFatal) {
  FakeFactory ff;
  Ctx ctx("warmfail10", "conefail");
  Utt u(ctx.c, opts("plain10"));
  ASSERT_TRUE(waitReady(u));
  int r = 1;
  uint64_t failures = 0;
  // The message is prefixed with the provider and the stage that failed.
  EXPECT_THAT(status(u, &r, &failures), StartsWith("ep=cpu warm-up: "));
  EXPECT_EQ(r, 0);
  EXPECT_EQ(failures, 1u);
}

TEST(UttReady, EngineFailuresGiveMinusOneWithTheMessage) {
  Ctx ctx("nt10");
  struct Case {
    const char* name;
    bool fail;
    // nt is the number of source frames the scripted engine reports, checked against the 10 frames
    // of the nt10 bundle.
    int nt;
    const char* message;  // nullptr: ready 1
  };
  const Case cases[] = {
      {"engine refuses", true, 10, "ka_motion_create: scripted failure"},
      {"more source frames than NT", false, 11, "ka_utt: the engine walks 11 source frames, the bundle has 10"},
      {"fewer source frames than NT", false, 4, "ka_utt: the engine walks 4 source frames, the bundle has 10"},
      {"as many source frames as NT", false, 10, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.fail = c.fail;
    s.nt = c.nt;
    FakeFactory ff(s);
    Utt u(ctx.c, opts("plain10"));
    // Readiness leaves 0 either way, so the test waits for any non-zero value before checking
    // which one.
    ASSERT_TRUE(waitFor([&] { return ka_utt_ready(u) != 0; }));
    if (!c.message) {
      EXPECT_EQ(ka_utt_ready(u), 1);
      continue;
    }
    // This sets a different last error, so the next check proves that ready() writes the engine
    // message itself.
    ka_utt_create(nullptr, nullptr);  // something else in the last error first
    EXPECT_EQ(ka_utt_ready(u), -1);
    EXPECT_STREQ(ka_utt_last_error(), c.message);
    // The failed or mismatched engine has been destroyed, leaving no live engine.
    EXPECT_EQ(ff.log->live.load(), 0);
    // Idle frames still flow; pushed speech never opens an utterance.
    push(u, 6400);
    ka_utt_end_utterance(u);
    // Ten frames' worth of speech is pushed, yet all 12 pulled frames are idle and no utterance is
    // counted.
    auto frames = pullUntil(u, [](const std::vector<Frame>& f) { return f.size() >= 12; });
    ASSERT_EQ(frames.size(), 12u);
    for (const Frame& f : frames) EXPECT_EQ(f.info.kind, 0);
    ka_utt_stats st;
    ka_utt_get_stats(u, &st);
    EXPECT_EQ(st.utterances, 0u);
    EXPECT_EQ(st.state, 0);
  }
  // A null handle reads as failed, -1.
  EXPECT_EQ(ka_utt_ready(nullptr), -1);
}

TEST(UttDestroy, DuringSlowWarmUpReturnsToBaselineThreads) {
  Ctx ctx("nt10");
  const int baseline = threadCount();
  // The delays range from instant to well past the sleep below, so destroy lands at different
  // points of the load.
  for (int delay : {0, 1, 5, 20, 60, 150}) {
    SCOPED_TRACE(delay);
    Script s;
    s.createDelayMs = delay;
    FakeFactory ff(s);
    {
      // Odd delays use the paste thread and even ones do not, so both routes are destroyed
      // mid-warm-up.
      EnvVar p("KA_UTT_PIPELINE_PASTE", delay % 2 ? "1" : "0");
      // Delays over 20 ms also ask for the steady director, while "-" leaves it out.
      ka_utt_opts o = opts("plain10", delay > 20 ? "b24_fp32" : "-");
      ka_utt* u = ka_utt_create(ctx.c, &o);
      ASSERT_NE(u, nullptr);
      // Sleeping half the delay makes destroy arrive while the scripted engine creation is usually
      // still running.
      std::this_thread::sleep_for(std::chrono::milliseconds(delay / 2));
      ka_utt_destroy(u);
    }
    EXPECT_EQ(ff.log->created.load(), 1);  // the load was waited for ...
    EXPECT_EQ(ff.log->live.load(), 0);     // ... and its engine destroyed
    EXPECT_TRUE(waitFor([&] { return threadCount() == baseline; })) << threadCount() << " vs " << baseline;
  }
}

// The model worker calls the engine in the channel's order: reset first in an utterance,
// then push, finish, avail, pull of min(room, avail) and total; the answers' frames come
// out in order.
TEST(UttWorker, CallOrderAndAnswers) {
  FakeFactory ff;
  Ctx ctx("nt10");
  Utt u(ctx.c, opts("plain10"));
  ASSERT_TRUE(waitReady(u));
  // One idle frame is pulled first, so the calls checked below belong to the utterance and not to
  // start-up.
  Frame idle;
  ASSERT_TRUE(pullOne(u, idle));
  ASSERT_EQ(idle.info.kind, 0);
  // 5 * 640 - 100 samples still give five speech frames, so the partial last frame is rendered.
  push(u, 5 * 640 - 100);
  ka_utt_end_utterance(u);
  auto frames = pullUntil(u, [](const std::vector<Frame>& f) {
    int speech = 0;
    for (const Frame& x : f) speech += x.info.kind == 1;
    return speech == 5;
  });
  std::vector<int> spoken;
  for (const Frame& f : frames)
    if (f.info.kind == 1) spoken.push_back(f.info.index);
  ASSERT_EQ(spoken.size(), 5u);
  const auto calls = ff.log->snapshot();
  // From the first reset on: request blocks of [reset] [push] [finish] avail [pull] total.
  size_t i = 0;
  while (i < calls.size() && calls[i].rfind("reset", 0) != 0) ++i;
  ASSERT_LT(i, calls.size());
  // The reset line carries the starting source index after "reset ", and speech frame k is index
  // (start + k) mod 10.
  const int start = std::stoi(calls[i].substr(6));
  EXPECT_EQ(calls[i], "reset " + std::to_string(start) + " 1 1");
  for (int k = 0; k < 5; ++k) EXPECT_EQ(spoken[size_t(k)], (start + k) % 10);
  int pushedSamples = 0, finishes = 0;
  bool finished = false;
  // prev holds the preceding call, so each call can be checked against the one allowed to come
  // before it.
  std::string prev = calls[i++];
  int lastAvail = 0;
  for (; i < calls.size(); ++i) {
    const std::string& c = calls[i];
    SCOPED_TRACE(prev + " -> " + c);
    if (c.rfind("push", 0) == 0) {
      EXPECT_FALSE(finished);
      // Audio is pushed only right after the reset or after a completed block ending in total, and
      // never after finish.
      EXPECT_TRUE(prev.rfind("reset", 0) == 0 || prev == "total");
      pushedSamples += std::stoi(c.substr(5));
    } else if (c == "finish") {
      ++finishes;
      finished = true;
    } else if (c.rfind("avail", 0) == 0) {
      EXPECT_TRUE(prev == "total" || prev == "finish" || prev.rfind("push", 0) == 0 || prev.rfind("reset", 0) == 0);
      lastAvail = std::stoi(c.substr(6));
    } else if (c.rfind("pull", 0) == 0) {
      EXPECT_EQ(prev.rfind("avail", 0), 0u);
      EXPECT_GE(lastAvail, 1);
      // Each pull asks for the smaller of 32 and the last avail, so it never asks for more than
      // the engine has ready.
      EXPECT_EQ(std::stoi(c.substr(5)), std::min(32, lastAvail));
    } else if (c == "total") {
      EXPECT_TRUE(prev.rfind("avail", 0) == 0 || prev.rfind("pull", 0) == 0);
    } else {
      ADD_FAILURE() << "unexpected call " << c;
    }
    prev = c;
  }
  // Every pushed sample reaches the engine once, and finish is sent once for the utterance.
  EXPECT_EQ(pushedSamples, 5 * 640 - 100);
  EXPECT_EQ(finishes, 1);
}

TEST(UttHost, CallContracts) {
  FakeFactory ff;
  Ctx ctx("nt10");
  Utt u(ctx.c, opts("plain10"));
  ASSERT_TRUE(waitReady(u));
  std::vector<uint8_t> buf(kFrameBytes);
  ka_utt_frame_info info{};
  const int16_t pcm[4] = {-32768, 32767, 0, 1};

  struct Case {
    const char* name;
    std::function<int()> call;
    int result;
    // Only the bad-argument cases write a message; the null-handle queries return 0 silently.
    const char* message;  // nullptr: the last error is left as it was
  };
  const Case cases[] = {
      {"push NULL handle", [&] { return ka_utt_push_audio(nullptr, pcm, 4); }, 0, "ka_utt_push_audio: bad args"},
      {"push NULL pcm", [&] { return ka_utt_push_audio(u, nullptr, 4); }, 0, "ka_utt_push_audio: bad args"},
      {"push n -1", [&] { return ka_utt_push_audio(u, pcm, -1); }, 0, "ka_utt_push_audio: bad args"},
      {"pull NULL handle", [&] { return ka_utt_pull_frame(nullptr, buf.data(), buf.size(), &info); }, 0,
       "ka_utt_pull_frame: bad args"},
      {"pull NULL out", [&] { return ka_utt_pull_frame(u, nullptr, buf.size(), &info); }, 0,
       "ka_utt_pull_frame: bad args"},
      {"frames_available NULL", [&] { return ka_utt_frames_available(nullptr); }, 0, nullptr},
      {"render_status NULL", [&] { return ka_utt_render_status(nullptr, nullptr, 0, nullptr); }, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A known error is seeded first, so an unchanged message can be told apart from a rewritten
    // one.
    ka_utt_create(nullptr, nullptr);
    const std::string before = ka_utt_last_error();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(std::string(ka_utt_last_error()), c.message ? c.message : before);
  }
  // These void calls must accept null handles without crashing.
  ka_utt_end_utterance(nullptr);
  ka_utt_interrupt(nullptr);
  ka_utt_get_stats(nullptr, nullptr);

  // A buffer one byte short keeps the frame.
  ASSERT_TRUE(waitFor([&] { return ka_utt_frames_available(u) > 0; }));
  const int avail = ka_utt_frames_available(u);
  // The pull is refused, and the frame stays in the ring for the next pull with a full-size
  // buffer.
  EXPECT_EQ(ka_utt_pull_frame(u, buf.data(), kFrameBytes - 1, &info), 0);
  EXPECT_STREQ(ka_utt_last_error(), "ka_utt_pull_frame: buffer too small");
  EXPECT_EQ(ka_utt_frames_available(u), avail);  // idle frames wait for an empty ring
  // The info fields are filled with 77 so each expected value below proves the pull wrote it.
  info = {77, 77, 77, 77};
  ASSERT_EQ(ka_utt_pull_frame(u, buf.data(), kFrameBytes, &info), 1);
  EXPECT_EQ(info.seq, 0u);
  EXPECT_EQ(info.kind, 0);
  EXPECT_EQ(info.speech_no, -1);
  // The frame's index is stamped into the pixels, so decoding that spot must give the same index
  // the info reports.
  EXPECT_EQ(decodeIndex(&buf[(size_t(40) * W + 50) * 3]), info.index);
  ka_utt_stats st;
  ka_utt_get_stats(u, &st);
  EXPECT_EQ(st.frames_pulled, 1u);
  EXPECT_EQ(st.speech_frames_pulled, 0u);

  // An empty ring: 0 without a message (idle frames come one at a time, so pulling as
  // fast as possible meets an empty ring; the bound is on a hang, not a pull count, since
  // a loaded machine may let the scheduler refill the ring between many pulls).
  ka_utt_create(nullptr, nullptr);
  // At most five empty pulls are counted, and the deadline ends the loop if none is ever seen.
  int empties = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
  while (empties < 5 && std::chrono::steady_clock::now() < giveUp) {
    if (ka_utt_pull_frame(u, buf.data(), buf.size(), &info) == 0) {
      ++empties;
      // An empty ring leaves the seeded error in place, so an empty pull is not an error.
      EXPECT_STREQ(ka_utt_last_error(), "ka_utt_create: NULL ctx/opts");
    }
  }
  EXPECT_GT(empties, 0);

  // Samples are scaled by 1/32768 exactly; a push of 0 samples still counts as a push.
  const double t0 = ka::utt::nowMs();
  // A zero-sample push still stamps the push times and marks audio as seen.
  ASSERT_EQ(ka_utt_push_audio(u, pcm, 0), 1);
  {
    std::lock_guard<std::mutex> lk(u.u->mu);
    EXPECT_GE(u.u->lastPushMs, t0);
    EXPECT_TRUE(u.u->audioSeen);
    EXPECT_GE(u.u->firstPushMs, t0);
  }
  ASSERT_EQ(ka_utt_push_audio(u, pcm, 4), 1);
  // The samples reach the fake engine on the worker thread, so the test waits until four floats
  // are logged.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lk(ff.log->m);
    return ff.log->pushed.size() >= 4;
  }));
  {
    std::lock_guard<std::mutex> lk(ff.log->m);
    // -32768 maps to exactly -1.0 and 32767 to 32767/32768, so positive samples never reach 1.0.
    EXPECT_EQ(ff.log->pushed[0], -1.0f);
    EXPECT_EQ(ff.log->pushed[1], 32767.0f / 32768.0f);
    EXPECT_EQ(ff.log->pushed[2], 0.0f);
    EXPECT_EQ(ff.log->pushed[3], 1.0f / 32768.0f);
  }

  // The render-failure text: cap 1 writes only the terminator, NULL msg still reports.
  u.u->noteRenderFail("warm-up", "scripted", false);
  u.u->noteRenderFail("render", nullptr, true);
  char msg[64];
  std::memset(msg, 'x', sizeof msg);
  uint64_t failures = 0;
  // With a cap of 1, only the terminator is written, msg[1] keeps its 'x', and the return is still
  // -1.
  EXPECT_EQ(ka_utt_render_status(u, msg, 1, &failures), -1);
  EXPECT_EQ(msg[0], 0);
  EXPECT_EQ(msg[1], 'x');
  EXPECT_EQ(failures, 2u);
  failures = 0;
  EXPECT_EQ(ka_utt_render_status(u, nullptr, 64, &failures), -1);
  EXPECT_EQ(failures, 2u);
  std::memset(msg, 'x', sizeof msg);
  // A cap of 10 writes 9 characters plus the terminator and leaves msg[10] untouched.
  EXPECT_EQ(ka_utt_render_status(u, msg, 10, nullptr), -1);
  EXPECT_EQ(std::string(msg), "ep=cpu re");
  EXPECT_EQ(std::string(msg, 10), std::string("ep=cpu re\0", 10));
  EXPECT_EQ(msg[10], 'x');
  // The full text shows the latest failure, with "unknown failure" standing in for the null
  // message.
  EXPECT_EQ(status(u), "ep=cpu render: unknown failure");
}

TEST(UttHost, FreshStatsAreZero) {
  Script s;
  s.holdCreate = true;  // read while the warm-up is still under way
  FakeFactory ff(s);
  Ctx ctx("nt10");
  Utt u(ctx.c, opts("plain10"));
  // Release is declared after u, so its destructor runs first and frees the held creation before
  // destroy waits on it.
  struct Release {
    FakeFactory& f;
    ~Release() { f.releaseCreate(); }  // before the runtime's destroy waits for its creation
  } release{ff};
  ka_utt_stats st;
  // Filling with 0xff means every zero read below was written by get_stats.
  std::memset(&st, 0xff, sizeof st);
  ka_utt_get_stats(u, &st);
  EXPECT_EQ(st.frames_pulled, 0u);
  EXPECT_EQ(st.speech_frames_pulled, 0u);
  EXPECT_EQ(st.utterances, 0u);
  EXPECT_EQ(st.first_frame_ms, 0.0);
  EXPECT_EQ(st.render_ms_avg, 0.0);
  EXPECT_EQ(st.state, 0);
  int r = 1;
  uint64_t failures = 9;
  // Before warm-up ends, status is empty, ready is 0 and failures are 0.
  EXPECT_EQ(status(u, &r, &failures), "");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(failures, 0u);
}

// Idle frames are the bundle's own target frames, unrendered, on both paste routes.
TEST(UttIdle, FramesEqualTheTargetFramesOnBothRoutes) {
  FakeFactory ff;
  for (const char* pipe : {"0", "1"}) {
    SCOPED_TRACE(std::string("pipelined=") + pipe);
    EnvVar p("KA_UTT_PIPELINE_PASTE", pipe);
    // ref is a second context on the same bundle, used only to read the target frames to compare
    // against.
    Ctx ctx("nt10"), ref("nt10");
    Utt u(ctx.c, opts("plain10"));
    // Thirteen frames pass the 10-frame bundle, so the test also checks that the index wraps back
    // to 0.
    auto frames = pullUntil(u, [](const std::vector<Frame>& f) { return f.size() >= 13; });
    ASSERT_EQ(frames.size(), 13u);
    for (size_t k = 0; k < frames.size(); ++k) {
      const Frame& f = frames[k];
      SCOPED_TRACE(k);
      EXPECT_EQ(f.info.kind, 0);
      EXPECT_EQ(f.info.speech_no, -1);
      EXPECT_EQ(f.info.seq, k);
      EXPECT_EQ(f.info.index, int(k % 10));
      EXPECT_EQ(f.pixIndex, f.info.index);
      const uint8_t* t = ka_target_frame(ref.c, f.info.index);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(std::memcmp(f.rgb.data(), t, kFrameBytes), 0);
    }
    std::lock_guard<std::mutex> lk(u.u->mu);
    EXPECT_TRUE(u.u->lastPulled.valid);
    // After idle frames, the last pulled frame is valid and all its expression values are zero.
    for (float v : u.u->lastPulled.expr) EXPECT_EQ(v, 0.0f);
  }
}

// A target frame that cannot be decoded is a fatal paste failure; the runtime goes on.
TEST(UttIdle, BrokenTargetFrameIsRecordedAndSkipped) {
  FakeFactory ff;
  for (const char* pipe : {"0", "1"}) {
    SCOPED_TRACE(std::string("pipelined=") + pipe);
    EnvVar p("KA_UTT_PIPELINE_PASTE", pipe);
    Ctx ctx("trunc10");
    Utt u(ctx.c, opts("plain10"));
    // Frames before the broken one arrive (the cursor decodes ahead, so it may fail
    // before frame 2 is asked for); then the failure is recorded.
    int r = 0;
    uint64_t failures = 0;
    // Frames are pulled until status reports -1, which is the point the broken target frame was
    // met.
    auto frames = pullUntil(u, [&](const std::vector<Frame>&) {
      status(u, &r, &failures);
      return r == -1;
    });
    ASSERT_EQ(r, -1);
    ASSERT_GE(frames.size(), 2u);
    ASSERT_LE(frames.size(), 3u);
    // The frames that did arrive are target frames 0, 1 and possibly 2, in order.
    for (size_t k = 0; k < frames.size(); ++k) EXPECT_EQ(frames[k].pixIndex, int(k));
    EXPECT_THAT(status(u), StartsWith("ep=cpu paste: "));
    EXPECT_GE(failures, 1u);
    // A cursor that failed refuses every later pull: the failures keep being recorded,
    // paced rather than spun.
    const FailureWindow w = failureWindow(u, 100);
    EXPECT_GT(w.after, w.before);
    // The bound of 150 failures per 100 ms shows the retries are paced, not spun in a busy loop.
    EXPECT_LE(double(w.after - w.before), 150.0 * w.ms / 100.0);  // at most one or two per 2 ms pause
  }
}

TEST(UttRing, EightFramesWaitForThePullAndInterruptDropsThem) {
  for (const char* pipe : {"0", "1"}) {
    SCOPED_TRACE(std::string("pipelined=") + pipe);
    EnvVar p("KA_UTT_PIPELINE_PASTE", pipe);
    Script s;
    s.holdUntilFinish = 0;
    FakeFactory ff(s);
    Ctx ctx("nt10");
    Utt u(ctx.c, opts("plain10"));
    ASSERT_TRUE(waitReady(u));
    // On the paste thread a second idle frame may be under way when the first shows.
    ASSERT_TRUE(waitFor([&] { return ka_utt_frames_available(u) >= 1; }));
    push(u, 40 * 640);
    ka_utt_end_utterance(u);
    // Forty frames' worth of speech is queued, yet the ring stops at 8 frames until the host
    // pulls.
    ASSERT_TRUE(waitFor([&] { return ka_utt_frames_available(u) == 8; }));
    // After 30 ms the ring is still at 8, so the worker does not overrun it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(ka_utt_frames_available(u), 8);
    std::vector<Frame> got;
    for (int k = 0; k < 8; ++k) {
      Frame f;
      ASSERT_TRUE(pullOne(u, f));
      EXPECT_EQ(f.info.seq, uint64_t(k));
      got.push_back(f);
    }
    size_t idle = 0;
    while (idle < got.size() && got[idle].info.kind == 0) ++idle;
    EXPECT_GE(idle, 1u);
    EXPECT_LE(idle, 2u);
    for (size_t k = idle; k < 8; ++k) {
      EXPECT_EQ(got[k].info.kind, 1);
      // Speech frames are numbered from 0 within the utterance, right after the leading idle
      // frames.
      EXPECT_EQ(got[k].info.speech_no, int(k - idle));
    }
    // The worker refills the ring to 8, so the interrupt below has eight undelivered frames to
    // drop.
    ASSERT_TRUE(waitFor([&] { return ka_utt_frames_available(u) == 8; }));
    ka_utt_interrupt(u);
    // After the interrupt: the ramp from the last pulled speech frame, then idle; the
    // sequence numbers skip the dropped frames; no speech frame of the old generation.
    auto after = pullUntil(u, [](const std::vector<Frame>& f) { return f.size() >= 6; });
    ASSERT_EQ(after.size(), 6u);
    // Frames 0 to 7 were pulled and 8 to 15 were dropped, so numbering continues at 16.
    EXPECT_EQ(after[0].info.seq, 16u);  // the eight frames in the ring (8..15) were dropped
    // Four interrupt-ramp frames come first, matching the normalised interrupt ramp of 4, then
    // idle resumes.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(after[size_t(k)].info.kind, 2) << k;
    EXPECT_EQ(after[4].info.kind, 0);
    // The ramp starts at the source index after the last speech frame the host pulled, not after
    // the dropped ones.
    EXPECT_EQ(after[0].info.index, (got[7].info.index + 1) % 10);
  }
}

TEST(UttReport, StageLines) {
  FakeFactory ff;
  Ctx ctx("nt10");
  // The stage-report variable is set for the whole test, so every runtime below prints its stage
  // lines on destroy.
  EnvVar r("KA_UTT_STAGE_REPORT", "");
  for (const char* pipe : {"0", "1"}) {
    SCOPED_TRACE(pipe);
    EnvVar p("KA_UTT_PIPELINE_PASTE", pipe);
    // stderr is captured across the runtime's whole life, because the report appears when it is
    // destroyed.
    ka_test::StderrCapture cap;
    {
      Utt u(ctx.c, opts("plain10"));
      ASSERT_TRUE(waitReady(u));
      push(u, 3 * 640);
      ka_utt_end_utterance(u);
      // Pulling until a ramp frame appears shows the three speech frames have been delivered.
      auto f = pullUntil(u, [](const std::vector<Frame>& f) {
        for (const Frame& x : f)
          if (x.info.kind == 2) return true;
        return false;
      });
      ASSERT_FALSE(f.empty());
    }
    std::string text;
    std::istringstream lines(cap.take());
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("[ka_utt-stage]", 0) == 0) text += line + "\n";
    // Without the paste thread the counted queue never runs, so the report says it measured
    // nothing rather than printing zeros.
    if (*pipe == '0') {
      EXPECT_EQ(text,
                "[ka_utt-stage] MEASURED NOTHING \xe2\x80\x94 the stage report was asked for and the paste-job counter "
                "never advanced (pipe=0 jobsB=0 jobsC=0, 0 speech frames delivered). stageA/stageB/stageC and the "
                "deliver latency are NOT reported rather than reported as zero: on this path the paste does not run "
                "through the counted queue.\n");
    } else {
      // With the paste thread, stage C counts at least one job and the times are given over the 3
      // speech frames, while stage B stays at zero.
      EXPECT_THAT(text, testing::MatchesRegex(
                            "\\[ka_utt-stage\\] pipe=0 jobsB=0 jobsC=[1-9][0-9]* stageA_ms=[0-9.]+ "
                            "stageA_work_ms=[0-9.]+ stageA_wait_ms=[0-9.]+ stageB_ms=0\\.000 stageC_ms=[0-9.]+ "
                            "deliver_lat_ms=[0-9.]+ over 3 speech frames\n"));
    }
  }
}

}  // namespace
