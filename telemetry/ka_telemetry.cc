// The telemetry record, its snapshots and the upload queue.
#include "telemetry/ka_telemetry.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "ka/ka.h"
#include "telemetry/ka_host_config.h"

namespace ka::host {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 with *bad set to the length of
// its maximal ill-formed prefix (at least 1).
size_t utf8Len(const unsigned char* s, size_t n, size_t i, size_t* bad) {
  // Each lead-byte range sets how many continuation bytes follow and narrows the range allowed for
  // the second one. For example, E0 80 fails at the second byte (80 < A0), giving bad = 1.
  const unsigned char b = s[i];
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    // A sequence cut off by the end of the input stops here; E2 82 at the end gives bad = 2.
    if (i + k >= n) break;
    const unsigned char c = s[i + k];
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) break;
  }
  // k passes need only when every continuation byte was in range, so the length is the lead byte
  // plus need.
  if (k > need) return need + 1;
  *bad = k;
  return 0;
}

}  // namespace

std::string json_escape(const std::string& in) {
  static const char hex[] = "0123456789abcdef";
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  std::string out;
  out.reserve(n + 2);
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += char(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20) {
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
      } else {
        out += char(c);
      }
      ++i;
      continue;
    }
    size_t bad = 0;
    const size_t len = utf8Len(s, n, i, &bad);
    if (len) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\\ufffd";
      i += bad;
    }
  }
  return out;
}

void json_number(std::string& out, double v) {
  // JSON has no NaN or infinity, so these become null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  // [-2^63, 2^63): the conversion to int64 is defined only there.
  if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
    const int64_t t = static_cast<int64_t>(v);
    // Whole values print as integers: 3.0 gives "3". A value of 2.5 falls through and prints
    // "2.5", and 1e20 is out of range and prints "1e+20".
    if (static_cast<double>(t) == v) {
      auto r = std::to_chars(buf, buf + sizeof buf, t);
      out.append(buf, r.ptr);
      return;
    }
  }
  // "%.6g" without the locale's decimal separator.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
  out.append(buf, r.ptr);
}

}  // namespace ka::host

