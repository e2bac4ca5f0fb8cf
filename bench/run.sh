#!/usr/bin/env bash
# The scan benchmark (make bench): times `quendrile --scan T --json` against
# `du -s --apparent-size -b T`, gdu where it is installed, and the reference walk, the least a
# walk can do (bench/ref_walk.cpp: openat + getdents64 + fstatat, a huge folder's queries in
# batches over every thread, no tree; one thread per core warm, 64 threads cold, where the reads
# are the kernel's CPU work and waits and more requests in flight help) on generated trees, runs
# alternating, and reports
# medians, their ratios, files per second and peak memory per item, then times the list views'
# queries over each tree (bench/query_bench.cpp) and saved scans of it written and opened
# against a warm scan (bench/snapshot_bench.cpp: bytes per item, write and open ratios). Warm cache first; then, when run as root, cold:
# every timed run starts after `sync` and dropping the page, dentry and inode caches. Every
# quendrile and reference run's totals must equal the generator's own count, or the benchmark
# fails. The 10m tree (ten million files) is generated once and reused; it is skipped, with a
# message, where its disk has too few free inodes for it.
#
# Environment: QD_BENCH_DIR (where the trees go, default bench/data), QD_BENCH_RUNS (warm runs
# per program and tree, default 7; 3 on the 10m tree), QD_BENCH_COLD_RUNS (cold runs, default 3;
# 1 on the 10m tree; 0 skips the cold runs), QD_BENCH_SHAPES (default "realistic flat folders
# 10m"; folders: 200,000 empty folders, for what a folder costs),
# QD_BUILD_DIR (default build/release), QD_BENCH_WINDOWS (0 leaves the Windows row out),
# QD_BENCH_PAGE (the size tree's page, bench/tree_page.mjs:
# 1 = a million rows of one folder, the default; tree = the realistic tree; 0 = left out),
# QD_BENCH_PROFILE=1 (also profile one scan of each tree
# with perf and show where its time goes, and how much of it the progress reporting takes).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${QD_BUILD_DIR:-$ROOT/build/release}
DATA=${QD_BENCH_DIR:-$ROOT/bench/data}
RUNS=${QD_BENCH_RUNS:-7}
COLD_RUNS=${QD_BENCH_COLD_RUNS:-3}
SHAPES=${QD_BENCH_SHAPES:-realistic flat folders 10m}
NPROC=$(nproc)
# The reference's threads: one per core on a warm cache; cold, many more.
REF_WARM=(--threads "$NPROC")
REF_COLD=(--threads 64)
GDU=$(command -v gdu || true)
QD=$BUILD/quendrile
GEN=$BUILD/bench/qd_bench_tree
QUERIES=$BUILD/bench/qd_bench_queries
REF=$BUILD/bench/qd_bench_ref
SNAP=$BUILD/bench/qd_bench_snapshot

fail() {
  echo "bench: FAILED: $*" >&2
  exit 1
}

for tool in /usr/bin/time du script awk; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

# The generator is not part of the default build; build it (and the program) here.
[[ -f $BUILD/build.ninja ]] || cmake --preset release >/dev/null
cmake --build "$BUILD" --target quendrile qd_bench_tree qd_bench_queries qd_bench_ref qd_bench_snapshot >/dev/null

# Rough inode need of a tree not yet generated (files, folders and links), and whether the
# disk can hold it with some room to spare.
mkdir -p "$DATA"
inodes_needed() {
  case $1 in realistic) echo 1120000 ;; flat) echo 250000 ;; folders) echo 200000 ;; 10m) echo 10600000 ;; *) echo 0 ;; esac
}
room_for() {
  local free
  [[ -f $DATA/$1.manifest ]] && return 0
  free=$(df --output=iavail "$DATA" | tail -1 | tr -d ' ')
  ((free >= $(inodes_needed "$1") + 200000))
}

