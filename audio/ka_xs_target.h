#pragma once
// The one reader of a directory's xs_target.bin (or its alias target_keypoints.bin): the
// target expression row, 63 floats, of each of the bundle's source frames. Each engine
// and stage that reads it words its own refusal from what the read found.
#include <cstdint>
#include <string>
#include <vector>

#include "bundle/ka_files.h"

namespace ka {

// How the file's float count (its size / 4; 1 to 3 trailing bytes are ignored) must meet
// the count a reader asks for.
enum class XsFit {
  kUpTo,     // every whole float of the file, which may hold at most that many (kTooLarge)
  kExact,    // exactly that many (kTooSmall or kTooLarge otherwise)
  kAtLeast,  // the first that many (kTooSmall when it holds fewer); the rest is not read
};

struct XsTarget {
  std::string path;           // the member's resolved path
  files::Read read;           // what the read found; read.size / 4 is the file's float count
  std::vector<float> values;  // the floats read, once and in place; empty unless read is ok
};

// The member "xs_target.bin" of dir (found with resolveMember). The file's size is checked
// against `floats` before anything is allocated or read.
XsTarget readXsTarget(const std::string& dir, uint64_t floats, XsFit fit);

}  // namespace ka
