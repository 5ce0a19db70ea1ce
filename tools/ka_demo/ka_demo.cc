// Example host: opens a bundle (directory or packed container) and prints its geometry.
#include <cstdio>
#include <exception>

#include "bundle/ka_bundle.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <bundle directory or .zeb container>\n", argv[0]);
    return 2;
  }
  try {
    const ka::Manifest m = ka::loadManifest(argv[1]);
    std::printf("bundle   %s\n", m.dir.c_str());
    std::printf("agent    %s\n", m.agent.c_str());
    std::printf("canvas   %dx%d (paste space %dx%d)\n", m.W, m.H, m.M_src_w, m.M_src_h);
    std::printf("crop     %d\n", m.crop);
    std::printf("frames   %d source, %d idle loop\n", m.NT, m.frames);
    std::printf("unsharp  amount %.3g sigma %.3g ksize %d\n", m.amount, m.sigma, m.ksize);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ka_demo: %s\n", e.what());
    return 1;
  }
  return 0;
}
