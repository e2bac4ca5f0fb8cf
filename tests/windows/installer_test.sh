#!/usr/bin/env bash
# The installer's round trip under Wine, in a Wine prefix of its own: a silent install into the
# user's programs folder, the installed program answering --version, the shortcut and the apps
# entry in place, the Explorer menu entry that the program added removed by a silent uninstall
# (another program's entry left alone), and nothing left but the log folder.
#   installer_test.sh DIST_FOLDER [WORK_FOLDER]
# Exits 77 (skipped) when wine or makensis is missing.
set -euo pipefail
dist=$(cd "${1:?folder of the Windows program}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=${2:-$(mktemp -d)}
command -v makensis >/dev/null && command -v wine >/dev/null || { echo "wine or makensis missing"; exit 77; }

mkdir -p "$work"
work=$(cd "$work" && pwd)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEARCH=win64
# No desktop menu files on the build machine, no dialog about Mono or Gecko.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
rm -rf "$WINEPREFIX"
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineboot -i >/dev/null 2>&1
wineserver -w

fail() { echo "FAIL: $*" >&2; exit 1; }
winpath() { wine cmd /c "echo $1" 2>/dev/null | tr -d '\r'; }
unixpath() { winepath -u "$1" 2>/dev/null; }
reg_query() { wine reg query "$@" 2>/dev/null | tr -d '\r'; }
reg_exists() { wine reg query "$1" >/dev/null 2>&1; }

makensis -V2 -DDIST="$dist" -DOUTFILE="$work/Quendrile-setup.exe" "$here/../../installer/quendrile.nsi"

local_app=$(winpath '%LOCALAPPDATA%')
target="$local_app\\Programs\\Quendrile"
target_unix=$(unixpath "$target")
wine "$work/Quendrile-setup.exe" /S
wineserver -w
[[ -f "$target_unix/quendrile.exe" ]] || fail "quendrile.exe not installed in $target_unix"
for f in $(cd "$dist" && find . -type f); do
  cmp -s "$dist/$f" "$target_unix/$f" || fail "$f differs from the built one"
done

version=$(wine "$target\\quendrile.exe" --version 2>/dev/null | tr -d '\r')
[[ "$version" == *"Quendrile 0.2.0"* ]] || fail "--version from the installed folder said: $version"

key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\com.morvalent.quendrile'
entry=$(reg_query "$key")
[[ "$entry" == *"DisplayName"*"Quendrile"* ]] || fail "no apps entry: $entry"
[[ "$entry" == *"UninstallString"*"uninstall.exe"* ]] || fail "the apps entry has no uninstaller: $entry"
# The size the apps list shows: the installed folder's, in KiB.
size_kib=$(sed -n 's/.*EstimatedSize[[:space:]]*REG_DWORD[[:space:]]*0x\([0-9a-fA-F]*\).*/\1/p' <<<"$entry")
folder_kib=$(du -sk "$target_unix" | cut -f1)
[[ -n "$size_kib" ]] && (( 16#$size_kib * 10 >= folder_kib * 9 && 16#$size_kib * 10 <= folder_kib * 11 )) ||
  fail "EstimatedSize ${size_kib:-missing} (hex KiB) is not the folder's $folder_kib KiB: $entry"
shortcut=$(unixpath "$(winpath '%APPDATA%')\\Microsoft\\Windows\\Start Menu\\Programs\\Quendrile.lnk")
[[ -f "$shortcut" ]] || fail "no Start menu shortcut at $shortcut"

# The menu entry as the program writes it, on two targets; the third belongs to another copy.
exe="$target\\quendrile.exe"
for class in 'Directory' 'Drive'; do
  wine reg add "HKCU\\Software\\Classes\\$class\\shell\\Quendrile" /ve /d "Analyze with Quendrile" /f >/dev/null 2>&1
  wine reg add "HKCU\\Software\\Classes\\$class\\shell\\Quendrile\\command" /ve /d "\"$exe\" \"%1\"" /f >/dev/null 2>&1
done
wine reg add 'HKCU\Software\Classes\Directory\Background\shell\Quendrile\command' /ve \
  /d '"C:\Elsewhere\quendrile.exe" "%V"' /f >/dev/null 2>&1
# Logs and the web view's profile, as a run leaves them.
logs=$(unixpath "$local_app\\Quendrile")
mkdir -p "$logs/WebView2/Default"
echo "Quendrile 0.2.0 started" >"$logs/quendrile.log"
# A file of the user's own in the program folder is not the uninstaller's to delete.
echo mine >"$target_unix/notes.txt"

wine "$target\\uninstall.exe" /S
wineserver -w
# The uninstaller runs from a copy in the temp folder; give it its moment to finish.
for _ in $(seq 50); do [[ -f "$target_unix/quendrile.exe" ]] || break; sleep 0.2; done

[[ ! -e "$target_unix/quendrile.exe" && ! -e "$target_unix/uninstall.exe" ]] || fail "program files left in $target_unix"
[[ -f "$target_unix/notes.txt" ]] || fail "the user's own file was deleted"
rm "$target_unix/notes.txt"
rmdir "$target_unix" 2>/dev/null || fail "more left in $target_unix: $(ls -A "$target_unix")"
! reg_exists "$key" || fail "the apps entry is still there"
[[ ! -e "$shortcut" ]] || fail "the Start menu shortcut is still there"
for class in 'Directory' 'Drive'; do
  ! reg_exists "HKCU\\Software\\Classes\\$class\\shell\\Quendrile" || fail "the $class menu entry is still there"
done
reg_exists 'HKCU\Software\Classes\Directory\Background\shell\Quendrile\command' ||
  fail "another copy's menu entry was removed"
[[ -f "$logs/quendrile.log" ]] || fail "the log was removed"
[[ ! -e "$logs/WebView2" ]] || fail "the web view's profile was left"
[[ "$(ls -A "$logs")" == "quendrile.log" ]] || fail "more than the log left in $logs: $(ls -A "$logs")"
echo "installer round trip ok"
