#pragma once
// Bundle path resolution and the packed "ZEB" bundle container (read-only).
#include <string>

#include "ka/ka.h"

namespace ka {

// Turns a bundle directory, a container file (".zeb" or suffix-less) or a container's
// stem into a bundle directory, unpacking a container once next to it (or under
// KA_ZEB_UNWRAP_ROOT). Any other path comes back unchanged. Throws std::runtime_error
// when an unpack fails.
KA_API std::string resolveBundlePath(const std::string& path);

// True for a regular file of at least 8 bytes with the "ZEB\0" magic and version 2.
KA_API bool isZebV2File(const std::string& path);

}  // namespace ka