namespace ka::tel {
namespace {

// When the queue holds more than this, the oldest snapshots are dropped.
constexpr size_t kMaxQueued = 256;
constexpr const char* kIngestPath = "/v1/telemetry/ingest";
// These metrics go at the top level of a snapshot, in this order; every other metric goes under
// "extra".
constexpr const char* kKnownNum[] = {"fps_ema", "frames_total", "session_s", "load_ms", "thermal_state"};

struct Sys {
  std::string os, os_version, device_model, arch;
  int64_t cpu_cores = 0;
  int64_t ram_bytes = 0;
};

struct Snapshot {
  uint64_t id;
  std::string text;
  // Id of the flush whose upload carries this snapshot; 0 when none does.
  uint64_t flight = 0;
};

struct TelState {
  std::mutex lock;
  bool sysReady = false;
  Sys sys;
  std::map<std::string, double> metrics;
  std::map<std::string, std::string> strings;
  std::deque<Snapshot> pending;
  uint64_t nextId = 1;
  uint64_t nextFlight = 1;
};

TelState& T() {
  static TelState t;
  return t;
}

// device_model is never set here, so it stays empty unless a "device_model" string was recorded. A
// failed uname leaves the version and arch empty, and hardware_concurrency may report 0.
void fillSys(Sys& s) {
  s.os = "linux";
  struct utsname u;
  if (::uname(&u) == 0) {
    s.os_version = u.release;
    s.arch = u.machine;
  }
  s.cpu_cores = std::thread::hardware_concurrency();
  struct sysinfo si;
  // Total RAM is the count of memory units times the unit size.
  if (::sysinfo(&si) == 0) s.ram_bytes = int64_t(si.totalram) * int64_t(si.mem_unit);
}

bool isKnownNum(const std::string& k) {
  for (const char* n : kKnownNum)
    if (k == n) return true;
  return false;
}

void putStr(std::string& out, const std::string& s) {
  out += '"';
  out += ka::host::json_escape(s);
  out += '"';
}

void putInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Caller holds the telemetry lock.
std::string build_snapshot(TelState& t) {
  if (!t.sysReady) {
    fillSys(t.sys);
    t.sysReady = true;
  }
  const Sys& s = t.sys;
  std::string o;
  // A known metric or string that was recorded is written at the top level; each other key goes
  // into "extra".
  o.reserve(256 + 32 * (t.metrics.size() + t.strings.size()));
  o += "{\"ts\":";
  putInt(o, ka::host::now_wall());
  o += ",\"os\":";
  putStr(o, s.os);
  o += ",\"os_version\":";
  putStr(o, s.os_version);
  o += ",\"device_model\":";
  auto dm = t.strings.find("device_model");
  putStr(o, dm != t.strings.end() ? dm->second : s.device_model);
  o += ",\"arch\":";
  putStr(o, s.arch);
  o += ",\"cpu_cores\":";
  putInt(o, s.cpu_cores);
  o += ",\"ram_bytes\":";
  putInt(o, s.ram_bytes);
  o += ",\"sdk_version\":";
  putStr(o, ka::host::sdk_version());
  for (const char* k : kKnownNum) {
    auto it = t.metrics.find(k);
    if (it == t.metrics.end()) continue;
    o += ",\"";
    o += k;
    o += "\":";
    ka::host::json_number(o, it->second);
  }
  auto mk = t.strings.find("model_key");
  if (mk != t.strings.end()) {
    o += ",\"model_key\":";
    putStr(o, mk->second);
  }
  o += ",\"extra\":{";
  bool first = true;
  // The metrics come first, then the strings, each in map key order. first carries the comma state
  // across both loops.
  for (const auto& [k, v] : t.metrics) {
    if (isKnownNum(k)) continue;
    if (!first) o += ',';
    first = false;
    putStr(o, k);
    o += ':';
    ka::host::json_number(o, v);
  }
  for (const auto& [k, v] : t.strings) {
    if (k == "device_model" || k == "model_key") continue;
    if (!first) o += ',';
    first = false;
    putStr(o, k);
    o += ':';
    putStr(o, v);
  }
  o += "}}";
  return o;
}

// Marks every snapshot of a flight as free again (no allocation, cannot fail).
void land(TelState& t, uint64_t flight) noexcept {
  for (Snapshot& s : t.pending)
    if (s.flight == flight) s.flight = 0;
}

// Returns -1 when the host is unconfigured or has no token, and 0 for mode 3 (nothing queued) or
// for a 200 reply. A local failure or transport error returns -2, and any other status returns -3.
// Each upload attempt first queues a new snapshot, so failed uploads accumulate up to kMaxQueued.
int flush() {
  const int mode = ka::host::mode();
  if (mode == 0) return -1;
  if (mode == 3) return 0;
  const std::string token = ka::host::token();
  if (token.empty()) return -1;

  TelState& t = T();
  uint64_t flight = 0;
  std::string body;
  try {
    std::string batch;
    {
      std::lock_guard<std::mutex> g(t.lock);
      std::string snap = build_snapshot(t);
      t.pending.push_back(Snapshot{t.nextId, std::move(snap), 0});
      ++t.nextId;
      while (t.pending.size() > kMaxQueued) t.pending.pop_front();
      // Flight ids start at 1, so 0 can mean "carried by no upload".
      flight = t.nextFlight++;
      // Only snapshots no other upload is carrying: overlapping flushes never send one twice.
      size_t bytes = 0;
      for (const Snapshot& s : t.pending)
        if (!s.flight) bytes += s.text.size() + 1;
      batch.reserve(bytes);
      for (Snapshot& s : t.pending) {
        if (s.flight) continue;
        if (!batch.empty()) batch += ',';
        batch += s.text;
        s.flight = flight;
      }
    }
    body.reserve(batch.size() + token.size() + 24);
    body += "{\"token\":\"";
    body += ka::host::json_escape(token);
    body += "\",\"batch\":[";
    body += batch;
    body += "]}";
  } catch (...) {
    std::lock_guard<std::mutex> g(t.lock);
    land(t, flight);
    return -2;
  }

  int status;
  try {
    std::string reply;
    // No telemetry lock is held during the upload, so records and other flushes proceed meanwhile.
    status = ka::host::transport_post(kIngestPath, std::string(), body, reply);
  } catch (...) {
    status = -1;
  }

  std::lock_guard<std::mutex> g(t.lock);
  // Only 200 counts as delivered; any other status returns the carried snapshots to the queue.
  if (status == 200) {
    // Exactly the snapshots this upload carried.
    std::erase_if(t.pending, [flight](const Snapshot& s) { return s.flight == flight; });
    return 0;
  }
  land(t, flight);
  return status < 0 ? -2 : -3;
}

}  // namespace

std::string snapshot_json() {
  TelState& t = T();
  std::lock_guard<std::mutex> g(t.lock);
  return build_snapshot(t);
}

}  // namespace ka::tel

extern "C" {

// A null or empty key is ignored, and a repeated key replaces the earlier value.
void ka_tel_record(const char* key, double value) {
  if (!key || !*key) return;
  try {
    std::string k(key);
    auto& t = ka::tel::T();
    std::lock_guard<std::mutex> g(t.lock);
    t.metrics.insert_or_assign(std::move(k), value);
  } catch (...) {
  }
}

void ka_tel_record_str(const char* key, const char* value) {
  if (!key || !*key || !value) return;
  try {
    std::string k(key), v(value);
    auto& t = ka::tel::T();
    std::lock_guard<std::mutex> g(t.lock);
    t.strings.insert_or_assign(std::move(k), std::move(v));
  } catch (...) {
  }
}

// The returned pointer refers to a per-thread buffer that stays valid until this thread calls
// again. If building the text fails, the string is empty.
const char* ka_tel_pending_json(void) {
  thread_local std::string buf;
  try {
    auto& t = ka::tel::T();
    std::string out = "{\"queued\":";
    {
      std::lock_guard<std::mutex> g(t.lock);
      char n[24];
      auto r = std::to_chars(n, n + sizeof n, t.pending.size());
      out.append(n, r.ptr);
      out += ",\"snapshot\":";
      out += ka::tel::build_snapshot(t);
    }
    out += '}';
    buf.swap(out);
  } catch (...) {
    buf.clear();
  }
  return buf.c_str();
}

int ka_tel_flush(void) {
  try {
    return ka::tel::flush();
  } catch (...) {
    return -2;
  }
}

}  // extern "C"
