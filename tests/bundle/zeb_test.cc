// Bundle path resolution and container unpacking.
#include "bundle/ka_zeb.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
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

// The folder of container fixtures; every file name the tests place or probe refers to it.
std::string cases() { return fixture("zeb-cases"); }

// While alive, renameat2 with RENAME_EXCHANGE fails as it does on file systems without
// the exchange (NFS, many FUSE mounts).
std::atomic<int> gExchangeRefusals{-1};

// The counter doubles as the on switch: -1 means inactive, and 0 or more means refusing and
// counting. Instances must not overlap, since each destructor resets the shared counter to -1.
class ExchangeUnsupported {
 public:
  ExchangeUnsupported() { gExchangeRefusals = 0; }
  ~ExchangeUnsupported() { gExchangeRefusals = -1; }
  // Refused exchanges since construction; a positive count proves the fallback path was taken.
  int calls() const { return gExchangeRefusals; }
};

}  // namespace

// Interposes the C library's renameat2 for the library code linked into this program.
extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                         unsigned int flags) {
  // Only exchanges are refused, and only while the counter is non-negative. Every other rename
  // goes through to the C library, so the code under test can still replace the tree by other
  // means.
  if ((flags & RENAME_EXCHANGE) && gExchangeRefusals >= 0) {
    ++gExchangeRefusals;
    errno = EINVAL;
    return -1;
  }
  using Fn = int (*)(int, const char*, int, const char*, unsigned int);
  // Looked up once: RTLD_NEXT finds the next definition after this program's own, that of the C
  // library. The static initialisation is thread-safe under C++11.
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "renameat2"));
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

namespace {

// Copies a fixture container into dir under the given name; returns its path.
std::string place(const TempDir& dir, const std::string& fixtureName, const std::string& as) {
  // The fixture is read fully and rewritten, so each test owns a copy it may touch, unlink or
  // rename without altering the fixture.
  std::string dst = dir / as;
  writeBytes(dst, readBytes(cases() + "/" + fixtureName));
  return dst;
}

std::string unpackError(const std::string& path) {
  // Yields the runtime error message resolveBundlePath throws for path. These messages begin with
  // the container path and ": ".
  return ka_test::errorOf([&] { ka::resolveBundlePath(path); });
}

// Returns 0 when stat fails, so a missing file never matches a real inode. An unchanged inode
// shows the file was not replaced by a new one.
ino_t inode(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Accepts only version 2 files with the right magic and a complete header. A container with zero
// members, or one whose table of contents is cut short after the header, still counts; the
// truncation is reported at unpack. The empty path, a directory and a missing file are rejected.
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

// An existing container, with or without a .zeb suffix, maps to <stem>.kabundle beside it, as do
// its stem and that folder itself. A name ending in .kabundle.zeb loses only .zeb. A version 1
// file, a missing path, a directory and the empty string come back unchanged.
TEST(ZebResolve, PathLocations) {
  TempDir tmp;
  // With no unwrap root, the folder is created next to the container.
  EnvVar noRoot("KA_ZEB_UNWRAP_ROOT", nullptr);
  // Silences the unpack notices written to stderr.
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
  // The marker sits beside the folder as <folder>.zeb_unwrapped and starts with the container's
  // file name. Only 10 bytes are compared because the stamp that follows is not fixed.
  EXPECT_EQ(readBytes(tmp / "avatar.kabundle.zeb_unwrapped").substr(0, 10), "avatar.zeb");
}

// With a root set, the folder goes under that root rather than next to the container, and the
// doubled trailing slashes are not kept. An empty root counts as unset. A relative container path
// then gives a relative result prefixed with ./ against the working directory.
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
    // chdir affects the whole process, so the old directory is restored right after the call,
    // before any expectation runs.
    ASSERT_EQ(::chdir((tmp / "data").c_str()), 0);
    std::string got = ka::resolveBundlePath("avatar.zeb");
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(got, "./avatar.kabundle");
    EXPECT_TRUE(exists(tmp / "data/avatar.kabundle/manifest.json"));
  }
}

// The first unpack writes each member byte for byte as in the source tree, including an empty
// member and one in a subfolder. It prints exactly one notice and leaves no .part file behind.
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

