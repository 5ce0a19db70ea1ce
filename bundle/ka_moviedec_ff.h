#pragma once
// Build report of the video decoder, for hosts.
#include <string>

#include "ka/ka.h"

namespace ka {

// "libavcodec <version built against> / <configuration of the libavcodec in use>".
KA_API std::string movieDecoderBuild();

}  // namespace ka
