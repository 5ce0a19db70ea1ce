/*
 * Wraps POSIX descriptors, reads, writes and mappings so that only regular files are touched. The
 * path readers and mapRegular start from openRegular and use the size its fstat reports to bound
 * what they allocate and read. Fd and Mapping own their descriptor or mapping and release it on
 * destruction or move-assignment, so every early return closes what it opened. createRegular and
 * writeAll form the write path.
 */
#include "bundle/ka_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ka::files {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd openRegular(const std::string& path, uint64_t* size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fd();
  // Owning the descriptor at once means every failing return below closes it.
  Fd f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return Fd();
  // Regular files ignore O_NONBLOCK for reads, but clear it so nothing depends on that.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  if (size) *size = uint64_t(st.st_size);
  return f;
}

bool isRegular(const std::string& path) { return bool(openRegular(path)); }

Read readExact(const Fd& fd, uint64_t size, uint64_t bytes, void* dst, bool whole) {
  if (size < bytes) return {Read::kTooSmall, size};
  auto* out = static_cast<char*>(dst);
  uint64_t got = 0;
  while (got < bytes) {
    // Each pread asks for at most 1 GiB at offset got, leaving the file position untouched; a 3
    // GiB read takes three calls.
    const uint64_t ask = std::min<uint64_t>(bytes - got, uint64_t(1) << 30);
    const ssize_t r = ::pread(fd.get(), out + got, size_t(ask), off_t(got));
    if (r < 0 && errno == EINTR) continue;
    // Zero means the file ended before `bytes`, so it shrank after its size was taken.
    if (r <= 0) return {Read::kShortRead, size};
    got += uint64_t(r);
  }
  if (whole) {
    char extra;
    ssize_t r;
    // A one-byte read at offset `bytes`; any result but end of file is reported as kTooLarge.
    do r = ::pread(fd.get(), &extra, 1, off_t(bytes));
    while (r < 0 && errno == EINTR);
    if (r != 0) return {Read::kTooLarge, size};
  }
  return {Read::kOk, size};
}

Read readExact(const std::string& path, uint64_t bytes, void* dst) {
  uint64_t size = 0;
  Fd fd = openRegular(path, &size);
  if (!fd) return {};
  return readExact(fd, size, bytes, dst);
}

Fd createRegular(const std::string& path, bool append, bool* notRegular) {
  if (notRegular) *notRegular = false;
  // O_NONBLOCK makes opening a FIFO that has no reader fail instead of wait, and O_NOFOLLOW makes
  // a symbolic link in the last component fail the open.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | (append ? O_APPEND : 0);
  Fd f(::open(path.c_str(), flags, 0644));
  struct stat st;
  // lstat rather than stat, so a symbolic link is itself reported as the thing in the way.
  if (!f) {
    // Failed with something in the way (a link, a directory, a FIFO without a reader)?
    if (notRegular && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) *notRegular = true;
    return Fd();
  }
  if (::fstat(f.get(), &st) != 0) return Fd();
  if (!S_ISREG(st.st_mode)) {
    if (notRegular) *notRegular = true;
    return Fd();
  }
  // Emptied only once it is known to be a regular file.
  if (!append && ::ftruncate(f.get(), 0) != 0) return Fd();
  const int fl = ::fcntl(f.get(), F_GETFL);
  if (fl >= 0) ::fcntl(f.get(), F_SETFL, fl & ~O_NONBLOCK);
  return f;
}

bool writeAll(const Fd& fd, const void* data, size_t n) {
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::write(fd.get(), p + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin forever.
    if (r <= 0) return false;
    done += size_t(r);
  }
  return true;
}

namespace {

template <class Buf>
bool readInto(const std::string& path, Buf& out, bool* shortRead) {
  // The limit is half the address space, so only files no buffer could hold are refused as too
  // large.
  const Read r = readBounded(path, uint64_t(SIZE_MAX / 2), out);
  if (shortRead) *shortRead = r.status == Read::kShortRead;
  return bool(r);
}

}  // namespace

bool readWhole(const std::string& path, std::vector<uint8_t>& out, bool* shortRead) {
  return readInto(path, out, shortRead);
}

bool readText(const std::string& path, std::string& out, bool* shortRead) { return readInto(path, out, shortRead); }

Mapping::Mapping(Mapping&& o) noexcept : data_(o.data_), size_(o.size_), mapped_(o.mapped_) {
  // The source is emptied so its destructor does not unmap what this object now owns.
  o.data_ = nullptr;
  o.size_ = 0;
  o.mapped_ = false;
}

Mapping& Mapping::operator=(Mapping&& o) noexcept {
  if (this != &o) {
    reset();
    data_ = o.data_;
    size_ = o.size_;
    mapped_ = o.mapped_;
    o.data_ = nullptr;
    o.size_ = 0;
    o.mapped_ = false;
  }
  return *this;
}

Mapping::~Mapping() { reset(); }

void Mapping::reset() {
  // A zero-length file was never mapped and has null data_, so there is nothing to unmap.
  if (data_ && size_) ::munmap(const_cast<uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

Mapping mapRegular(const std::string& path, std::string* why, std::optional<uint64_t> length) {
  Mapping m;
  uint64_t size = 0;
  Fd f = openRegular(path, &size);
  if (!f) {
    if (why) *why = "cannot open";
    return m;
  }
  if (length && size != *length) {
    if (why) *why = "size mismatch";
    return m;
  }
  if (size == 0) {
    // mmap refuses a zero length, so an empty file is reported as mapped with null data; operator
    // bool reads mapped_ for this case.
    m.mapped_ = true;
    return m;
  }
  if (size > uint64_t(SIZE_MAX)) {
    if (why) *why = "mmap failed";
    return m;
  }
  void* p = ::mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE, f.get(), 0);
  if (p == MAP_FAILED) {
    if (why) *why = "mmap failed";
    return m;
  }
  m.data_ = static_cast<const uint8_t*>(p);
  m.size_ = size_t(size);
  m.mapped_ = true;
  return m;
}

bool safeMemberName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  // Using <= examines the text after a final slash too: "a/../b" splits into a, .. and b and is
  // refused, while "a//b" passes since an empty component is allowed.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace ka::files
