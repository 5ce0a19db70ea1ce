// Teeth parsers: the JSON reader, geometry stamps, the serve configuration and the head
// checkpoint reader, each against the fixture builder's tables of cases.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ka_test_util.h"
#include "teeth/ka_tessera.h"
#include "teeth/ka_tessera_json.h"

namespace {

using ka::tessera::GeometryStamp;
using ka::tessera::HeadWeights;
using ka::tessera::ServeConfig;
namespace json = ka::tessera::json;
using ka_test::errorOf;
using ka_test::readBytes;

std::string dir() { return ka_test::fixture("teeth-parsers"); }

// Reads a tab-separated table with one row per non-empty line, split at every tab. A line with n
// tabs gives n+1 columns, and a trailing tab gives an empty last column, so "a\tb\t" becomes {"a",
// "b", ""}.
std::vector<std::vector<std::string>> readIndex(const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(readBytes(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> cols;
    size_t at = 0;
    // Each tab found closes the column that began at at, and at then moves just past that tab.
    for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) cols.push_back(line.substr(at, tab - at));
    // Whatever follows the last tab, possibly nothing, is the final column.
    cols.push_back(line.substr(at));
    rows.push_back(cols);
  }
  return rows;
}

// Lower-case hex, two digits per byte with the high nibble first (the byte 0x41 gives "41").
// Strings with control or non-ASCII bytes then compare exactly and print readably in a table.
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Gives the double's raw bit pattern as 16 hex digits, so a comparison tells -0.0 from 0.0 and one
// NaN from another; 1.0 gives 3ff0000000000000.
std::string bitsOf(double v) {
  uint64_t u;
  std::memcpy(&u, &v, 8);
  // 16 digits plus the terminator fit in 20 bytes.
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(u));
  return buf;
}

// The builder's dump form of a value.
std::string dump(const json::JVal& v) {
  // Each kind has its own tag: N; T or F; n plus the bit pattern; s plus hex bytes closed by ';';
  // brackets for arrays and braces for objects. Object members stay in stored order, duplicates
  // included, so ["a",1] dumps as [s61;,n3ff0000000000000].
  switch (v.kind) {
    case 0: return "N";
    case 1: return v.b ? "T" : "F";
    case 2: return "n" + bitsOf(v.num);
    case 3: return "s" + hex(v.str) + ";";
    case 4: {
      std::string s = "[";
      for (size_t i = 0; i < v.arr.size(); ++i) s += (i ? "," : "") + dump(v.arr[i]);
      return s + "]";
    }
    case 5: {
      std::string s = "{";
      for (size_t i = 0; i < v.obj.size(); ++i) s += (i ? "," : "") + hex(v.obj[i].first) + "=" + dump(v.obj[i].second);
      return s + "}";
    }
  }
  // A kind outside 0 to 5 dumps as "?", which matches no table row.
  return "?";
}

// Each row names a case file, then "ok" with the expected dump or "err" with the expected message.
// Both sides are joined as status, tab, detail, so a wrong status fails as plainly as a wrong
// detail.
TEST(TeethJson, CaseTable) {
  const auto rows = readIndex(dir() + "/json/index.tsv");
  // Without this, a missing or truncated index would pass with no rows checked.
  ASSERT_GT(rows.size(), 40u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r[0]);
    // Three columns are required before r[1] and r[2] are read.
    ASSERT_EQ(r.size(), 3u);
    const std::string text = readBytes(dir() + "/json/" + r[0]);
    std::string got;
    try {
      // Only std::runtime_error becomes an "err" line; any other exception leaves the test.
      got = "ok\t" + dump(json::parse(text));
    } catch (const std::runtime_error& e) {
      got = std::string("err\t") + e.what();
    }
    EXPECT_EQ(got, r[1] + "\t" + r[2]);
  }
}

