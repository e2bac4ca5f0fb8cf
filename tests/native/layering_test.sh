#!/usr/bin/env bash
# Each folder of src/ may include only the folders below it in the dependency order.
set -u
src=${1:?src folder}
fail=0
check() {  # folder, forbidden include prefixes...
  local dir=$1; shift
  for bad in "$@"; do
    if hits=$(grep -rnE "#include *\"$bad/" "$src/$dir" 2>/dev/null); then
      echo "$dir must not include $bad/:"; echo "$hits"; fail=1
    fi
  done
}
check platform log scan commands app host
check log scan commands app host
check scan log commands app host history
check history log commands app host
check commands app host/gtk host/http host/webview2
check host/gtk commands scan app host/http host/webview2
check host/http commands scan app host/gtk host/webview2
check host/webview2 commands scan app host/gtk host/http
# host.h is interfaces only
if grep -nE '#include *"' "$src/host/host.h"; then echo "host/host.h must include nothing of ours"; fail=1; fi
# the scan engine stays free of JSON
if grep -rnE '#include *<nlohmann' "$src/scan"; then echo "scan must not include a JSON header"; fail=1; fi
# OS code lives only in the platform backends (platform/linux, platform/win32) and the window
# backends: host/gtk with app/desktop.cpp (the GTK window program), host/webview2 with
# app/desktop_webview2.cpp (the Windows window). Everything else (scan, commands, log, browser
# mode's server, start-up, the portable platform parts) includes no system or toolkit header
# and asks for no operating system by name.
os_headers='#include *<((sys|linux|netinet|arpa|net|wrl|gtk|gdk|gio|webkit2)/[^>]*|(unistd|fcntl|poll|pthread|signal|spawn|dirent|dlfcn|pwd|grp|termios|sched|syscall|mntent|libgen|glob|netdb|ifaddrs|glib[a-z0-9_-]*|(win|ws2|nt|shl|shell|shob|ob|ole|sddl|dwm|bcrypt|io|direct|process|tlhelp32|psapi|userenv|knownfolders|commctrl|aclapi|WebView2)[A-Za-z0-9_]*)\.h)>'
os_names='(^|[^A-Za-z0-9_])(_WIN32|_WIN64|__linux__|__unix__|__APPLE__|__MINGW32__|__MINGW64__)([^A-Za-z0-9_]|$)'
portable=$(find "$src" -type f \( -name '*.cpp' -o -name '*.h' \) \
  ! -path "$src/platform/linux/*" ! -path "$src/platform/win32/*" \
  ! -path "$src/host/gtk/*" ! -path "$src/host/webview2/*" \
  ! -path "$src/app/desktop.cpp" ! -path "$src/app/desktop_webview2.cpp" | sort)
if hits=$(grep -nE "$os_headers" $portable); then
  echo "system headers belong behind src/platform/<os>/ or in a window backend:"; echo "$hits"; fail=1
fi
if hits=$(grep -nE "$os_names" $portable); then
  echo "no operating system by name outside src/platform/<os>/ and the window backends:"; echo "$hits"; fail=1
fi
[ $fail -eq 0 ] && echo "layering ok"
exit $fail
