// Bundle path resolution and container unpacking.
#include "bundle/ka_zeb.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ka_test_util.h"

namespace {

using ka_test::EnvVar;
using ka_test::exists;
using ka_test::fixture;
using ka_test::readBytes;
using ka_test::StderrCapture;
using ka_test::TempDir;
using ka_test::writeBytes;
using testing::HasSubstr;

std::string cases() { return fixture("zeb-cases"); }

// Copies a fixture container into dir under the given name; returns its path.
std::string place(const TempDir& dir, const std::string& fixtureName, const std::string& as) {
  std::string dst = dir / as;
  writeBytes(dst, readBytes(cases() + "/" + fixtureName));
  return dst;
}

std::string unpackError(const std::string& path) {
  return ka_test::errorOf([&] { ka::resolveBundlePath(path); });
}

ino_t inode(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(ZebProbe, RecognisesOnlyVersionTwoContainers) {
  struct Case {
    const char* file;
    bool v2;
  } table[] = {{"good.zeb", true}, {"count0.zeb", true}, {"v1.zeb", false}, {"v3.zeb", false},
               {"bad_magic.zeb", false}, {"trunc_header.zeb", false}, {"trunc_name_length.zeb", true}};
  for (const Case& c : table) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(ka::isZebV2File(cases() + "/" + c.file), c.v2);
  }
  EXPECT_FALSE(ka::isZebV2File(""));
  EXPECT_FALSE(ka::isZebV2File(cases()));  // a directory
  EXPECT_FALSE(ka::isZebV2File(cases() + "/no-such-file"));
}

TEST(ZebResolve, PathLocations) {
  TempDir tmp;
  EnvVar noRoot("KA_ZEB_UNWRAP_ROOT", nullptr);
  StderrCapture quiet;
  place(tmp, "good.zeb", "avatar.zeb");
  place(tmp, "good.zeb", "pack");
  place(tmp, "good.zeb", "x.kabundle.zeb");
  place(tmp, "v1.zeb", "old.zeb");
  struct Case {
    std::string in, out;
  } table[] = {
      {tmp / "avatar.zeb", tmp / "avatar.kabundle"},      // container with suffix
      {tmp / "avatar", tmp / "avatar.kabundle"},          // stem
      {tmp / "avatar.kabundle", tmp / "avatar.kabundle"}, // the unpacked directory itself
      {tmp / "pack", tmp / "pack.kabundle"},              // suffix-less container
      {tmp / "x.kabundle.zeb", tmp / "x.kabundle"},
      {tmp / "old.zeb", tmp / "old.zeb"},                 // version 1: not a container
      {tmp / "missing", tmp / "missing"},
      {tmp.path() + "/", tmp.path() + "/"},               // directory kept as given
      {"", ""},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ka::resolveBundlePath(c.in), c.out);
  }
  EXPECT_EQ(readBytes(tmp / "avatar.kabundle/x.bin"), "0123456789");
  EXPECT_EQ(readBytes(tmp / "avatar.kabundle.zeb_unwrapped").substr(0, 10), "avatar.zeb");
}

TEST(ZebResolve, RelativePathAndUnwrapRoot) {
  TempDir tmp;
  StderrCapture quiet;
  ::mkdir((tmp / "data").c_str(), 0755);
  place(tmp, "good.zeb", "data/avatar.zeb");
  {
    EnvVar root("KA_ZEB_UNWRAP_ROOT", (tmp.path() + "/cache//").c_str());
    EXPECT_EQ(ka::resolveBundlePath(tmp / "data/avatar.zeb"), tmp / "cache/avatar.kabundle");
    EXPECT_TRUE(exists(tmp / "cache/avatar.kabundle.zeb_unwrapped"));
    EXPECT_FALSE(exists(tmp / "data/avatar.kabundle"));
  }
  {
    EnvVar empty("KA_ZEB_UNWRAP_ROOT", "");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir((tmp / "data").c_str()), 0);
    std::string got = ka::resolveBundlePath("avatar.zeb");
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(got, "./avatar.kabundle");
    EXPECT_TRUE(exists(tmp / "data/avatar.kabundle/manifest.json"));
  }
}

TEST(ZebUnpack, WritesEveryMemberAndReportsOnce) {
  TempDir tmp;
  EnvVar noRoot("KA_ZEB_UNWRAP_ROOT", nullptr);
  std::string k = place(tmp, "avatar.zeb", "avatar.zeb");
  std::string t = tmp / "avatar.kabundle";
  StderrCapture err;
  ASSERT_EQ(ka::resolveBundlePath(k), t);
  EXPECT_EQ(err.take(), "[ka] unwrapped " + k + " -> " + t + "\n");
  std::string src = cases() + "/src";
  for (const char* m : {"manifest.json", "sub/a.bin", "empty.bin"}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(readBytes(t + "/" + m), readBytes(src + "/" + m));
  }
  EXPECT_FALSE(exists(t + "/sub/a.bin.part"));
}

