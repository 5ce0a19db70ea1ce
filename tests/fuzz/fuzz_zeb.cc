// Feeds arbitrary bytes as a container through resolve and unpack.
#include <dirent.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "bundle/ka_zeb.h"

namespace {

// nftw callback: removes each entry, and a nonzero result from remove stops the walk.
int removeOne(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// FTW_DEPTH visits a folder's contents before the folder, so each folder is empty when removed;
// FTW_PHYS does not follow symbolic links, so a link is removed itself rather than its target.
void removeTree(const std::string& p) { ::nftw(p.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS); }

std::string workDir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/ka_fuzz_zeb.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    // The unpack root is a subfolder of the work folder, set once before the first resolve, so the
    // listing below can tell unpacked files from strays.
    setenv("KA_ZEB_UNWRAP_ROOT", (std::string(tmpl) + "/root").c_str(), 1);
    return std::string(tmpl);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = workDir();
  const std::string k = dir + "/in.zeb";
  FILE* f = std::fopen(k.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  try {
    ka::resolveBundlePath(k);
  } catch (const std::runtime_error&) {
  }
  // Every write must stay inside the unpack root.
  DIR* d = ::opendir(dir.c_str());
  // Only ".", "..", the input and root may stand in the work folder; any other entry aborts.
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (std::strcmp(n, ".") && std::strcmp(n, "..") && std::strcmp(n, "in.zeb") && std::strcmp(n, "root")) abort();
  }
  ::closedir(d);
  // root is emptied after each run, so the next input unpacks into a fresh root.
  removeTree(dir + "/root");
  return 0;
}
