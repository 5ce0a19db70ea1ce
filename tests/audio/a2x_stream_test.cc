// Streaming on the legacy speech encoder: which window fills which frame, the encoder's
// chunks, mask and position rows (through the probe encoder), decoder failures, the
// silence prime and the offline deltas.
#include <atomic>

#include "a2x_test_util.h"
#include "audio/ka_a2x.h"
#include "audio/ka_w2v.h"

namespace {
using namespace a2xt;

// delta[1] is channel 1 of layer 0: the frame's index inside the window that filled it,
// over 256.
int windowFrame(const Triples& t, int f) { return int(std::lround(t.delta(f, 1) * 256.0f)); }

// delta[0] is the frame's power / 16 after binary16 rounding; the reference sums in double.
void expectPower(float got, float want) { EXPECT_NEAR(got, want, 2e-3 * std::fabs(want) + 1e-7); }

// Window 0 ends at frame 200 on this run (frames 200 onward come from window 100), so with 152
// then 304 ready frames the test sees one window finish part way and another start.
TEST(A2xWindows, LegacyWindowsWhileStreaming) {
  Engine e = make(fx("basic"));
  ASSERT_TRUE(e);
  std::vector<float> x = speech(640 * 320);
  // R = 152 ready frames, 12 held back: window 0 fills frames 0..139 and stays pending.
  ka_a2x_push(e.get(), x.data(), 152 * 640);
  // t is reused across both drains, so its frame count is cumulative: 140 after the first push and
  // 292 after the second.
  Triples t;
  drain(e.get(), t);
  ASSERT_EQ(t.frames(), 140) << ka_a2x_last_error();
  EXPECT_EQ(e->feat_frames, 140);
  // win_next stays 0 because window 0 is still pending, which is why the second push reruns window
  // 0 for frames 140..199.
  EXPECT_EQ(e->win_next, 0);
  // R = 304: window 0 runs again for 140..199 only; window 100 fills 200..291.
  ka_a2x_push(e.get(), x.data() + 152 * 640, 152 * 640);
  drain(e.get(), t);
  ASSERT_EQ(t.frames(), 292);
  EXPECT_EQ(e->feat_frames, 292);
  EXPECT_EQ(e->win_next, 100);
  // Frames below 200 sit at their own index in window 0, and later frames sit at f - 100 in window
  // 100; for example, frame 250 reads 150.
  for (int f = 0; f < 292; ++f) {
    SCOPED_TRACE(f);
    ASSERT_EQ(windowFrame(t, f), f < 200 ? f : f - 100);
  }
  // Frame 139 keeps the power of the first run (97280 samples), frame 140 has the second.
  expectPower(t.delta(139, 0), legacyPower(x, 152 * 640, 0, 139));
  expectPower(t.delta(140, 0), legacyPower(x, 304 * 640, 0, 140));
  // Frame 291 is row 191 of window 100 (291 - 100), computed from all 304 * 640 samples pushed so
  // far.
  expectPower(t.delta(291, 0), legacyPower(x, 304 * 640, 100, 191));
}

TEST(A2xWindows, FinishedWindowsAreComplete) {
  {
    Engine e = make(fx("basic"));
    std::vector<float> x = speech(640 * 120);
    // A piece as large as x pushes everything at once, then finishes and drains.
    Triples t = stream(e.get(), x, x.size());
    // Only the 120 frames backed by audio are delivered, although the window's feature rows run to
    // 200.
    EXPECT_EQ(t.frames(), 120);
    EXPECT_EQ(e->feat_frames, 200);  // the window fills all its rows, past the audio from zeros
    // 9216 values per feature row, for 200 rows.
    EXPECT_GE(e->feat.size(), size_t(200) * 9216);
  }
  Engine e = make(fx("basic"));
  std::vector<float> x = speech(640 * 260);
  // One push of 260 frames followed by finish: finishing releases the frames held back while
  // streaming, so all 260 are delivered.
  ka_a2x_push(e.get(), x.data(), int(x.size()));
  ka_a2x_finish(e.get());
  Triples t;
  drain(e.get(), t);
  ASSERT_EQ(t.frames(), 260);
  EXPECT_EQ(windowFrame(t, 250), 150);  // frame 250 takes window 100
  expectPower(t.delta(250, 0), legacyPower(x, x.size(), 100, 150));
  // Frame 199 is the last frame taken from window 0.
  EXPECT_EQ(windowFrame(t, 199), 199);
}

TEST(A2xWindows, PushSplitsOnTheLegacyPathKeepCounts) {
  // Legacy windows rerun with more audio, so values depend on the split; counts do not.
  std::vector<float> x = speech(640 * 230 + 77);
  std::vector<int> counts;
  std::mt19937 rng(3);
  for (int mode = 0; mode < 3; ++mode) {
    Engine e = make(fx("basic"));
    Triples t;
    std::vector<int> avails;
    size_t at = 0;
    while (at < x.size()) {
      // Mode 0 pushes everything in one call, mode 1 pushes half frames of 320 samples, and mode 2
      // pushes random sizes from 1 to 3000 from a fixed seed, so each run is repeatable.
      size_t n = mode == 0 ? x.size() : mode == 1 ? 320 : 1 + rng() % 3000;
      n = std::min(n, x.size() - at);
      ka_a2x_push(e.get(), x.data() + at, int(n));
      at += n;
    }
    // avails is rebuilt for each mode, so avails[0] is this mode's value before finish; it must be
    // 64 whatever the split.
    avails.push_back(ka_a2x_avail(e.get()));
    ka_a2x_finish(e.get());
    drain(e.get(), t);
    counts.push_back(t.frames());
    EXPECT_EQ(avails[0], 64);
  }
  // 230 full frames plus 77 trailing samples give 231 frames: after finish, the partial tail
  // counts as a frame of its own.
  EXPECT_EQ(counts, (std::vector<int>{231, 231, 231}));
}

// The probe encoder writes, per row: zero columns of attn, the sum of their indices, -inf
// columns, L, the row in the chunk and the position row + 1.
struct Probe {
  // zeros, zsum and ninf describe row r's attention mask; L and r place the row in its chunk.
  int zeros, zsum, ninf, L, r, posRow;
};
// Channels 0..5 of the delta are rounded to integers; channel 5 holds the position row plus one,
// so 1 is taken off.
Probe probeOf(const Triples& t, int f) {
  auto v = [&](int k) { return int(std::lround(t.delta(f, k))); };
  return {v(0), v(1), v(2), v(3), v(4), v(5) - 1};
}

// The band of row r in an L-row chunk, counted independently.
void expectBand(const Probe& p, int left, int window) {
  int n = 0, s = 0;
  for (int c = 0; c < p.L; ++c)
    if (c >= p.r - left && c <= p.r + window) ++n, s += c;
  EXPECT_EQ(p.zeros, n);
  EXPECT_EQ(p.zsum, s);
  EXPECT_EQ(p.ninf, p.L - n);
}

TEST(A2xEncoder, ChunksMaskAndPositionRows) {
  Engine e = make(fx("probe"));  // window 2, left 1, one layer, P 100
  ASSERT_TRUE(e);
  std::vector<float> x(640 * 200, 0.0f);
  ka_a2x_push(e.get(), x.data(), int(x.size()));
  ka_a2x_finish(e.get());
  Triples t;
  // Pulling 80 and then 120 ends the first pull in the middle of a 64-frame chunk, at frame 80.
  ASSERT_EQ(pullSome(e.get(), t, 80), 80);
  ASSERT_EQ(pullSome(e.get(), t, 120), 120) << ka_a2x_last_error();
  struct Chunk {
    int c0, c1, lo, L;
  };
  // 0-63 and 64-79 from the first pull; then the cut at P = 100, and 64-frame chunks.
  for (const Chunk& c : {Chunk{0, 64, 0, 66}, Chunk{64, 80, 63, 19}, Chunk{80, 100, 79, 21},
                         Chunk{100, 164, 99, 67}, Chunk{164, 200, 163, 37}}) {
    for (int f = c.c0; f < c.c1; ++f) {
      SCOPED_TRACE(f);
      const Probe p = probeOf(t, f);
      ASSERT_EQ(p.L, c.L);
      ASSERT_EQ(p.r, f - c.lo);
      expectBand(p, 1, 2);
      // Below P = 100 a frame uses its own position row; after that the rows cycle through 50..99,
      // so frame 160 uses 50 + 60 % 50 = 60.
      ASSERT_EQ(p.posRow, f < 100 ? f : 50 + (f - 100) % 50);
    }
  }
  // Row 5 of a chunk: zeros at columns 4..7 only.
  const Probe p = probeOf(t, 104);
  EXPECT_EQ(p.r, 5);
  EXPECT_EQ(p.zeros, 4);
  EXPECT_EQ(p.zsum, 4 + 5 + 6 + 7);
}

TEST(A2xEncoder, PositionRowsCycleThroughTheSecondHalf) {
  struct Case {
    const char* dir;
    int P, frames;
  };
  for (const Case& c : {Case{"probe6", 6, 12}, Case{"probe150", 150, 200}}) {
    SCOPED_TRACE(c.dir);
    Engine e = make(fx(c.dir));
    ASSERT_TRUE(e);
    std::vector<float> x(640 * size_t(c.frames), 0.0f);
    Triples t = stream(e.get(), x, x.size());
    ASSERT_EQ(t.frames(), c.frames);
    for (int f = 0; f < c.frames; ++f) {
      const int half = c.P / 2;
      // Past P, rows cycle over half..P-1. For P = 6 (half 3), frame 9 gives 3 + 3 % 3 = 3; for P
      // = 150, frame 199 gives 75 + 49 % 75 = 124.
      ASSERT_EQ(probeOf(t, f).posRow, f < c.P ? f : half + (f - c.P) % (c.P - half)) << f;
    }
    if (c.P == 6) {
      std::vector<int> rows;
      for (int f = 6; f < 10; ++f) rows.push_back(probeOf(t, f).posRow);
      EXPECT_EQ(rows, (std::vector<int>{3, 4, 5, 3}));
    }
  }
}

TEST(A2xEncoder, LookAheadRowsNotYetFilledStayZero) {
  // window 2 x 2 layers: 4 frames of look-ahead beyond the 12 held back while streaming.
  Engine e = make(fx("lookahead"));
  ASSERT_TRUE(e);
  // The look-ahead span is window 2 times 2 layers.
  EXPECT_EQ(e->window_span, 4);
  EXPECT_EQ(e->left_span, 2);
  std::vector<float> x = speech(640 * 40);
  ka_a2x_push(e.get(), x.data(), int(x.size()));
  Triples t;
  drain(e.get(), t);
  // Without finish, exactly the 12 held-back frames are missing, so the 4 look-ahead rows hold
  // back nothing further.
  EXPECT_EQ(t.frames(), 40 - 12);
}

// The run seam: fails the third decoder run once.
std::atomic<int> g_decRuns{0};
// g_decRuns counts decoder runs from zero; the run whose count equals g_failAt throws. The counter
// then moves past that value, so the failure happens once, and -1 disables it.
std::atomic<int> g_failAt{-1};
void failOnce(const char* model) {
  if (std::strcmp(model, "dec") != 0) return;
  // fetch_add returns the count before this run, so g_failAt = 3 lets runs 0..2 succeed.
  if (g_decRuns.fetch_add(1) == g_failAt.load()) throw std::runtime_error("injected decoder failure");
}

TEST(A2xDecoder, FailureDeliversEarlierFramesOnce) {
  Engine e = make(fx("decfail"));  // Gather out of range from step 5 on, every time
  ASSERT_TRUE(e);
  std::vector<float> x = speech(640 * 20);
  ka_a2x_push(e.get(), x.data(), int(x.size()));
  ka_a2x_finish(e.get());
  // The 5 frames decoded before the failing step are still reported as ready.
  EXPECT_EQ(ka_a2x_avail(e.get()), 5);
  EXPECT_EQ(std::string(ka_a2x_last_error()).rfind("ka_a2x extend: ", 0), 0u) << ka_a2x_last_error();
  EXPECT_NE(std::string(ka_a2x_last_error()).find("Gather"), std::string::npos) << ka_a2x_last_error();
  // One failure is recorded after the first attempt.
  EXPECT_EQ(ka::a2x::utteranceFailures(e.get()), 1);
  Triples t;
  drain(e.get(), t);
  ASSERT_EQ(t.frames(), 5);
  for (int f = 0; f < 5; ++f) EXPECT_EQ(t.delta(f, 62), float(f));  // h[0]: one step each
  EXPECT_EQ(ka_a2x_avail(e.get()), 0);
  // A pull after draining tries the failing step again, which adds another failure while decoded
  // stays at 5.
  EXPECT_EQ(pullSome(e.get(), t, 10), 0);
  EXPECT_GE(ka::a2x::utteranceFailures(e.get()), 2);
  EXPECT_EQ(e->decoded, 5);
  ka_a2x_reset(e.get(), 0, 1, 1);
  // Reset clears the utterance's failure count.
  EXPECT_EQ(ka::a2x::utteranceFailures(e.get()), 0);
}

TEST(A2xDecoder, RecoveryAfterAFailedStepDoesNotRepeatIt) {
  Engine e = make(fx("basic"));
  ASSERT_TRUE(e);
  std::vector<float> x = speech(640 * 12);
  ka_a2x_push(e.get(), x.data(), int(x.size()));
  ka_a2x_finish(e.get());
  g_decRuns = 0;
  g_failAt = 3;
  ka::a2x::setRunHook(failOnce);
  // The first avail runs three decoder steps and then hits the injected throw on the fourth run.
  EXPECT_EQ(ka_a2x_avail(e.get()), 3);
  EXPECT_STREQ(ka_a2x_last_error(), "ka_a2x extend: injected decoder failure");
  // The second avail retries; the hook no longer throws, so all 12 frames become ready.
  EXPECT_EQ(ka_a2x_avail(e.get()), 12);
  ka::a2x::setRunHook(nullptr);
  Triples t;
  drain(e.get(), t);
  ASSERT_EQ(t.frames(), 12);
  for (int f = 0; f < 12; ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(t.delta(f, 62), float(f));
    // h[0] rises by one per step and channel 60 follows 2 * (f + 1) + 0.5 (2.5 for frame 0). An
    // unbroken sequence shows that the failed step was neither repeated nor skipped.
    EXPECT_EQ(t.driving[size_t(f) * 63 + 60] - t.base[size_t(f) * 63 + 60], 2.0f * float(f + 1) + 0.5f);
  }
}

TEST(A2xOutputs, WrongEngineOutputsAreRefused) {
  struct Case {
    const char* dir;
    const char* error;
  };
  // Only a prefix is checked for the encoder case; its full message, including the value count,
  // appears in FailedPrimeFallsBackToZeros.
  for (const Case& c : {Case{"badenc", "ka_a2x extend: enc: output ctx_rows_q is float32 with "},
                        Case{"baddec", "ka_a2x extend: dec: output m is float32 with 62 values, expected float32"}}) {
    SCOPED_TRACE(c.dir);
    Engine e = make(fx(c.dir));
    ASSERT_TRUE(e) << ka_a2x_last_error();
    std::vector<float> x = speech(640 * 30);
    ka_a2x_push(e.get(), x.data(), int(x.size()));
    ka_a2x_finish(e.get());
    // A refused output delivers no frames at all, and pulling afterwards also yields nothing.
    EXPECT_EQ(ka_a2x_avail(e.get()), 0);
    EXPECT_EQ(std::string(ka_a2x_last_error()).rfind(c.error, 0), 0u) << ka_a2x_last_error();
    Triples t;
    EXPECT_EQ(pullSome(e.get(), t, 10), 0);
  }
}

std::atomic<int> g_w2vRuns{0};
void countW2v(const char* model) {
  // Counts only runs of the model named "w2v".
  if (std::strcmp(model, "w2v") == 0) g_w2vRuns.fetch_add(1);
}

TEST(A2xPrimeDeath, PrimedStateCountsAndOneZeroEmbeddingRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* dir;
    const char* env;  // KA_A2X_SILENCE_PRIME, or null
    int frames;       // primed frames, 0 for none
  };
  // Each case gives the expected primed frame count: 3 for "prime" with no variable, 1 for "1",
  // 200 for "basic" with "500", and none for "0" or an empty value.
  for (const Case& c : {Case{"prime", nullptr, 3}, Case{"prime", "1", 1}, Case{"basic", "500", 200},
                        Case{"prime", "0", 0}, Case{"prime", "", 0}}) {
    SCOPED_TRACE(std::string(c.dir) + " " + (c.env ? c.env : "-"));
    // Each case runs in its own child process, so the cached primed state and the environment
    // variable do not leak between cases.
    A2X_CHILD([&] {
      if (c.env) ::setenv("KA_A2X_SILENCE_PRIME", c.env, 1);
      ka::a2x::setRunHook(countW2v);
      ka_test::StderrCapture cap;
      Engine e = make(fx(c.dir));
      // The cache line must appear once for each of the two engines, while w2v may run only once
      // across both.
      Engine e2 = make(fx(c.dir));
      if (!e || !e2) return why(ka_a2x_last_error());
      const std::string err = cap.take();
      const std::string line = "[ka_a2x] silence-primed AR state cached (" + std::to_string(c.frames) + " frames)\n";
      if (c.frames > 0 && countOf(err, line) != 2) return why(err);
      if (c.frames == 0 && countOf(err, "silence-prime") != 0) return why(err);
      if (g_w2vRuns.load() != (c.frames > 0 ? 1 : 0)) return why("w2v runs " + std::to_string(g_w2vRuns.load()));
      // Every utterance starts from the primed state: h[0] = F, prev[60] = F.
      std::vector<float> x = speech(640 * 4);
      for (int utt = 0; utt < 2; ++utt) {
        ka_a2x_reset(e.get(), 0, 1, 1);
        Triples t = stream(e.get(), x, x.size());
        if (t.frames() != 4) return why("frames");
        // The first frame starts from h[0] = F, for example 3 for the default "prime" case, and
        // the second frame reads F + 1.
        if (t.delta(0, 62) != float(c.frames)) return why("h0 " + std::to_string(t.delta(0, 62)));
        if (t.delta(1, 62) != float(c.frames + 1)) return why("h1");
        // This is the formula of RecoveryAfterAFailedStepDoesNotRepeatIt shifted by F: 2 * (F + 1)
        // + 0.5.
        if (t.driving[60] - t.base[60] != 2.0f * float(c.frames + 1) + 0.5f) return why("prev60");
      }
      std::vector<float> out(4 * 63);
      for (int call = 0; call < 2; ++call) {
        // Offline calls also begin each clip from the primed state, and a second call gives the
        // same h[0].
        if (ka_a2x_deltas(e.get(), x.data(), int(x.size()), out.data(), 4) != 4) return why(ka_a2x_last_error());
        if (out[62] != float(c.frames)) return why("offline h0");
      }
      return 0;
    });
  }
}

