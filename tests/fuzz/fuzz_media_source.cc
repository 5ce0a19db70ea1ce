// Feeds arbitrary bytes as a bundle's video member to both FFmpeg sources and decodes,
// rewinds and seeks through what opens.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "bundle/ka_driver_ff.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // KA_DRIVER_HWDEC is set to "0" once, before any input is opened, so every run opens its sources
  // with the same setting.
  setenv("KA_DRIVER_HWDEC", "0", 1);
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

namespace {

// Reads up to six frames into one buffer sized by frameBytes, stopping early when next fails, then
// rewinds, seeks to the last index NT() - 1 and reads once more, so each way of moving through the
// stream meets the same bytes.
void play(std::unique_ptr<ka::driver::Source> src) {
  std::vector<uint8_t> buf(src->frameBytes());
  for (int i = 0; i < 6 && src->next(buf.data()); ++i) {
  }
  src->rewind();
  src->seek(src->NT() - 1);
  src->next(buf.data());
  (void)src->residentBytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path = [] {
    char tmpl[] = "/tmp/ka_fuzz_media.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    // Both sources are given this one path, which is overwritten with the input on every run.
    return std::string(tmpl) + "/target_frames.mp4";
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  try {
    // Each opener has its own try, so a refusal by the MP4 source still lets the HEVC source see
    // the same bytes.
    play(ka::driver::openMp4(path, 4, 64, 48));
  } catch (const std::runtime_error&) {
  }
  try {
    play(ka::driver::openPriorHevc(path, 4, 32));
  } catch (const std::runtime_error&) {
  }
  return 0;
}
