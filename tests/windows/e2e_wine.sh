#!/usr/bin/env bash
# The page against the Windows program under Wine: Wine has no web view runtime, so the program
# falls back to browser mode, and Debian's Chromium drives the page it serves (start-up, the
# launch folder's scan, the tree). Screenshots go to SCREENSHOT_DIR.
#   e2e_wine.sh QUENDRILE_EXE SCREENSHOT_DIR
# Uses the Wine prefix in WINEPREFIX (the build's, as windows-test.sh sets it). Exits 77 (skipped)
# when the page's test tools are not set up.
set -euo pipefail
exe=$(cd "$(dirname "${1:?quendrile.exe}")" && pwd)/$(basename "$1")
shots=${2:?screenshot folder}
ui=$(cd "$(dirname "$0")/../../ui" && pwd)
[[ -d "$ui/node_modules/playwright-core" ]] && command -v node >/dev/null || { echo "page test tools missing"; exit 77; }
[[ -f "$(dirname "$exe")/WebView2Loader.dll" ]] || { echo "WebView2Loader.dll is not beside $exe"; exit 1; }
mkdir -p "$shots"
shots=$(cd "$shots" && pwd)
cd "$ui"
QD_WINDOWS_EXE="$exe" QD_SCREENSHOT_DIR="$shots" node --test --test-concurrency=1 e2e/windows/
