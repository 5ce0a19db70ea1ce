#pragma once
// The one sink for diagnostic lines. Every line the library prints goes to standard
// error through here, written with a single call so lines from threads do not interleave.

// The em-dash of log lines (UTF-8), spliced into a format literal: "a " KA_EM_DASH " b".
#define KA_EM_DASH "\xe2\x80\x94"

namespace ka::log {

// Writes the formatted text exactly as given (the caller's tag, its trailing newline).
void write(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ka::log
