#!/usr/bin/env bash
# The engine's C surface: exactly its 16 functions leave the library, and an installed
# host compiles and links against ka/ka_a2x.h alone.
set -euo pipefail
lib=$1
build=$2
want="ka_a2x_avail ka_a2x_create ka_a2x_deltas ka_a2x_deltas_wn ka_a2x_destroy ka_a2x_finish ka_a2x_last_error
ka_a2x_nt ka_a2x_preload_w2v ka_a2x_pull ka_a2x_pull_wn ka_a2x_push ka_a2x_reset ka_a2x_set_eager ka_a2x_total
ka_a2x_width"
got=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep '^ka_a2x' | sort | tr '\n' ' ')
exp=$(echo $want | tr ' ' '\n' | sort | tr '\n' ' ')
if [ "$got" != "$exp" ]; then
  echo "exported: $got"
  echo "expected: $exp"
  exit 1
fi
[ -n "$build" ] || exit 0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
cat > "$tmp/host.c" <<'C'
#include <ka/ka_a2x.h>
#include <stdio.h>
#include <string.h>
int main(void) {
  /* Refusals that need no model: a NULL directory and NULL handles. */
  if (ka_a2x_create(NULL, 1) != NULL) return 1;
  if (strcmp(ka_a2x_last_error(), "ka_a2x_create: NULL directory") != 0) return 2;
  if (ka_a2x_nt(NULL) != 0 || ka_a2x_push(NULL, NULL, 1) != 0) return 3;
  ka_a2x_destroy(NULL);
  printf("a2x host ok\n");
  return 0;
}
C
libdir=$(find "$tmp/prefix" -name ka.pc -printf '%h\n' | head -n 1)
cc -Wall -Werror "$tmp/host.c" -o "$tmp/host" $(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs ka) \
  -Wl,-rpath,"$(dirname "$libdir")"
"$tmp/host"
