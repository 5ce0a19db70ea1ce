#pragma once
// Small helpers shared by the test programs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

// Address or thread sanitizer builds: their runtimes add shadow memory and threads of
// their own, which some resource checks must allow for.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KA_SANITIZED 1
#endif
#endif

namespace ka_test {

// Fixture output folder of a builder profile ($KA_FIXTURES/<profile>).
inline std::string fixture(const std::string& profile) {
  const char* root = std::getenv("KA_FIXTURES");
  if (!root) throw std::runtime_error("KA_FIXTURES is not set (run through ctest)");
  return std::string(root) + "/" + profile;
}

inline std::string readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void writeBytes(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), std::streamsize(data.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

inline bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The message of the std::runtime_error that f throws, or "" when it throws none.
template <class F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// A fresh temporary folder, removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/ka_test.XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Captures what the code under test prints to standard error.
class StderrCapture {
 public:
  StderrCapture() { testing::internal::CaptureStderr(); }
  std::string take() {
    if (done_) return text_;
    done_ = true;
    text_ = testing::internal::GetCapturedStderr();
    return text_;
  }
  ~StderrCapture() { take(); }

 private:
  bool done_ = false;
  std::string text_;
};

// Sets an environment variable for the lifetime of the object (nullptr unsets it).
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// A FIFO at `path` for the lifetime of the object. Code that opens it for reading without
// O_NONBLOCK would block forever; after a grace period a writer opens it, which releases
// such a reader, and blocked() then says it happened. With kWriter the code under test
// would open it for writing: a reader then opens it instead, drains what comes, and
// blocked() says a writer was there.
class FifoWatch {
 public:
  enum Side { kReader, kWriter };
  explicit FifoWatch(std::string path, Side side = kReader) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed: " + path_);
    thread_ = std::thread([this, side] {
      const auto start = std::chrono::steady_clock::now();
      int reader = -1;
      while (!stop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) continue;
        if (side == kWriter) {
          if (reader < 0) reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
          char buf[65536];
          ssize_t r;
          while ((r = ::read(reader, buf, sizeof buf)) > 0) blocked_ = true;
          if (r < 0 && errno == EAGAIN) blocked_ = true;  // a writer holds it open
          continue;
        }
        int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);  // succeeds only with a reader waiting
        if (fd >= 0) {
          blocked_ = true;
          ::close(fd);
        }
      }
      if (reader >= 0) ::close(reader);
    });
  }
  ~FifoWatch() {
    stop_ = true;
    thread_.join();
  }
  bool blocked() const { return blocked_; }

 private:
  std::string path_;
  std::atomic<bool> stop_{false}, blocked_{false};
  std::thread thread_;
};

// Mappings of this process whose file lies below dir. The kernel lists resolved paths, so
// dir is resolved the same way (a folder reached through a symbolic link still matches),
// and it matches as a whole folder: "a/b" does not count "a/bc/x".
inline int mappingsUnder(const std::string& dir) {
  std::error_code ec;
  std::string root = std::filesystem::weakly_canonical(dir, ec).string();
  if (ec || root.empty()) root = dir;
  if (root.back() != '/') root += '/';
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) {
    // Address, permissions, offset, device and inode hold no '/': the path starts at the first.
    const size_t p = line.find('/');
    n += p != std::string::npos && line.compare(p, root.size(), root) == 0;
  }
  return n;
}

}  // namespace ka_test
