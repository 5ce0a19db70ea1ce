#pragma once
// The teeth pass's own JSON reader: a small recursive-descent parser over a character
// range, shared by every teeth unit that reads a document (manifest blocks, bank sidecar,
// head configuration, lip template). It is lenient in a few fixed ways that existing
// documents rely on (prefix literals, keys whose opening quote is not checked, optional
// colon, anything strtod takes as a number) and strict about truncation and separators.
// Every failure is a std::runtime_error beginning "teeth: ".
#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ka::tessera::json {

struct JMember;

// One parsed value. Object members keep document order, duplicates included; lookups
// take the first pair with the key.
struct JVal {
  int32_t kind = 0;  // 0 null, 1 boolean, 2 number, 3 string, 4 array, 5 object
  bool b = false;
  double num = 0.0;
  std::string str;
  std::vector<JVal> arr;
  std::vector<JMember> obj;  // (key, value) pairs: .first and .second

  // First member value with this key, or null; searches whatever the kind.
  const JVal* find(const std::string& key) const;
  // As find, throwing "teeth: member JSON lacks key '<key>'" when there is none.
  const JVal& req(const std::string& key) const;
};

struct JMember {
  std::string first;
  JVal second;
};

inline const JVal* JVal::find(const std::string& key) const {
  for (const JMember& m : obj)
    if (m.first == key) return &m.second;
  return nullptr;
}

inline const JVal& JVal::req(const std::string& key) const {
  if (const JVal* v = find(key)) return *v;
  throw std::runtime_error("teeth: member JSON lacks key '" + key + "'");
}

// Deepest nesting the reader follows; real documents stay under ten levels, and the bound
// keeps a hostile document from exhausting the stack (reading and destroying recurse).
inline constexpr int kMaxDepth = 256;

// A number as a 32-bit integer, the one conversion every teeth reader uses: truncated
// toward zero when that lies in the int32 range, else INT32_MIN (NaN included).
inline int32_t toInt32(double v) {
  if (!(v > -2147483649.0 && v < 2147483648.0)) return INT32_MIN;
  return int32_t(v);
}

// Reads [pos, end). The character at end must be readable and NUL (the text is always the
// whole of a std::string), so the number reader can hand pos to strtod.
struct JParser {
  const char* pos = nullptr;
  const char* end = nullptr;
  int depth = 0;
  // Items and members of the arrays and objects being read, kept for the whole document:
  // each container is built once at its final size from the top of these stacks.
  std::vector<JVal> items;
  std::vector<JMember> members;

  static bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void ws() {
    while (pos < end && isWs(*pos)) ++pos;
  }
  bool lit(const char* word, size_t n) const {
    return size_t(end - pos) >= n && std::memcmp(pos, word, n) == 0;
  }

  // Numbers read in the "C" locale whatever the host set with setlocale: documents
  // always use '.', and strtod under a comma locale would stop at it.
  static double cNumber(const char* p, char** stop) {
    static locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    return strtod_l(p, stop, c);
  }