TEST(A2xPrimeDeath, FailedPrimeFallsBackToZeros) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  A2X_CHILD([] {
    ::setenv("KA_A2X_SILENCE_PRIME", "4", 1);
    ka_test::StderrCapture cap;
    Engine e = make(fx("badenc"));
    const std::string err = cap.take();
    if (!e) return why(ka_a2x_last_error());
    const std::string line = "[ka_a2x] silence-prime failed (enc: output ctx_rows_q is float32 with 28 values, "
                             "expected float32 [1, L, h]) -- legacy zero state\n";
    if (countOf(err, line) != 1) return why(err);
    // After the fallback, both primed buffers are empty and ar_h holds 8 zeros.
    if (!e->primed_prev.empty() || !e->primed_h.empty() || e->ar_h != std::vector<float>(8, 0.0f)) return why("state");
    return 0;
  });
}

TEST(A2xOffline, MatchesStreamingBitForBit) {
  for (const char* dir : {"basic", "prime", "wn"}) {
    SCOPED_TRACE(dir);
    Engine e = make(fx(dir));
    ASSERT_TRUE(e);
    std::vector<float> x = speech(640 * 257 + 100);
    ka_a2x_push(e.get(), x.data(), int(x.size()));
    ka_a2x_finish(e.get());
    Triples t;
    // wn values are drained as well, for comparison with the offline wn output.
    drain(e.get(), t, true);
    // 257 full frames plus 100 samples give 258 frames.
    ASSERT_EQ(t.frames(), 258);
    std::vector<float> out(258 * 63), wn(258);
    // A non-zero width selects the call that also returns wn.
    const int n = ka_a2x_width(e.get()) ? ka_a2x_deltas_wn(e.get(), x.data(), int(x.size()), out.data(), wn.data(), 258)
                                        : ka_a2x_deltas(e.get(), x.data(), int(x.size()), out.data(), 258);
    ASSERT_EQ(n, 258) << ka_a2x_last_error();
    for (int f = 0; f < 258; ++f)
      for (int k = 0; k < 63; ++k) {
        const float want = t.base[size_t(f) * 63 + k] + out[size_t(f) * 63 + k];
        // Offline deltas added to the streamed base must reproduce the streamed driving values
        // exactly, not just approximately.
        ASSERT_EQ(t.driving[size_t(f) * 63 + k], want) << f << " " << k;
      }
    if (ka_a2x_width(e.get())) {
      EXPECT_EQ(wn, t.wn);
      EXPECT_GT(wn[10], 0.0f);  // layer 1, channel 0: the frame's power x 2/16
    }
  }
}

