#pragma once
// Frame source over a directory of numbered JPEG files (frame_000000.jpg, ...).
#include <memory>
#include <string>

#include "bundle/ka_driver_source.h"

namespace ka::driver {

// A source at position 0 over dir's frame files; touches no file until next(). Every
// frame must decode to W x H pixels.
std::unique_ptr<Source> openJpgDir(const std::string& dir, int NT, int W, int H);

// The file of frame f: dir + "/frame_%06d.jpg" (more digits once f needs them).
std::string jpgFramePath(const std::string& dir, int f);

}  // namespace ka::driver
