// Feeds arbitrary bytes to the bank track decoder as a two-donor 16 x 16 bank.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "teeth/ka_bankdec_ff.h"

extern "C" {
#include <libavutil/log.h>
}

// FFmpeg's own warnings about malformed input would drown the fuzzer's output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const std::vector<uint8_t> out = ka::tessera::decodeBankTrack(data, size, 2, 16, 16, {1, 0});
    if (out.size() != 2 * 16 * 16 * 3) abort();
  } catch (const std::runtime_error& e) {
    const std::string m = e.what();
    const std::string tail = "refusing to serve";
    const bool refusal = m.size() >= tail.size() && m.compare(m.size() - tail.size(), tail.size(), tail) == 0;
    if (!refusal && m.rfind("reference bank decode: ", 0) != 0) abort();
  }
  return 0;
}
