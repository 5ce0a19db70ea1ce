#!/usr/bin/env bash
# The shared library exports the ka_ C functions and named ka:: entry points, nothing else;
# and what a host needs to use an exported entry point is exported with it: a class with
# any exported member exports its destructor (a host handed one must be able to free it).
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
dyn=$(nm -D --defined-only -C "$lib")
all=$(nm --defined-only -C "$lib")
while read -r cls; do
  [ -n "$cls" ] || continue
  dtor="$cls::~${cls##*::}()"
  if grep -qF " $dtor" <<< "$all" && ! grep -qF " $dtor" <<< "$dyn"; then
    echo "exported members of $cls but not its destructor"; bad=1
  fi
done < <(grep -oE ' ka::[A-Za-z_:]+::[~A-Za-z_]+\(' <<< "$dyn" | sed -E 's/^ //; s/::[~A-Za-z_]+\($//' | sort -u)
exit $bad
