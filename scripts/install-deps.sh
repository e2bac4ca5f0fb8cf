#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: asks apt only when
# something is missing, and runs `apt-get update` only then.
set -euo pipefail

packages=(
  # toolchain
  cmake ninja-build g++ pkg-config make
  # libraries
  libtbb-dev libfmt-dev libasio-dev nlohmann-json3-dev libre2-dev
  # saved scans: zstd compression; the disk-usage tool whose JSON export is read and written
  libzstd-dev ncdu
  # hosts: desktop window, browser mode, embedded page
  libgtk-3-dev libwebkit2gtk-4.1-dev libboost-dev libcpp-httplib-dev libbrotli-dev brotli
  # item actions: GIO trash and D-Bus, xdg-open as the file-manager fallback, chattr for tests
  libglib2.0-dev xdg-utils e2fsprogs
  # tests and benchmarks
  libgtest-dev libgmock-dev time
  # NTFS volume images for the master-file-table reader's tests: mkntfs, the ntfs-3g mount;
  # attr for setfattr (compression, named streams, short names through the mount)
  ntfs-3g attr
  # io_uring, for the scan benchmark reference walk's ring mode (bench/ref_walk.cpp)
  liburing-dev
  # a parallel disk-usage tool the scan benchmark times beside du (bench/run.sh)
  gdu
  # desktop smoke test: virtual display, session bus, window properties, screenshot
  xvfb xauth dbus x11-utils imagemagick
  # ...and keys typed into the window and its save dialog
  xdotool
  # the desktop's own view of the trash (trash:///, gio trash --restore) for the trash tests
  gvfs
  # page tests: Debian's Chromium, driven by playwright-core (no browser is downloaded)
  chromium
)

# The page is built with Node.js and npm; Debian's packages serve when no node is installed
# (a node from elsewhere, with its own npm, is left alone).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
