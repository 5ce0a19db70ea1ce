#!/usr/bin/env bash
# The shared library exports the ka_ C functions and named ka:: entry points, nothing else.
set -euo pipefail
lib=$1
syms=$(nm -D --defined-only "$lib" | awk '$2 ~ /[TWDBVuiR]/ {print $3}')
[ -n "$syms" ] || { echo "no exported symbols in $lib"; exit 1; }
bad=0
while read -r s; do
  case "$s" in
    ka_*|_init|_fini) continue ;;
  esac
  d=$(echo "$s" | c++filt)
  case "$d" in
    ka::*|"typeinfo for ka::"*|"typeinfo name for ka::"*|"vtable for ka::"*|"VTT for ka::"*) continue ;;
  esac
  # Template instantiations and inline code of the standard library or of dependencies
  # must not leak out of the library.
  echo "unexpected export: $s ($d)"; bad=1
done <<< "$syms"
exit $bad