TEST(A2xOffline, MidUtteranceCallLeavesTheStreamAlone) {
  std::vector<float> x = speech(640 * 150);
  std::vector<float> clip = speech(640 * 70, 99);
  Triples ref, got;
  {
    Engine e = make(fx("prime"));
    // The reference streams x in 7-frame pieces on its own engine.
    ref = stream(e.get(), x, 640 * 7);
  }
  Engine e = make(fx("prime"));
  for (size_t i = 0; i < x.size(); i += 640 * 7) {
    ka_a2x_push(e.get(), x.data() + i, int(std::min<size_t>(640 * 7, x.size() - i)));
    drain(e.get(), got);
    // After 70 frames have been pushed, an offline call on a different clip runs on the same
    // engine; the streamed output must still match the reference.
    if (i == 640 * 70) {
      std::vector<float> out(70 * 63);
      ASSERT_EQ(ka_a2x_deltas(e.get(), clip.data(), int(clip.size()), out.data(), 70), 70);
    }
  }
  ka_a2x_finish(e.get());
  drain(e.get(), got);
  EXPECT_EQ(got.driving, ref.driving);
  EXPECT_EQ(got.index, ref.index);
}

TEST(A2xOffline, ResultsAndChunks) {
  Engine e = make(fx("basic"));
  Engine probe = make(fx("probe"));
  Engine wn = make(fx("wn"));
  Engine bad = make(fx("badenc"));
  ASSERT_TRUE(e && probe && wn && bad);
  std::vector<float> x = speech(640 * 50);
  std::vector<float> out(50 * 63, 7.0f), w(50, 7.0f);
  ka::a2x::setError("earlier");
  // Zero samples return 0, and 641 samples (two frames) with room for one return -2.
  EXPECT_EQ(ka_a2x_deltas(e.get(), x.data(), 0, out.data(), 50), 0);
  EXPECT_EQ(ka_a2x_deltas(e.get(), x.data(), 641, out.data(), 1), -2);
  EXPECT_EQ(ka_a2x_deltas_wn(wn.get(), x.data(), 0, out.data(), nullptr, 50), 0);
  // The zero and -2 returns leave the earlier error text untouched.
  EXPECT_STREQ(ka_a2x_last_error(), "earlier");
  EXPECT_EQ(ka_a2x_deltas_wn(e.get(), x.data(), int(x.size()), out.data(), w.data(), 50), -3);
  EXPECT_STREQ(ka_a2x_last_error(), "ka_a2x_deltas_wn: encoder declares no wn output");
  // Refused calls do not write to out or w.
  EXPECT_EQ(out, std::vector<float>(50 * 63, 7.0f));
  EXPECT_EQ(w, std::vector<float>(50, 7.0f));
  struct Case {
    const char* name;
    std::function<int()> call;
    const char* error;
  };
  const Case refusals[] = {
      {"null engine", [&] { return ka_a2x_deltas(nullptr, x.data(), 640, out.data(), 50); }, "ka_a2x_deltas: bad args"},
      {"null samples", [&] { return ka_a2x_deltas(e.get(), nullptr, 640, out.data(), 50); }, "ka_a2x_deltas: bad args"},
      {"null out", [&] { return ka_a2x_deltas(e.get(), x.data(), 640, nullptr, 50); }, "ka_a2x_deltas: bad args"},
      {"wn null engine", [&] { return ka_a2x_deltas_wn(nullptr, x.data(), 640, out.data(), w.data(), 50); },
       "ka_a2x_deltas_wn: bad args"},
      {"wn null wn", [&] { return ka_a2x_deltas_wn(wn.get(), x.data(), 640, out.data(), nullptr, 50); },
       "ka_a2x_deltas_wn: bad args"},
      {"failing encoder", [&] { return ka_a2x_deltas(bad.get(), x.data(), 640, out.data(), 50); },
       "ka_a2x_deltas: enc: output ctx_rows_q is float32 with "},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    // Each bad argument or failing encoder returns -1 with a message prefixed by the entry point's
    // name.
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(std::string(ka_a2x_last_error()).rfind(c.error, 0), 0u) << ka_a2x_last_error();
  }
  // Chunks of 24 frames with one frame of look-back and two of look-ahead, no cut at P.
  ASSERT_EQ(ka_a2x_deltas(probe.get(), x.data(), int(x.size()), out.data(), 50), 50);
  for (int f = 0; f < 50; ++f) {
    SCOPED_TRACE(f);
    // The first chunk has no look-back, so L = 24 + 2 = 26; the middle chunk gives 24 + 1 + 2 =
    // 27; the last chunk, frames 48..49, has no look-ahead, so L = 2 + 1 = 3.
    const int lo = f < 24 ? 0 : f < 48 ? 23 : 47;
    const int L = f < 24 ? 26 : f < 48 ? 27 : 3;
    EXPECT_EQ(std::lround(out[size_t(f) * 63 + 3]), L);
    EXPECT_EQ(std::lround(out[size_t(f) * 63 + 4]), f - lo);
  }
}

