// Text leaving the library: the bounded copy into a caller's buffer and the last-error
// store that empties itself instead of throwing. The program replaces operator new to make
// the store run out of memory, so it stands apart from the other kernels tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kernels/ka_text_out.h"
#include "failing_new.h"

namespace ka::test {
namespace {

constexpr char kGuard = '#';

// Reference: the first min(len, cap - 1) bytes of text, then zeros through byte cap - 1.
std::vector<char> expected(const std::string& text, size_t cap) {
  std::vector<char> out(cap + 4, kGuard);
  if (cap == 0) return out;
  for (size_t i = 0; i < cap; ++i) out[i] = i + 1 < cap && i < text.size() ? text[i] : '\0';
  return out;
}

TEST(TextOut, CopyBoundsTruncatesAndZeroFills) {
  struct Case {
    const char* text;
    size_t cap;
  };
  const Case cases[] = {{"", 1}, {"abc", 1}, {"abc", 3}, {"abc", 4}, {"abc", 9}, {"a longer message", 6}, {"x", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " cap " + std::to_string(c.cap));
    // A buffer that held a longer message: none of its bytes may survive below cap.
    std::vector<char> buf(c.cap + 4, kGuard);
    textout::copy(c.text, buf.data(), c.cap);
    EXPECT_EQ(buf, expected(c.text, c.cap));
    if (c.cap > 0) {
      std::vector<char> viaInt(c.cap + 4, kGuard);
      textout::copy(c.text, viaInt.data(), int(c.cap));
      EXPECT_EQ(viaInt, buf);
    }
  }
}

TEST(TextOut, CopyWritesNothingWithoutRoom) {
  textout::copy("abc", nullptr, size_t(8));
  textout::copy("abc", nullptr, 8);
  for (int cap : {0, -1, -100}) {
    SCOPED_TRACE(cap);
    char buf[4] = {kGuard, kGuard, kGuard, kGuard};
    textout::copy("abc", buf, cap);
    for (char ch : buf) EXPECT_EQ(ch, kGuard);
  }
}

TEST(TextOut, StoreComposesAndReplaces) {
  std::string slot = "an earlier, much longer message that must not leak through";
  textout::store(slot, "ka_fn", "bad args");
  EXPECT_EQ(slot, "ka_fn: bad args");
  textout::store(slot, "plain text");
  EXPECT_EQ(slot, "plain text");
  textout::store(slot, "ka_fn", std::string_view("with\0nul", 8));
  EXPECT_EQ(slot, std::string("ka_fn: with\0nul", 15));
  textout::store(slot, slot);  // a message taken from the slot itself
  EXPECT_EQ(slot, std::string("ka_fn: with\0nul", 15));
}

TEST(TextOut, StoreEmptiesInsteadOfThrowingWhenMemoryRunsOut) {
  const std::string reason(4096, 'r');  // larger than any capacity the slot already has
  for (int composed = 0; composed < 2; ++composed) {
    SCOPED_TRACE(composed ? "fn: reason" : "text");
    std::string slot = "old";
    t_allocsLeft = 0;
    if (composed)
      textout::store(slot, "ka_fn", reason);
    else
      textout::store(slot, reason);
    t_allocsLeft = -1;
    EXPECT_TRUE(slot.empty()) << "kept " << slot.size() << " bytes";
  }
}

}  // namespace
}  // namespace ka::test
