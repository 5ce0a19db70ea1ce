// Telemetry: snapshot text, number and string forms, the flush protocol against a fake
// transport, overlapping and re-entrant flushes. Every body is checked with a strict JSON
// parser. Each test relies on a fresh process (ctest runs every case on its own).
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <atomic>
#include <clocale>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ka/ka.h"
#include "telemetry/ka_telemetry.h"

namespace {

using ordered = nlohmann::ordered_json;

// Keys of a parsed object, in document order.
std::vector<std::string> keysOf(const ordered& o) {
  std::vector<std::string> k;
  // nlohmann::ordered_json keeps members in insertion order, so walking begin() to end() yields
  // the keys as they appeared in the text, which is what lets the tests assert member order.
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

// Strict parse: throws on invalid JSON (NaN literals, invalid UTF-8, trailing bytes).
ordered parse(const std::string& s) { return ordered::parse(s); }

// The fake host transport: records every call, answers from a script (default 200), can
// block a call until released and can run a hook inside the callback.
struct FakeTransport {
  // One recorded invocation: replyZeroed is true only if every one of the cap reply bytes was zero
  // on entry, and bodyValid is true only if the body parsed as a JSON object.
  struct Call {
    std::string url, headers, body;
    size_t capacity = 0;
    bool replyZeroed = false;
    bool bodyValid = false;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<Call> calls;
  std::vector<int> script;  // statuses for calls 0, 1, ...; beyond it 200
  int blockCall = -1;       // this call waits until release()
  bool released = false;
  bool blocked = false;
  std::function<void(int)> hook;  // runs inside the callback, with the call's index

  // Matches the callback that install() registers, with user pointing at this FakeTransport; it
  // records the call before any hook or blocking, so count() already includes a call that is still
  // blocked.
  static int fn(void* user, const char* url, const char* headers, const char* body, char* resp, size_t cap) {
    auto* self = static_cast<FakeTransport*>(user);
    Call c;
    c.url = url;
    c.headers = headers;
    c.body = body;
    c.capacity = cap;
    // The reply buffer is scanned before the memset below overwrites it, so the check sees what
    // the host passed in.
    c.replyZeroed = true;
    for (size_t i = 0; i < cap; ++i)
      if (resp[i]) c.replyZeroed = false;
    // A parse failure leaves bodyValid false; the exception is swallowed so nothing propagates out
    // through the C callback.
    try {
      const ordered parsed = ordered::parse(c.body);
      c.bodyValid = parsed.is_object();
    } catch (...) {
    }
    int idx;
    {
      // The index is taken under the lock, so concurrent calls from overlapping flushes get
      // distinct indices in arrival order, and those indices select both the script entry and
      // blockCall.
      std::lock_guard<std::mutex> g(self->m);
      idx = int(self->calls.size());
      self->calls.push_back(c);
    }
    // The reply buffer is the host's to fill; fill it all, with no terminator.
    std::memset(resp, 'r', cap);
    // The hook runs with m unlocked, so it can call back into ka_tel_* (and so into fn again)
    // without deadlocking on m.
    if (self->hook) self->hook(idx);
    // Only the call whose index equals blockCall waits; setting blocked and notifying lets
    // waitBlocked() in the test thread return while this call holds on.
    if (idx == self->blockCall) {
      std::unique_lock<std::mutex> l(self->m);
      self->blocked = true;
      self->cv.notify_all();
      self->cv.wait(l, [&] { return self->released; });
    }
    // Status chosen by index, e.g. with script {500, 200} the calls answer 500, 200, then 200 for
    // every later call.
    return idx < int(self->script.size()) ? self->script[idx] : 200;
  }
  void waitBlocked() {
    std::unique_lock<std::mutex> l(m);
    // The predicate also covers the case where the call blocked before this wait started.
    cv.wait(l, [&] { return blocked; });
  }
  void release() {
    std::lock_guard<std::mutex> g(m);
    released = true;
    cv.notify_all();
  }
  // Returns a copy under the lock; at() throws if no call with that index was recorded.
  Call call(size_t i) {
    std::lock_guard<std::mutex> g(m);
    return calls.at(i);
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return calls.size();
  }
  // The FakeTransport must outlive every flush that can reach it, since only its address is
  // registered.
  void install() { ka_tel_set_transport(&FakeTransport::fn, this); }
};

// Reads the queue count from the pending view; each call parses it strictly, so an invalid body
// fails the test here too.
int queued() { return parse(ka_tel_pending_json())["queued"].get<int>(); }

// The "seq" metric of every snapshot of an upload body, in batch order.
std::vector<int> seqsOf(const std::string& body) {
  std::vector<int> out;
  const ordered b = parse(body);
  // Every snapshot must carry a numeric "seq" in extra, otherwise get<int>() throws.
  for (const auto& s : b["batch"]) out.push_back(s["extra"]["seq"].get<int>());
  return out;
}

TEST(TelemetrySnapshot, MemberOrderKnownMetricsAndExtra) {
  // Mode -1 and null URL and token leave those settings unchanged; only the SDK version is set.
  ka_tel_configure(-1, nullptr, nullptr, "1.2.3");
  // Recorded out of order; strings and numbers with a known key in the wrong map.
  ka_tel_record("zeta", 2);
  ka_tel_record("thermal_state", 1);
  ka_tel_record("fps_ema", 29.97);
  ka_tel_record("alpha", 0.5);
  ka_tel_record("load_ms", 12);
  ka_tel_record_str("model_key", "m1");
  ka_tel_record_str("device_model", "Phone\"X\"");
  ka_tel_record_str("fps_ema", "as-text");
  ka_tel_record_str("b", "");
  ka_tel_record_str("A", "up");
  ka_tel_record("fps_ema", 30);  // overwrite

  const std::string s = ka::tel::snapshot_json();
  const ordered j = parse(s);
  // Known metrics land at top level in a fixed order (fps_ema, load_ms, thermal_state, model_key)
  // whatever the recording order. Unknown keys go into "extra", and so does a string recorded
  // under a known numeric key.
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"ts", "os", "os_version", "device_model", "arch", "cpu_cores",
                                                 "ram_bytes", "sdk_version", "fps_ema", "load_ms", "thermal_state",
                                                 "model_key", "extra"}));
  EXPECT_EQ(j["os"], "linux");
  EXPECT_EQ(j["device_model"], "Phone\"X\"");
  // The text after the device facts, written out by hand.
  const std::string tail =
      ",\"sdk_version\":\"1.2.3\",\"fps_ema\":30,\"load_ms\":12,\"thermal_state\":1,\"model_key\":\"m1\","
      "\"extra\":{\"alpha\":0.5,\"zeta\":2,\"A\":\"up\",\"b\":\"\",\"fps_ema\":\"as-text\"}}";
  ASSERT_GE(s.size(), tail.size());
  // In "extra", numbers come first, sorted by key (alpha, zeta), then strings sorted by byte value
  // ("A" 65 < "b" 98 < "fps_ema" 102). The later record of 30 replaced 29.97.
  EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
  EXPECT_EQ(s.find(' '), std::string::npos);
}