// A second resolve, by container path or by stem, returns at once. It prints nothing, keeps the
// member's inode and keeps a file the host added.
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

// Without a marker the existing tree counts as incomplete. Members are written again and leftover
// .part files removed, while files that are not members survive. Deleting the marker later
// triggers the same rewrite, which repairs a damaged member and writes a fresh marker.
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
  EXPECT_EQ(readBytes(t + "/stale.bin"), "stale");  // not a member: never deleted
  EXPECT_EQ(readBytes(t + "/x.bin"), "0123456789");
  // Marker deleted: the members are unpacked again, over a damaged one too.
  writeBytes(t + "/x.bin", "damaged");
  ASSERT_EQ(::unlink((t + ".zeb_unwrapped").c_str()), 0);
  ASSERT_EQ(ka::resolveBundlePath(k), t);
  EXPECT_EQ(readBytes(t + "/x.bin"), "0123456789");
  EXPECT_EQ(readBytes(t + "/stale.bin"), "stale");
  EXPECT_TRUE(exists(t + ".zeb_unwrapped"));
}

// Each malformed or unsafe container throws with its path and the first problem found. It writes
// no marker and creates nothing outside the unpack root. An offset past the end of the file reads
// as a truncated payload, and a NUL in a name is shown escaped.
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
    // Lists the unpack root, hidden names included; ls sorts by name, which is why the allowed
    // listings below are written in that order.
    FILE* ls = ::popen(("ls -A '" + tmp.path() + "/sub'").c_str(), "r");
    char buf[256];
    while (std::fgets(buf, sizeof buf, ls)) listing += buf;
    ::pclose(ls);
    // An empty target folder may remain, but no stage folder, marker or member file.
    EXPECT_THAT(listing, testing::AnyOf("c.zeb\n", "c.kabundle\nc.zeb\n"));
  }
}

// A container named x.kabundle has its own path as target folder. The resolve is refused, and the
// unchanged bytes and absent marker show nothing was touched.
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

// The marker names the container; its stamp is information only. A touch, or a copy
// without -p, never unpacks again over what a host placed in the tree.
TEST(ZebUnpack, ChangedStampReusesTreeAndKeepsHostFiles) {
  TempDir tmp;
  EnvVar noRoot("KA_ZEB_UNWRAP_ROOT", nullptr);
  std::string k = place(tmp, "avatar.zeb", "avatar.zeb");
  std::string t;
  {
    StderrCapture quiet;
    t = ka::resolveBundlePath(k);
  }
  ::mkdir((t + "/coreml_cache").c_str(), 0755);
  writeBytes(t + "/coreml_cache/model.bin", "compiled");
  ino_t before = inode(t + "/sub/a.bin");
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"touch", [&] {
         // Sets both access and modification time to one fixed past instant, changing the stamp
         // without changing the contents.
         struct timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, k.c_str(), ts, 0), 0);
       }},
      {"copy without -p", [&] {
         // Unlinking and rewriting gives the same bytes a new inode and new times.
         std::string bytes = readBytes(k);
         ASSERT_EQ(::unlink(k.c_str()), 0);
         writeBytes(k, bytes);
       }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    StderrCapture err;
    EXPECT_EQ(ka::resolveBundlePath(k), t);
    EXPECT_EQ(err.take(), "");
    EXPECT_EQ(inode(t + "/sub/a.bin"), before);
    EXPECT_EQ(readBytes(t + "/coreml_cache/model.bin"), "compiled");
  }
}

// With the root at tmp, the target for x.kabundle/x.zeb is tmp/x.kabundle, the very folder holding
// the container. The refusal names that folder and both ways out, and leaves the container and
// marker state untouched.
TEST(ZebUnpack, ContainerInsideItsOwnTreeIsRefusedAndKept) {
  TempDir tmp;
  EnvVar root("KA_ZEB_UNWRAP_ROOT", tmp.path().c_str());
  ::mkdir((tmp / "x.kabundle").c_str(), 0755);
  std::string k = place(tmp, "good.zeb", "x.kabundle/x.zeb");
  std::string before = readBytes(k);
  StderrCapture quiet;
  EXPECT_EQ(unpackError(k), k + ": container lies inside its own unpack folder " + tmp.path() +
                                "/x.kabundle; move it out or point KA_ZEB_UNWRAP_ROOT elsewhere");
  EXPECT_EQ(readBytes(k), before);
  EXPECT_FALSE(exists(tmp / "x.kabundle.zeb_unwrapped"));
}