COLD=0
if ((COLD_RUNS > 0)); then
  if [[ $(id -u) -eq 0 && -w /proc/sys/vm/drop_caches ]]; then
    COLD=1
  else
    echo "bench: cold runs skipped: dropping the caches needs root"
  fi
fi
# Flushes dirty pages and drops the page cache and the dentry and inode caches.
drop_caches() {
  sync
  echo 3 >/proc/sys/vm/drop_caches
}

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

# Checks the reference walk's totals in $WORK/out against the manifest.
check_ref_totals() {
  local manifest=$1 want
  want="files=$(manifest_value "$manifest" files) dirs=$(manifest_value "$manifest" dirs) bytes=$(manifest_value "$manifest" bytes)"
  [[ $(cat "$WORK/out") == "$want" ]] || fail "the reference walk counted $(cat "$WORK/out"), the generator made $want"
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

echo "quendrile scan benchmark: $NPROC cores, $RUNS warm runs per program, trees in $DATA"
[[ -n $GDU ]] || echo "(gdu is not installed: its ratios are left out)"
status=0
summary=()
# The table of every case against the reference: case, quendrile / reference, target, verdict;
# then the ratios to du and gdu.
limits=()
peers=()
# Adds a row to that table; a row that misses its target counts as a missed target.
limit_row() {
  local row
  row=$(awk -v c="$1" -v v="$2" -v t="$3" -v unit="$4" 'BEGIN {
    printf "%-52s %9.3f %-6s <= %-6s %s", c, v, unit, t, (v <= t ? "meets" : "MISSES") }')
  limits+=("$row")
  awk -v v="$2" -v t="$3" 'BEGIN { exit v <= t ? 0 : 1 }' || status=3
}
for shape in $SHAPES; do
  if ! room_for "$shape"; then
    echo
    echo "== $shape: skipped: $DATA has $(df --output=iavail "$DATA" | tail -1 | tr -d ' ') free inodes; the tree needs about $(inodes_needed "$shape") (set QD_BENCH_DIR)"
    continue
  fi
  "$GEN" --shape "$shape" --out "$DATA"
  tree=$DATA/$shape
  manifest=$DATA/$shape.manifest
  files=$(manifest_value "$manifest" files)
  dirs=$(manifest_value "$manifest" dirs)
  bytes=$(manifest_value "$manifest" bytes)
  runs=$RUNS
  cold_runs=$COLD_RUNS
  if [[ $shape == 10m ]]; then
    ((runs <= 3)) || runs=3
    ((cold_runs <= 1)) || cold_runs=1
  fi

  # Warm the cache with one untimed run of each.
  timed du -s --apparent-size -b "$tree"
  [[ -z $GDU ]] || timed "$GDU" -n -p -s -a "$tree"
  timed "$REF" "$tree" "${REF_WARM[@]}"
  check_ref_totals "$manifest"
  timed "$QD" --scan "$tree" --json
  check_totals "$manifest"

  : >"$WORK/q.t"; : >"$WORK/q.rss"; : >"$WORK/du.t"; : >"$WORK/gdu.t"; : >"$WORK/ref.t"; : >"$WORK/live.t"; : >"$WORK/q.cpu"; : >"$WORK/du.cpu"
  reads=0
  echo
  echo "== $shape: $files files, $dirs folders, $bytes bytes"
  echo "-- warm cache, $runs runs each"
  load_note
  for ((i = 0; i < runs; i++)); do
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
    timed "$REF" "$tree" "${REF_WARM[@]}"
    check_ref_totals "$manifest"
    echo "$T" >>"$WORK/ref.t"
    reads=$((reads + IN))
    if [[ -n $GDU ]]; then
      timed "$GDU" -n -p -s -a "$tree"
      echo "$T" >>"$WORK/gdu.t"
    fi
    # What showing progress costs: the same scan with stderr on a terminal, so the live line
    # is drawn every 200 ms (the walker's counters are updated in both runs).
    timed script -qec "$QD --scan '$tree' --json >'$WORK/live.out'" /dev/null
    echo "$T" >>"$WORK/live.t"
  done
  q=$(median <"$WORK/q.t")
  d=$(median <"$WORK/du.t")
  r=$(median <"$WORK/ref.t")
  g=
  [[ -z $GDU ]] || g=$(median <"$WORK/gdu.t")
  live=$(median <"$WORK/live.t")
  rss=$(median <"$WORK/q.rss")
  qcpu=$(median <"$WORK/q.cpu")
  dcpu=$(median <"$WORK/du.cpu")
  # Targets: against du, and against the reference with one thread per core.
  case $shape in realistic) target=0.65 ref_target=1.2 ;; flat) target=0.90 ref_target=1.2 ;; *) target= ref_target= ;; esac
  # Peak memory: per item on the realistic tree, per folder on the tree of empty folders.
  case $shape in realistic) mem_target=64 ;; folders) mem_target=150 ;; *) mem_target= ;; esac

  echo "  root totals of every quendrile and reference run equal the generator's count"
  ((reads == 0)) || echo "  WARNING: the timed runs read $reads blocks from disk (cache not fully warm)"
  awk -v qcpu="$qcpu" -v dcpu="$dcpu" -v q="$q" -v d="$d" -v r="$r" -v live="$live" -v rss="$rss" -v files="$files" -v dirs="$dirs" \
      -v target="$target" -v ref_target="$ref_target" -v mem_target="$mem_target" -v shape="$shape" -v qs="$(paste -sd' ' "$WORK/q.t")" \
      -v ds="$(paste -sd' ' "$WORK/du.t")" -v rs="$(paste -sd' ' "$WORK/ref.t")" -v nproc="$NPROC" -v g="$g" -v gs="$(paste -sd' ' "$WORK/gdu.t")" '
    BEGIN {
      ratio = q / d
      rratio = q / r
      items = files + dirs + 1
      per_item = rss * 1024 / items
      printf "  quendrile median %.3f s   (runs: %s)\n", q, qs
      printf "  du        median %.3f s   (runs: %s)\n", d, ds
      printf "  reference median %.3f s   (runs: %s; %d threads)\n", r, rs, nproc
      if (g != "") printf "  gdu       median %.3f s   (runs: %s); ratio quendrile/gdu: %.3f\n", g, gs, q / g
      verdict = target == "" ? "" : (ratio <= target ? "  [meets target <= " target "]" : "  [MISSES target <= " target "]")
      printf "  ratio quendrile/du: %.3f%s\n", ratio, verdict
      verdict = ref_target == "" ? "" : (rratio <= ref_target ? "  [meets target <= " ref_target "]" : "  [MISSES target <= " ref_target "]")
      printf "  ratio quendrile/reference: %.3f%s\n", rratio, verdict
      printf "  CPU time (user + system) medians: quendrile %.2f s, du %.2f s\n", qcpu, dcpu
      printf "  files per second: %.0f (items per second: %.0f; %.0f ns per item)\n", files / q, items / q, q * 1e9 / items
      rss_verdict = mem_target == "" ? "" : (per_item <= mem_target ? "  [meets target <= " mem_target "]" : "  [MISSES target <= " mem_target "]")
      printf "  peak RSS: %d KiB = %.1f bytes per item%s\n", rss, per_item, rss_verdict
      printf "  with the live progress line on a terminal: median %.3f s (%+.1f%% against none)\n", live, (live / q - 1) * 100
      exit (target != "" && ratio > target) || (ref_target != "" && rratio > ref_target) ? 3 : 0
    }' || status=$?
  per_item=$(awk -v rss="$rss" -v items="$((files + dirs + 1))" 'BEGIN { printf "%.1f", rss * 1024 / items }')
  case $shape in
    realistic)
      limit_row "realistic tree ($files files), warm" "$(awk -v q="$q" -v r="$r" 'BEGIN { print q / r }')" 1.2 x
      limit_row "peak memory, realistic tree (bytes per item)" "$per_item" 64 B ;;
    flat)
      limit_row "one folder of $files files, warm" "$(awk -v q="$q" -v r="$r" 'BEGIN { print q / r }')" 1.2 x ;;
    folders)
      limit_row "peak memory, $dirs empty folders (bytes per folder)" "$per_item" 150 B ;;
  esac
  ratios_line="$shape warm: quendrile/du $(awk -v q="$q" -v d="$d" 'BEGIN { printf "%.3f", q / d }')"
  [[ -z $g ]] || ratios_line+=", quendrile/gdu $(awk -v q="$q" -v g="$g" 'BEGIN { printf "%.3f", q / g }')"
  peers+=("$ratios_line")
  line=$(awk -v shape="$shape" -v q="$q" -v d="$d" -v r="$r" -v rss="$rss" -v items="$((files + dirs + 1))" \
    'BEGIN { printf "%-10s %-5s %9.3f %9.3f %9.3f %7.3f %7.3f %8.0f %8.1f", shape, "warm", q, r, d, q / r, q / d, q * 1e9 / items, rss * 1024 / items }')

  if ((COLD)); then
    : >"$WORK/cq.t"; : >"$WORK/cdu.t"; : >"$WORK/cgdu.t"; : >"$WORK/cref.t"; : >"$WORK/cref2.t"; : >"$WORK/cq.rss"
    echo "-- cold cache (sync and caches dropped before each run), $cold_runs runs each"
    load_note
    for ((i = 0; i < cold_runs; i++)); do
      drop_caches
      timed "$QD" --scan "$tree" --json
      check_totals "$manifest"
      echo "$T" >>"$WORK/cq.t"
      echo "$RSS" >>"$WORK/cq.rss"
      drop_caches
      timed du -s --apparent-size -b "$tree"
      echo "$T" >>"$WORK/cdu.t"
      drop_caches
      timed "$REF" "$tree" "${REF_COLD[@]}"
      check_ref_totals "$manifest"
      echo "$T" >>"$WORK/cref.t"
      # The same reference with one thread per core, to show what the wider one gains.
      drop_caches
      timed "$REF" "$tree" "${REF_WARM[@]}"
      check_ref_totals "$manifest"
      echo "$T" >>"$WORK/cref2.t"
      if [[ -n $GDU ]]; then
        drop_caches
        timed "$GDU" -n -p -s -a "$tree"
        echo "$T" >>"$WORK/cgdu.t"
      fi
    done
    cq=$(median <"$WORK/cq.t")
    cd_=$(median <"$WORK/cdu.t")
    cr=$(median <"$WORK/cref.t")
    cr2=$(median <"$WORK/cref2.t")
    cg=
    [[ -z $GDU ]] || cg=$(median <"$WORK/cgdu.t")
    crss=$(median <"$WORK/cq.rss")
    case $shape in realistic) cold_target=1.1 ;; *) cold_target= ;; esac
    awk -v q="$cq" -v d="$cd_" -v r="$cr" -v r2="$cr2" -v target="$cold_target" -v r2s="$(paste -sd' ' "$WORK/cref2.t")" -v qs="$(paste -sd' ' "$WORK/cq.t")" \
        -v ds="$(paste -sd' ' "$WORK/cdu.t")" -v rs="$(paste -sd' ' "$WORK/cref.t")" -v nproc="$NPROC" -v g="$cg" -v gs="$(paste -sd' ' "$WORK/cgdu.t")" '
      BEGIN {
        printf "  quendrile median %.3f s   (runs: %s)\n", q, qs
        printf "  du        median %.3f s   (runs: %s)\n", d, ds
        if (g != "") printf "  gdu       median %.3f s   (runs: %s); ratio quendrile/gdu: %.3f\n", g, gs, q / g
        printf "  reference median %.3f s   (runs: %s; 64 threads)\n", r, rs
        printf "  reference on %d threads median %.3f s   (runs: %s; %.3f of the 64-thread one)\n", nproc, r2, r2s, r2 / r
        printf "  ratio quendrile/du: %.3f\n", q / d
        verdict = target == "" ? "" : (q / r <= target ? "  [meets target <= " target "]" : "  [MISSES target <= " target "]")
        printf "  ratio quendrile/reference: %.3f%s\n", q / r, verdict
        exit (target != "" && q / r > target) ? 3 : 0
      }' || status=$?
    if [[ $shape == realistic ]]; then
      limit_row "realistic tree, cold (reference on 64 threads)" "$(awk -v q="$cq" -v r="$cr" 'BEGIN { print q / r }')" 1.1 x
    fi
    ratios_line="$shape cold: quendrile/du $(awk -v q="$cq" -v d="$cd_" 'BEGIN { printf "%.3f", q / d }')"
    [[ -z $cg ]] || ratios_line+=", quendrile/gdu $(awk -v q="$cq" -v g="$cg" 'BEGIN { printf "%.3f", q / g }')"
    peers+=("$ratios_line")
    summary+=("$line")
    line=$(awk -v shape="$shape" -v q="$cq" -v d="$cd_" -v r="$cr" -v rss="$crss" -v items="$((files + dirs + 1))" \
      'BEGIN { printf "%-10s %-5s %9.3f %9.3f %9.3f %7.3f %7.3f %8.0f %8.1f", shape, "cold", q, r, d, q / r, q / d, q * 1e9 / items, rss * 1024 / items }')
  fi
  summary+=("$line")

  # The list views' queries over the same tree, against a plain pass over it in the same run.
  "$QUERIES" "$tree" || fail "the list queries benchmark failed"

  # Saved scans of the same tree: bytes per item, writing and opening against a warm scan.
  if [[ $shape != flat ]]; then
    snap_rc=0
    snap_runs=5
    [[ $shape == 10m ]] && snap_runs=1
    "$SNAP" "$tree" "$snap_runs" || snap_rc=$?
    ((snap_rc == 0 || snap_rc == 3)) || fail "the saved-scan benchmark failed"
    ((snap_rc == 0)) || status=3
  fi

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
# The size tree's page with a million rows open: key press to frame, wheel, collapse and expand,
# memory (bench/tree_page.mjs drives the release program in browser mode with Debian's Chromium).
# Its tree is one folder of QD_BENCH_PAGE_ROWS (default 1,000,000) empty files made in a
# temporary folder and removed after, opened page by page; QD_BENCH_PAGE=tree walks the realistic
# tree instead, opening each of its folders (much slower); QD_BENCH_PAGE=0 leaves it out.
page_failed=0
PAGE=${QD_BENCH_PAGE:-1}
if [[ $PAGE != 0 ]]; then
  echo
  echo "== the size tree's page with every row open"
  load_note
  if [[ ! -x ${QD_CHROMIUM:-/usr/bin/chromium} || ! -d $ROOT/ui/node_modules/playwright-core ]]; then
    echo "  skipped: Chromium or ui/node_modules is missing (scripts/ui-setup.sh)"
  elif [[ $PAGE == tree && ! -f $DATA/realistic.manifest ]]; then
    echo "  skipped: no realistic tree in $DATA"
  else
    if [[ $PAGE == tree ]]; then
      page_args=(--tree "$DATA/realistic")
    else
      page_args=(--flat "${QD_BENCH_PAGE_ROWS:-1000000}")
    fi
    node "$ROOT/bench/tree_page.mjs" --binary "$QD" "${page_args[@]}" | sed 's/^/  /' || page_failed=1
  fi
