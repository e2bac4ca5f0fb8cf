#!/usr/bin/env bash
# Makes, from the Linux side, a folder in the Wine prefix's C: drive holding a folder link (Wine
# shows it as a folder with a reparse point): `link_fixture.sh PREFIX`.
set -euo pipefail
dir=$1/drive_c/qd-link-fixture
rm -rf "$dir"
mkdir -p "$dir/real/inner"
truncate -s 1000 "$dir/real/a.bin"
truncate -s 24 "$dir/real/inner/b.bin"
ln -s real "$dir/link"
ln -s /usr "$dir/outside"
