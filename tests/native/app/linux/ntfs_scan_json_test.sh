#!/usr/bin/env bash
# `quendrile --scan IMAGE --json` against `--scan MOUNT --json` of the same NTFS volume mounted
# by ntfs-3g, at 20,000 files and again after the volume grew to 100,000: the root and its first
# page agree member by member, and the whole trees (the exports) item by item. The volume is
# made by mkntfs -Q on a sparse file and filled through the mount in one Python process.
#
# Two members differ for known reasons and are checked by their rule instead:
# - space on disk of a file whose data lives in its record: ntfs-3g reports the length rounded
#   to 512 bytes, the volume (and a Windows listing) to 8; the folders above it differ by the
#   sum of those differences, no more;
# - systemBytes: only the read of the volume itself sees the volume's own files.
# Usage: ntfs_scan_json_test.sh QUENDRILE. Needs root, FUSE and Debian's ntfs-3g (exit 77 else).
set -euo pipefail
qd=$1
if [[ $(id -u) -ne 0 || ! -w /dev/fuse ]] || ! command -v mkntfs >/dev/null || ! command -v ntfs-3g >/dev/null; then
  echo "skipped: the volume is filled through an ntfs-3g mount (root, FUSE, ntfs-3g)"
  exit 77
fi
work=$(mktemp -d /tmp/qd-ntfs-json-XXXXXX)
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
truncate -s 3G "$img"
mkntfs -F -Q -q "$img" >/dev/null 2>&1

mount_volume() {
  # In the foreground, so that the unmount can wait for everything to be written back.
  ntfs-3g -o no_detach "$img" "$mnt" >/dev/null 2>&1 &
  driver=$!
  for ((i = 0; i < 400; i++)); do mountpoint -q "$mnt" && return 0; sleep 0.05; done
  echo "FAILED: ntfs-3g could not mount the volume"
  exit 1
}
unmount_volume() {
  sync
  umount "$mnt"
  wait "$driver" || true
  driver=
}

# Top folders from..to-1, each 10 folders of 100 files: empty ones, ones small enough to live
# in their record, and ones of a few clusters.
fill() {
  python3 - "$mnt" "$1" "$2" <<'PY'
import os, sys
root, first, last = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
n = first * 1000
for t in range(first, last):
    for s in range(10):
        folder = os.path.join(root, "top %03d" % t, "sub %d" % s)
        os.makedirs(folder)
        for i in range(100):
            kind = n % 3
            size = 0 if kind == 0 else (1 + n % 600 if kind == 1 else 1000 + (n * 7919) % 12000)
            fd = os.open(os.path.join(folder, "file %05d.dat" % n), os.O_CREAT | os.O_WRONLY, 0o644)
            if size:
                os.write(fd, b"q" * size)
            os.close(fd)
            n += 1
PY
}