// Duplicate keys are all kept as members in order, but req and find both return the first "a".
TEST(TeethJson, FirstDuplicateWinsAndReqNamesTheKey) {
  const json::JVal o = json::parse(R"({"a":1,"a":2,"b":"x"})");
  ASSERT_EQ(o.obj.size(), 3u);
  EXPECT_EQ(o.req("a").num, 1.0);
  ASSERT_NE(o.find("a"), nullptr);
  EXPECT_EQ(o.find("a")->num, 1.0);
  EXPECT_EQ(o.find("c"), nullptr);
  struct Case {
    const char* text;
    const char* key;
  } cases[] = {{"[1,2]", "a"}, {"3", "K"}, {R"({"a":1})", "missing"}, {R"("str")", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const json::JVal v = json::parse(c.text);
    EXPECT_EQ(errorOf([&] { v.req(c.key); }), std::string("teeth: member JSON lacks key '") + c.key + "'");
  }
}

// parseJson puts the given name in front of the inner parser's own message and passes a successful
// value through unchanged.
TEST(TeethJson, ParseJsonWrapsTheReason) {
  EXPECT_EQ(errorOf([] { json::parseJson("  [1,", "tessera_bank.v1.json"); }),
            "teeth: tessera_bank.v1.json is not readable JSON: teeth: JSON truncated");
  EXPECT_EQ(errorOf([] { json::parseJson("{\"a\":1 2}", "/b/manifest.json"); }),
            "teeth: /b/manifest.json is not readable JSON: teeth: malformed JSON object");
  EXPECT_EQ(json::parseJson("[7]", "x").arr.at(0).num, 7.0);
}

// In-range values truncate toward zero: 64.9 gives 64, -3.7 gives -3 and 2147483647.9 gives
// INT32_MAX. Anything whose truncation falls outside int32, and NaN or infinity, gives INT32_MIN.
TEST(TeethJson, NumbersToInt32) {
  struct Case {
    double v;
    int32_t want;
  } cases[] = {{64.9, 64},           {-3.7, -3},           {0.0, 0},
               {2147483647.9, INT32_MAX}, {2147483648.0, INT32_MIN}, {-2147483648.9, INT32_MIN},
               {-2147483649.0, INT32_MIN}, {1e300, INT32_MIN}, {-1e300, INT32_MIN},
               {NAN, INT32_MIN},      {INFINITY, INT32_MIN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(json::toInt32(c.v), c.want);
  }
}

// Every number text gives strtod's value, bit for bit, and stops where strtod stops (plain
// decimals take a shorter road than strtod; the rest go through it).
TEST(TeethJson, NumbersReadAsStrtodReadsThem) {
  // Hand-picked texts cover signs, leading zeros, long digit strings such as 9007199254740993 (one
  // past 2^53), hex forms, inf and nan, leading whitespace and trailing junk.
  std::vector<std::string> texts = {
      "0", "-0", "7", "-12", "00012", "123456789012345", "-999999999999999", "1234567890123456",
      "12345678901234567890", "0.1", "-0.1", "0.30000000000000004", "3.14159", "2.5", "1.", "1.e5", "1e5",
      "1E-5", "-.5", ".5", "+5", "0x1A", "0X10", "12x", "5.5e-3", "999999999999999.9", "99999999999999.9",
      "1.0000000000000002", "4.9406564584124654e-324", "1.7976931348623157e308", "-", "-x", "1.5abc", "7]",
      "0.000001", "123.456789012345", "0.000000000000001", "0.0000000000000001", "inf", "nan", "-infinity",
      " 5", "\v5", "9007199254740993", "0.1.2", "3.-1"};
  // A fixed seed keeps the 4000 generated texts the same on every run.
  std::mt19937 rng(3);
  const char* tails[] = {"", ",", "]", "e3", "x", ".", " ", "E+2", "}"};
  for (int i = 0; i < 4000; ++i) {
    // Each generated text is an optional '-' and 1 to 9 digits. When nf is non-zero, a '.' and nf
    // fraction digits follow. A tail then ends the number, extends it with an exponent or breaks
    // it; one possible draw is "-42.17e3".
    std::string t = rng() % 2 ? "-" : "";
    const int ni = 1 + int(rng() % 9), nf = int(rng() % 10);
    for (int k = 0; k < ni; ++k) t += char('0' + rng() % 10);
    if (nf) t += '.';
    for (int k = 0; k < nf; ++k) t += char('0' + rng() % 10);
    t += tails[rng() % (sizeof tails / sizeof *tails)];
    texts.push_back(t);
  }
  // strtod_l in the "C" numeric locale is the reference, so the expected values do not depend on
  // the host locale.
  const locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    char* stop = nullptr;
    const double want = strtod_l(t.c_str(), &stop, c);
    json::JParser p;
    // The parser is driven directly on [pos, end), so its stopping point can be compared with
    // strtod's.
    p.pos = t.data();
    p.end = t.data() + t.size();
    // Where strtod reads nothing, the parser must refuse with its number message.
    if (stop == t.c_str()) {
      EXPECT_EQ(errorOf([&] { p.val(); }), "teeth: bad JSON number");
      continue;
    }
    // Otherwise it must yield a number with strtod's exact bits and leave pos where strtod left
    // stop.
    const json::JVal v = p.val();
    EXPECT_EQ(v.kind, 2);
    EXPECT_EQ(bitsOf(v.num), bitsOf(want));
    EXPECT_EQ(p.pos - t.data(), stop - t.c_str());
  }
  freelocale(c);
}

TEST(TeethJson, LiteralAtTheEndOfARangeDoesNotReadPastIt) {
  // "tr" followed by "ue" outside the range: the parser must not see a literal.
  const std::string text = "trueX";
  json::JParser p;
  p.pos = text.data();
  // end closes the range after "tr". The expected refusal is the number one, so no literal may be
  // matched from bytes past end.
  p.end = text.data() + 2;
  EXPECT_EQ(errorOf([&] { p.val(); }), "teeth: bad JSON number");
}

// Reads twelve integers and copies them raw into the stamp, so its first twelve int32 fields must
// lie in the order of the table's columns, as FieldsInKeyOrder checks.
GeometryStamp stampOf(const std::string& ints) {
  std::istringstream in(ints);
  int32_t v[12];
  for (int32_t& x : v) in >> x;
  GeometryStamp s;
  std::memcpy(&s, v, sizeof v);
  return s;
}

// Each row gives a name, the twelve stamp integers and either "ok" or the full validate message.
TEST(TeethStamp, RuleTable) {
  const auto rows = readIndex(dir() + "/stamps.tsv");
  ASSERT_GT(rows.size(), 20u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r[0]);
    const GeometryStamp s = stampOf(r[1]);
    const std::string err = errorOf([&] { s.validate(); });
    // An empty message from errorOf means validate accepted the stamp.
    EXPECT_EQ(err.empty() ? "ok" : err, r[2]);
  }
}

