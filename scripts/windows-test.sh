#!/usr/bin/env bash
# Runs the Windows test suites under Wine: `windows-test.sh BUILD_DIR [JOBS]`.
# The build's own Wine prefix is made (or brought up to date) first, its wineserver is kept
# running for the whole run (otherwise each test program pays for a fresh one, and the service
# processes Wine starts would hold CTest's pipes open), and it is stopped at the end.
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
jobs=${2:-$(nproc)}

export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEARCH=win64
# Wine's Recycle Bin is the freedesktop trash of this folder, so the bin cases run too.
export XDG_DATA_HOME=$build/wine-data
mkdir -p "$XDG_DATA_HOME"

stop() { wineserver -k >/dev/null 2>&1 || true; }
trap stop EXIT

mkdir -p "$WINEPREFIX"
wineserver -p 2>/dev/null || true  # (one left running for this prefix is used as it is)
# Warm-up: the first program makes or updates the prefix and starts Wine's services.
wineboot -i >/dev/null 2>&1 || true
wine cmd /c exit >/dev/null 2>&1 || true

cd "$build"
ctest --output-on-failure -j "$jobs"