// A killed unpack leaves its stage folder behind; the next unpack removes the stages of
// processes that are gone and leaves a live process's stage alone.
TEST(ZebUnpack, StagesOfDeadProcessesAreRemoved) {
  TempDir tmp;
  EnvVar noRoot("KA_ZEB_UNWRAP_ROOT", nullptr);
  std::string k = place(tmp, "good.zeb", "avatar.zeb");
  // A child that exits at once and is reaped yields a pid whose process is gone, for the stage
  // names that must be cleaned up.
  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string t = tmp / "avatar.kabundle";
  struct Case {
    std::string stage;
    bool removed;
  } table[] = {
      {t + ".unpack-" + std::to_string(gone) + "-0", true},
      {t + ".unpack-" + std::to_string(gone) + "-17", true},
      {t + ".unpack-" + std::to_string(::getppid()) + "-0", false},  // a live process
      {t + ".unpack-" + std::to_string(::getpid()) + "-3", false},   // this one
      {t + ".unpack-x" + std::to_string(gone) + "-0", false},        // not a pid
      {tmp / "other.kabundle.unpack-" + std::to_string(gone) + "-0", false},
  };
  // A tree set aside by a killed replacement, with T gone: put back, its host file kept.
  const std::string aside = t + ".unpack-" + std::to_string(gone) + "-2-old";
  ASSERT_EQ(::mkdir(aside.c_str(), 0755), 0);
  writeBytes(aside + "/host.txt", "mine");
  for (const Case& c : table) {
    // Each stage holds a file, so removal is checked through that file rather than the folder.
    ASSERT_EQ(::mkdir(c.stage.c_str(), 0755), 0);
    writeBytes(c.stage + "/big.bin", "payload");
  }
  StderrCapture quiet;
  ASSERT_EQ(ka::resolveBundlePath(k), t);
  for (const Case& c : table) {
    SCOPED_TRACE(c.stage);
    EXPECT_EQ(exists(c.stage + "/big.bin"), !c.removed);
  }
  // The aside tree was moved back to become T, so it no longer exists under its own name, and
  // host.txt is read from T next to the freshly unpacked member.
  EXPECT_FALSE(exists(aside));
  EXPECT_EQ(readBytes(t + "/host.txt"), "mine");
  EXPECT_EQ(readBytes(t + "/x.bin"), "0123456789");
}

// An existing tree without marker must be replaced even though every exchange is refused. Members
// are rewritten, the host file kept, the marker written, and no .unpack- stage or aside folder is
// left.
TEST(ZebUnpack, ReplacesTreeWhereRenameExchangeIsUnsupported) {
  TempDir tmp;
  EnvVar noRoot("KA_ZEB_UNWRAP_ROOT", nullptr);
  std::string k = place(tmp, "good.zeb", "avatar.zeb");
  std::string t = tmp / "avatar.kabundle";
  ::mkdir(t.c_str(), 0755);
  writeBytes(t + "/x.bin", "old");
  writeBytes(t + "/host.txt", "mine");
  ExchangeUnsupported noExchange;
  StderrCapture quiet;
  ASSERT_EQ(ka::resolveBundlePath(k), t);
  EXPECT_GT(noExchange.calls(), 0);
  EXPECT_EQ(readBytes(t + "/x.bin"), "0123456789");
  EXPECT_EQ(readBytes(t + "/host.txt"), "mine");
  EXPECT_TRUE(exists(t + ".zeb_unwrapped"));
  // test -z succeeds only when the glob matched nothing, since ls then prints nothing to stdout.
  EXPECT_EQ(std::system(("test -z \"$(ls -d '" + t + "'.unpack-* 2>/dev/null)\"").c_str()), 0);
}