TEST(TeethStamp, FieldsInKeyOrder) {
  // Distinct values 1 to 12 show which input position lands in each named field.
  const GeometryStamp s = stampOf("1 2 3 4 5 6 7 8 9 10 11 12");
  EXPECT_EQ(s.canvas_w, 1);
  EXPECT_EQ(s.window_x0, 3);
  EXPECT_EQ(s.pad, 7);
  EXPECT_EQ(s.band_c1, 11);
  EXPECT_EQ(s.shift_margin, 12);
  // kStampKeys names the fields in the same order, checked at index 6, the seventh value.
  EXPECT_STREQ(ka::tessera::kStampKeys[6], "pad");
  EXPECT_EQ(s.storedH(), 9 - 8 + 24);
  EXPECT_EQ(s.storedW(), 11 - 10 + 24);
}

// Writes "ok" and then the six fields a document can set, each as the bit pattern of its value
// taken as a double. A failure row holds only the message, so the two forms never collide.
std::string configLine(const ServeConfig& c) {
  return "ok " + bitsOf(c.kshort) + " " + bitsOf(c.aperture_tol) + " " + bitsOf(c.cut) + " " + bitsOf(c.K) + " " +
         bitsOf(c.hysteresis) + " " + bitsOf(c.lookahead);
}

// Rows give a config file and either its expected configLine or its refusal message.
TEST(TeethConfig, CaseTable) {
  const auto rows = readIndex(dir() + "/config/index.tsv");
  ASSERT_GT(rows.size(), 20u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r[0]);
    const std::string text = readBytes(dir() + "/config/" + r[0]);
    std::string got;
    try {
      const ServeConfig c = ServeConfig::fromHeadMemberJson(text);
      got = configLine(c);
      // Nothing in a document changes the fixed fields.
      EXPECT_EQ(c.lumaFloor, 100.0);
      EXPECT_EQ(c.grCeiling, 25.0);
      EXPECT_EQ(c.minTeethPx, 32);
      EXPECT_EQ(c.mapDecay, 0.6);
      EXPECT_TRUE(c.useLookahead);
    } catch (const std::runtime_error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, r[1]);
  }
}

TEST(TeethConfig, Defaults) {
  const ServeConfig c;
  EXPECT_EQ(c.kshort, 512);
  EXPECT_EQ(c.aperture_tol, 0.3);
  EXPECT_EQ(c.cut, 96);
  EXPECT_EQ(c.K, 64);
  EXPECT_EQ(c.hysteresis, 8);
  EXPECT_EQ(c.lookahead, 8);
}

