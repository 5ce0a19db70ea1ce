#pragma once
// Optional string values of a manifest.
#include <string>

namespace ka {

// Stores the non-empty string value of `key` into *out and returns true; in every other
// case (absent, not a string, unterminated, empty) leaves *out as it is and returns false.
bool optStr(const std::string& text, const char* key, std::string* out);

}  // namespace ka