  // What cNumber gives at pos, and where it stops. A plain decimal of at most 15 digits
  // ([-]digits[.digits], no exponent, not followed by anything strtod would read on) is
  // converted here: its digits as an integer are exact in a double and so is the power of
  // ten, so the one division is the correctly rounded value strtod returns.
  double number(const char** stop) const {
    static const double kPow10[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char* p = pos;
    const bool neg = *p == '-';
    if (neg) ++p;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (digit(*p)) {
      uint64_t m = 0;
      int nd = 0, frac = 0;
      for (; digit(*p) && nd < 16; ++p, ++nd) m = m * 10 + uint64_t(*p - '0');
      bool plain = nd <= 15;
      if (plain && *p == '.') {
        if (!digit(p[1])) {
          plain = false;
        } else {
          ++p;
          for (; digit(*p) && nd < 16; ++p, ++nd, ++frac) m = m * 10 + uint64_t(*p - '0');
          plain = nd <= 15;
        }
      }
      const char c = *p;
      if (plain && !digit(c) && c != '.' && c != 'e' && c != 'E' && c != 'x' && c != 'X') {
        const double v = double(m) / kPow10[frac];
        *stop = p;
        return neg ? -v : v;
      }
    }
    char* e = nullptr;
    const double v = cNumber(pos, &e);
    *stop = e;
    return v;
  }

  JVal val() {
    ws();
    if (pos >= end) throw std::runtime_error("teeth: JSON truncated");
    if (*pos == '{') return objv();
    if (*pos == '[') return arrv();
    JVal v;
    if (*pos == '"') {
      v.kind = 3;
      v.str = strv();
      return v;
    }
    if (lit("true", 4)) {
      v.kind = 1;
      v.b = true;
      pos += 4;
      return v;
    }
    if (lit("false", 5)) {
      v.kind = 1;
      pos += 5;
      return v;
    }
    if (lit("null", 4)) {
      pos += 4;
      return v;
    }
    const char* stop = nullptr;
    const double d = number(&stop);
    if (stop == pos || stop > end) throw std::runtime_error("teeth: bad JSON number");
    v.kind = 2;
    v.num = d;
    pos = stop;
    return v;
  }

  void enter() {
    if (++depth > kMaxDepth)
      throw std::runtime_error("teeth: JSON nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }

  JVal objv() {
    enter();
    JVal o;
    o.kind = 5;
    ++pos;
    ws();
    if (pos < end && *pos == '}') {
      ++pos;
      --depth;
      return o;
    }
    const size_t base = members.size();
    for (;;) {
      ws();
      std::string key = strv();
      ws();
      if (pos < end && *pos == ':') ++pos;
      JVal v = val();
      members.push_back(JMember{std::move(key), std::move(v)});
      ws();
      if (pos >= end || (*pos != ',' && *pos != '}')) throw std::runtime_error("teeth: malformed JSON object");
      if (*pos++ == '}') break;
    }
    o.obj.assign(std::make_move_iterator(members.begin() + std::ptrdiff_t(base)),
                 std::make_move_iterator(members.end()));
    members.erase(members.begin() + std::ptrdiff_t(base), members.end());
    --depth;
    return o;
  }

  JVal arrv() {
    enter();
    JVal a;
    a.kind = 4;
    ++pos;
    ws();
    if (pos < end && *pos == ']') {
      ++pos;
      --depth;
      return a;
    }
    const size_t base = items.size();
    for (;;) {
      items.push_back(val());
      ws();
      if (pos >= end || (*pos != ',' && *pos != ']')) throw std::runtime_error("teeth: malformed JSON array");
      if (*pos++ == ']') break;
    }
    a.arr.assign(std::make_move_iterator(items.begin() + std::ptrdiff_t(base)), std::make_move_iterator(items.end()));
    items.erase(items.begin() + std::ptrdiff_t(base), items.end());
    --depth;
    return a;
  }

  std::string strv() {
    std::string s;
    if (pos < end) ++pos;  // the opening quote, taken without looking at it
    while (pos < end) {
      const char* run = pos;  // bytes up to the next quote or backslash go in at once
      while (pos < end && *pos != '"' && *pos != '\\') ++pos;
      s.append(run, size_t(pos - run));
      if (pos >= end) break;
      if (*pos == '"') {
        ++pos;
        return s;
      }
      if (end - pos == 1) {  // a backslash as the last character ends the string
        ++pos;
        return s;
      }
      const char e = pos[1];
      pos += 2;
      switch (e) {
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'u':
          s.push_back('?');
          if (end - pos >= 4) pos += 4;
          break;
        default: s.push_back(e);
      }
    }
    return s;
  }
};

// One value read from the whole text after leading whitespace; anything after it is
// ignored. The reader's own errors pass through unchanged.
inline JVal parse(const std::string& text) {
  // The stacks stay with the thread between documents, so a document does not fault in
  // fresh pages for them; beyond kKeep bytes they are given back.
  constexpr size_t kKeep = size_t(4) << 20;
  thread_local std::vector<JVal> items;
  thread_local std::vector<JMember> members;
  struct Lend {
    JParser p;
    Lend() {
      p.items.swap(items);
      p.members.swap(members);
    }
    ~Lend() {
      p.items.clear();
      p.members.clear();
      if (p.items.capacity() * sizeof(JVal) <= kKeep) p.items.swap(items);
      if (p.members.capacity() * sizeof(JMember) <= kKeep) p.members.swap(members);
    }
  } lend;
  JParser& p = lend.p;
  p.pos = text.data();
  p.end = text.data() + text.size();
  p.ws();
  return p.val();
}

// parse(), with any failure reported as "teeth: <what> is not readable JSON: <reason>".
inline JVal parseJson(const std::string& text, const std::string& what) {
  try {
    return parse(text);
  } catch (const std::exception& e) {
    throw std::runtime_error("teeth: " + what + " is not readable JSON: " + e.what());
  }
}

}  // namespace ka::tessera::json
