#!/usr/bin/env bash
# A start without the WebView2 runtime, as Wine is: quendrile.exe started as from Explorer asks
# what to do in a dialog of its own. "Get the runtime" hands over Microsoft's download page and
# leaves the dialog up; "Open in my browser" serves the page, whose app_info says why it is in
# the browser; a second start with a folder opens the page again on that folder; Close ends the
# program with nothing served. The opener is a file (QUENDRILE_BROWSER_URL_FILE), never a browser.
#   runtime_dialog_test.sh QUENDRILE_EXE DIALOG_CLICK_EXE
# Runs under a display of its own (Xvfb), in a Wine prefix of its own beside the build's
# (WINEPREFIX + "-dialog"): the build's wineserver runs without a display, so no window of it
# could be shown.
set -uo pipefail
# The dialog needs a display; without one the program goes straight to the browser.
if [[ -z "${DISPLAY:-}" ]]; then
  command -v xvfb-run >/dev/null || { echo "xvfb-run missing"; exit 77; }
  exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$@"
fi
exe=$1 click=$2
: "${WINEPREFIX:?WINEPREFIX must name the Wine prefix of the build}"
export WINEPREFIX=$WINEPREFIX-dialog WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
mkdir -p "$WINEPREFIX"
wineboot -i >/dev/null 2>&1 || true
work=$WINEPREFIX/drive_c/qd-dialog
rm -rf "$work"
mkdir -p "$work/first/sub" "$work/second"
printf 'abc' >"$work/first/sub/f"
pid=
trap 'kill $pid 2>/dev/null; rm -rf "$work"; wineserver -k >/dev/null 2>&1' EXIT
fail=0
check() {  # what, command...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}
export QUENDRILE_BROWSER_URL_FILE='C:\qd-dialog\address.txt'
address() { [[ -f "$work/address.txt" ]] && tr -d "\r" <"$work/address.txt" | head -1; }
wait_for_address() {  # pattern
  for _ in $(seq 300); do [[ "$(address)" =~ $1 ]] && return 0; sleep 0.1; done
  return 1
}
call() { curl -s -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' --data '{}' "$base/ipc/$1"; }

wine "$exe" 'C:\qd-dialog\first' >"$work.out" 2>&1 &
pid=$!
# Into a file, not a pipe: the first window of a Wine session starts its desktop process, which
# would keep a pipe open for as long as the session lasts.
wine "$click" Quendrile "Get the runtime" 60 >"$work.texts" 2>&1
texts=$(tr -d '\r' <"$work.texts")
check "the dialog says the window needs the runtime" grep -q "needs the WebView2 runtime" <<<"$texts"
check "  and offers the browser and Close" grep -qx "Open in my browser" <<<"$texts"
check "\"Get the runtime\" opens Microsoft's download page" wait_for_address '^https://developer\.microsoft\.com/.*webview2'
wine "$click" Quendrile "Open in my browser" 30 >/dev/null 2>&1
check "  and leaves the dialog up for \"Open in my browser\", which serves the page" \
  wait_for_address '^http://127\.0\.0\.1:[0-9]+/#token=[0-9a-f]{32}$'
url=$(address)
token=${url##*#token=} base=${url%%/#token=*}
info=$(call app_info)
check "app_info says why the page is in the browser ($info)" grep -q '"notice":"Quendrile runs in your browser because its window needs the WebView2 runtime' <<<"$info"
check "the page scans the folder it was started with" test "$(call take_launch_target)" = '"C:\\qd-dialog\\first"'

rm -f "$work/address.txt"
wine "$exe" 'C:\qd-dialog\second' >/dev/null 2>&1
check "a second start hands over and ends (exit $?)" test $? = 0
check "  and the page opens again" wait_for_address '^http://127\.0\.0\.1:[0-9]+/#token='
check "  on its folder" test "$(call take_launch_target)" = '"C:\\qd-dialog\\second"'
kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=

rm -f "$work/address.txt"
wine "$exe" >"$work.out" 2>&1 &
pid=$!
wine "$click" Quendrile "Close" 60 >/dev/null 2>&1
code=timeout
for _ in $(seq 150); do if ! kill -0 "$pid" 2>/dev/null; then wait "$pid"; code=$?; break; fi; sleep 0.1; done
check "Close ends the program (exit $code)" test "$code" = 0
check "  with no page served" test ! -e "$work/address.txt"
pid=
rm -f "$work.out" "$work.texts"
exit $fail
