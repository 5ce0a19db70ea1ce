// Packed bundle container: probe, resolve and unpack.
//
// Unpacking builds the tree in a private sibling folder and renames it into place
// before the marker is written, so a reader (in this or another process) sees either
// no tree, an old tree without marker, or the complete tree with its marker.
#include "bundle/ka_zeb.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bundle/ka_files.h"
#include "kernels/ka_env.h"
#include "kernels/ka_log.h"

namespace ka {
namespace {

constexpr size_t kCopyBuf = 8u << 20;
constexpr uint64_t kSynthMax = 4u << 20;
constexpr char kSynthTag[] = "_zeb_synthetic_manifest";

struct Entry {
  std::string name;
  uint64_t offset;
  uint64_t size;
};

std::mutex& unwrapMutex() {
  static std::mutex m;
  return m;
}

std::string rstripSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string baseName(const std::string& p) {
  std::string s = rstripSlash(p);
  size_t k = s.rfind('/');
  return k == std::string::npos ? s : s.substr(k + 1);
}

std::string dirName(const std::string& p) {
  std::string s = rstripSlash(p);
  size_t k = s.rfind('/');
  if (k == std::string::npos) return ".";
  if (k == 0) return "/";
  return s.substr(0, k);
}

bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void rmTree(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = ::opendir(p.c_str())) {
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
      }
      ::closedir(d);
      for (const auto& n : names) rmTree(p + "/" + n);
    }
    ::rmdir(p.c_str());
  } else {
    ::unlink(p.c_str());
  }
}

bool mkdirs(const std::string& p) {
  if (p.empty() || p == "." || p == "/") return true;
  if (isDir(p)) return true;
  std::string parent = dirName(p);
  if (parent != p && !mkdirs(parent)) return false;
  if (::mkdir(p.c_str(), 0755) == 0) return true;
  return isDir(p);
}

// Creates each missing directory of `rel` below `root` (which this unpack created) without
// following symbolic links, so nothing planted in the tree redirects a write.
bool mkdirsBelow(const std::string& root, const std::string& rel) {
  std::string cur = root;
  size_t start = 0;
  while (start < rel.size()) {
    size_t k = rel.find('/', start);
    if (k == std::string::npos) break;
    if (k > start) {
      cur += "/" + rel.substr(start, k - start);
      struct stat st;
      if (::lstat(cur.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return false;
      } else if (::mkdir(cur.c_str(), 0755) != 0) {
        return false;
      }
    }
    start = k + 1;
  }
  return true;
}

bool unsafeName(const std::string& n) { return !files::safeMemberName(n); }

// A member name as it may appear in a message: control bytes (a NUL would cut the
// C string a host reads) are written as \xNN.
std::string printable(const std::string& n) {
  std::string out;
  for (unsigned char c : n) {
    if (c < 0x20 || c == 0x7f) {
      char b[5];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += char(c);
    }
  }
  return out;
}

// Reads exactly n bytes; false on a short read.
bool readAll(FILE* f, void* dst, size_t n) { return std::fread(dst, 1, n, f) == n; }

uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint64_t le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The marker names the container it came from: its base name, then (on a second line)
// size and modification time. A marker holding only the base name, as older unpackers
// wrote it, still counts for a container of that name.
std::string markerText(const std::string& k) {
  std::string text = baseName(k);
  struct stat st;
  if (::stat(k.c_str(), &st) == 0) {
    text += "\n" + std::to_string(static_cast<long long>(st.st_size)) + " " +
            std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) + "." +
            std::to_string(static_cast<long long>(st.st_mtim.tv_nsec));
  }
  return text;
}

bool markerMatches(const std::string& marker, const std::string& k) {
  FILE* f = std::fopen(marker.c_str(), "rb");
  if (!f) return false;
  std::string got;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && got.size() < 4096) got.append(buf, n);
  std::fclose(f);
  std::string want = markerText(k);
  if (got == want) return true;
  return got == baseName(k);  // legacy marker: base name only
}

struct File {
  FILE* f = nullptr;
  ~File() {
    if (f) std::fclose(f);
  }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes every member of container K below `stage` (a fresh folder of this unpack).
void unpackInto(const std::string& k, const std::string& stage, const std::string& t) {
  File in;
  in.f = std::fopen(k.c_str(), "rb");
  if (!in.f) throw std::runtime_error("cannot open container " + k);
  unsigned char head[8];
  if (!readAll(in.f, head, 8) || std::memcmp(head, "ZEB\0", 4) != 0)
    throw std::runtime_error(k + ": not an ZEB\\0 container");
  uint16_t version = le16(head + 4);
  if (version != 2) throw std::runtime_error(k + ": unsupported ZEB container version " + std::to_string(version));
  uint16_t count = le16(head + 6);

  std::vector<Entry> toc;
  toc.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    unsigned char b[16];
    if (!readAll(in.f, b, 2)) throw std::runtime_error(k + ": truncated TOC at member " + std::to_string(i));
    std::string name(le16(b), '\0');
    if (!name.empty() && !readAll(in.f, name.data(), name.size()))
      throw std::runtime_error(k + ": truncated member name at " + std::to_string(i));
    if (!readAll(in.f, b, 16)) throw std::runtime_error(k + ": truncated TOC offsets at member " + name);
    toc.push_back({std::move(name), le64(b), le64(b + 8)});
  }

