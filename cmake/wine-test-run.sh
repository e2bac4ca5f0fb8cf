#!/usr/bin/env bash
# Runs a Windows test program under Wine for CTest and the tests' discovery:
# `wine-test-run.sh PREFIX PROGRAM ARGS...` (see wine-run.sh).
# Now and then Wine ends a program at once, with a failing status and not a byte printed, before
# the program's own code runs (seen once in about a thousand starts, never reproduced on demand).
# Such a start is made once more, and says so; a program that ran and failed, or that printed
# anything at all, is never started again.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for attempt in 1 2; do
  started=$SECONDS
  bash "$here/wine-run.sh" "$@" >"$out" 2>"$err"
  rc=$?
  if ((rc == 0 || attempt == 2 || SECONDS - started > 1)) || [[ -s $out || -s $err ]]; then
    break
  fi
  echo "wine-test-run: $2 ended with status $rc before printing anything; starting it once more" >&2
done
cat "$out"
cat "$err" >&2
exit "$rc"
