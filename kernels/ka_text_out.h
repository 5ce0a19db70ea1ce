#pragma once
// Text leaving the library: messages into the host's buffers and into thread-local
// last-error strings, neither of which may throw across the C boundary.
#include <cstddef>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

namespace ka::textout {

// At most cap - 1 bytes of text, then zeros up to byte cap - 1, so no byte of an earlier,
// longer message survives. Nothing is written for a null buffer or cap 0.
inline void copy(std::string_view text, char* dst, size_t cap) noexcept {
  if (!dst || cap == 0) return;
  const size_t n = text.size() < cap - 1 ? text.size() : cap - 1;
  if (n) std::memcpy(dst, text.data(), n);
  std::memset(dst + n, 0, cap - n);
}

// The C interface's int capacities: a negative one writes nothing, like 0.
inline void copy(std::string_view text, char* dst, int cap) noexcept {
  if (cap > 0) copy(text, dst, size_t(cap));
}

// Stores a message; when memory runs out the slot is emptied instead of throwing.
inline void store(std::string& slot, std::string_view text) noexcept {
  try {
    slot.assign(text.data(), text.size());
  } catch (...) {
    slot.clear();
  }
}

inline void store(std::string& slot, const char* fn, std::string_view reason) noexcept {
  try {
    slot.assign(fn);
    slot.append(": ");
    slot.append(reason.data(), reason.size());
  } catch (...) {
    slot.clear();
  }
}

// What an exception that is not a std::exception reports as.
inline constexpr const char* kUnknownFailure = "unknown failure";

// A std::exception's message, or kUnknownFailure for any other exception (e null).
inline const char* what(const std::exception* e) noexcept { return e ? e->what() : kUnknownFailure; }

// A report that stores "<fn>: <what>" into a module's thread-local last error.
inline auto into(std::string& slot, const char* fn) noexcept {
  return [&slot, fn](const std::exception* e) noexcept { store(slot, fn, what(e)); };
}

// A report for the calls that answer in the caller's buffer: a std::exception's message
// unchanged (its layer composed it), any other exception as "<who>: unknown failure".
inline auto intoBuffer(char* dst, int cap, const char* who) noexcept {
  return [dst, cap, who](const std::exception* e) noexcept {
    if (e) return copy(e->what(), dst, cap);
    std::string text;
    store(text, who, kUnknownFailure);
    copy(text, dst, cap);
  };
}

// The one guard of the C boundary: runs body and turns any exception into the failure
// value. report gets the std::exception, or null for any other exception; it must not
// throw, so nothing ever crosses the boundary.
template <typename R, typename Report, typename F>
R guard(R fail, Report&& report, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    report(&e);
  } catch (...) {
    report(nullptr);
  }
  return fail;
}

// For calls with nothing to return (destroy calls).
template <typename Report, typename F>
void guard(Report&& report, F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    report(&e);
  } catch (...) {
    report(nullptr);
  }
}

// A report for calls that have nowhere to put a message.
inline void ignore(const std::exception*) noexcept {}

}  // namespace ka::textout
