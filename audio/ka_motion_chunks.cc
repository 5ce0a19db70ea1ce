// Motion scheduler: when windows and chunks run, the crossfade and smoothing of motion
// rows, the final pass, the provisional (eager) pass and the ready count.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "audio/ka_motion.h"

namespace ka::motion {

// Every new frame triggers a pass before the first pull. After that, a positive mode is used as
// given; otherwise the smoothed pass time sets it: 85 ms gives trunc(3.124) = 3, NaN gives 1, and
// 400 ms is capped at 8.
int eagerInterval(int eager, int pulled, double eagerMs) {
  if (pulled == 0) return 1;
  if (eager > 0) return eager;
  // Truncation, not a ceiling: 40.02 ms still gives 1.
  const double v = std::trunc(eagerMs / 40.0 + 0.999);
  if (!(v >= 1.0)) return 1;
  return v >= 8.0 ? 8 : int(v);
}

}  // namespace ka::motion

using namespace ka::motion;

int ka_motion::framesBegun() const { return int((int64_t(audio.size()) + kFrameSamples - 1) / kFrameSamples); }

// Removes the condition rows that eagerAdvance built from audio that is still arriving, so
// committed windows append directly after the committed rows.
void ka_motion::dropProvisional() {
  if (prov_rows <= 0) return;
  cond_rows -= prov_rows;
  cond.resize(size_t(cond_rows) * kCondW);
  prov_rows = 0;
}

// Restores the committed state: the row count and the last ten committed rows (m - 10 .. m - 1),
// the only committed rows that a chunk's crossfade and seam smoothing rewrite.
void ka_motion::takeBack() {
  if (!rows_altered) return;
  motion_rows = saved_rows;
  motion.resize(size_t(motion_rows) * kRowW);
  if (saved_rows > 0)
    std::memcpy(motion.data() + size_t(saved_rows - kOverlap) * kRowW, snapshot.data(),
                sizeof(float) * snapshot.size());
  rows_altered = false;
}

void ka_motion::smooth(int a, int b) {
  const int r0 = std::max(a, 0), r1 = std::min(b, motion_rows);
  if (r0 >= r1) return;
  // Row r reads the old rows r - 1 .. r + 1. Going up, row r + 1 is still old when row r is
  // written, so only the old rows r - 1 and r are kept aside: no copy of the rows, and the
  // same sums in the same order.
  float prev[kPoseW], cur[kPoseW];
  if (r0 > 0) std::memcpy(prev, motion.data() + size_t(r0 - 1) * kRowW, sizeof prev);
  for (int r = r0; r < r1; ++r) {
    const int lo = std::max(r - 1, 0), hi = std::min(r + 2, motion_rows);
    float* dst = motion.data() + size_t(r) * kRowW;
    const float* next = dst + kRowW;
    std::memcpy(cur, dst, sizeof cur);
    for (int j = 0; j < kPoseW; ++j) {
      float s = 0.0f;
      if (lo < r) s += prev[j];
      s += cur[j];
      if (hi > r + 1) s += next[j];
      dst[j] = s / float(hi - lo);
    }
    std::memcpy(prev, cur, sizeof prev);
  }
}