fi

# Memory across rescans: one folder of 100,000 files rescanned 50 times over browser mode's IPC;
# the resident set after the last against after the first (bench/rescan_memory.mjs).
if [[ ${QD_BENCH_RESCAN:-1} != 0 ]]; then
  echo
  echo "== memory across rescans"
  node "$ROOT/bench/rescan_memory.mjs" --binary "$QD" --dir "$WORK" | sed 's/^/  /' || status=3
fi

# Live updates on the realistic tree: the memory the watch adds against what the scan added,
# the processor time while idle, and the time from a write to the updated root record against
# the folder's own rescan plus the quiet time (bench/live_watch.mjs). QD_BENCH_LIVE=0 leaves it out.
if [[ ${QD_BENCH_LIVE:-1} != 0 && -f $DATA/realistic.manifest ]] && command -v node >/dev/null; then
  echo
  echo "== live updates (realistic tree)"
  node "$ROOT/bench/live_watch.mjs" --binary "$QD" --tree "$DATA/realistic" | sed 's/^/  /' || status=3
fi

# The NTFS row: `--scan IMAGE` reads a volume's master file table directly, against reading
# the whole image once (cat), in the same run. The image holds the small tree (the realistic
# shape at a tenth, 100,000 files; links off: ntfs-3g stores them as plain files), written
# through an ntfs-3g mount once and reused. Needs root and FUSE; QD_BENCH_NTFS=0 leaves it out.
if [[ ${QD_BENCH_NTFS:-1} != 0 ]]; then
  img=$DATA/ntfs-small.img
  nmanifest=$DATA/ntfs-small.manifest
  if [[ $(id -u) -ne 0 || ! -w /dev/fuse ]] || ! command -v mkntfs >/dev/null || ! command -v ntfs-3g >/dev/null; then
    echo
    echo "== NTFS image: skipped: it is made through an ntfs-3g mount, which needs root, FUSE and Debian's ntfs-3g"
  else
    if [[ ! -f $nmanifest ]]; then
      echo
      echo "(making the NTFS image: the small tree written through ntfs-3g, once)"
      rm -f "$img"
      truncate -s 4G "$img"
      mkntfs -F -Q -q "$img" >/dev/null 2>&1 || fail "mkntfs could not format $img"
      mnt=$WORK/ntfs-mnt
      mkdir -p "$mnt"
      # In the foreground, so that the unmount can wait for everything to be written back.
      ntfs-3g -o no_detach "$img" "$mnt" >/dev/null 2>&1 &
      driver=$!
      for ((i = 0; i < 200; i++)); do mountpoint -q "$mnt" && break; sleep 0.05; done
      mountpoint -q "$mnt" || fail "ntfs-3g could not mount $img"
      "$GEN" --shape small --links off --out "$mnt" >/dev/null
      mv "$mnt/small.manifest" "$WORK/ntfs.manifest"
      umount "$mnt"
      wait "$driver" || true
      mv "$WORK/ntfs.manifest" "$nmanifest"
    fi
    files=$(manifest_value "$nmanifest" files)
    dirs=$(manifest_value "$nmanifest" dirs)
    bytes=$(manifest_value "$nmanifest" bytes)
    # The tree is the image's one folder: the root counts it too.
    check_ntfs_totals() {
      local root got
      root=$(sed 's/,"children":.*//' "$WORK/out")
      got=$(grep -o '"files":[0-9]*' <<<"$root" | cut -d: -f2)
      [[ $got == "$files" ]] || fail "the image's root has $got files, the generator made $files"
      got=$(grep -o '"dirs":[0-9]*' <<<"$root" | cut -d: -f2)
      [[ $got == $((dirs + 1)) ]] || fail "the image's root has $got folders, the generator made $dirs and their top"
      got=$(grep -o '"size":[0-9]*' <<<"$root" | head -1 | cut -d: -f2)
      [[ $got == "$bytes" ]] || fail "the image's root has $got bytes, the generator made $bytes"
    }
    timed "$QD" --scan "$img" --json
    check_ntfs_totals
    records=$((files + dirs + 1))
    : >"$WORK/nq.t"; : >"$WORK/ncat.t"
    echo
    echo "== NTFS image, small ($files files, $dirs folders, image $(du -h --apparent-size "$img" | cut -f1) of which $(du -h "$img" | cut -f1) written): --scan IMAGE against reading it once"
    load_note
    for ((i = 0; i < RUNS; i++)); do
      timed "$QD" --scan "$img" --json
      echo "$T" >>"$WORK/nq.t"
      timed sh -c 'cat "$1" >/dev/null' sh "$img"
      echo "$T" >>"$WORK/ncat.t"
    done
    nq=$(median <"$WORK/nq.t")
    ncat=$(median <"$WORK/ncat.t")
    awk -v q="$nq" -v c="$ncat" -v n="$records" -v qs="$(paste -sd' ' "$WORK/nq.t")" -v cs="$(paste -sd' ' "$WORK/ncat.t")" '
      BEGIN {
        ratio = q / c
        printf "  quendrile --scan IMAGE median %.3f s   (runs: %s)\n", q, qs
        printf "  cat IMAGE median %.3f s   (runs: %s)\n", c, cs
        printf "  records per second: %.0f (%d files and folders)\n", n / q, n
        printf "  ratio scan/read: %.3f%s\n", ratio, ratio <= 1.5 ? "  [meets target <= 1.5]" : "  [MISSES target <= 1.5]"
        exit ratio > 1.5 ? 3 : 0
      }' || status=$?
    if ((COLD)); then
      # From the disk: the scan reads the file table, the reference every written block.
      : >"$WORK/cnq.t"; : >"$WORK/cncat.t"
      echo "-- cold cache (sync and caches dropped before each run), $COLD_RUNS runs each"
      for ((i = 0; i < COLD_RUNS; i++)); do
        drop_caches
        timed "$QD" --scan "$img" --json
        echo "$T" >>"$WORK/cnq.t"
        drop_caches
        timed sh -c 'cat "$1" >/dev/null' sh "$img"
        echo "$T" >>"$WORK/cncat.t"
      done
      awk -v q="$(median <"$WORK/cnq.t")" -v c="$(median <"$WORK/cncat.t")" -v qs="$(paste -sd' ' "$WORK/cnq.t")" \
          -v cs="$(paste -sd' ' "$WORK/cncat.t")" 'BEGIN {
        printf "  quendrile --scan IMAGE median %.3f s   (runs: %s)\n", q, qs
        printf "  cat IMAGE median %.3f s   (runs: %s)\n", c, cs
        printf "  ratio scan/read: %.3f\n", q / c
      }'
    fi
  fi
