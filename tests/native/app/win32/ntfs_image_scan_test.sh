#!/usr/bin/env bash
# quendrile.exe --scan of an NTFS volume image under Wine (by its Z: path) against the Linux
# program on the same image: the Windows build reads the file table through its own file
# layer and must give the same answer, every member of the root and its first page alike (but
# the root's name, which is each system's path of the image). The image is made as the Linux
# tests make theirs: mkntfs on a sparse file, filled through an ntfs-3g mount.
# Usage: ntfs_image_scan_test.sh WINE_RUN PREFIX QUENDRILE_EXE LINUX_QUENDRILE
set -euo pipefail
wine_run=$1 prefix=$2 exe=$3 linux=$4
[[ -x $linux ]] || { echo "no Linux program at $linux (build the debug preset first)"; exit 77; }
if [[ $(id -u) -ne 0 || ! -w /dev/fuse ]] || ! command -v mkntfs >/dev/null || ! command -v ntfs-3g >/dev/null; then
  echo "skipped: the image is filled through an ntfs-3g mount (root, FUSE, ntfs-3g)"
  exit 77
fi
work=$(mktemp -d /tmp/qd-wine-ntfs-XXXXXX)
mnt=$work/mnt
img=$work/volume.img
driver=
cleanup() {
  if mountpoint -q "$mnt"; then umount "$mnt" || true; fi
  [[ -n $driver ]] && wait "$driver" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$mnt"
truncate -s 256M "$img"
mkntfs -F -Q -q "$img" >/dev/null 2>&1
ntfs-3g -o no_detach "$img" "$mnt" >/dev/null 2>&1 &
driver=$!
for ((i = 0; i < 400; i++)); do mountpoint -q "$mnt" && break; sleep 0.05; done
mountpoint -q "$mnt" || { echo "FAILED: ntfs-3g could not mount the image"; exit 1; }

mkdir -p "$mnt/photos 📷/2024" "$mnt/docs/deep/er/still" "$mnt/empty" "$mnt/Überordner" "$mnt/many" "$mnt/links"
head -c 1048576 /dev/urandom >"$mnt/photos 📷/2024/big.raw"
printf 'tiny' >"$mnt/photos 📷/2024/small.jpg"
: >"$mnt/photos 📷/zero"
head -c 300 /dev/zero >"$mnt/docs/deep/er/still/leaf.txt"
head -c 12345 /dev/zero | tr '\0' 'a' >"$mnt/docs/a.pdf"
printf 'umlauts' >"$mnt/Überordner/ä ö ü.txt"
truncate -s 1G "$mnt/sparse.bin"
printf 'one file, three names' >"$mnt/links/one"
ln "$mnt/links/one" "$mnt/links/two"
ln "$mnt/links/one" "$mnt/docs/three"
for i in $(seq 1 300); do head -c $((i * 37)) /dev/zero >"$mnt/many/f$i"; done
touch -d '2024-05-06 07:08:09.123' "$mnt/docs/a.pdf" "$mnt/photos 📷/2024/big.raw"
files=$(find "$mnt" -type f | wc -l)
dirs=$(find "$mnt" -mindepth 1 -type d | wc -l)
sync
umount "$mnt"
wait "$driver" || true
driver=

"$linux" --scan "$img" --json >"$work/linux.json"
"$wine_run" "$prefix" "$exe" --scan "Z:${img//\//\\}" --json | tr -d '\r' >"$work/windows.json"

python3 - "$work/linux.json" "$work/windows.json" "$img" "$files" "$dirs" <<'PY'
import json, sys
a, b = (json.load(open(p)) for p in sys.argv[1:3])
image, files, dirs = sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
ok = True
if a["root"]["name"] != image or b["root"]["name"].replace("\\", "/") != "Z:" + image:
    print("root names:", a["root"]["name"], b["root"]["name"]); ok = False
a["root"].pop("name"); b["root"].pop("name")
for key in sorted(set(a) | set(b)):
    if a.get(key) != b.get(key):
        print(f"{key} differs:\n linux   {a.get(key)}\n windows {b.get(key)}"); ok = False
root = a["root"]
if root["files"] != files or root["dirs"] != dirs or not root.get("systemBytes"):
    print("not the tree that was made:", root); ok = False
if not ok:
    sys.exit(1)
print("equal:", root["files"], "files,", root["dirs"], "folders,", root["size"], "bytes,",
      root["allocated"], "on disk,", root["systemBytes"], "system")
PY