// A German locale writes decimals with a comma, so a reader going through locale-aware conversion
// would misread 0.25 and 0.3 here.
TEST(TeethConfig, NumbersIgnoreTheHostLocale) {
  const std::string text = readBytes(dir() + "/config/plain.json");
  // Copied now, since the next setlocale call may overwrite the buffer this call returned.
  const std::string old = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "de_DE.UTF-8 missing (scripts/setup-deps makes it)";
  std::string err;
  ServeConfig c;
  double num = 0;
  // Failures are caught rather than asserted, so the locale is restored below before any assertion
  // can leave the test early.
  try {
    c = ServeConfig::fromHeadMemberJson(text);
    num = json::parse("[0.3]").arr.at(0).num;
  } catch (const std::exception& e) {
    err = e.what();
  }
  std::setlocale(LC_ALL, old.c_str());
  ASSERT_EQ(err, "");
  EXPECT_EQ(c.aperture_tol, 0.25);
  EXPECT_EQ(num, 0.3);
}

std::vector<uint8_t> bytesOf(const std::string& path) {
  const std::string s = readBytes(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<float> flat(const HeadWeights& h) {
  std::vector<float> v;
  for (const auto* p : {&h.cand0_w, &h.cand0_b, &h.cand2_w, &h.cand2_b, &h.cand4_w, &h.cand4_b, &h.syn0_w, &h.syn0_b,
                        &h.syn2_w, &h.syn2_b})
    v.insert(v.end(), p->begin(), p->end());
  return v;
}

// Rows name a checkpoint, then "err" with its message or "ok" with its expected parameter count.
void checkHeads(const std::string& sub) {
  const auto rows = readIndex(dir() + "/" + sub + "/index.tsv");
  ASSERT_FALSE(rows.empty());
  for (const auto& r : rows) {
    SCOPED_TRACE(r[0]);
    const std::vector<uint8_t> bytes = bytesOf(dir() + "/" + sub + "/" + r[0]);
    HeadWeights h;
    const std::string err = errorOf([&] { h = ka::tessera::loadHeadPt(bytes); });
    if (r[1] == "err") {
      EXPECT_EQ(err, r[2]);
      continue;
    }
    ASSERT_EQ(err, "");
    EXPECT_EQ(std::to_string(h.params()), r[2]);
    // Every loaded head has 1008 floats in cand0_w.
    EXPECT_EQ(h.cand0_w.size(), 1008u);
    // The syn tensors come all together or not at all; when present, syn2_b holds one float.
    EXPECT_TRUE(h.syn0_w.empty() ? h.syn0_b.empty() && h.syn2_w.empty() && h.syn2_b.empty() : h.syn2_b.size() == 1);
    EXPECT_EQ(h.envelope, 12.0f / 255.0f);
    // The reference file is the checkpoint's name with its last three characters, ".pt", replaced
    // by ".f32".
    const std::string raw = readBytes(dir() + "/" + sub + "/" + r[0].substr(0, r[0].size() - 3) + ".f32");
    const std::vector<float> got = flat(h);
    // The floats are compared byte for byte, so -0.0 and NaN bits count.
    ASSERT_EQ(got.size() * 4, raw.size());
    EXPECT_EQ(std::memcmp(got.data(), raw.data(), raw.size()), 0);
  }
}

TEST(TeethHead, CaseTable) { checkHeads("heads"); }

TEST(TeethHead, ParamsOfAnEmptyHead) { EXPECT_EQ(HeadWeights().params(), 0); }

// Loads in a child under a 1 GiB address-space limit and returns its message. Sanitizer
// runtimes reserve far more address space than that, so there the load runs in-process.
std::string refusalUnderLimit(const std::vector<uint8_t>& bytes, bool json) {
  // One loader call, JSON or checkpoint, whose message errorOf returns.
  auto run = [&]() -> std::string {
    return errorOf([&] {
      if (json) json::parse(std::string(bytes.begin(), bytes.end()));
      else ka::tessera::loadHeadPt(bytes);
    });
  };
#ifdef KA_SANITIZED
  return run();
#else
  // The child writes its message into the pipe, and the parent reads it to end of file.
  int fd[2];
  if (::pipe(fd) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fd[0]);
    // Sets 1 << 30 bytes as both the soft and the hard limit, so the child cannot raise it.
    const rlimit lim{rlim_t(1) << 30, rlim_t(1) << 30};
    ::setrlimit(RLIMIT_AS, &lim);
    std::string msg;
    try {
      msg = run();
    } catch (const std::bad_alloc&) {
      msg = "bad_alloc";
    }
    ssize_t w = ::write(fd[1], msg.data(), msg.size());
    (void)w;
    // _Exit runs no exit handlers and flushes no stdio buffers copied from the parent.
    std::_Exit(0);
  }
  ::close(fd[1]);
  // The parent closed its write end above, so read returns 0 once the child exits.
  std::string msg;
  char buf[4096];
  for (ssize_t k; (k = ::read(fd[0], buf, sizeof buf)) > 0;) msg.append(buf, size_t(k));
  ::close(fd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal reports its status, which matches no expected message.
  if (!WIFEXITED(status)) return "child died with status " + std::to_string(status);
  return msg;
#endif
}

// Every bomb row must be an "err" row whose message the limited child reproduces. A deeply nested
// JSON document must then stop at the 256-level limit.
TEST(TeethHead, BombsAreRefusedWithinBoundedMemory) {
  const auto rows = readIndex(dir() + "/bombs/index.tsv");
  ASSERT_FALSE(rows.empty());
  for (const auto& r : rows) {
    SCOPED_TRACE(r[0]);
    ASSERT_EQ(r[1], "err");
    EXPECT_EQ(refusalUnderLimit(bytesOf(dir() + "/bombs/" + r[0]), false), r[2]);
  }
  const std::string deep = readBytes(dir() + "/json/depth_bomb.json");
  EXPECT_EQ(refusalUnderLimit(std::vector<uint8_t>(deep.begin(), deep.end()), true),
            "teeth: JSON nested deeper than 256 levels");
}

// Loads in a child and returns its message and the growth of its peak resident size in KiB
// over the load (a fork starts the child's peak at its current size). Outside sanitizers the
// child also runs under a 1 GiB address-space limit, so an unbounded reader fails there.
std::pair<std::string, long> refusalAndGrowth(const std::vector<uint8_t>& bytes) {
  int fd[2];
  if (::pipe(fd) != 0) return {"pipe failed", 0};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fd[0]);
#ifndef KA_SANITIZED
    const rlimit lim{rlim_t(1) << 30, rlim_t(1) << 30};
    ::setrlimit(RLIMIT_AS, &lim);
#endif
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::string msg;
    try {
      msg = errorOf([&] { ka::tessera::loadHeadPt(bytes); });
    } catch (const std::bad_alloc&) {
      msg = "bad_alloc";
    }
    ::getrusage(RUSAGE_SELF, &after);
    // The growth goes first, on its own line, ahead of a message that may itself be empty.
    msg = std::to_string(after.ru_maxrss - before.ru_maxrss) + "\n" + msg;
    ssize_t w = ::write(fd[1], msg.data(), msg.size());
    (void)w;
    std::_Exit(0);
  }
  ::close(fd[1]);
  std::string out;
  char buf[4096];
  for (ssize_t k; (k = ::read(fd[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(k));
  ::close(fd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return {"child died with status " + std::to_string(status), 0};
  // Split at the first newline; a reply without one is returned whole with zero growth.
  const size_t nl = out.find('\n');
  if (nl == std::string::npos) return {out, 0};
  return {out.substr(nl + 1), std::stol(out.substr(0, nl))};
}

#ifdef KA_SANITIZED
// The sanitizers' shadow and bookkeeping memory counts in the resident size too.
constexpr long kFloodBoundKiB = 400 * 1024;
#else
// 100 * 1024 KiB is 100 MiB of peak resident growth.
constexpr long kFloodBoundKiB = 100 * 1024;
#endif

// 16 MiB head files that repeat one opcode (memo fetches, inserts, memo stores, marks) are
// refused as soon as the reader's stack, entry list, memo or mark stack passes its bound.
TEST(TeethHead, FloodsAreRefusedAtTheirBound) {
  const auto rows = readIndex(dir() + "/floods/index.tsv");
  // Exactly four floods, one for each bound named above.
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r[0]);
    ASSERT_EQ(r[1], "err");
    const auto [msg, growthKiB] = refusalAndGrowth(bytesOf(dir() + "/floods/" + r[0]));
    EXPECT_EQ(msg, r[2]);
    // The refusal must come with bounded peak growth as well as the right message.
    EXPECT_LT(growthKiB, kFloodBoundKiB);
  }
}

}  // namespace