fi

# Scan answers through browser mode's IPC (bench/ipc_latency.mjs): start_scan of three files,
# cancels spread over the scan of the realistic tree, and the progress events meanwhile.
if [[ -f $DATA/realistic.manifest ]] && command -v node >/dev/null; then
  echo
  echo "== scan answers and cancels through browser mode's IPC"
  load_note
  node "$ROOT/bench/ipc_latency.mjs" --binary "$QD" --tree "$DATA/realistic" | sed 's/^/  /' || page_failed=1
fi

# The Windows row: quendrile.exe against a plain FindFirstFileExW walk of the small tree (the
# realistic shape at a tenth: under Wine a single walk of the million-file tree takes minutes),
# both under Wine, which sees it through its Z: drive (the whole Linux file system). Wine's file
# layer is slow, so only the ratio of the two means anything. QD_BENCH_WINDOWS=0 leaves it out.
WIN_BUILD=${QD_WINDOWS_BUILD_DIR:-$ROOT/build/windows-release}
if [[ ${QD_BENCH_WINDOWS:-1} != 0 && -f $WIN_BUILD/build.ninja ]]; then
  cmake --build "$WIN_BUILD" --target quendrile qd_bench_findfirst >/dev/null
  export WINEPREFIX=$WIN_BUILD/wineprefix WINEDEBUG=-all WINEARCH=win64
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  mkdir -p "$WINEPREFIX"
  wineserver -p 2>/dev/null || true  # (already running for this prefix is fine)
  trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$WORK"' EXIT
  wineboot -i >/dev/null 2>&1 || true
  "$GEN" --shape small --out "$DATA"
  tree=$DATA/small
  manifest=$DATA/small.manifest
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
  timed wine "$ref" "$wtree" --threads 2
  [[ $(tr -d '\r' <"$WORK/out") == "$files $dirs $bytes" ]] ||
    fail "the two-thread reference walk counted $(cat "$WORK/out"), the generator made $files $dirs $bytes"
  : >"$WORK/wq.t"; : >"$WORK/wr.t"; : >"$WORK/wr2.t"
  echo
  echo "== Windows under Wine, small ($files files, $dirs folders): quendrile.exe against a FindFirstFileExW walk"
  load_note
  for ((i = 0; i < RUNS; i++)); do
    timed wine "$qexe" --scan "$wtree" --json
    echo "$T" >>"$WORK/wq.t"
    timed wine "$ref" "$wtree"
    echo "$T" >>"$WORK/wr.t"
    timed wine "$ref" "$wtree" --threads 2
    echo "$T" >>"$WORK/wr2.t"
  done
  wq=$(median <"$WORK/wq.t")
  wr=$(median <"$WORK/wr.t")
  wr2=$(median <"$WORK/wr2.t")
  # The same walk on two threads shows how far Wine lets one process's listings run side by
  # side: no walker in one process gets below that ratio here.
  awk -v q="$wq" -v r="$wr" -v r2="$wr2" -v qs="$(paste -sd' ' "$WORK/wq.t")" -v rs="$(paste -sd' ' "$WORK/wr.t")" \
      -v r2s="$(paste -sd' ' "$WORK/wr2.t")" '
    BEGIN {
      ratio = q / r
      printf "  quendrile.exe median %.3f s   (runs: %s)\n", q, qs
      printf "  FindFirstFileExW walk median %.3f s   (runs: %s)\n", r, rs
      printf "  the same walk on two threads median %.3f s   (runs: %s)\n", r2, r2s
      printf "  ratio two-thread/one-thread reference: %.3f (what the system allows one process)\n", r2 / r
      printf "  ratio quendrile.exe/reference: %.3f%s\n", ratio, ratio <= 0.6 ? "  [meets target <= 0.6]" : "  [MISSES target <= 0.6]"
      exit ratio > 0.6 ? 3 : 0
    }' || status=$?
  wineserver -k >/dev/null 2>&1 || true
elif [[ ${QD_BENCH_WINDOWS:-1} != 0 ]]; then
  echo
  echo "(no Windows row: configure the windows-release preset, as make bench does)"
fi

if ((${#limits[@]})); then
  echo
  echo "against the reference ($NPROC threads warm, 64 cold; medians of runs alternating with it)"
  printf "%-52s %16s    %-9s %s\n" case "quendrile/ref" target verdict
  printf "%s\n" "${limits[@]}"
  printf "%s\n" "${peers[@]}"
fi
if ((${#summary[@]})); then
  echo
  echo "summary (seconds are medians; ratios of quendrile's median to the reference's and du's; per item: time and peak memory)"
  printf "%-10s %-5s %9s %9s %9s %7s %7s %8s %8s\n" tree cache quendrile reference du "q/ref" "q/du" "ns/item" "B/item"
  printf "%s\n" "${summary[@]}"
fi
if ((page_failed)); then
  echo
  echo "bench: FAILED: the size tree's page or the IPC benchmark (see above)" >&2
  exit 1
fi
if ((status == 3)); then
  echo
  echo "bench: some figures miss their targets (see above)"
fi
exit 0