  std::vector<char> buf(kCopyBuf, 0);
  for (const Entry& e : toc) {
    if (unsafeName(e.name)) throw std::runtime_error(k + ": refusing unsafe member name '" + printable(e.name) + "'");
    if (e.name == "manifest.json" && e.size >= 1 && e.size <= kSynthMax &&
        e.offset <= uint64_t(INT64_MAX) && ::fseeko(in.f, off_t(e.offset), SEEK_SET) == 0) {
      std::string text(size_t(e.size), '\0');
      if (readAll(in.f, text.data(), text.size()) && text.find(kSynthTag) != std::string::npos) continue;
    }
    const std::string out = t + "/" + e.name;
    const std::string staged = stage + "/" + e.name;
    if (!mkdirsBelow(stage, e.name)) throw std::runtime_error("cannot create " + dirName(out));
    if (e.offset > uint64_t(INT64_MAX) || ::fseeko(in.f, off_t(e.offset), SEEK_SET) != 0)
      throw std::runtime_error(k + ": cannot seek to member " + e.name);
    const std::string part = staged + ".part";
    Fd o;
    o.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (o.fd < 0) throw std::runtime_error("cannot write " + out + ".part");
    uint64_t left = e.size;
    while (left > 0) {
      size_t want = left < kCopyBuf ? size_t(left) : kCopyBuf;
      size_t got = std::fread(buf.data(), 1, want, in.f);
      if (got == 0) throw std::runtime_error(k + ": truncated payload for member " + e.name);
      size_t done = 0;
      while (done < got) {
        ssize_t w = ::write(o.fd, buf.data() + done, got - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw std::runtime_error("short write materialising " + out);
        done += size_t(w);
      }
      left -= got;
    }
    int fd = o.fd;
    o.fd = -1;
    if (::close(fd) != 0) throw std::runtime_error("flush failed materialising " + out);
    if (::rename(part.c_str(), staged.c_str()) != 0) {
      ::unlink(part.c_str());
      throw std::runtime_error("cannot place member " + out);
    }
  }
}

std::string unwrapOnce(const std::string& k) {
  std::string name = baseName(k);
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".zeb") == 0) name.resize(name.size() - 4);
  const std::string suffix = ".kabundle";
  if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    name += suffix;
  const std::optional<std::string> unwrapRoot = env::str("KA_ZEB_UNWRAP_ROOT");
  std::string root = (unwrapRoot && !unwrapRoot->empty()) ? *unwrapRoot : dirName(k);
  const std::string t = rstripSlash(root) + "/" + name;
  const std::string marker = t + ".zeb_unwrapped";

  std::lock_guard<std::mutex> lock(unwrapMutex());

  // A version-2 container named like its own target would be wiped by the unpack.
  struct stat sk, stt;
  if (::stat(k.c_str(), &sk) == 0 && ::stat(t.c_str(), &stt) == 0 && sk.st_dev == stt.st_dev &&
      sk.st_ino == stt.st_ino)
    throw std::runtime_error(k + ": container would unpack onto itself (" + t + "); rename it with a .zeb suffix");

  struct stat sm;
  if (isDir(t) && ::stat(marker.c_str(), &sm) == 0 && markerMatches(marker, k)) return t;

  if (!mkdirs(dirName(t))) throw std::runtime_error("cannot create unwrap dir " + t);
  static std::atomic<unsigned> serial{0};
  const std::string stage = t + ".unpack-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  rmTree(stage);
  if (::mkdir(stage.c_str(), 0755) != 0) throw std::runtime_error("cannot create unwrap dir " + t);
  try {
    unpackInto(k, stage, t);
  } catch (...) {
    rmTree(stage);
    throw;
  }

  // Another process may have completed the same tree meanwhile: serve that one.
  if (isDir(t) && ::stat(marker.c_str(), &sm) == 0 && markerMatches(marker, k)) {
    rmTree(stage);
    return t;
  }
  // Swap the finished tree in. An existing tree is exchanged atomically, so a reader in
  // another process never finds the folder missing; the old tree then sits at `stage`.
  ::unlink(marker.c_str());
  if (::rename(stage.c_str(), t.c_str()) != 0) {
    if (::renameat2(AT_FDCWD, stage.c_str(), AT_FDCWD, t.c_str(), RENAME_EXCHANGE) != 0) {
      rmTree(stage);
      throw std::runtime_error("cannot create unwrap dir " + t);
    }
    rmTree(stage);
  }

  const std::string text = markerText(k);
  const std::string markerPart = marker + ".part-" + std::to_string(::getpid());
  Fd m;
  m.fd = ::open(markerPart.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (m.fd < 0) throw std::runtime_error("cannot write unwrap marker " + marker);
  if (::write(m.fd, text.data(), text.size()) != ssize_t(text.size())) {
    ::unlink(markerPart.c_str());
    throw std::runtime_error("short write on unwrap marker " + marker);
  }
  ::close(m.fd);
  m.fd = -1;
  if (::rename(markerPart.c_str(), marker.c_str()) != 0) {
    ::unlink(markerPart.c_str());
    throw std::runtime_error("cannot write unwrap marker " + marker);
  }
  log::write("[ka] unwrapped %s -> %s\n", k.c_str(), t.c_str());
  return t;
}

}  // namespace

bool isZebV2File(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 8) return false;
  File f;
  f.f = std::fopen(path.c_str(), "rb");
  if (!f.f) return false;
  unsigned char head[8];
  if (!readAll(f.f, head, 8)) return false;
  return std::memcmp(head, "ZEB\0", 4) == 0 && le16(head + 4) == 2;
}

std::string resolveBundlePath(const std::string& path) {
  if (path.empty()) return std::string();
  if (isDir(path)) return path;
  if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".zeb") == 0 && isZebV2File(path)) return unwrapOnce(path);
  const std::string stem = rstripSlash(path) + ".zeb";
  if (isZebV2File(stem)) return unwrapOnce(stem);
  if (isZebV2File(path)) return unwrapOnce(path);
  return path;
}

}  // namespace ka
