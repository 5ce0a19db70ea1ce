#pragma once
// The one sink for diagnostic lines. Every line the library prints goes to standard
// error through here, written with a single call so lines from threads do not interleave.

namespace ka::log {

// Writes the formatted text exactly as given (the caller's tag, its trailing newline).
void write(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes "<tag> <text>\n"; tag carries its brackets ("[ka]", "[ka_utt]").
void line(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace ka::log
