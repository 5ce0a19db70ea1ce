#pragma once
// Manifest reader, manifest key scanner and member names of an avatar bundle.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ka/ka.h"

namespace ka {

// An optional member name of the manifest, looked up once at load: its non-empty string
// value, or absent. A key the scanner cannot settle (AMBIGUOUS) does not stop the load;
// its error is thrown where the name is asked for.
struct OptionalName {
  std::string value;  // empty when absent
  std::string error;  // the scanner's refusal, if any

  // Stores the value into *out and returns true when present; leaves *out and returns
  // false when absent. Throws std::runtime_error with the scanner's refusal.
  bool get(std::string* out) const;
};

// The parsed manifest.json of a bundle.
struct Manifest {
  std::string dir;    // bundle directory as resolveBundlePath returned it
  std::string agent;
  int32_t NT = 0;     // source frames
  int32_t H = 0;      // canvas height
  int32_t W = 0;      // canvas width
  int32_t M_src_w = 0;  // paste space the transforms were authored in
  int32_t M_src_h = 0;
  int32_t crop = 512;   // face crop side
  float amount = 1.3f;  // unsharp settings of the compositor
  float sigma = 2.0f;
  int32_t ksize = 13;
  int32_t frames = 0;   // idle-loop frames
  // Members the manifest may rename (checked with checkMemberName where they are used).
  OptionalName P_rgb;
  OptionalName P_hevc;
  OptionalName target_frames;
  OptionalName target_frames_mp4;

  // Path of the director model for a model key (defined by the renderer).
  std::string modelPath(const std::string& key) const;
};

// Resolves the bundle directory and reads and checks its manifest. Throws
// std::runtime_error with a composed message.
KA_API Manifest loadManifest(const std::string& path);

// The path under which to read a member: its legacy name, or its canonical name when
// only that exists. Never fails; the path need not exist.
KA_API std::string resolveMember(const std::string& dir, const std::string& name);

// Refuses a member name taken from outside input (manifest values) that files::safeMemberName
// refuses: empty, absolute, with a "." or ".." component, a backslash or a NUL. `key`
// names where it came from.
void checkMemberName(const std::string& name, const char* key);

// The existence test of member paths: the path opens for reading.
bool memberOpens(const std::string& path);

// Stores the non-empty string value of `key` into *out and returns true; in every other
// case (absent, not a string, unterminated, empty) leaves *out as it is and returns false.
bool optStr(const std::string& text, const char* key, std::string* out);

namespace manifest_key {

struct KeyHit {
  uint64_t value;   // offset of the value's first character (text length if none)
  uint32_t depth;   // bracket depth at the key: 1 for the top-level object
  bool scalar;      // value begins with neither '[' nor '{'
};

// Every occurrence of "key": in text order. A null key throws std::logic_error.
std::vector<KeyHit> keyHits(const std::string& text, const char* key);

// Offset of the one scalar occurrence that counts, or npos; throws the AMBIGUOUS error.
KA_API size_t scalarValuePos(const std::string& text, const char* key);

}  // namespace manifest_key

}  // namespace ka
