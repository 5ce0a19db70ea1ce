#include "bundle/ka_expand.h"

#include <cstring>

#include "bundle/ka_bundle.h"

namespace ka {

bool optStr(const std::string& text, const char* key, std::string* out) {
  size_t pos = manifest_key::scalarValuePos(text, key);
  if (pos == std::string::npos || text[pos] != '"') return false;
  size_t end = text.find('"', pos + 1);
  if (end == std::string::npos || end == pos + 1) return false;
  *out = text.substr(pos + 1, end - pos - 1);
  return true;
}

}  // namespace ka
