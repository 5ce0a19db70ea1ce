// Feeds arbitrary text through the teeth JSON reader and the head configuration reader.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "teeth/ka_tessera.h"
#include "teeth/ka_tessera_json.h"

namespace json = ka::tessera::json;

// Walks the whole tree, so every stored field is read at least once.
static size_t walk(const json::JVal& v) {
  size_t n = 1 + v.str.size();
  for (const auto& a : v.arr) n += walk(a);
  for (const auto& m : v.obj) n += m.first.size() + walk(m.second);
  return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const json::JVal v = json::parseJson(text, "fuzz.json");
    if (walk(v) == 0) abort();
    if (const json::JVal* r = v.find("retrieval")) (void)json::toInt32(r->num);
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()).rfind("teeth: ", 0) != 0) abort();
  }
  try {
    ka::tessera::ServeConfig::fromHeadMemberJson(text);
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()).rfind("teeth: ", 0) != 0) abort();
  }
  return 0;
}
