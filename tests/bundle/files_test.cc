// The file kit: exact and bounded reads, the write open of diagnostic files, mappings of
// a required length.
#include "bundle/ka_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ka_test_util.h"

namespace {

using ka::files::Read;
using ka_test::TempDir;
using ka_test::writeBytes;

// Each case runs one of two readers: readExact into a buffer exactly as long as the request, or
// readBounded into a string. The test checks the status, the boolean form, the reported size and
// the bytes. The size is the file's size, not the amount asked: 10 for "ten" both when a 4-byte
// prefix is read and when 11 bytes are refused. It is 0 when the open itself fails.
TEST(FilesRead, ExactAndBounded) {
  TempDir dir;
  writeBytes(dir / "ten", "0123456789");
  writeBytes(dir / "empty", "");
  ::mkdir((dir / "folder").c_str(), 0755);
  // The FIFO sits beside the regular files, and the check after the loop makes sure no attempt to
  // read it ever blocked on it.
  ka_test::FifoWatch fifo(dir / "fifo");
  struct Case {
    const char* name;
    const char* file;
    uint64_t bytes;  // readExact: bytes asked; readBounded: the limit
    bool bounded;
    Read::Status status;
    // The size the Read reports back, which is the file's size where it could be opened and 0
    // where it could not.
    uint64_t size;
    // Empty for every failing case, because the exact path copies the buffer only on success and
    // the bounded path must clear what was there.
    std::string got;
  };
  const Case cases[] = {
      {"exact, whole file", "ten", 10, false, Read::kOk, 10, "0123456789"},
      {"exact, a prefix", "ten", 4, false, Read::kOk, 10, "0123"},
      {"exact, more than the file", "ten", 11, false, Read::kTooSmall, 10, ""},
      {"exact, nothing of an empty file", "empty", 0, false, Read::kOk, 0, ""},
      {"exact, a folder", "folder", 1, false, Read::kCannotOpen, 0, ""},
      {"exact, a FIFO", "fifo", 1, false, Read::kCannotOpen, 0, ""},
      {"exact, missing", "none", 1, false, Read::kCannotOpen, 0, ""},
      {"bounded, at the limit", "ten", 10, true, Read::kOk, 10, "0123456789"},
      {"bounded, over the limit", "ten", 9, true, Read::kTooLarge, 10, ""},
      {"bounded, a FIFO", "fifo", 100, true, Read::kCannotOpen, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    Read r;
    if (c.bounded) {
      // Seeded with junk so that a failing readBounded is shown to leave the string empty rather
      // than untouched.
      got = "stale";
      r = ka::files::readBounded(dir / c.file, c.bytes, got);
    } else {
      // The buffer has exactly the bytes asked. For the empty-file case it is zero long, and
      // data() is still a valid pointer.
      std::string buf(size_t(c.bytes), '\0');
      r = ka::files::readExact(dir / c.file, c.bytes, buf.data());
      // The buffer is copied only on success, so a failed exact read leaves got as "" to match the
      // table.
      if (r) got = buf;
    }
    EXPECT_EQ(r.status, c.status);
    // A Read converts to true exactly when its status is kOk, checked for every case.
    EXPECT_EQ(bool(r), c.status == Read::kOk);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(got, c.got);
  }
  EXPECT_FALSE(fifo.blocked());
}

// Wider elements take whole elements only; `whole` catches a tail the size check let by.
TEST(FilesRead, ElementsAndTail) {
  TempDir dir;
  const float v[3] = {1.5f, -2.0f, 3.25f};
  // Three floats make 12 bytes; with "xy" after them the file is 14 bytes, so there is a 2-byte
  // tail that is no whole float.
  std::string bytes(reinterpret_cast<const char*>(v), sizeof v);
  writeBytes(dir / "floats", bytes + "xy");
  std::vector<float> out;
  // The limit of 14 admits the whole file and the size reports 14, yet out holds only the three
  // whole floats; the 2-byte tail is dropped.
  const Read r = ka::files::readBounded(dir / "floats", 14, out);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.size, 14u);
  EXPECT_EQ(out, std::vector<float>(v, v + 3));

  uint64_t size = 0;
  // openRegular also returns the file's size, 14, through the pointer; that size is reused by the
  // reads below.
  const ka::files::Fd fd = ka::files::openRegular(dir / "floats", &size);
  ASSERT_TRUE(fd);
  float dst[3] = {};
  // With the last argument true, asking 12 of 14 bytes is kTooLarge because 2 bytes would remain
  // unread; asking all 14 passes.
  EXPECT_EQ(ka::files::readExact(fd, size, 12, dst, true).status, Read::kTooLarge);
  EXPECT_EQ(ka::files::readExact(fd, size, 14, std::vector<char>(14).data(), true).status, Read::kOk);
  // A size taken before the file shrank: the read comes up short.
  ASSERT_EQ(::truncate((dir / "floats").c_str(), 6), 0);
  // The stale size of 14 still admits a 12-byte request, but the file now has 6 bytes, so the read
  // itself fails as kShortRead.
  EXPECT_EQ(ka::files::readExact(fd, size, 12, dst).status, Read::kShortRead);
}

// Symlinks, whether live or dangling, a folder and a FIFO are refused with notRegular set. A path
// under a missing folder fails without setting it.
TEST(FilesWrite, CreateRegular) {
  TempDir dir, elsewhere;
  writeBytes(elsewhere / "target", "keep");
  ASSERT_EQ(::symlink((elsewhere / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((elsewhere / "absent").c_str(), (dir / "dangling").c_str()), 0);
  ::mkdir((dir / "folder").c_str(), 0755);
  ka_test::FifoWatch fifo(dir / "fifo", ka_test::FifoWatch::kWriter);
  struct Case {
    const char* name;
    bool append;
    bool opens;
    bool notRegular;
  };
  const Case cases[] = {
      {"link", false, false, true},   {"link", true, false, true},    {"dangling", false, false, true},
      {"folder", false, false, true}, {"fifo", false, false, true},   {"fifo", true, false, true},
      {"missing/x", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.append ? " append" : ""));
    // The flag starts as the opposite of the expected value, which proves createRegular writes it
    // either way rather than leaving it alone.
    bool notRegular = !c.notRegular;
    const ka::files::Fd fd = ka::files::createRegular(dir / c.name, c.append, &notRegular);
    EXPECT_EQ(bool(fd), c.opens);
    EXPECT_EQ(notRegular, c.notRegular);
  }
  // Following the link would have emptied the target or created the absent file; both checks show
  // no link was followed.
  EXPECT_EQ(ka_test::readBytes(elsewhere / "target"), "keep");
  EXPECT_FALSE(ka_test::exists(elsewhere / "absent"));
  EXPECT_FALSE(fifo.blocked());

  // A regular file: created, emptied, appended to.
  for (const auto& [append, data, want] : {std::tuple{false, "abc", "abc"}, std::tuple{true, "de", "abcde"},
                                           std::tuple{false, "f", "f"}}) {
    SCOPED_TRACE(want);
    bool notRegular = true;
    // Traced: a fresh "abc" gives "abc", appending "de" gives "abcde", and a non-append open
    // empties the file so "f" leaves "f".
    const ka::files::Fd fd = ka::files::createRegular(dir / "plain", append, &notRegular);
    ASSERT_TRUE(fd);
    EXPECT_FALSE(notRegular);
    EXPECT_TRUE(ka::files::writeAll(fd, data, std::strlen(data)));
    EXPECT_EQ(ka_test::readBytes(dir / "plain"), want);
  }
}

// mapRegular maps only when the file is exactly the required length: a 6-byte file with 5 required
// gives "size mismatch", and a missing file gives "cannot open".
TEST(FilesMap, RequiredLength) {
  TempDir dir;
  writeBytes(dir / "m", "abcdef");
  std::string why;
  EXPECT_FALSE(ka::files::mapRegular(dir / "m", &why, 5));
  EXPECT_EQ(why, "size mismatch");
  const ka::files::Mapping m = ka::files::mapRegular(dir / "m", &why, 6);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data()), m.size()), "abcdef");
  EXPECT_FALSE(ka::files::mapRegular(dir / "none", &why, 6));
  EXPECT_EQ(why, "cannot open");
}

}  // namespace
