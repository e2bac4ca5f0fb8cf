#!/usr/bin/env bash
# The scan benchmark (make bench): times `quendrile --scan T --json` against
# `du -s --apparent-size -b T` on generated trees, warm cache, runs alternating, and reports
# medians, their ratio, files per second and peak memory per item, then times the list views'
# queries over each tree (bench/query_bench.cpp). Every quendrile run's root
# totals must equal the generator's own count, or the benchmark fails.
#
# Environment: QD_BENCH_DIR (where the trees go, default bench/data), QD_BENCH_RUNS (runs per
# program and tree, default 7), QD_BENCH_SHAPES (default "realistic flat"), QD_BUILD_DIR
# (default build/release), QD_BENCH_PROFILE=1 (also profile one scan of each tree with perf and
# show where its time goes, and how much of it the progress reporting takes).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${QD_BUILD_DIR:-$ROOT/build/release}
DATA=${QD_BENCH_DIR:-$ROOT/bench/data}
RUNS=${QD_BENCH_RUNS:-7}
SHAPES=${QD_BENCH_SHAPES:-realistic flat}
QD=$BUILD/quendrile
GEN=$BUILD/bench/qd_bench_tree
QUERIES=$BUILD/bench/qd_bench_queries

fail() {
  echo "bench: FAILED: $*" >&2
  exit 1
}

for tool in /usr/bin/time du script awk; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

# The generator is not part of the default build; build it (and the program) here.
[[ -f $BUILD/build.ninja ]] || cmake --preset release >/dev/null
cmake --build "$BUILD" --target quendrile qd_bench_tree qd_bench_queries >/dev/null

# Rough inode need of trees not yet generated: a million files and the flat folder.
mkdir -p "$DATA"
need=0
for shape in $SHAPES; do
  [[ -f $DATA/$shape.manifest ]] && continue
  case $shape in realistic) need=$((need + 1120000)) ;; flat) need=$((need + 250000)) ;; esac
done
free_inodes=$(df --output=iavail "$DATA" | tail -1 | tr -d ' ')
if ((need > 0 && free_inodes < need + 100000)); then
  fail "$DATA has $free_inodes free inodes; the trees need about $need (set QD_BENCH_DIR)"
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

manifest_value() { sed -n "s/^$2=//p" "$1"; }