// The marker's temporary name is created afresh: a file linked there beforehand is
// neither truncated nor written through.
TEST(ZebUnpack, MarkerTemporaryIsCreatedExclusively) {
  TempDir tmp;
  EnvVar noRoot("KA_ZEB_UNWRAP_ROOT", nullptr);
  std::string k = place(tmp, "good.zeb", "avatar.zeb");
  std::string t = tmp / "avatar.kabundle";
  writeBytes(tmp / "victim", "precious");
  // The marker is first written under this per-process temporary name. A hard link planted there
  // must be replaced, not opened, or the victim's content would change.
  const std::string part = t + ".zeb_unwrapped.part-" + std::to_string(::getpid());
  ASSERT_EQ(::link((tmp / "victim").c_str(), part.c_str()), 0);
  StderrCapture quiet;
  ASSERT_EQ(ka::resolveBundlePath(k), t);
  EXPECT_EQ(readBytes(tmp / "victim"), "precious");
  EXPECT_THAT(readBytes(t + ".zeb_unwrapped"), testing::StartsWith("avatar.zeb"));
  // The temporary name is gone once the marker has been renamed into place.
  EXPECT_FALSE(exists(part));
}

// Two containers in different folders map to the same target under a shared root. When the marker
// names the other container, each resolve unpacks its own members over the tree and rewrites the
// marker, keeping the host's file.
TEST(ZebUnpack, SharedRootKeepsContainersApart) {
  TempDir tmp;
  StderrCapture quiet;
  EnvVar root("KA_ZEB_UNWRAP_ROOT", (tmp / "root").c_str());
  ::mkdir((tmp / "a").c_str(), 0755);
  ::mkdir((tmp / "b").c_str(), 0755);
  std::string ka = place(tmp, "good.zeb", "a/avatar.zeb");
  std::string kb = place(tmp, "nested.zeb", "b/avatar.kabundle.zeb");
  std::string t = ka::resolveBundlePath(ka);
  EXPECT_TRUE(exists(t + "/x.bin"));
  writeBytes(t + "/host.txt", "mine");
  // Same folder, other container: its own members are unpacked; nothing else is deleted.
  EXPECT_EQ(ka::resolveBundlePath(kb), t);
  EXPECT_EQ(readBytes(t + "/a/b/c/deep.bin"), "deep");
  EXPECT_EQ(readBytes(t + "/host.txt"), "mine");
  EXPECT_THAT(readBytes(t + ".zeb_unwrapped"), testing::StartsWith("avatar.kabundle.zeb"));
  // And back: the first container's members again, the host's file still there.
  writeBytes(t + "/x.bin", "damaged");
  EXPECT_EQ(ka::resolveBundlePath(ka), t);
  EXPECT_EQ(readBytes(t + "/x.bin"), "0123456789");
  EXPECT_EQ(readBytes(t + "/host.txt"), "mine");
  EXPECT_THAT(readBytes(t + ".zeb_unwrapped"), testing::StartsWith("avatar.zeb"));
}

// A marker that holds only the container's name, with nothing after it, still counts as complete:
// no unpack, no notice, existing files untouched.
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
  // ls -A prints nothing for an empty folder, so test -z succeeds.
  EXPECT_EQ(std::system(("test -z \"$(ls -A '" + t + "')\"").c_str()), 0);
}

// A symlink planted at the target name is not followed. Afterwards the target is a real directory,
// checked with lstat, which does not follow links, and the link's destination gained and lost
// nothing.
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

// Two threads resolving one container get the same folder, and only one unpacks: the notice
// appears exactly once, shown by its first and last positions coinciding.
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

// Four forked processes race on one container, and each must find a whole member when its resolve
// returns. Exit code 0 means correct contents, 2 wrong contents and 3 any exception, so a failure
// shows which case occurred.
TEST(ZebConcurrency, TwoProcessesSeeOnlyCompleteTrees) {
  TempDir tmp;
  EnvVar noRoot("KA_ZEB_UNWRAP_ROOT", nullptr);
  std::string k = place(tmp, "avatar.zeb", "avatar.zeb");
  std::string want = readBytes(cases() + "/src/sub/a.bin");
  std::vector<pid_t> kids;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child the result travels only in the exit status, because gtest failures there would
    // not reach the parent's report. _exit skips the atexit handlers and stdio buffers inherited
    // from the parent.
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
    // A child ended by a signal fails WIFEXITED, and its exit status is then meaningless.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(readBytes(tmp / "avatar.kabundle/sub/a.bin"), want);
  EXPECT_TRUE(exists(tmp / "avatar.kabundle.zeb_unwrapped"));
}

}  // namespace
