#pragma once
// Text leaving the library: messages into the host's buffers and into thread-local
// last-error strings, neither of which may throw across the C boundary.
#include <cstddef>
#include <cstring>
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

}  // namespace ka::textout
