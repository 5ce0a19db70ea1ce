#pragma once
// Optional string values of a manifest.
#include <string>

#include "ka/ka.h"

namespace ka {

// Stores the non-empty string value of `key` into *out and returns true; in every other
// case (absent, not a string, unterminated, empty) leaves *out as it is and returns false.
bool optStr(const std::string& text, const char* key, std::string* out);

// ---------------------------------------------------------------------------
// Warp-prior member check.

struct Manifest;

// Refuses a bundle in which no form of the warp prior (P.f16, fs_red.f16, the P_hevc
// video) is present, so that no caller is handed a prior that is not there.
// Throws std::runtime_error.
KA_API void ensureIdentityMembers(const Manifest& m);

}  // namespace ka