TEST(TelemetrySnapshot, EmptyRecordAndDeviceFacts) {
  const std::string s = ka::tel::snapshot_json();
  const ordered j = parse(s);
  // With nothing recorded, no known metric appears, yet "extra" is still written as an empty
  // object.
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"ts", "os", "os_version", "device_model", "arch", "cpu_cores",
                                                 "ram_bytes", "sdk_version", "extra"}));
  // An unset SDK version is written as an empty string, not omitted.
  const std::string tail = ",\"sdk_version\":\"\",\"extra\":{}}";
  EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
  struct utsname u;
  ASSERT_EQ(::uname(&u), 0);
  struct sysinfo si;
  ASSERT_EQ(::sysinfo(&si), 0);
  EXPECT_EQ(j["os_version"], u.release);
  EXPECT_EQ(j["arch"], u.machine);
  EXPECT_EQ(j["device_model"], "");
  EXPECT_EQ(j["cpu_cores"].get<int64_t>(), int64_t(std::thread::hardware_concurrency()));
  // Multiplied in int64 so that total RAM times the unit size does not wrap.
  EXPECT_EQ(j["ram_bytes"].get<int64_t>(), int64_t(si.totalram) * int64_t(si.mem_unit));
  const int64_t now = time(nullptr);
  // A two-second tolerance absorbs a clock-second boundary crossed between snapshot and check.
  EXPECT_LE(std::llabs(j["ts"].get<int64_t>() - now), 2);

  // The pending view: the same snapshot behind the queue count, no whitespace.
  const std::string p = ka_tel_pending_json();
  const ordered pj = parse(p);
  EXPECT_EQ(keysOf(pj), (std::vector<std::string>{"queued", "snapshot"}));
  // rfind at position 0 is a prefix check: the queue count comes first, and the embedded snapshot
  // starts with ts.
  EXPECT_EQ(p.rfind("{\"queued\":0,\"snapshot\":{\"ts\":", 0), 0u) << p;
  EXPECT_EQ(pj["snapshot"]["ram_bytes"], j["ram_bytes"]);
  EXPECT_EQ(p.find(' '), std::string::npos);
}

