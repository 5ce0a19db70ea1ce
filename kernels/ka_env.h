#pragma once
// The one reader of environment switches. Every switch the library reads goes through
// these functions, so each kind of value has exactly one parsing rule.
#include <optional>
#include <string>
#include <string_view>

namespace ka::env {

// The value as set (possibly empty); nullopt when the variable is unset.
std::optional<std::string> str(const char* name);

// Set at all, even to the empty string.
bool isSet(const char* name);

// Set and not empty.
bool nonEmpty(const char* name);

// Set, and its whole value equals `v` (the bundle's "1" / "0" switches).
bool equals(const char* name, std::string_view v);

// Set, and its first character is `c` (the renderer's and the motion engine's switches).
bool startsWith(const char* name, char c);

// Set, not empty and not exactly "0" ("00" counts as set).
bool notZero(const char* name);

// strtol base 10 over the leading part of the value (as the C library reads it, "12x" -> 12,
// "x" -> 0); nullopt when unset or empty.
std::optional<long> leadingInt(const char* name);

// The whole value as a decimal integer (optional sign, digits, nothing else, in range);
// nullopt when unset, empty or not such a number.
std::optional<long> wholeInt(const char* name);

}  // namespace ka::env
