#!/usr/bin/env bash
# Runs a Windows program under Wine in the build's own prefix: `wine-run.sh PREFIX PROGRAM ARGS...`.
# CTest and the tests' discovery call it as the cross-compiling emulator. The prefix is made on
# first use; `make test` starts its wineserver beforehand and stops it afterwards.
set -euo pipefail
prefix=$1
shift
export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml=;winemenubuilder.exe=d"}
export WINEARCH=win64
exec wine "$@"