TEST(TelemetrySnapshot, IgnoredAndStoredRecords) {
  // A null or empty key, and a null string value, are each dropped without effect, as the first
  // check below shows.
  ka_tel_record(nullptr, 1);
  ka_tel_record("", 2);
  ka_tel_record_str(nullptr, "x");
  ka_tel_record_str("", "x");
  ka_tel_record_str("k", nullptr);
  const std::string s = ka::tel::snapshot_json();
  EXPECT_NE(s.find(",\"extra\":{}}"), std::string::npos) << s;
  // An empty string value under a valid key is stored, unlike a null one.
  ka_tel_record_str("k", "");
  const std::string t = ka::tel::snapshot_json();
  EXPECT_NE(t.find(",\"extra\":{\"k\":\"\"}}"), std::string::npos) << t;
}

// Integral values within int64 print as integers (1e15 gives all 16 digits, -0.0 gives "0").
// Anything else prints as "%.6g" (1234567.5 gives 1.23457e+06), and non-finite values print as
// null. -2^63 fits int64 exactly, while 2^63 does not.
TEST(TelemetryForms, Numbers) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {3.0, "3"},
      {-0.0, "0"},
      {1e15, "1000000000000000"},
      {-42, "-42"},
      {29.97, "29.97"},
      {0.1, "0.1"},
      {1234567.5, "1.23457e+06"},
      {-2.5, "-2.5"},
      {1e-7, "1e-07"},
      {-9223372036854775808.0, "-9223372036854775808"},
      {9223372036854775808.0, "9.22337e+18"},  // 2^63: outside int64, no undefined conversion
      {1e300, "1e+300"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  // The comma-decimal German locale checks that the decimal point stays '.' whatever the process
  // locale.
  for (const char* loc : {"C", "de_DE.UTF-8"}) {
    SCOPED_TRACE(loc);
    // GTEST_SKIP here ends the whole test, including the reference loop below, though the "C" pass
    // has already run.
    if (!std::setlocale(LC_ALL, loc)) GTEST_SKIP() << "locale " << loc << " missing (scripts/setup-deps makes it)";
    for (const Case& c : cases) {
      SCOPED_TRACE(c.want);
      std::string out;
      ka::host::json_number(out, c.v);
      EXPECT_EQ(out, c.want);
      // Wrapping in brackets lets the strict parser accept a bare number while still rejecting
      // "nan" or "0,1".
      EXPECT_NO_THROW(parse("[" + out + "]"));
    }
    std::setlocale(LC_ALL, "C");
  }
  // Non-integers follow "%.6g" in the "C" locale exactly.
  for (double v : {0.333333333, 123456.7, 1e-300, -7.25e21, 5e-324}) {
    char ref[64];
    // The reference is formatted under the "C" locale restored at the end of each pass above.
    std::snprintf(ref, sizeof ref, "%.6g", v);
    std::string out;
    ka::host::json_number(out, v);
    EXPECT_EQ(out, ref);
  }
}