void ka_motion::runChunk(int s, int limit, std::vector<float>& kp) {
  // Short chunks repeat their last available row to fill 80: s = 70 with 100 rows gives n = 30,
  // and inputs 29..79 all copy row 99.
  const int n = std::min(limit, cond_rows) - s;
  if (n < 1) throw std::logic_error("ka_motion: chunk at frame " + std::to_string(s) + " has no condition rows");
  const int last = std::min(n, kChunk) - 1;
  for (int i = 0; i < kChunk; ++i)
    std::memcpy(lmdm_aud.data() + size_t(i) * kCondW, cond.data() + size_t(s + std::min(i, last)) * kCondW,
                sizeof(float) * kCondW);
  const bool dumpChunk = chunk_next == 0;
  if (dumpChunk) {
    dump("/lmdm0_kp.bin", kp.data(), kRowW, false);
    dump("/lmdm0_aud.bin", lmdm_aud.data(), lmdm_aud.size(), false);
  }
  {
    const float* in[2] = {kp.data(), lmdm_aud.data()};
    const int64_t cnt[2] = {kRowW, int64_t(lmdm_aud.size())};
    lmdm.run(in, cnt, lmdm_out.data(), int64_t(lmdm_out.size()), {1, kChunk, kRowW});
  }
  if (dumpChunk) dump("/lmdm0_pred.bin", lmdm_out.data(), lmdm_out.size(), false);

  const int m = motion_rows;
  // Output row i lands on motion row m - 10 + i. Rows 1..9 blend in with weight i / 10 (row m - 7
  // keeps 0.7 of the old value), rows 10..79 become the 70 new rows, and the seam rows m - 10 .. m
  // are smoothed again.
  if (m > 0) {
    motion.growUnset(size_t(m + kChunkStep) * kRowW);  // rows m .. m + 69 are copied in below
    for (int i = 1; i < kOverlap; ++i) {
      const float a = float(i) / 10.0f;
      float* dst = motion.data() + size_t(m - kOverlap + i) * kRowW;
      const float* src = lmdm_out.data() + size_t(i) * kRowW;
      for (int j = 0; j < kRowW; ++j) dst[j] = (1.0f - a) * dst[j] + a * src[j];
    }
    std::memcpy(motion.data() + size_t(m) * kRowW, lmdm_out.data() + size_t(kOverlap) * kRowW,
                sizeof(float) * size_t(kChunkStep) * kRowW);
    motion_rows = m + kChunkStep;
    smooth(m - kOverlap, m + 1);
  } else {
    motion.clear();
    motion.append(lmdm_out.data(), lmdm_out.size());
    motion_rows = kChunk;
    smooth(0, kChunk);
  }
  // The next chunk's input is ref_motion with the pose of row motion_rows - 11, the frame just
  // before that chunk's first frame (row 69 after the first chunk, since the next one starts at
  // frame 70).
  kp = ref_motion;
  std::memcpy(kp.data(), motion.data() + size_t(motion_rows - 11) * kRowW, sizeof(float) * kPoseW);
}

void ka_motion::buildFinal() {
  // Trims the last chunk's padding rows to the frame total, smooths every row once more and clamps
  // each column; after this, frameRow reads these rows unchanged.
  motion_rows = std::min(total, motion_rows);
  motion.resize(size_t(motion_rows) * kRowW);
  dump("/res_post.bin", motion.data(), motion.size(), false);
  smooth(0, motion_rows);
  final.clear();
  final.append(motion.data(), motion.size());
  for (int r = 0; r < motion_rows; ++r) {
    float* row = final.data() + size_t(r) * kRowW;
    for (int j = 0; j < kRowW; ++j) row[j] = std::min(std::max(row[j], v_min[size_t(j)]), v_max[size_t(j)]);
  }
  final_ready = true;
  dump("/final.bin", final.data(), final.size(), false);
}

void ka_motion::eagerAdvance() {
  const auto t0 = std::chrono::steady_clock::now();
  const int A = framesBegun();
  dropProvisional();
  // Provisional windows read zeros past the received audio. The chunks use their own input,
  // kp_eager, so dropProvisional and takeBack can restore the committed state.
  for (int w = win_next; w < A; w += kWindowFrames) {
    processWindow(w);
    prov_rows += kWindowFrames;
  }
  takeBack();
  // Runs once a begun frame reaches the next chunk's start: with chunk_next 1 and 71 frames, a
  // chunk runs at frame 70 on one condition row.
  if (A > kChunkStep * chunk_next) {
    saved_rows = motion_rows;
    if (saved_rows > 0)
      std::memcpy(snapshot.data(), motion.data() + size_t(saved_rows - kOverlap) * kRowW,
                  sizeof(float) * snapshot.size());
    rows_altered = true;
    kp_eager = kp_cond;
    for (int s = kChunkStep * chunk_next; s < A; s += kChunkStep) runChunk(s, A, kp_eager);
  }
  eager_frames = A;
  chunk_ran = false;
  high_water = std::max(high_water, A - 1);
  const double d =
      double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count()) /
      1e6;
  // The first pass time is taken as is and later ones are averaged in: 20 ms then 30 ms gives 23
  // ms.
  eager_ms = eager_ms == 0.0 ? d : 0.7 * eager_ms + 0.3 * d;
}

