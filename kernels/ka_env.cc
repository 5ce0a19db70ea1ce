/*
 * Each reader calls getenv anew on every use, so nothing is cached and a later change to the
 * environment shows at the next call.
 */
#include "kernels/ka_env.h"

#include <cerrno>
#include <cstdlib>

namespace ka::env {

std::optional<std::string> str(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool isSet(const char* name) { return std::getenv(name) != nullptr; }

bool nonEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

bool equals(const char* name, std::string_view want) {
  const char* v = std::getenv(name);
  return v != nullptr && want == v;
}

bool startsWith(const char* name, char c) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] == c;
}

bool notZero(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

std::optional<long> leadingInt(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  // With no end pointer, trailing text is ignored and an out-of-range value comes back clamped by
  // strtol.
  return std::strtol(v, nullptr, 10);
}

std::optional<long> wholeInt(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  // errno is cleared first because strtol sets it only on overflow, so a stale value would reject
  // a good number.
  errno = 0;
  long r = std::strtol(v, &end, 10);
  if (errno != 0 || end == v || *end != '\0') return std::nullopt;
  return r;
}

}  // namespace ka::env
