#pragma once
// The per-source-frame arrays of a bundle (identity), its idle-loop track, and the checks
// of the members they read.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bundle/ka_files.h"
#include "bundle/ka_manifest.h"
#include "ka/ka.h"

namespace ka {

class DriverCursor;

// The per-source-frame arrays of one bundle. The large half-float members are
// memory-mapped; the paste transforms are read and rescaled to the canvas. Prior mode:
// P.f16 mapped (pMap set), reduced features only, or a video prior (priorPath set).
class KA_API Identity {
 public:
  // Keeps a reference to m, which must outlive the identity: the warp-prior cursor is
  // opened from it on first use. Throws std::runtime_error; a failed construction leaves
  // no mapping behind.
  explicit Identity(const Manifest& m);
  // A temporary manifest would be gone before the identity reads it again.
  explicit Identity(const Manifest&&) = delete;
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  // si in [0, NT); no range test. The pointers live as long as the identity.
  const uint16_t* pooled64(int si) const {
    return reinterpret_cast<const uint16_t*>(pooledMap.data() + uint64_t(si) * kPooledBytes);
  }
  const uint16_t* fsRed(int si) const {
    return reinterpret_cast<const uint16_t*>(fsRedMap.data() + uint64_t(si) * kFsRedBytes);
  }
  const float* M(int si) const { return transforms.data() + size_t(si) * 6; }
  // Warp prior of source frame si, 3 planes of crop x crop halves. With a mapped P.f16
  // the pointer lives as long as the identity; otherwise it points into the warp-prior
  // cursor's ring and lasts only until the next pull on it, from any thread: callers
  // that share the identity across threads use copyP or floatP.
  const uint16_t* P(int si) const;
  // Frame si of the warp prior copied (3 x crop x crop halves) or widened to floats into
  // dst while the cursor is held, so another thread's pull cannot recycle it mid-copy.
  void copyP(int si, uint16_t* dst) const;
  void floatP(int si, float* dst) const;
  // Keeps a video prior's cursor in step with a frame shown without rendering.
  void walkP(int si) const;
  // The warp-prior cursor, opened on first use; a failed opening is retried next time.
  DriverCursor* prior() const;
  // Reports for hosts: "mmap P.f16", the video cursor's backend or "none"; the cursor's
  // memory and source seeks (0 unless the prior plays from its video).
  KA_API std::string priorBackend() const;
  KA_API size_t priorResidentBytes() const;
  KA_API uint64_t priorSeeks() const;

  void rescaleM(const Manifest& m);

  // Side of the face crop the warp prior is stored at.
  int32_t crop() const { return manifest.crop; }

  static constexpr uint64_t kPooledBytes = 131072;  // 64 x 32 x 32 halves
  static constexpr uint64_t kFsRedBytes = 524288;   // 64 x 64 x 64 halves

  // The manifest the identity was built from (not a copy; see the constructor).
  const Manifest& manifest;
  int32_t NT = 0;
  // Each member mapped read-only; data() null when not mapped.
  files::Mapping pooledMap;
  files::Mapping pMap;
  files::Mapping fsRedMap;
  std::vector<float> transforms;
  std::string priorPath;
  // Guards the opening of the warp-prior cursor; priorReady publishes it once open. A
  // once-flag would fit, but std::call_once does not come back cleanly from a throwing
  // first call everywhere (ThreadSanitizer's pthread_once hangs the retry).
  mutable std::mutex priorMutex;
  mutable std::atomic<DriverCursor*> priorReady{nullptr};
  mutable std::unique_ptr<DriverCursor> priorCursor;

 private:
  void unmapAll();
};

// The idle-loop tracks: frame k is (si[k], xs[63k..], xd[63k..]).
struct Drive {
  std::vector<float> xs;
  std::vector<float> xd;
  std::vector<int32_t> si;
  int32_t frames = 0;
};

// Reads drive/xs.f32, drive/xd.f32 and drive/si.i32 with exact sizes. Throws std::runtime_error.
Drive loadDrive(const Manifest& m);

// Refuses a bundle in which no form of the warp prior (P.f16, fs_red.f16, the P_hevc
// video) is present, so that no caller is handed a prior that is not there.
// Throws std::runtime_error.
KA_API void ensureIdentityMembers(const Manifest& m);

// n IEEE binary16 values to float, exactly (subnormals, infinities, NaNs).
void halfToFloat(const uint16_t* src, float* dst, size_t n);

}  // namespace ka
