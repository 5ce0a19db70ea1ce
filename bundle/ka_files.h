#pragma once
// The one kit for the files the library reads (bundle members, model files, audio model
// directories, teeth members) and the diagnostic files it writes. Only regular files are
// used: a FIFO, a device or a directory under a file's name is refused before any read or
// write, so it can neither block nor be mistaken for data.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ka::files {

// An owned descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// Opens `path` read-only (O_NONBLOCK, so a FIFO never blocks the open) and checks with
// fstat that it is a regular file; an invalid Fd otherwise. *size receives its size.
Fd openRegular(const std::string& path, uint64_t* size = nullptr);

// True when `path` opens as a regular file (the one existence test).
bool isRegular(const std::string& path);

// What a read found, so that each caller words its own refusal.
struct Read {
  enum Status { kOk, kCannotOpen, kTooSmall, kTooLarge, kShortRead };
  Status status = kCannotOpen;
  uint64_t size = 0;  // the file's size when it opened as a regular file, else 0
  explicit operator bool() const { return status == kOk; }
};

// The first `bytes` bytes of the open regular file fd (of `size` bytes, from
// openRegular) into dst, read once and in place. kTooSmall, with nothing read, when size
// says the file holds fewer; kShortRead when it ends early all the same (it shrank
// since). With `whole`, a byte past them is kTooLarge (a tail, or growth since).
Read readExact(const Fd& fd, uint64_t size, uint64_t bytes, void* dst, bool whole = false);
// The same from `path`, opened with openRegular; a longer file is not read past `bytes`.
Read readExact(const std::string& path, uint64_t bytes, void* dst);

// The whole file into out (a std::vector or std::string), once and in place: a file above
// `limit` bytes is refused (kTooLarge) before anything is allocated or read. Elements
// wider than a byte take size / sizeof(element) of them; a partial last one is not read.
// out is emptied on failure.
template <class Buf>
Read readBounded(const std::string& path, uint64_t limit, Buf& out) {
  using T = typename Buf::value_type;
  Read r;
  uint64_t size = 0;
  Fd fd = openRegular(path, &size);
  if (fd) {
    r = {Read::kTooLarge, size};
    if (size <= limit) {
      out.assign(size_t(size / sizeof(T)), T());
      r = readExact(fd, size, uint64_t(out.size()) * sizeof(T), out.data());
    }
  }
  if (!r) Buf().swap(out);
  return r;
}

// Opens `path` for writing as a regular file, created (mode 0644) when absent, without
// blocking (a FIFO is refused, never waited on) and without following a symbolic link in
// its last component. `append` keeps what is there and writes at its end; otherwise the
// file is emptied. An invalid Fd on failure; *notRegular then tells whether something
// other than a regular file (a FIFO, a link, a directory, a device) is in the way.
Fd createRegular(const std::string& path, bool append, bool* notRegular = nullptr);

// Writes all n bytes of data to fd; false when a write fails.
bool writeAll(const Fd& fd, const void* data, size_t n);

// Whole-file readers. False when the path does not open as a regular file or a read
// comes up short (then *shortRead, when given, is set).
bool readWhole(const std::string& path, std::vector<uint8_t>& out, bool* shortRead = nullptr);
bool readText(const std::string& path, std::string& out, bool* shortRead = nullptr);

// A read-only private mapping of a whole regular file; unmapped on destruction.
class Mapping {
 public:
  Mapping() = default;
  Mapping(Mapping&& o) noexcept;
  Mapping& operator=(Mapping&& o) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr || mapped_; }
  void reset();

 private:
  friend Mapping mapRegular(const std::string&, std::string*, std::optional<uint64_t>);
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

// Maps the whole file; an empty (false) Mapping on failure, with the reason in *why
// ("cannot open", "size mismatch" when `length` is given and the size differs, "mmap
// failed"). A zero-length file gives a true Mapping of size 0.
Mapping mapRegular(const std::string& path, std::string* why = nullptr, std::optional<uint64_t> length = {});

// A member name that stays inside its bundle: not empty, relative, no "." or ".."
// component, no backslash, no NUL byte.
bool safeMemberName(std::string_view name);

}  // namespace ka::files