// Steps 1 to 4 of the pending work: windows, end trim, chunks, final pass.
static void realWork(ka_motion& e) {
  for (int w = e.win_next;; w = e.win_next) {
    // Before finish, a window needs its last sample, 640w + 4480 samples in all. After finish,
    // every window starting below the frame total runs, with zeros past the end.
    const bool complete = e.finished ? w < e.total
                                     : int64_t(e.audio.size()) >= int64_t(kFrameSamples) * w + (kWindowSamples - kWindowLead);
    if (!complete) break;
    e.dropProvisional();
    e.processWindow(w);
    e.win_next = w + kWindowFrames;
  }
  if (e.finished) {
    e.dropProvisional();
    // Windows add rows in fives, so 83 frames leave 85 rows, which are cut to 83.
    if (e.total < e.cond_rows) {
      e.cond_rows = e.total;
      e.cond.resize(size_t(e.cond_rows) * kCondW);
    }
  }
  for (;;) {
    const int c = e.chunk_next, s = kChunkStep * c;
    const int q = e.cond_rows - e.prov_rows;
    // With 83 frames, chunk 0 runs on 80 rows, chunk 1 at frame 70 runs on 13 padded rows once
    // finished, chunk 2 at frame 140 does not run, and the final pass follows.
    const bool runs = q >= s + kChunk || (e.finished && s < std::min(e.total, e.cond_rows));
    if (!runs) break;
    e.takeBack();
    e.runChunk(s, INT_MAX, e.kp_cond);
    e.chunk_next = c + 1;
    e.chunk_ran = true;
  }
  if (e.finished && !e.final_ready && int64_t(kChunkStep) * e.chunk_next >= e.total) e.buildFinal();
}

int ka_motion::pendingWork() {
  realWork(*this);
  if (eager != 0 && !finished) {
    const int A = framesBegun();
    if (chunk_ran || A - eager_frames >= eagerInterval(eager, pulled, eager_ms)) eagerAdvance();
  }
  if (final_ready) return motion_rows - pulled;
  if (eager != 0) return std::max(0, std::min(motion_rows - 1, high_water) - pulled);
  // Counting by the plain rule must not see provisional rows: their audio has not arrived.
  dropProvisional();
  takeBack();
  // frameRow averages a row with its successor, and the next chunk rewrites rows from motion_rows
  // - 10 on, so frames up to motion_rows - 12 are settled: 69 frames once 80 rows exist.
  return std::max(0, std::min(cond_rows - 1, motion_rows - 11) - pulled);
}

void ka_motion::finish() {
  if (finished) return;
  finished = true;
  total = int((int64_t(audio.size()) + kFrameSamples - 1) / kFrameSamples);
  // With a dump directory, the pending work runs now so the condition rows can be written out.
  if (dump_dir.empty()) return;
  realWork(*this);
  dump("/cond.bin", cond.data(), cond.size(), false);
}

void ka_motion::frameRow(int p, float* row) const {
  if (final_ready) {
    std::memcpy(row, final.data() + size_t(p) * kRowW, sizeof(float) * kRowW);
    return;
  }
  // Before the final pass, this applies the same three-row pose average and clamp that buildFinal
  // applies, computed out of place.
  std::memcpy(row, motion.data() + size_t(p) * kRowW, sizeof(float) * kRowW);
  const int lo = std::max(p - 1, 0), hi = std::min(p + 2, motion_rows);
  for (int j = 0; j < kPoseW; ++j) {
    float s = 0.0f;
    for (int q = lo; q < hi; ++q) s += motion[size_t(q) * kRowW + size_t(j)];
    row[j] = s / float(hi - lo);
  }
  for (int j = 0; j < kRowW; ++j) row[j] = std::min(std::max(row[j], v_min[size_t(j)]), v_max[size_t(j)]);
}
