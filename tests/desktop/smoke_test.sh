#!/usr/bin/env bash
# Desktop smoke test: the real window under Xvfb with a private session bus. Checks the title
# and minimum size (xprop), that the page is drawn (a screenshot kept in OUT for a person to
# look at), and that second launches hand over: with a folder the running copy logs it and the
# page, told by "open-path", scans it; with a relative path it logs "none".
#   smoke_test.sh QUENDRILE_BINARY OUT_FOLDER
set -u
bin=$(realpath "${1:?quendrile binary}")
out=${2:?output folder}
mkdir -p "$out"

if [[ "${QD_SMOKE_INNER:-}" != 1 ]]; then
  for tool in xvfb-run dbus-run-session xprop xwininfo import convert xdotool; do
    if ! command -v "$tool" >/dev/null; then
      echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
      exit 77
    fi
  done
  export QD_SMOKE_INNER=1
  # A network namespace of its own keeps the single-instance socket (an abstract socket) away
  # from a Quendrile the user may have open; it needs root, so it is used when it works.
  wrap=()
  if unshare -n true 2>/dev/null; then wrap=(unshare -n); fi
  exec "${wrap[@]}" xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- bash "$0" "$bin" "$out"
fi

fail=0
check() {  # description, command...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fail=1; fi
}

work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
export XDG_STATE_HOME="$work/state"
# A home of its own: the save dialog starts there and keeps its recent files there.
export HOME="$work/home"
mkdir -p "$HOME"
# System libraries (fontconfig, JavaScriptCore) keep caches until exit; not ours to chase.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
log="$XDG_STATE_HOME/Quendrile/quendrile.log"
mkdir -p "$work/photos/album" && head -c 100000 /dev/zero > "$work/photos/album/a.raw"

"$bin" >"$out/first.out" 2>&1 &
pid=$!

wait_for() {  # seconds, command...
  local limit=$1; shift
  for ((i = 0; i < limit * 5; i++)); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}
find_window() { win=$(xwininfo -root -tree | awk '/"Quendrile 0.2.0"/ {print $1; exit}'); [[ -n "$win" ]]; }
logged() { grep -qF -- "$1" "$log" 2>/dev/null; }

check "window titled \"Quendrile 0.2.0\" appears" wait_for 60 find_window
if [[ -z "${win:-}" ]]; then
  cat "$out/first.out"; exit 1
fi
hints=$(xprop -id "$win" WM_NORMAL_HINTS)
check "minimum size 760 x 480" grep -q "program specified minimum size: 760 by 480" <<<"$hints"
check "WM_NAME is \"Quendrile 0.2.0\"" grep -qE '^WM_NAME\([A-Z0-9_]+\) = "Quendrile 0.2.0"$' <<<"$(xprop -id "$win" WM_NAME)"
geometry=$(xwininfo -id "$win")
check "inner size 1100 x 740" grep -q "Width: 1100" <<<"$geometry"
check "inner size 1100 x 740 (height)" grep -q "Height: 740" <<<"$geometry"
check "window icon set" grep -q "_NET_WM_ICON(CARDINAL) = " <<<"$(xprop -id "$win" _NET_WM_ICON | head -c 200)"

# The page is drawn once the window shows far more than a blank background's few colours.
page_drawn() {
  import -window "$win" "$out/window.png" 2>/dev/null || return 1
  local colours
  colours=$(convert "$out/window.png" -format %k info: 2>/dev/null)
  [[ "${colours:-0}" -gt 200 ]]
}
check "page drawn (screenshot $out/window.png)" wait_for 30 page_drawn
check "setup logged the start line" logged "Quendrile 0.2.0 started"

start=$SECONDS
timeout 20 "$bin" "$work/photos" >"$out/second.out" 2>&1
rc=$?
check "second launch with a folder exits 0 (got $rc)" test "$rc" -eq 0
check "second launch ends within 10 s" test $((SECONDS - start)) -le 10
check "running copy logs the folder" wait_for 10 logged "second launch, folder: $work/photos"
check "page got \"open-path\" and scans the folder" wait_for 20 logged "scan started: $work/photos"
wait_for 20 logged "scan done:" >/dev/null && sleep 2
import -window "$win" "$out/after-open-path.png" 2>/dev/null

# A list saved as CSV: the page hands out a download, the window asks where in the save dialog
# (named as the page named it) and the web view writes it there. Keys only: 2 shows the largest
# files with the list focused, and the button before the list is "Save as CSV".
xdotool windowfocus --sync "$win" 2>/dev/null
xdotool key 2 && sleep 1.5 && xdotool key shift+Tab && sleep 0.3 && xdotool key Return
save_dialog() { xdotool search --name "^Save as$" >/dev/null 2>&1; }
check "Save as CSV opens the save dialog" wait_for 20 save_dialog
import -window root "$out/save-dialog.png" 2>/dev/null
xdotool key ctrl+a && xdotool type --delay 10 "$work/saved list.csv" && xdotool key Return
check "the list is saved where the dialog said" wait_for 20 test -s "$work/saved list.csv"
check "the saved list has the folder's file with its full path" grep -qF "$work/photos/album/a.raw,file,100000," "$work/saved list.csv"
check "the save is logged" wait_for 10 logged "saved a download to file://$work/saved%20list.csv"

(cd "$work" && timeout 20 "$bin" photos >"$out/third.out" 2>&1)
rc=$?
check "second launch with a relative path exits 0 (got $rc)" test "$rc" -eq 0
check "running copy logs folder: none" wait_for 10 logged "second launch, folder: none"

kill -TERM "$pid"
wait "$pid"
rc=$?
check "SIGTERM closes the window and ends with 0 (got $rc)" test "$rc" -eq 0
check "no warnings or errors logged" bash -c "! grep -E ' (WARN|ERROR|FATAL): ' '$log'"
cp "$log" "$out/quendrile.log" 2>/dev/null

if ((fail)); then
  echo "--- first copy's output"; cat "$out/first.out"
  echo "--- log"; cat "$log"
  echo "1 failed"
  exit 1
fi
echo "desktop smoke test passed"
