#include "bundle/ka_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

template <class Buf>
bool readInto(const std::string& path, Buf& out, bool* shortRead) {
  if (shortRead) *shortRead = false;
  uint64_t size = 0;
  Fd f = openRegular(path, &size);
  if (!f) return false;
  if (size > uint64_t(SIZE_MAX / 2)) return false;
  out.resize(size_t(size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::read(f.get(), reinterpret_cast<char*>(out.data()) + got, out.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
  }
  if (got != out.size()) {
    if (shortRead) *shortRead = true;
    return false;
  }
  return true;
}

}  // namespace

bool readWhole(const std::string& path, std::vector<uint8_t>& out, bool* shortRead) {
  return readInto(path, out, shortRead);
}

bool readText(const std::string& path, std::string& out, bool* shortRead) { return readInto(path, out, shortRead); }

Mapping::Mapping(Mapping&& o) noexcept : data_(o.data_), size_(o.size_), mapped_(o.mapped_) {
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
  if (data_ && size_) ::munmap(const_cast<uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

Mapping mapRegular(const std::string& path, std::string* why) {
  Mapping m;
  uint64_t size = 0;
  Fd f = openRegular(path, &size);
  if (!f) {
    if (why) *why = "cannot open";
    return m;
  }
  if (size == 0) {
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
