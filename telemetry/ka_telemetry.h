#pragma once
// Usage telemetry: a process-wide record of named numbers and strings, JSON snapshots of
// the device and session, a bounded queue of pending snapshots and their upload through
// the host's transport. Nothing else in the library calls into it.
#include <string>

#include "ka/ka.h"

namespace ka::tel {

// A fresh snapshot object (no whitespace), built under the telemetry lock; the queue is
// not changed. Throws only when memory runs out.
KA_API std::string snapshot_json();

}  // namespace ka::tel

namespace ka::host {

// JSON string escaping: quote and backslash escaped, line feed \n, tab \t, other bytes
// below 32 as \u00xx (lower case); valid UTF-8 and byte 127 pass unchanged, every maximal
// ill-formed UTF-8 subsequence becomes \ufffd so the text is always valid JSON.
std::string json_escape(const std::string& s);

// A JSON number: the integer form when the value is finite, within int64 and integral,
// otherwise "%.6g" in the "C" locale; null for NaN and infinities.
void json_number(std::string& out, double v);

}  // namespace ka::host
