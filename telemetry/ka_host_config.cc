// Host configuration and the upload through the host's transport callback.
#include "telemetry/ka_host_config.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "ka/ka.h"

namespace ka::host {
namespace {

// Size of the reply buffer handed to the callback, which is also its limit.
constexpr size_t kReplyBytes = 65536;

// Every field is read and written only under lock.
struct Config {
  std::mutex lock;
  ka_transport_fn fn = nullptr;
  void* user = nullptr;
  std::string base;
  std::string sdk;
  std::string token;
  int mode = 0;
};

// A function-local static, so it is built on first use with thread-safe initialisation.
Config& C() {
  static Config c;
  return c;
}

}  // namespace

int mode() {
  Config& c = C();
  std::lock_guard<std::mutex> g(c.lock);
  return c.mode;
}

std::string token() {
  Config& c = C();
  std::lock_guard<std::mutex> g(c.lock);
  return c.token;
}

std::string sdk_version() {
  Config& c = C();
  std::lock_guard<std::mutex> g(c.lock);
  return c.sdk;
}

int64_t now_wall() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

int do_post(const char* path, const std::string& headers, const std::string& body, std::string& response) {
  Config& c = C();
  ka_transport_fn fn;
  void* user;
  std::string url;
  {
    std::lock_guard<std::mutex> g(c.lock);
    fn = c.fn;
    user = c.user;
    url = c.base;
  }
  if (!fn) return -2;
  url += path;
  // The buffer is zero-filled, so a callback that writes nothing yields an empty response.
  std::unique_ptr<char[]> reply(new char[kReplyBytes]());
  const int status = fn(user, url.c_str(), headers.c_str(), body.c_str(), reply.get(), kReplyBytes);
  if (status < 0) return -2;
  // A callback that filled the whole buffer without a terminator still yields a bounded text.
  response.assign(reply.get(), ::strnlen(reply.get(), kReplyBytes));
  return status;
}

int transport_post(const char* path, const std::string& headers, const std::string& body, std::string& response) {
  return do_post(path, headers, body, response);
}

}  // namespace ka::host

extern "C" {

// Clearing fn also clears user. Failures are swallowed because nothing may throw across the C
// boundary.
void ka_tel_set_transport(ka_transport_fn fn, void* user) {
  try {
    auto& c = ka::host::C();
    std::lock_guard<std::mutex> g(c.lock);
    c.fn = fn;
    c.user = fn ? user : nullptr;
  } catch (...) {
  }
}

void ka_tel_configure(int mode, const char* base_url, const char* token, const char* sdk_version) {
  try {
    // Copies are made before the lock so that a failed allocation changes nothing.
    std::string base = base_url ? base_url : "";
    std::string tok = token ? token : "";
    std::string sdk = sdk_version ? sdk_version : "";
    auto& c = ka::host::C();
    std::lock_guard<std::mutex> g(c.lock);
    // A negative mode keeps the current one, and a null pointer keeps that field.
    if (mode >= 0) c.mode = mode;
    if (base_url) c.base.swap(base);
    if (token) c.token.swap(tok);
    if (sdk_version) c.sdk.swap(sdk);
  } catch (...) {
  }
}

}  // extern "C"
