#pragma once
// The host's configuration as telemetry reads it: upload mode, token, base address, SDK
// version and the transport callback. One process-wide record with a lock of its own;
// every reader gets a copy taken under that lock.
#include <cstdint>
#include <string>

namespace ka::host {

// 0: the host has not configured the library; 3: no network traffic; anything else allows
// uploads.
int mode();
std::string token();
std::string sdk_version();

// Wall clock in whole seconds since the epoch.
int64_t now_wall();

// One POST through the host's transport to base address + path. Returns the callback's
// status (0 or more) with response set to the reply's text, or -2 when no transport is
// registered or the callback obtained no response. No library lock is held during the
// callback.
int do_post(const char* path, const std::string& headers, const std::string& body, std::string& response);
int transport_post(const char* path, const std::string& headers, const std::string& body, std::string& response);

}  // namespace ka::host