# Runs a command under /usr/bin/time -v. Sets T (wall seconds, from the shell's microsecond
# clock), CPU (user + system seconds), RSS (peak resident set, KiB) and IN (blocks read from
# disk: non-zero means the cache was not warm). Output goes to $WORK/out.
timed() {
  local t0 t1
  t0=$EPOCHREALTIME
  /usr/bin/time -v -o "$WORK/time" "$@" >"$WORK/out" 2>"$WORK/err" || {
    cat "$WORK/err" >&2
    fail "$* exited with an error"
  }
  t1=$EPOCHREALTIME
  T=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
  RSS=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time")
  IN=$(sed -n 's/.*File system inputs: //p' "$WORK/time")
  CPU=$(awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.2f", s }' "$WORK/time")
}

# The host is shared: other work on its two cores slows a parallel scan far more than a
# one-thread du, so say how busy it was.
load_note() {
  local load
  load=$(cut -d' ' -f1 /proc/loadavg)
  echo "  load average before the runs: $load$(awk -v l="$load" 'BEGIN { if (l > 0.5) print "  (WARNING: the machine is busy; figures are not comparable)" }')"
}

# Checks quendrile's root totals in $WORK/out against the manifest.
check_totals() {
  local manifest=$1 root got want
  root=$(sed 's/,"children":.*//' "$WORK/out")
  for key in files dirs size; do
    got=$(grep -o "\"$key\":[0-9]*" <<<"$root" | head -1 | cut -d: -f2)
    case $key in size) want=$(manifest_value "$manifest" bytes) ;; *) want=$(manifest_value "$manifest" "$key") ;; esac
    [[ -n $got && $got == "$want" ]] || fail "root $key is ${got:-missing}, the generator made $want ($manifest)"
  done
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "quendrile scan benchmark: $(nproc) cores, $RUNS runs per program, warm cache, trees in $DATA"
status=0
for shape in $SHAPES; do
  "$GEN" --shape "$shape" --out "$DATA"
  tree=$DATA/$shape
  manifest=$DATA/$shape.manifest
  files=$(manifest_value "$manifest" files)
  dirs=$(manifest_value "$manifest" dirs)
  bytes=$(manifest_value "$manifest" bytes)

  # Warm the cache with one untimed run of each.
  timed du -s --apparent-size -b "$tree"
  timed "$QD" --scan "$tree" --json
  check_totals "$manifest"

  : >"$WORK/q.t"; : >"$WORK/q.rss"; : >"$WORK/du.t"; : >"$WORK/live.t"; : >"$WORK/q.cpu"; : >"$WORK/du.cpu"
  reads=0
  echo
  echo "== $shape: $files files, $dirs folders, $bytes bytes"
  load_note
  for ((i = 0; i < RUNS; i++)); do
    timed "$QD" --scan "$tree" --json
    check_totals "$manifest"
    echo "$T" >>"$WORK/q.t"
    echo "$RSS" >>"$WORK/q.rss"
    echo "$CPU" >>"$WORK/q.cpu"
    reads=$((reads + IN))
    timed du -s --apparent-size -b "$tree"
    echo "$T" >>"$WORK/du.t"
    echo "$CPU" >>"$WORK/du.cpu"
    reads=$((reads + IN))
    # What showing progress costs: the same scan with stderr on a terminal, so the live line
    # is drawn every 200 ms (the walker's counters are updated in both runs).
    timed script -qec "$QD --scan '$tree' --json >'$WORK/live.out'" /dev/null
    echo "$T" >>"$WORK/live.t"
  done
  q=$(median <"$WORK/q.t")
  d=$(median <"$WORK/du.t")
  live=$(median <"$WORK/live.t")
  rss=$(median <"$WORK/q.rss")
  qcpu=$(median <"$WORK/q.cpu")
  dcpu=$(median <"$WORK/du.cpu")
  case $shape in realistic) target=0.65 ;; flat) target=0.90 ;; *) target= ;; esac

  echo "  root totals of every quendrile run equal the generator's count"
  ((reads == 0)) || echo "  WARNING: the timed runs read $reads blocks from disk (cache not fully warm)"
  awk -v qcpu="$qcpu" -v dcpu="$dcpu" -v q="$q" -v d="$d" -v live="$live" -v rss="$rss" -v files="$files" -v dirs="$dirs" \
      -v target="$target" -v shape="$shape" -v qs="$(paste -sd' ' "$WORK/q.t")" \
      -v ds="$(paste -sd' ' "$WORK/du.t")" '
    BEGIN {
      ratio = q / d
      per_item = rss * 1024 / (files + dirs + 1)
      printf "  quendrile median %.3f s   (runs: %s)\n", q, qs
      printf "  du        median %.3f s   (runs: %s)\n", d, ds
      verdict = target == "" ? "" : (ratio <= target ? "  [meets target <= " target "]" : "  [MISSES target <= " target "]")
      printf "  ratio quendrile/du: %.3f%s\n", ratio, verdict
      printf "  CPU time (user + system) medians: quendrile %.2f s, du %.2f s\n", qcpu, dcpu
      printf "  files per second: %.0f (items per second: %.0f)\n", files / q, (files + dirs + 1) / q
      rss_verdict = shape == "realistic" ? (per_item <= 150 ? "  [meets target <= 150]" : "  [MISSES target <= 150]") : ""
      printf "  peak RSS: %d KiB = %.1f bytes per item%s\n", rss, per_item, rss_verdict
      printf "  with the live progress line on a terminal: median %.3f s (%+.1f%% against none)\n", live, (live / q - 1) * 100
      exit (target != "" && ratio > target) || (shape == "realistic" && per_item > 150) ? 3 : 0
    }' || status=$?

  # The list views' queries over the same tree, against a plain pass over it in the same run.
  "$QUERIES" "$tree" || fail "the list queries benchmark failed"

  if [[ ${QD_BENCH_PROFILE:-0} == 1 ]] && command -v perf >/dev/null; then
    # The counters are added in batches inside the walker, inlined there; what shows up on its
    # own is the clock read that paces the "current folder" text and the progress line itself.
    perf record -q -F 1999 -g -o "$WORK/perf.data" "$QD" --scan "$tree" --json >/dev/null 2>"$WORK/perf.err" ||
      { cat "$WORK/perf.err" >&2; fail "perf record"; }
    perf report -i "$WORK/perf.data" --no-children --sort dso,sym --stdio 2>/dev/null >"$WORK/perf.txt"
    echo "  where the scan's time goes (share of CPU samples, top 15):"
    grep -E '^ +[0-9.]+%' "$WORK/perf.txt" | head -15 | sed 's/^ */    /' | cut -c1-120
    awk '/^ +[0-9.]+%/ { p = $1 + 0; all += p; if ($0 ~ /\[\.\]/) user += p;
           if ($0 ~ /clock_gettime|note_current|current_text/) prog += p }
         END { printf "  user-space share %.1f%%, kernel %.1f%%; progress (clock reads, current folder) %.2f%%\n", user, all - user, prog }' "$WORK/perf.txt"
  fi