TEST(ZebUnpack, SecondCallTouchesNothing) {
  TempDir tmp;
  EnvVar noRoot("KA_ZEB_UNWRAP_ROOT", nullptr);
  std::string k = place(tmp, "avatar.zeb", "avatar.zeb");
  std::string t;
  {
    StderrCapture quiet;
    t = ka::resolveBundlePath(k);
  }
  writeBytes(t + "/added-by-host.txt", "mine");
  ino_t before = inode(t + "/sub/a.bin");
  StderrCapture err;
  EXPECT_EQ(ka::resolveBundlePath(k), t);
  EXPECT_EQ(ka::resolveBundlePath(tmp / "avatar"), t);
  EXPECT_EQ(err.take(), "");
  EXPECT_EQ(inode(t + "/sub/a.bin"), before);
  EXPECT_EQ(readBytes(t + "/added-by-host.txt"), "mine");
}

TEST(ZebUnpack, RecoversFromMissingMarkerAndPartialTree) {
  TempDir tmp;
  EnvVar noRoot("KA_ZEB_UNWRAP_ROOT", nullptr);
  std::string k = place(tmp, "good.zeb", "avatar.zeb");
  std::string t = tmp / "avatar.kabundle";
  StderrCapture quiet;
  // A partial tree: the directory exists with leftovers, no marker.
  ::mkdir(t.c_str(), 0755);
  writeBytes(t + "/x.bin.part", "half");
  writeBytes(t + "/stale.bin", "stale");
  ASSERT_EQ(ka::resolveBundlePath(k), t);
  EXPECT_FALSE(exists(t + "/x.bin.part"));
  EXPECT_FALSE(exists(t + "/stale.bin"));
  EXPECT_EQ(readBytes(t + "/x.bin"), "0123456789");
  // Marker deleted: the tree is wiped and unpacked again.
  writeBytes(t + "/stale.bin", "stale");
  ASSERT_EQ(::unlink((t + ".zeb_unwrapped").c_str()), 0);
  ASSERT_EQ(ka::resolveBundlePath(k), t);
  EXPECT_FALSE(exists(t + "/stale.bin"));
  EXPECT_TRUE(exists(t + ".zeb_unwrapped"));
}

TEST(ZebUnpack, RefusalsLeaveNoMarkerAndNothingOutside) {
  struct Case {
    const char* file;
    std::string message;  // after "<container>: "
  } table[] = {
      {"trunc_name_length.zeb", "truncated TOC at member 0"},
      {"trunc_name.zeb", "truncated member name at 0"},
      {"trunc_offsets.zeb", "truncated TOC offsets at member x.bin"},
      {"trunc_payload.zeb", "truncated payload for member x.bin"},
      {"past_end.zeb", "truncated payload for member x.bin"},
      {"unsafe_abs.zeb", "refusing unsafe member name '/etc/x'"},
      {"unsafe_backslash.zeb", "refusing unsafe member name '\\x'"},
      {"unsafe_dotdot.zeb", "refusing unsafe member name 'a/../../x'"},
      {"unsafe_nul.zeb", "refusing unsafe member name 'a\\x00b'"},
      {"unsafe_empty.zeb", "refusing unsafe member name ''"},
  };
  EnvVar noRoot("KA_ZEB_UNWRAP_ROOT", nullptr);
  for (const Case& c : table) {
    SCOPED_TRACE(c.file);
    TempDir tmp;
    ::mkdir((tmp / "sub").c_str(), 0755);
    std::string k = place(tmp, c.file, "sub/c.zeb");
    EXPECT_EQ(unpackError(k), k + ": " + c.message);
    EXPECT_FALSE(exists(tmp / "sub/c.kabundle.zeb_unwrapped"));
    EXPECT_FALSE(exists(tmp / "sub/x"));
    EXPECT_FALSE(exists(tmp / "x"));
    // Only the container (and at most the target folder) is left in the unpack root.
    std::string listing;
    FILE* ls = ::popen(("ls -A '" + tmp.path() + "/sub'").c_str(), "r");
    char buf[256];
    while (std::fgets(buf, sizeof buf, ls)) listing += buf;
    ::pclose(ls);
    EXPECT_THAT(listing, testing::AnyOf("c.zeb\n", "c.kabundle\nc.zeb\n"));
  }
}

TEST(ZebUnpack, SelfOverwriteIsRefusedAndContainerKept) {
  TempDir tmp;
  EnvVar noRoot("KA_ZEB_UNWRAP_ROOT", nullptr);
  std::string k = place(tmp, "good.zeb", "x.kabundle");
  std::string before = readBytes(k);
  std::string msg = unpackError(k);
  EXPECT_THAT(msg, HasSubstr("would unpack onto itself"));
  EXPECT_EQ(readBytes(k), before);
  EXPECT_FALSE(exists(k + ".zeb_unwrapped"));
}

