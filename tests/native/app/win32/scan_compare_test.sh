#!/usr/bin/env bash
# quendrile.exe --scan under Wine against the Linux program on the same folder, seen through
# the Wine prefix's C: drive: every record but the root's own name and the ids must agree.
# Usage: scan_compare_test.sh WINE_RUN PREFIX QUENDRILE_EXE LINUX_QUENDRILE
set -euo pipefail
wine_run=$1 prefix=$2 exe=$3 linux=$4
[[ -x $linux ]] || { echo "no Linux program at $linux (build the debug preset first)"; exit 77; }
[[ -d $prefix/drive_c ]] || { echo "the Wine prefix $prefix is not set up"; exit 1; }

dir=$prefix/drive_c/qd-scan-compare
rm -rf "$dir"
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/photos 📷/2024" "$dir/docs/deep/er/still" "$dir/empty" "$dir/Überordner"
truncate -s 1048576 "$dir/photos 📷/2024/big.raw"
truncate -s 4096 "$dir/photos 📷/2024/small.jpg"
truncate -s 0 "$dir/photos 📷/zero"
truncate -s 300 "$dir/docs/deep/er/still/leaf.txt"
truncate -s 12345 "$dir/docs/a.pdf"
truncate -s 77 "$dir/Überordner/ä ö ü.txt"
truncate -s 5368709120 "$dir/sparse-5g.bin"
for f in "$dir/photos 📷/2024/big.raw" "$dir/docs/a.pdf" "$dir/sparse-5g.bin"; do
  touch -d '2024-05-06 07:08:09.123' "$f"
done

"$linux" --scan "$dir" --json >"$dir.linux.json"
"$wine_run" "$prefix" "$exe" --scan 'C:\qd-scan-compare' --json | tr -d '\r' >"$dir.windows.json"
trap 'rm -rf "$dir" "$dir.linux.json" "$dir.windows.json"' EXIT

python3 - "$dir.linux.json" "$dir.windows.json" <<'PY'
import json, sys
a, b = (json.load(open(p)) for p in sys.argv[1:3])
# Ids follow each walk's own order; space on disk is the file system's answer, which Wine
# leaves at 0 for files it keeps on a Linux file system.
def strip(r):
    return {k: v for k, v in r.items() if k not in ("id", "parentId", "allocated")}
ra, rb = strip(a["root"]), strip(b["root"])
ra.pop("name"); rb.pop("name")
ok = True
if ra != rb:
    print("root differs:\n linux  ", ra, "\n windows", rb); ok = False
ca = sorted((strip(c) for c in a["children"]["items"]), key=lambda r: r["name"])
cb = sorted((strip(c) for c in b["children"]["items"]), key=lambda r: r["name"])
if ca != cb:
    print("children differ:\n linux  ", ca, "\n windows", cb); ok = False
if a.get("incomplete") != b.get("incomplete"):
    print("incomplete flag differs"); ok = False
if not ok:
    sys.exit(1)
print("equal:", rb["files"], "files,", rb["dirs"], "folders,", rb["size"], "bytes")
PY
