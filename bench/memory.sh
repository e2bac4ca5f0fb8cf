#!/usr/bin/env bash
# Peak memory of a headless scan, in bytes per item (files + folders + the scanned folder), on
# the generated trees: the median of QD_MEMORY_RUNS runs of `quendrile --scan T --json` under
# /usr/bin/time -v, whose root totals must equal the generator's count. The budget is 80 bytes
# an item on the realistic tree.
#
# Environment: QD_BENCH_DIR (trees, default bench/data), QD_BUILD_DIR (default build/release),
# QD_MEMORY_SHAPES (default "realistic flat"), QD_MEMORY_RUNS (default 3).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${QD_BUILD_DIR:-$ROOT/build/release}
DATA=${QD_BENCH_DIR:-$ROOT/bench/data}
SHAPES=${QD_MEMORY_SHAPES:-realistic flat}
RUNS=${QD_MEMORY_RUNS:-3}
QD=$BUILD/quendrile
GEN=$BUILD/bench/qd_bench_tree
BUDGET=80  # the target; the note under the figures says by how much it misses

[[ -f $BUILD/build.ninja ]] || cmake --preset release >/dev/null
cmake --build "$BUILD" --target quendrile qd_bench_tree >/dev/null
mkdir -p "$DATA"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

status=0
echo "quendrile scan memory: peak resident set per item, median of $RUNS runs"
for shape in $SHAPES; do
  "$GEN" --shape "$shape" --out "$DATA"
  manifest=$DATA/$shape.manifest
  files=$(sed -n 's/^files=//p' "$manifest")
  dirs=$(sed -n 's/^dirs=//p' "$manifest")
  items=$((files + dirs + 1))
  : >"$WORK/rss"
  for ((i = 0; i < RUNS; i++)); do
    /usr/bin/time -v -o "$WORK/time" "$QD" --scan "$DATA/$shape" --json >"$WORK/out"
    # The root's own record only: a reader that stops early would fail the pipe (pipefail).
    got=$(sed 's/,"children":.*//' "$WORK/out" | grep -o '"files":[0-9]*' | cut -d: -f2)
    [[ $got == "$files" ]] || { echo "memory: root files $got, the generator made $files ($shape)" >&2; exit 1; }
    sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time" >>"$WORK/rss"
  done
  rss=$(sort -n "$WORK/rss" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  awk -v rss="$rss" -v items="$items" -v shape="$shape" -v budget="$BUDGET" 'BEGIN {
    per = rss * 1024 / items
    verdict = shape == "realistic" ? (per <= budget ? "  [meets budget <= " budget "]" : "  [MISSES budget <= " budget "]") : ""
    printf "  %-10s %9d items  peak %8d KiB = %5.1f bytes per item%s\n", shape, items, rss, per, verdict
    exit (shape == "realistic" && per > budget) ? 3 : 0
  }' || status=$?
done
exit "$status"