compare() {
  local files=$1
  # Mounted afresh, so that the walk sees what the volume holds, not what the driver keeps.
  mount_volume
  "$qd" --scan "$mnt" --json >"$work/walk.json"
  "$qd" --scan "$mnt" --output "$work/walk.export.json" >/dev/null
  unmount_volume
  "$qd" --scan "$img" --json >"$work/read.json"
  "$qd" --scan "$img" --output "$work/read.export.json" >/dev/null
  python3 - "$work" "$files" <<'PY'
import json, sys
work, files = sys.argv[1], int(sys.argv[2])
problems = []

def r8(n): return (n + 7) // 8 * 8
def r512(n): return (n + 511) // 512 * 512

def tree(path):
    # The export: [version, version, header, root]; a folder is [info, items...], a file its info.
    return json.load(open(path))[3]

def compare_items(w, r, where):
    """Compares two export items; gives the space the walk counts above the read below them."""
    if isinstance(w, list) != isinstance(r, list):
        problems.append(f"{where}: a folder in one tree, a file in the other")
        return 0
    wi, ri = (w[0], r[0]) if isinstance(w, list) else (w, r)
    for key in sorted(set(wi) | set(ri)):
        if key in ("dsize", "name", "dev"):
            continue
        if wi.get(key) != ri.get(key):
            problems.append(f"{where}: {key} {wi.get(key)} against {ri.get(key)}")
    extra = 0
    if wi["dsize"] != ri["dsize"]:
        resident = not isinstance(w, list) and ri["dsize"] == r8(ri["asize"]) and wi["dsize"] == r512(wi["asize"]) \
            and ri["dsize"] % 4096 != 0
        if resident:
            extra = wi["dsize"] - ri["dsize"]
        else:
            problems.append(f"{where}: on disk {wi['dsize']} against {ri['dsize']}")
    if isinstance(w, list):
        wk = {(k[0] if isinstance(k, list) else k)["name"]: k for k in w[1:]}
        rk = {(k[0] if isinstance(k, list) else k)["name"]: k for k in r[1:]}
        if wk.keys() != rk.keys():
            problems.append(f"{where}: other items ({sorted(wk.keys() ^ rk.keys())[:5]})")
        for name in wk.keys() & rk.keys():
            extra += compare_items(wk[name], rk[name], f"{where}/{name}")
    return extra

walk_tree, read_tree = tree(f"{work}/walk.export.json"), tree(f"{work}/read.export.json")
extra_total = compare_items(walk_tree, read_tree, "")

# The --json answers: the root and its first page, member by member.
walk, read = (json.load(open(f"{work}/{n}.json")) for n in ("walk", "read"))
def subtree_extra(name):
    w = [x for x in walk_tree[1:] if (x[0] if isinstance(x, list) else x)["name"] == name]
    r = [x for x in read_tree[1:] if (x[0] if isinstance(x, list) else x)["name"] == name]
    saved = len(problems)
    e = compare_items(w[0], r[0], name) if w and r else 0
    del problems[saved:]  # already reported by the whole-tree pass
    return e
def compare_records(a, b, where, extra):
    for key in sorted(set(a) | set(b)):
        if key in ("id", "parentId", "allocated", "systemBytes") or (where == "root" and key == "name"):
            continue
        if a.get(key) != b.get(key):
            problems.append(f"--json {where}: {key} {a.get(key)} against {b.get(key)}")
    if a["allocated"] - b["allocated"] != extra:
        problems.append(f"--json {where}: on disk {a['allocated']} against {b['allocated']}, "
                        f"{extra} apart by the files kept in their records")
compare_records(walk["root"], read["root"], "root", extra_total)
if not isinstance(read["root"].get("systemBytes"), int) or read["root"]["systemBytes"] <= 0:
    problems.append("--json root: the volume's own space is missing")
if "systemBytes" in walk["root"]:
    problems.append("--json root: a walk reports the volume's own space")
wc, rc = walk["children"], read["children"]
for key in ("moreCount", "moreSize"):
    if wc[key] != rc[key]:
        problems.append(f"--json children: {key} {wc[key]} against {rc[key]}")
if [i["name"] for i in wc["items"]] != [i["name"] for i in rc["items"]]:
    problems.append("--json children: not the same items in the same order")
else:
    for a, b in zip(wc["items"], rc["items"]):
        compare_records(a, b, a["name"], subtree_extra(a["name"]) if a["isDir"] else
                        (a["allocated"] - b["allocated"] if b["allocated"] == r8(b["size"]) else 0))
if walk["incomplete"] or read["incomplete"]:
    problems.append("a scan says it is incomplete")
if read["root"]["files"] != files:
    problems.append(f"the volume holds {read['root']['files']} files, {files} were made")
if problems:
    print(f"FAILED at {files} files:")
    for p in problems[:40]:
        print("  " + p)
    sys.exit(1)
print(f"ok: {files} files, {read['root']['dirs']} folders: the image reads as its mount walks "
      f"({extra_total} bytes apart on disk by files kept in their records)")
PY
}

mount_volume
fill 0 20
unmount_volume
compare 20000

mount_volume
fill 20 100
unmount_volume
compare 100000
