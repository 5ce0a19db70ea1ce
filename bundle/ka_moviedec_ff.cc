/*
 * Reports the libavcodec version compiled against and the running library's build configuration.
 */
#include "bundle/ka_moviedec_ff.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version.h>
#include <libavutil/macros.h>
}

namespace ka {

std::string movieDecoderBuild() {
  return std::string("libavcodec ") + AV_STRINGIFY(LIBAVCODEC_VERSION) + " / " + avcodec_configuration();
}

}  // namespace ka
