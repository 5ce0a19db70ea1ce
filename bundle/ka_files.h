#pragma once
// The one kit for reading files the library is given: bundle members, model files, audio
// model directories, teeth members. Only regular files are read: a FIFO, a device or a
// directory under a member's name is refused before any read, so it can neither block
// nor be mistaken for data.
#include <cstddef>
#include <cstdint>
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
  friend Mapping mapRegular(const std::string&, std::string*);
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

// Maps the whole file; an empty (false) Mapping on failure, with the reason in *why
// ("cannot open", "mmap failed"). A zero-length file gives a true Mapping of size 0.
Mapping mapRegular(const std::string& path, std::string* why = nullptr);

// A member name that stays inside its bundle: not empty, relative, no "." or ".."
// component, no backslash, no NUL byte.
bool safeMemberName(std::string_view name);

}  // namespace ka::files
