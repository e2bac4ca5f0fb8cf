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
