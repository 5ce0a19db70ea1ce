#!/usr/bin/env bash
# The host's 1080p frame (ka_render_kp_crop + ka_paste_crop, crop 512, JPEG idle loop) at
# 1, 2, 4 and 8 threads, each run twice per round in one go: as the library leaves the
# allocator, and with glibc told to keep its memory (no page faults from buffers freed and
# taken again). Rounds alternate the two, so both see the same machine load. Prints the
# median time and fault count of each and their ratio.
#   bench/session/frame_faults.sh [build-dir] [rounds]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
rounds="${2:-3}"
bin="$build/bench/session/session_capi_bench"
python="$(sed -n 's/^KA_PYTHON:FILEPATH=//p' "$build/CMakeCache.txt")"
fixtures="$build/bench-fixtures/frame-cost-bench"
"${python:-python3}" "$here/tools/fixtures/build.py" frame-cost-bench --out "$fixtures" >/dev/null
keep='glibc.malloc.mmap_threshold=268435456:glibc.malloc.trim_threshold=1073741824'
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
for ((r = 1; r <= rounds; ++r)); do
  for t in 1 2 4 8; do
    for tun in "" "$keep"; do
      KA_CORE_THREADS=$t KA_BENCH_BUNDLE="$fixtures/hd512" GLIBC_TUNABLES="$tun" \
        "$bin" --child --benchmark_filter=BM_HostFrame 2>/dev/null | grep '^@frame' >>"$log"
    done
  done
done
"${python:-python3}" - "$log" <<'PY'
import re, statistics, sys
runs = {}
for line in open(sys.argv[1]):
    f = dict(kv.split("=") for kv in line.split()[2:])
    runs.setdefault((int(f["threads"]), int(f["tunables"])), []).append((float(f["ms"]), float(f["faults"])))
print("1080p host frame, crop 512 (median of %d rounds; min in brackets)" % max(len(v) for v in runs.values()))
print("threads | library as is: ms, faults/frame | glibc keeping memory: ms, faults/frame | time ratio")
for t in sorted({k[0] for k in runs}):
    a, b = runs.get((t, 0), []), runs.get((t, 1), [])
    if not a or not b:
        continue
    ma, mb = statistics.median(x[0] for x in a), statistics.median(x[0] for x in b)
    print("%7d | %7.2f (%6.2f) ms %8.1f | %7.2f (%6.2f) ms %8.1f | %.2f" % (
        t, ma, min(x[0] for x in a), statistics.median(x[1] for x in a),
        mb, min(x[0] for x in b), statistics.median(x[1] for x in b), ma / mb))
PY