TEST(ZebUnpack, SharedRootKeepsContainersApart) {
  TempDir tmp;
  StderrCapture quiet;
  EnvVar root("KA_ZEB_UNWRAP_ROOT", (tmp / "root").c_str());
  ::mkdir((tmp / "a").c_str(), 0755);
  ::mkdir((tmp / "b").c_str(), 0755);
  std::string ka = place(tmp, "good.zeb", "a/avatar.zeb");
  std::string kb = place(tmp, "nested.zeb", "b/avatar.zeb");
  std::string t = ka::resolveBundlePath(ka);
  EXPECT_TRUE(exists(t + "/x.bin"));
  // Same stem, other container: its own content, not the first one's.
  EXPECT_EQ(ka::resolveBundlePath(kb), t);
  EXPECT_FALSE(exists(t + "/x.bin"));
  EXPECT_EQ(readBytes(t + "/a/b/c/deep.bin"), "deep");
}

TEST(ZebUnpack, LegacyMarkerStaysValid) {
  TempDir tmp;
  EnvVar noRoot("KA_ZEB_UNWRAP_ROOT", nullptr);
  std::string k = place(tmp, "good.zeb", "avatar.zeb");
  std::string t = tmp / "avatar.kabundle";
  ::mkdir(t.c_str(), 0755);
  writeBytes(t + "/kept.bin", "k");
  writeBytes(t + ".zeb_unwrapped", "avatar.zeb");
  StderrCapture err;
  EXPECT_EQ(ka::resolveBundlePath(k), t);
  EXPECT_EQ(err.take(), "");
  EXPECT_TRUE(exists(t + "/kept.bin"));
}

TEST(ZebUnpack, SpecialMembers) {
  TempDir tmp;
  EnvVar noRoot("KA_ZEB_UNWRAP_ROOT", nullptr);
  StderrCapture quiet;
  // A synthetic top-level manifest is not written; one in a subfolder is.
  std::string t = ka::resolveBundlePath(place(tmp, "synthetic.zeb", "s.zeb"));
  EXPECT_FALSE(exists(t + "/manifest.json"));
  EXPECT_TRUE(exists(t + "/x.bin"));
  t = ka::resolveBundlePath(place(tmp, "synthetic_sub.zeb", "ss.zeb"));
  EXPECT_TRUE(exists(t + "/sub/manifest.json"));
  // No members: an empty folder and its marker.
  t = ka::resolveBundlePath(place(tmp, "count0.zeb", "c0.zeb"));
  EXPECT_TRUE(exists(t + ".zeb_unwrapped"));
  EXPECT_EQ(std::system(("test -z \"$(ls -A '" + t + "')\"").c_str()), 0);
}

TEST(ZebUnpack, PlantedSymlinkDoesNotRedirectWrites) {
  TempDir tmp;
  StderrCapture quiet;
  EnvVar root("KA_ZEB_UNWRAP_ROOT", (tmp / "root").c_str());
  ::mkdir((tmp / "root").c_str(), 0755);
  ::mkdir((tmp / "victim").c_str(), 0755);
  writeBytes(tmp / "victim/precious", "keep");
  ASSERT_EQ(::symlink((tmp / "victim").c_str(), (tmp / "root/avatar.kabundle").c_str()), 0);
  std::string k = place(tmp, "good.zeb", "avatar.zeb");
  std::string t = ka::resolveBundlePath(k);
  struct stat st;
  ASSERT_EQ(::lstat(t.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(readBytes(tmp / "victim/precious"), "keep");
  EXPECT_FALSE(exists(tmp / "victim/x.bin"));
}

TEST(ZebConcurrency, TwoThreadsUnpackOnce) {
  TempDir tmp;
  EnvVar noRoot("KA_ZEB_UNWRAP_ROOT", nullptr);
  std::string k = place(tmp, "avatar.zeb", "avatar.zeb");
  StderrCapture err;
  std::string r1, r2;
  std::thread a([&] { r1 = ka::resolveBundlePath(k); });
  std::thread b([&] { r2 = ka::resolveBundlePath(k); });
  a.join();
  b.join();
  EXPECT_EQ(r1, tmp / "avatar.kabundle");
  EXPECT_EQ(r2, r1);
  std::string out = err.take();
  EXPECT_EQ(out.find("[ka] unwrapped"), out.rfind("[ka] unwrapped"));
  EXPECT_NE(out.find("[ka] unwrapped"), std::string::npos);
}

TEST(ZebConcurrency, TwoProcessesSeeOnlyCompleteTrees) {
  TempDir tmp;
  EnvVar noRoot("KA_ZEB_UNWRAP_ROOT", nullptr);
  std::string k = place(tmp, "avatar.zeb", "avatar.zeb");
  std::string want = readBytes(cases() + "/src/sub/a.bin");
  std::vector<pid_t> kids;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int rc = 0;
      try {
        std::string t = ka::resolveBundlePath(k);
        // Whatever this process saw as done must be whole.
        rc = ka_test::readBytes(t + "/sub/a.bin") == want ? 0 : 2;
      } catch (...) {
        rc = 3;
      }
      ::_exit(rc);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(readBytes(tmp / "avatar.kabundle/sub/a.bin"), want);
  EXPECT_TRUE(exists(tmp / "avatar.kabundle.zeb_unwrapped"));
}

}  // namespace
