// Feeds arbitrary bytes through the blend-head checkpoint reader.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "teeth/ka_tessera.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  try {
    const ka::tessera::HeadWeights h = ka::tessera::loadHeadPt(bytes);
    // A checkpoint that loads must hold exactly 3489 or 4082 parameters; any other count aborts
    // the run.
    if (h.params() != 3489 && h.params() != 4082) abort();
  } catch (const std::runtime_error& e) {
    // A runtime_error counts as a refusal only if its message begins with "teeth: "; any other
    // message aborts, and other exception types are not caught.
    if (std::string(e.what()).rfind("teeth: ", 0) != 0) abort();
  }
  return 0;
}
