// Motion frame emission: the source walk, the lip-only expression change over the source
// frame's own pose, the stitching run and the bridge into target-expression space.
#include <cmath>
#include <cstring>
#include <limits>

#include "audio/ka_motion.h"

namespace ka::motion {

// The softmax subtracts the largest score first so exp cannot overflow; equal scores give the mean
// index 32.5, and so 32.5 x 3 - 97.5 = 0 degrees.
float bin66(const float* scores) {
  float mx = -std::numeric_limits<float>::infinity();
  for (int i = 0; i < 66; ++i) mx = std::max(mx, scores[i]);
  float e[66], sum = 0.0f;
  for (int i = 0; i < 66; ++i) {
    e[i] = std::exp(scores[i] - mx);
    sum += e[i];
  }
  float E = 0.0f;
  for (int i = 0; i < 66; ++i) E += float(i) * (e[i] / sum);
  return E * 3.0f - 97.5f;
}

void poseToR(float pitch, float yaw, float roll, float R[9]) {
  const float p = pitch / 180.0f * 3.1415927f, y = yaw / 180.0f * 3.1415927f, r = roll / 180.0f * 3.1415927f;
  const float sp = std::sin(p), cp = std::cos(p), sy = std::sin(y), cy = std::cos(y), sr = std::sin(r),
              cr = std::cos(r);
  R[0] = cy * cr;
  R[1] = cy * sr;
  R[2] = -sy;
  R[3] = sp * sy * cr - cp * sr;
  R[4] = sp * sy * sr + cp * cr;
  R[5] = sp * cy;
  R[6] = cp * sy * cr + sp * sr;
  R[7] = cp * sy * sr - sp * cr;
  R[8] = cp * cy;
}

}  // namespace ka::motion

using namespace ka::motion;

namespace {

// Keypoint indices whose three coordinates lipMask selects: coordinate k belongs to keypoint k /
// 3, so k = 18..20 are keypoint 6.
constexpr int kLip[6] = {6, 12, 14, 17, 19, 20};

bool lipMask(int k) {
  for (int p : kLip)
    if (k / 3 == p) return true;
  return false;
}

}  // namespace

void ka_motion::emitFrame(const float* row, int src, float* xs, float* xd) {
  const float* info = src_xs_info.data() + size_t(src) * kInfoW;
  // The reference is committed only once the frame is complete, so a failed first frame
  // leaves the utterance as it was.
  float ref[kKp];
  // The first emitted frame's motion expression becomes the reference; later frames move the lips
  // by their difference from it.
  std::memcpy(ref, ref_exp_set ? ref_exp : row + 202, sizeof ref);
  float ex[kKp];
  for (int k = 0; k < kKp; ++k) {
    const float m = lipMask(k) ? 1.0f : 0.0f, e = info[k];
    // Lip coordinates get the source expression plus the scaled change, e.g. row 0.5, reference
    // 0.2, ratio 2 and source 0.1 give 0.7; all other coordinates keep the source value.
    ex[k] = ((row[202 + k] - ref[k]) * scale_ratio + e) * m + (1.0f - m) * e;
  }
  // The source pose comes from the info record's bins; the driven rotation differs only by
  // delta_pitch, and the z translation is zero.
  const float pitch = bin66(info + 126), yaw = bin66(info + 262), roll = bin66(info + 192);
  const float s = info[258];
  const float t[3] = {info[259], info[260], 0.0f};
  float Rs[9], Rd[9];
  poseToR(pitch, yaw, roll, Rs);
  poseToR(pitch + delta_pitch, yaw, roll, Rd);
  float xsSrc[kKp], xdSrc[kKp];
  for (int i = 0; i < 21; ++i) {
    const float* c = info + 63 + 3 * i;
    for (int a = 0; a < 3; ++a) {
      // Each keypoint is s x (canonical keypoint times R, as a row vector, plus expression) + t:
      // the source uses its own expression, and the driven one uses the changed expression.
      xsSrc[3 * i + a] = s * (c[0] * Rs[a] + c[1] * Rs[3 + a] + c[2] * Rs[6 + a] + info[3 * i + a]) + t[a];
      xdSrc[3 * i + a] = s * (c[0] * Rd[a] + c[1] * Rd[3 + a] + c[2] * Rd[6 + a] + ex[3 * i + a]) + t[a];
    }
  }
  float st[kKp];
  {
    const float* in[2] = {xsSrc, xdSrc};
    const int64_t cnt[2] = {kKp, kKp};
    stitch.run(in, cnt, st, kKp, {1, 21, 3});
  }
  dump("/xsla.bin", xsSrc, kKp, pulled != 0);
  dump("/xdla.bin", st, kKp, pulled != 0);
  const float* target = xs_target.data() + size_t(src) * kKp;
  for (int k = 0; k < kKp; ++k) {
    xs[k] = target[k];
    // The stitched displacement from the source keypoints, scaled by s_bridge, is carried over
    // onto the target keypoints, which xs returns unchanged.
    xd[k] = (st[k] - xsSrc[k]) * s_bridge + target[k];
  }
  if (!ref_exp_set) {
    std::memcpy(ref_exp, ref, sizeof ref);
    ref_exp_set = true;
  }
}

int ka_motion::pull(int* index, float* xs, float* xd, int max, int& emitted) {
  emitted = 0;
  const int ready = pendingWork();
  const int n = std::min(ready, max);
  float row[kRowW];
  for (int j = 0; j < n; ++j) {
    const int p = pulled;
    frameRow(p, row);
    const int src = cursor;
    int nextCursor = cursor, nextDir = dir;
    // Without wrap, the walk bounces: past the end the direction turns and the cursor steps back,
    // e.g. nt = 5 at 4 going up gives 3 going down; below 0 it moves to 1 going up, and a single
    // frame stays at 0. With wrap, -1 becomes nt - 1.
    const int next = cursor + dir;
    if (wrap != 0) {
      nextCursor = ((next % nt) + nt) % nt;
    } else if (next >= 0) {
      int nx = next;
      if (nx >= nt) {
        nextDir = -1;
        nx = nt - 2;
      }
      nextCursor = nx > 0 ? std::min(nt - 1, nx) : 0;
    } else if (nt > 1) {
      nextDir = 1;
      nextCursor = 1;
    } else {
      nextDir = -1;
      nextCursor = 0;
    }
    // The walk moves only for a frame that was built: a failing frame is retried on the
    // same source frame by the next pull.
    emitFrame(row, src, xs + size_t(kKp) * j, xd + size_t(kKp) * j);
    if (index) index[j] = src;
    dump("/xs.bin", xs + size_t(kKp) * j, kKp, p != 0);
    dump("/xd.bin", xd + size_t(kKp) * j, kKp, p != 0);
    cursor = nextCursor;
    dir = nextDir;
    pulled = p + 1;
    emitted = j + 1;
  }
  return n;
}