TEST(TelemetryForms, Escapes) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"quote backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"newline tab", "x\ny\tz", "x\\ny\\tz"},
      {"carriage return and byte 1", std::string("\r\x01", 2), "\\u000d\\u0001"},
      {"byte 31 and NUL", std::string("\x1f\0", 2), "\\u001f\\u0000"},
      {"127 unchanged", "\x7f", "\x7f"},
      {"two-byte", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"three-byte", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"four-byte", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"stray continuation", "a\x80z", "a\\ufffdz"},
      {"bad lead 0xff", "\xff", "\\ufffd"},
      {"truncated two-byte", "\xc3", "\\ufffd"},
      {"truncated three-byte", "\xe2\x82z", "\\ufffdz"},
      {"overlong", "\xc0\xaf", "\\ufffd\\ufffd"},
      {"overlong three-byte", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
      {"surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"max code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"lead then ASCII quote", "\xe2\"", "\\ufffd\\\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = ka::host::json_escape(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_NO_THROW(parse("[\"" + got + "\"]"));
  }
  // Keys in "extra" are escaped the same way; the snapshot stays valid JSON.
  ka_tel_record(std::string("q\"b\\c\r\x01").c_str(), 1);
  ka_tel_record_str("s", "\xff\xfe bad");
  ka_tel_record("nan", std::nan(""));
  ka_tel_record("inf", -std::numeric_limits<double>::infinity());
  const std::string s = ka::tel::snapshot_json();
  // Numeric entries sort by byte (inf, nan, q...) ahead of the string "s"; non-finite numbers
  // become null and each of 0xff and 0xfe becomes its own U+FFFD.
  EXPECT_NE(s.find("\"extra\":{\"inf\":null,\"nan\":null,\"q\\\"b\\\\c\\u000d\\u0001\":1,\"s\":\"\\ufffd\\ufffd bad\"}"),
            std::string::npos)
      << s;
  EXPECT_TRUE(parse(s).is_object());
}

// Steps share one process state, so the queue carries over. A failed upload keeps its snapshots,
// and the queue grows from 1 to 5 until the 200 reply sends all 6 and empties it.
TEST(TelemetryFlush, ResultCodesAndQueue) {
  FakeTransport ft;
  // Script indices count only actual uploads: "no response" gets -1, then 500, 201, 204 and 200.
  ft.script = {-1, 500, 201, 204, 200};
  struct Step {
    const char* name;
    int mode;            // -1: unchanged
    const char* token;   // nullptr: unchanged
    bool transport;      // registered for this step
    int want;
    int wantQueued;
    int wantBatch;       // snapshots in the upload, -1: no upload
  } steps[] = {
      {"not configured", 0, "tok", true, -1, 0, -1},
      {"no traffic", 3, nullptr, true, 0, 0, -1},
      {"empty token", 1, "", true, -1, 0, -1},
      {"no transport", -1, "tok", false, -2, 1, -1},
      {"no response", -1, nullptr, true, -2, 2, 2},
      {"server error", -1, nullptr, true, -3, 3, 3},
      {"201 is a failure", -1, nullptr, true, -3, 4, 4},
      {"204 is a failure", -1, nullptr, true, -3, 5, 5},
      {"200 empties", -1, nullptr, true, 0, 0, 6},
      {"no traffic again", 3, nullptr, true, 0, 0, -1},
  };
  // The URL is set once; the per-step configure passes nullptr to keep it.
  ka_tel_configure(-1, "https://tel.example", nullptr, "9.9");
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ka_tel_configure(s.mode, nullptr, s.token, nullptr);
    if (s.transport) {
      ft.install();
    } else {
      ka_tel_set_transport(nullptr, nullptr);
    }
    const size_t before = ft.count();
    EXPECT_EQ(ka_tel_flush(), s.want);
    EXPECT_EQ(queued(), s.wantQueued);
    if (s.wantBatch < 0) {
      EXPECT_EQ(ft.count(), before);
      continue;
    }
    ASSERT_EQ(ft.count(), before + 1);
    const auto c = ft.call(before);
    // The upload URL is the configured base followed by "/v1/telemetry/ingest".
    EXPECT_EQ(c.url, "https://tel.example/v1/telemetry/ingest");
    EXPECT_EQ(c.headers, "");
    // The host must hand over a zeroed reply buffer of this capacity.
    EXPECT_EQ(c.capacity, 65536u);
    EXPECT_TRUE(c.replyZeroed);
    ASSERT_TRUE(c.bodyValid) << c.body;
    const ordered b = parse(c.body);
    EXPECT_EQ(keysOf(b), (std::vector<std::string>{"token", "batch"}));
    EXPECT_EQ(b["token"], "tok");
    EXPECT_EQ(int(b["batch"].size()), s.wantBatch);
    EXPECT_EQ(b["batch"][0]["sdk_version"], "9.9");
    EXPECT_EQ(c.body.find(' '), std::string::npos);
  }
}