done
# The Windows row: quendrile.exe against a plain FindFirstFileExW walk of the same realistic
# tree, both under Wine, which sees it through its Z: drive (the whole Linux file system).
# Wine's file layer is slow, so only the ratio of the two means anything.
WIN_BUILD=${QD_WINDOWS_BUILD_DIR:-$ROOT/build/windows-release}
if [[ " $SHAPES " == *" realistic "* && -f $WIN_BUILD/build.ninja ]]; then
  cmake --build "$WIN_BUILD" --target quendrile qd_bench_findfirst >/dev/null
  export WINEPREFIX=$WIN_BUILD/wineprefix WINEDEBUG=-all WINEARCH=win64
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  mkdir -p "$WINEPREFIX"
  wineserver -p
  trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$WORK"' EXIT
  wineboot -i >/dev/null 2>&1 || true
  tree=$DATA/realistic
  manifest=$DATA/realistic.manifest
  wtree="Z:${tree//\//\\}"
  files=$(manifest_value "$manifest" files)
  dirs=$(manifest_value "$manifest" dirs)
  bytes=$(manifest_value "$manifest" bytes)
  qexe=$WIN_BUILD/quendrile.exe
  ref=$WIN_BUILD/bench/qd_bench_findfirst.exe
  # Warm-up, and both must count the tree as the generator made it.
  timed wine "$qexe" --scan "$wtree" --json
  tr -d '\r' <"$WORK/out" >"$WORK/out.lf" && mv "$WORK/out.lf" "$WORK/out"
  check_totals "$manifest"
  timed wine "$ref" "$wtree"
  [[ $(tr -d '\r' <"$WORK/out") == "$files $dirs $bytes" ]] ||
    fail "the reference walk counted $(cat "$WORK/out"), the generator made $files $dirs $bytes"
  : >"$WORK/wq.t"; : >"$WORK/wr.t"
  echo
  echo "== Windows under Wine, realistic: quendrile.exe against a FindFirstFileExW walk"
  load_note
  for ((i = 0; i < RUNS; i++)); do
    timed wine "$qexe" --scan "$wtree" --json
    echo "$T" >>"$WORK/wq.t"
    timed wine "$ref" "$wtree"
    echo "$T" >>"$WORK/wr.t"
  done
  wq=$(median <"$WORK/wq.t")
  wr=$(median <"$WORK/wr.t")
  awk -v q="$wq" -v r="$wr" -v qs="$(paste -sd' ' "$WORK/wq.t")" -v rs="$(paste -sd' ' "$WORK/wr.t")" '
    BEGIN {
      ratio = q / r
      printf "  quendrile.exe median %.3f s   (runs: %s)\n", q, qs
      printf "  FindFirstFileExW walk median %.3f s   (runs: %s)\n", r, rs
      printf "  ratio quendrile.exe/reference: %.3f%s\n", ratio, ratio <= 0.6 ? "  [meets target <= 0.6]" : "  [MISSES target <= 0.6]"
      exit ratio > 0.6 ? 3 : 0
    }' || status=$?
  wineserver -k >/dev/null 2>&1 || true
elif [[ " $SHAPES " == *" realistic "* ]]; then
  echo
  echo "(no Windows row: configure the windows-release preset, as make bench does)"
fi

if ((status == 3)); then
  echo
  echo "bench: some figures miss their targets (see above)"
fi
exit 0
