#!/usr/bin/env bash
# Installs the package into a temporary prefix and builds two hosts against it, one
# through pkg-config and one through find_package(ka), each calling the C interface.
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
cat > "$tmp/host.c" <<'C'
#include <ka/ka.h>
#include <stdio.h>
int main(void) {
  char out[8];
  /* 21 keypoint rows, and a NULL path refused without touching out. */
  if (ka_host_kp_rows() != 21 || ka_bundle_resolve_handle(NULL, out, sizeof out) != -1) return 1;
  printf("host ok\n");
  return 0;
}
C
libdir=$(find "$tmp/prefix" -name ka.pc -printf '%h\n' | head -n 1)
cc "$tmp/host.c" -o "$tmp/host-pc" $(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs ka) \
  -Wl,-rpath,"$(dirname "$libdir")"
"$tmp/host-pc"
mkdir -p "$tmp/cm"
cat > "$tmp/cm/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.16)
project(host C)
find_package(ka REQUIRED)
add_executable(host ../host.c)
target_link_libraries(host PRIVATE ka::ka)
CM
cmake -S "$tmp/cm" -B "$tmp/cm/build" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/cm/build" >/dev/null
"$tmp/cm/build/host"