TEST(TelemetryFlush, CapDropsOldestAndKeptSnapshotsAreResent) {
  // The empty URL and no registered transport make every flush return -2 while still queueing its
  // snapshot.
  ka_tel_configure(1, "", "t\"ok", nullptr);
  for (int i = 1; i <= 257; ++i) {
    ka_tel_record("seq", i);
    ASSERT_EQ(ka_tel_flush(), -2);
  }
  // 257 snapshots were queued, and the oldest (seq 1) was dropped to stay at 256.
  EXPECT_EQ(queued(), 256);
  FakeTransport ft;
  ft.script = {500, 200};
  ft.install();
  ka_tel_record("seq", 258);
  // Adding 258 drops seq 2 before the upload, so the body carries 3 to 258, and after the 500
  // reply they stay queued.
  EXPECT_EQ(ka_tel_flush(), -3);
  EXPECT_EQ(queued(), 256);
  ka_tel_record("seq", 259);
  // Adding 259 drops seq 3, so the resent batch carries 4 to 259, and the 200 reply empties the
  // queue.
  EXPECT_EQ(ka_tel_flush(), 0);
  EXPECT_EQ(queued(), 0);
  ASSERT_EQ(ft.count(), 2u);
  std::vector<int> want;
  for (int i = 3; i <= 258; ++i) want.push_back(i);
  EXPECT_EQ(seqsOf(ft.call(0).body), want);
  want.erase(want.begin());
  want.push_back(259);
  EXPECT_EQ(seqsOf(ft.call(1).body), want);
  // The quote in the token survives escaping and parsing.
  EXPECT_EQ(parse(ft.call(1).body)["token"], "t\"ok");
}

// Upload A blocks; meanwhile flush B runs to completion. Outcomes of each: nothing is sent
// twice, nothing that was not acknowledged is lost.
TEST(TelemetryFlush, OverlappingFlushes) {
  struct Case {
    const char* name;
    int statusA, statusB;
    std::vector<int> left;  // seqs still queued afterwards
  } cases[] = {
      {"B acknowledged, A failed", 500, 200, {1}},
      {"A acknowledged, B failed", 200, 500, {2}},
      {"both acknowledged", 200, 200, {}},
  };
  ka_tel_configure(1, "", "tok", nullptr);
  int seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransport ft;
    ft.blockCall = 0;
    // Call 0 is A, call 1 is B and call 2 is the follow-up flush, which always gets 200.
    ft.script = {c.statusA, c.statusB, 200};
    ft.install();
    const int base = seq;
    ka_tel_record("seq", ++seq);
    int resultA = 0;
    std::thread a([&] { resultA = ka_tel_flush(); });
    ft.waitBlocked();
    ka_tel_record("seq", ++seq);
    // B uploads only its own snapshot; A's in-flight snapshot is not resent (checked at call 1
    // below).
    EXPECT_EQ(ka_tel_flush(), c.statusB == 200 ? 0 : -3);
    // The count includes A's in-flight snapshot, so it is 1 after B succeeds and 2 after B fails.
    EXPECT_EQ(queued(), c.statusB == 200 ? 1 : 2);
    ft.release();
    // Joining before reading resultA orders the thread's write before this read.
    a.join();
    EXPECT_EQ(resultA, c.statusA == 200 ? 0 : -3);
    EXPECT_EQ(seqsOf(ft.call(0).body), std::vector<int>{base + 1});
    EXPECT_EQ(seqsOf(ft.call(1).body), std::vector<int>{base + 2});
    // What is left goes out with the next flush, before that flush's own snapshot.
    EXPECT_EQ(queued(), int(c.left.size()));
    ka_tel_record("seq", ++seq);
    EXPECT_EQ(ka_tel_flush(), 0);
    std::vector<int> want;
    for (int v : c.left) want.push_back(base + v);
    want.push_back(seq);
    // Snapshots still queued go out ahead of the flush's own new snapshot.
    EXPECT_EQ(seqsOf(ft.call(2).body), want);
    EXPECT_EQ(queued(), 0);
  }
}

