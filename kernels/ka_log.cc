/*
 * Formats a printf-style message into one string, then writes it to stderr with a single fwrite
 * and a flush.
 */
#include "kernels/ka_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace ka::log {
namespace {

std::string vformat(const char* fmt, va_list ap) {
  va_list copy;
  // The list is copied because the first vsnprintf consumes it, and the second, longer pass still
  // needs ap.
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (size_t(n) < sizeof small) return std::string(small, size_t(n));
  std::string out(size_t(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(size_t(n));
  return out;
}

void emit(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void write(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  emit(s);
}

}  // namespace ka::log
