#!/bin/sh
# Writes the installer's file lists for the folder it installs: what to put in place, and what
# the uninstaller removes again (exactly these files and folders, never the whole target folder,
# which the user may have pointed at a folder of their own).
#   list-files.sh DIST OUT_INSTALL OUT_UNINSTALL
set -eu
dist=$1 install=$2 uninstall=$3
cd "$dist"
: >"$install"
: >"$uninstall"
find . -mindepth 1 -type d | sed 's|^\./||' | sort | while IFS= read -r d; do
  w=$(printf '%s' "$d" | tr / '\\')
  printf 'CreateDirectory "$INSTDIR\\%s"\n' "$w" >>"$install"
done
find . -type f | sed 's|^\./||' | sort | while IFS= read -r f; do
  w=$(printf '%s' "$f" | tr / '\\')
  sub=$(dirname "$f")
  if [ "$sub" = . ]; then out='$INSTDIR'; else out='$INSTDIR\'$(printf '%s' "$sub" | tr / '\\'); fi
  printf 'SetOutPath "%s"\nFile "%s/%s"\n' "$out" "$dist" "$f" >>"$install"
  printf 'Delete "$INSTDIR\\%s"\n' "$w" >>"$uninstall"
done
# Deepest folders first, each removed only once empty.
find . -mindepth 1 -type d | sed 's|^\./||' | sort -r | while IFS= read -r d; do
  w=$(printf '%s' "$d" | tr / '\\')
  printf 'RMDir "$INSTDIR\\%s"\n' "$w" >>"$uninstall"
done
