#!/usr/bin/env bash
# quendrile.exe's command line under Wine, as a user runs it from a console: the UTF-16 command
# line (a folder name no ANSI code page holds), printing from the windowed program, the
# headless scan's rules with Windows paths, and browser mode answering over loopback.
# The console twin quendrile.com is run from a batch file, as cmd runs it: its output comes
# before the next line's and the prompt sees its exit code.
# Usage: cli_test.sh WINE_RUN PREFIX QUENDRILE_EXE QUENDRILE_COM
set -u
wine_run=$1 prefix=$2 exe=$3 com=$4
[[ -d $prefix/drive_c ]] || { echo "the Wine prefix $prefix is not set up"; exit 1; }
work=$prefix/drive_c/qd-cli
rm -rf "$work"
serve_pid=
trap 'kill $serve_pid 2>/dev/null; rm -rf "$work"' EXIT
fail=0
check() {  # what, command...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}
run() {
  "$wine_run" "$prefix" "$exe" "$@" >"$work.out" 2>"$work.err"
  rc=$?
  out=$(tr -d '\r' <"$work.out")
  err=$(tr -d '\r' <"$work.err")
}

mkdir -p "$work/one/sub" "$work/two" "$work/Ünï 📁 ✓"
printf 'abc' >"$work/one/sub/f"
printf 'x' >"$work/file"
printf '12345' >"$work/Ünï 📁 ✓/g"

run --version
check "--version prints the version ($out)" grep -qx "Quendrile [0-9.]*" <<<"$out"
run --help
check "--help prints the usage" grep -q "^Usage: quendrile" <<<"$out"
run --scan 'C:\qd-cli\one' --json
check "--scan prints the folder's totals" grep -q '"size":3' <<<"$out"
run --scan 'C:\qd-cli\Ünï 📁 ✓' --json
check "--scan takes a name outside every ANSI code page" grep -q '"size":5' <<<"$out"
run --scan 'C:\qd-cli\one' 'C:\qd-cli\two'
check "--scan takes one folder (exit 2)" test "$rc" = 2
check "  and says so" grep -q "exactly one folder" <<<"$err"
run --scan one
check "--scan of a relative path is refused (exit 2)" test "$rc" = 2
check "  with the Windows path rule" grep -q 'C:\\' <<<"$err"
run --scan 'C:\qd-cli\file'
check "--scan of a file fails (exit 1)" test "$rc" = 1
check "  naming it" grep -qF 'C:\qd-cli\file is not a folder' <<<"$err"

# Scan history with Windows paths, a saved file's name outside every ANSI code page among them.
run --scan 'C:\qd-cli\Ünï 📁 ✓' --output 'C:\qd-cli\Ünï 📁 ✓.qscan'
check "--output saves to a name outside every ANSI code page" test -s "$work/Ünï 📁 ✓.qscan"
run --open 'C:\qd-cli\Ünï 📁 ✓.qscan' --json
check "--open reads it back" grep -q '"size":5,"files":1' <<<"$out"
"$wine_run" "$prefix" "$exe" --scan 'C:\qd-cli\one' --output - --format qscan >"$work/piped.qscan" 2>/dev/null
run --open 'C:\qd-cli\piped.qscan' --json
check "--output - writes the saved scan unchanged through standard output" grep -q '"size":3,"files":1' <<<"$out"
printf 'abcdef' >"$work/one/sub/f"
run --diff 'C:\qd-cli\piped.qscan' 'C:\qd-cli\one' --json
check "--diff of a saved scan and a folder ($out)" grep -qF '"changes":[{"path":"C:\\qd-cli\\one\\sub\\f","sizeDelta":3,' <<<"$out"

# Browser mode takes the first argument that is a folder path and looks at no other.
"$wine_run" "$prefix" "$exe" --serve rel 'C:\qd-cli\two' 'C:\qd-cli\one' >"$work.url" 2>"$work.serve.err" &
serve_pid=$!
for _ in $(seq 300); do [[ -s "$work.url" ]] && break; sleep 0.1; done
url=$(head -1 "$work.url" | tr -d '\r')
check "--serve prints its address ($url)" grep -qE '^http://127\.0\.0\.1:[0-9]+/#token=[0-9a-f]{32}$' <<<"$url"
token=${url##*#token=}
base=${url%%/#token=*}
call() { curl -s -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' --data "${2:-{\}}" "$base/ipc/$1"; }
answer=$(call take_launch_target)
check "--serve opens on the first absolute folder ($answer)" test "$answer" = '"C:\\qd-cli\\two"'
answer=$(call app_info)
check "a command answers ($answer)" grep -q '"Quendrile"' <<<"$answer"
code=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' --data '{}' "$base/ipc/app_info")
check "a call without the token is refused ($code)" test "$code" = 401 -o "$code" = 403
code=$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: evil.example' "$base/")
check "a foreign Host is refused ($code)" test "$code" = 403 -o "$code" = 421 -o "$code" = 400
code=$(curl -s -o /dev/null -w '%{http_code}' "$base/")
check "the page is served ($code)" test "$code" = 200
kill "$serve_pid"; wait "$serve_pid" 2>/dev/null; serve_pid=

# The twin from cmd: each line of the batch file waits for the program before it, so the
# program's lines must come before the marker and the marker must carry its exit code.
com_win=$(WINEPREFIX=$prefix winepath -w "$com" 2>/dev/null)
printf '@echo off\r\n"%s" --version\r\necho exit=%%ERRORLEVEL%%\r\n"%s" --scan C:\\qd-cli\\one\r\necho exit=%%ERRORLEVEL%%\r\n"%s" --scan C:\\qd-cli\\file\r\necho exit=%%ERRORLEVEL%%\r\n' \
  "$com_win" "$com_win" "$com_win" >"$work/twin.bat"
"$wine_run" "$prefix" cmd /c 'C:\qd-cli\twin.bat' >"$work.out" 2>&1
twin=$(tr -d '\r' <"$work.out")
expected_order=$(grep -nE '^(Quendrile [0-9.]+|exit=[0-9]+|.*qd-cli\\one.*|.*is not a folder.*)$' <<<"$twin" | cut -d: -f2- |
                 sed -E 's/^Quendrile [0-9.]+$/version/; s/.*is not a folder.*/not-a-folder/; s/^[^e].*qd-cli\\one.*/scan/' | uniq | tr '\n' ' ')
check "quendrile.com prints in order with its exit codes ($expected_order)" \
  test "$expected_order" = "version exit=0 scan exit=0 not-a-folder exit=1 "
rm -f "$work.url" "$work.serve.err" "$work.err" "$work.out"
exit $fail
