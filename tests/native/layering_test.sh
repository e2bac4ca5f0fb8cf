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
check platform log scan commands lib host
check log scan commands lib host
check scan log commands lib host history
check history log commands lib host
check commands lib host/gtk host/http host/webview2
check host/gtk commands scan lib host/http host/webview2
check host/http commands scan lib host/gtk host/webview2
check host/webview2 commands scan lib host/gtk host/http
# host.h is interfaces only
if grep -nE '#include *"' "$src/host/host.h"; then echo "host/host.h must include nothing of ours"; fail=1; fi
# the scan engine stays free of JSON
if grep -rnE '#include *<nlohmann' "$src/scan"; then echo "scan must not include a JSON header"; fail=1; fi
# platform-specific code lives only under platform/<os>/ and host/<kind>/
if grep -rnE '#if(def)? *_WIN32|defined\(_WIN32\)' "$src/scan" "$src/commands" "$src/log" "$src/history"; then echo "no _WIN32 in scan, commands, log or history"; fail=1; fi
[ $fail -eq 0 ] && echo "layering ok"
exit $fail
