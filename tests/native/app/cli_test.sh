#!/usr/bin/env bash
# The program's command line, run as a user would: folders in the order a file manager passes
# them, the headless scan's one-folder rule, and a clean exit when memory runs out.
set -u
bin=${1:?program}
plain=${2:?the program built without sanitizers}
fail_alloc=${3:?the allocation-failing preload}
work=$(mktemp -d)
trap 'kill $serve_pid 2>/dev/null; rm -rf "$work"' EXIT
serve_pid=
export XDG_STATE_HOME=$work/state
fail=0
check() {  # what, command...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}

mkdir -p "$work/one/sub" "$work/two"
printf 'abc' > "$work/one/sub/f"
printf 'x' > "$work/file"

run() { out=$("$bin" "$@" 2>"$work/err"); rc=$?; err=$(cat "$work/err"); }

run --scan "$work/one" --json
check "--scan prints the folder's totals" grep -q '"size":3' <<<"$out"
run --scan "$work/one" "$work/two"
check "--scan takes one folder (exit 2)" test "$rc" = 2
check "  and says so" grep -q "exactly one folder" <<<"$err"
run --scan one
check "--scan of a relative path is refused (exit 2)" test "$rc" = 2
check "  with the path rule" grep -q "/ or" <<<"$err"
run --scan "$work/file"
check "--scan of a file fails (exit 1)" test "$rc" = 1
check "  naming it" grep -q "$work/file is not a folder" <<<"$err"

# Scan history: saving in each form, opening, comparing, and refusing what is not a scan.
printf 'hello' > "$work/one/sub/g"
for ext in qscan json csv; do
  run --scan "$work/one" --output "$work/saved.$ext"
  check "--output .$ext saves and still prints the totals" grep -q "8 B in 2 files" <<<"$out"
done
check "  the CSV lists every item after its header" test "$(wc -l <"$work/saved.csv")" = 5
check "  the export is the ncdu form" grep -q '^\[1,2,{"progname":"quendrile"' "$work/saved.json"
run --open "$work/saved.qscan" --json
check "--open prints a saved scan as --scan does" grep -q '"root":{"id":0,"parentId":null,"name":"'"$work/one"'","isDir":true,"size":8,"files":2' <<<"$out"
run --open "$work/saved.json"
check "--open reads an export" grep -q "8 B in 2 files" <<<"$out"
out=$("$bin" --scan "$work/one" --output - --format json 2>/dev/null | "$bin" --open - --json)
check "--output - writes the file alone to standard output, --open - reads it" grep -q '"size":8,"files":2' <<<"$out"
run --scan "$work/one" --output - --format csv
check "  (standard output holds the file only)" test "$(head -1 <<<"$out")" = $'path,size,on disk,files,folders,modified\r'
run --scan "$work/one" --output "$work/saved.txt"
check "--output of another extension is refused (exit 2)" test "$rc" = 2
check "  naming the forms" grep -q "\.qscan, \.json or \.csv" <<<"$err"
run --scan "$work/one" --output -
check "--output - without --format is refused (exit 2)" test "$rc" = 2
cp "$work/saved.qscan" "$work/bad.qscan"
printf '\x55' | dd of="$work/bad.qscan" bs=1 seek=60 conv=notrunc 2>/dev/null
run --open "$work/bad.qscan"
check "a damaged saved scan is refused (exit 1)" test "$rc" = 1
check "  saying so: $err" grep -q "bad.qscan cannot be read as a scan. It is damaged: its checksum does not match." <<<"$err"
head -c 100 "$work/saved.qscan" > "$work/short.qscan"
run --open "$work/short.qscan"
check "a cut saved scan is refused: $err" grep -q "It is cut short" <<<"$err"
printf '[1,2,{},[{"name":"/x"}' > "$work/short.json"
run --open "$work/short.json"
check "a cut export is refused: $err" grep -q "It is not a complete export" <<<"$err"
printf 'more' > "$work/one/added"
rm "$work/one/sub/g"
run --diff "$work/saved.qscan" "$work/one" --json
check "--diff of a saved scan and a folder" grep -q '^{"old":{"id":0,.*"size":8,.*},"new":{"id":0,.*"size":7,.*},"changes":\[' <<<"$out"
check "  lists the changes" grep -q '{"path":"'"$work/one/sub/g"'","sizeDelta":-5,"allocatedDelta":[-0-9]*,"filesDelta":-1,"state":"gone"},{"path":"'"$work/one/added"'","sizeDelta":4,"allocatedDelta":[0-9]*,"filesDelta":1,"state":"new"}\]}' <<<"$out"
mkdir -p "$work/proj/node_modules/m" "$work/proj/src"
printf '12345' > "$work/proj/src/a.c"
printf 'xx' > "$work/proj/b.tmp"
printf 'zzzzzzzzz' > "$work/proj/node_modules/m/z.js"
printf '# what a build leaves\n*.tmp\n\n' > "$work/ignore"
run --scan "$work/proj" --exclude node_modules/ --exclude-from "$work/ignore" --json
check "--exclude and --exclude-from leave items out of the totals" grep -q '"name":"'"$work/proj"'","isDir":true,"size":5,"files":1,"dirs":1,' <<<"$out"
check "  and the root counts them" grep -q '"excludedItems":2,"excludedBytes":0,"excludePatterns":2}' <<<"$out"
check "  listed as excluded rows" grep -q '"name":"node_modules","isDir":true,"size":0,"files":0,"dirs":0,.*"excluded":true}' <<<"$out"
run --scan "$work/proj" --exclude '*.tmp'
check "  the totals say how many patterns" grep -q "1 pattern excluded: 1 items left out" <<<"$out"
run --scan "$work/proj" --exclude 'src/[ab'
check "a pattern that cannot be used is refused (exit 2)" test "$rc" = 2
check "  with the position at fault" grep -q 'The exclude pattern "src/\[ab" cannot be used: "\[" has no closing "\]" at position 5.' <<<"$err"
run --scan "$work/proj" --exclude-from "$work/missing"
check "a pattern file that cannot be opened is refused (exit 2)" test "$rc" = 2
run --exclude '*.tmp' "$work/proj"
check "--exclude without --scan is refused (exit 2)" test "$rc" = 2
run --scan "$work/proj" --one-file-system --exclude '*.tmp' --output "$work/opts.qscan"
check "a saved scan of a folder with options" test "$rc" = 0
check "  keeps them in its header" grep -aq -- '--one-file-system' "$work/opts.qscan"

run --diff "$work/saved.qscan" "$work/saved.json"
check "--diff of two saved scans of one tree finds no change" grep -q "No item changed in size." <<<"$out"
run --diff "$work/saved.qscan"
check "--diff needs two scans (exit 2)" test "$rc" = 2
# An NTFS volume image is read from its file table (mkntfs makes an empty one, no mount needed);
# one that only looks like one is refused with the reason.
if command -v mkntfs >/dev/null; then
  truncate -s 8M "$work/volume.img"
  mkntfs -F -Q -q "$work/volume.img" >/dev/null 2>&1
  run --scan "$work/volume.img" --json
  check "--scan of an NTFS image reads it (exit 0)" test "$rc" = 0
  check "  with the image as the root and the volume's own space" \
    grep -q "\"name\":\"$work/volume.img\".*\"systemBytes\":[1-9]" <<<"$out"
  head -c 512 "$work/volume.img" >"$work/boot-only.img"
  run --scan "$work/boot-only.img"
  check "--scan of a volume cut after its boot sector fails (exit 1)" test "$rc" = 1
  check "  saying why" grep -q "is an NTFS volume, but the volume ends before its file table" <<<"$err"
else
  echo "skipped: NTFS image cases (mkntfs is missing; Debian's ntfs-3g)"
fi

# Browser mode takes the first argument that is a folder path and looks at no other.
"$bin" --serve rel "$work/two" "$work/one" >"$work/url" 2>"$work/serve.err" &
serve_pid=$!
for _ in $(seq 100); do [[ -s "$work/url" ]] && break; sleep 0.1; done
url=$(head -1 "$work/url")
token=${url##*#token=}
base=${url%%/#token=*}
answer=$(curl -s -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  --data '{}' "$base/ipc/take_launch_target")
check "--serve with several folders opens on the first absolute one" test "$answer" = "\"$work/two\""
kill "$serve_pid"; wait "$serve_pid" 2>/dev/null; serve_pid=

# Out of memory: one line and a failure code, not an abort. Every block over 1 MiB fails, which
# the tree of 40,000 files needs.
if [[ ! -x "$plain" ]]; then
  echo "FAILED: $plain is missing (make test builds it)"; fail=1
else
  mkdir -p "$work/big"
  (cd "$work/big" && seq 40000 | xargs touch)
  out=$(QD_FAIL_ALLOC_OVER=1048576 LD_PRELOAD=$fail_alloc "$plain" --scan "$work/big" 2>"$work/err")
  rc=$?
  check "out of memory exits 1 (got $rc)" test "$rc" = 1
  check "  with one line: $(head -c 200 "$work/err")" test "$(cat "$work/err")" = "quendrile: out of memory"
fi

[ $fail -eq 0 ] && echo "command line ok"
exit $fail