TEST(TelemetryFlush, CallbackMayCallBackIn) {
  ka_tel_configure(1, "", "tok", nullptr);
  FakeTransport ft;
  ft.script = {200, 200};
  std::atomic<int> inner{99};
  std::string pendingInside;
  // Only the first call re-enters the library; the nested flush's own upload (index 1) does
  // nothing in the hook.
  ft.hook = [&](int idx) {
    if (idx != 0) return;
    ka_tel_record("seq", 2);
    pendingInside = ka_tel_pending_json();
    inner = ka_tel_flush();
  };
  ft.install();
  ka_tel_record("seq", 1);
  EXPECT_EQ(ka_tel_flush(), 0);
  EXPECT_EQ(inner.load(), 0);
  // Recording alone does not queue seq 2, so the count seen inside the callback is 1: the first
  // snapshot, still in flight.
  EXPECT_EQ(parse(pendingInside)["queued"], 1);
  ASSERT_EQ(ft.count(), 2u);
  // Each upload carries only its own snapshot, so neither is sent twice.
  EXPECT_EQ(seqsOf(ft.call(0).body), std::vector<int>{1});
  EXPECT_EQ(seqsOf(ft.call(1).body), std::vector<int>{2});
  EXPECT_EQ(queued(), 0);
}

TEST(TelemetryFlush, BodiesValidUnderCommaLocaleAndNothingPrinted) {
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 missing (scripts/setup-deps makes it)";
  // Captures stderr to show the library prints nothing, even for invalid bytes or failed uploads.
  testing::internal::CaptureStderr();
  // The token's 0xff byte comes back from the body as U+FFFD in UTF-8, and the 0x01 in the version
  // as an escape that parses back to the same byte.
  ka_tel_configure(1, "http://h", "tok\n\xff", "v\x01");
  FakeTransport ft;
  ft.script = {500};
  ft.install();
  ka_tel_record("fps_ema", 29.97);
  ka_tel_record("big", 1e300);
  ka_tel_record("nan", std::nan(""));
  ka_tel_record_str("device_model", "\xc3(");
  ka_tel_record_str("note", "tab\there");
  EXPECT_EQ(ka_tel_flush(), -3);
  // The script has one entry, so this second upload gets the default 200, resending the snapshot
  // kept after the 500.
  EXPECT_EQ(ka_tel_flush(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(err, "");
  ASSERT_EQ(ft.count(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto c = ft.call(i);
    ASSERT_TRUE(c.bodyValid) << c.body;
    const ordered b = parse(c.body);
    EXPECT_EQ(b["token"], "tok\n\xef\xbf\xbd");
    EXPECT_EQ(b["batch"][0]["fps_ema"].get<double>(), 29.97);
    EXPECT_EQ(b["batch"][0]["sdk_version"], "v\x01");
    EXPECT_TRUE(b["batch"][0]["extra"]["nan"].is_null());
  }
  // Checked on the raw text, because parsing alone would not show that the decimal point is '.'
  // rather than ','.
  EXPECT_NE(ft.call(0).body.find("\"fps_ema\":29.97,"), std::string::npos);
  // The token lives only in the upload body, never in the queue or the snapshot.
  EXPECT_EQ(std::string(ka_tel_pending_json()).find("tok"), std::string::npos);
}

}  // namespace