TEST(A2xDemo, SpeechOpensTheMouthAndSilenceKeepsItStill) {
  Engine e = make(fx("demo"));
  ASSERT_TRUE(e);
  EXPECT_EQ(ka_a2x_nt(e.get()), 50);
  std::vector<float> x(640 * 100, 0.0f);
  std::vector<float> loud = speech(640 * 50, 5);
  // Doubled speech fills frames 25..74; the frames before and after it stay silent.
  for (size_t i = 0; i < loud.size(); ++i) x[640 * 25 + i] = loud[i] * 2.0f;
  // Pieces of 640 samples push one frame at a time.
  Triples t = stream(e.get(), x, 640);
  ASSERT_EQ(t.frames(), 100);
  float widest = 0;
  for (int f = 0; f < 100; ++f) {
    SCOPED_TRACE(f);
    for (int k = 0; k < 63; ++k) {
      const float d = t.delta(f, k);
      // Only channels 49, 52 and 55 may fall and only 58 and 61 may rise; every other channel must
      // stay exactly 0.
      if (k == 49 || k == 52 || k == 55) {
        EXPECT_LE(d, 0.0f);  // upper lip up
      } else if (k == 58 || k == 61) {
        EXPECT_GE(d, 0.0f);  // lower lip down
        widest = std::max(widest, d);
      } else {
        EXPECT_EQ(d, 0.0f);
      }
    }
    // Speech starts at frame 25, so the first 20 frames stay below 0.005.
    if (f < 20) {
      EXPECT_LT(t.delta(f, 61), 0.005f);  // silence before the speech
    }
  }
  EXPECT_GT(widest, 0.05f);
  EXPECT_LE(widest, 0.0625f);
  // An utterance of silence moves nothing at all.
  ka_a2x_reset(e.get(), 0, 1, 1);
  Triples quiet = stream(e.get(), std::vector<float>(640 * 30, 0.0f), 640);
  ASSERT_EQ(quiet.frames(), 30);
  EXPECT_EQ(quiet.driving, quiet.base);
}

}  // namespace
