#!/usr/bin/env bash
# Checks the library search paths (RPATH and RUNPATH) of every ELF file under the given folders (a
# build tree, an install prefix): an empty entry or a relative one loads libraries from the folder a
# program is started in, and a folder that others may write lets them put a library there.
#   bash scripts/check_runpath.sh <folder> ...
# An entry may be absolute or start with $ORIGIN (the file's own folder); the folder it names (or,
# while it does not exist, the nearest one above it) must not be writable by others, and no folder
# above it writable by others without the sticky bit (which would let them replace it). Fails
# naming each file and entry that breaks this.
set -euo pipefail

# others_may_write <folder>: prints why when others may put a file into the folder or replace it.
others_may_write() {
  local d=$1 mode
  while [ ! -e "$d" ]; do d=$(dirname "$d"); done
  d=$(readlink -f "$d")
  mode=$(stat -c '%a' "$d")
  if (( 8#$mode & 8#0002 )); then
    echo "$d is writable by others"
    return 0
  fi
  while [ "$d" != / ]; do
    d=$(dirname "$d")
    mode=$(stat -c '%a' "$d")
    if (( (8#$mode & 8#0002) && !(8#$mode & 8#1000) )); then
      echo "$d above it is writable by others"
      return 0
    fi
  done
  return 1
}

# judge <file> <entry>: prints what is wrong with one entry of the file's search path.
judge() {
  local file=$1 entry=$2 dir rest why
  case $entry in
    '') echo "an empty entry (the current folder)"; return ;;
    '$ORIGIN'* | '${ORIGIN}'*)
      rest=${entry#*ORIGIN}
      dir=$(dirname "$(readlink -f "$file")")${rest#\}} ;;
    /*) dir=$entry ;;
    *) echo "a relative entry (taken from the current folder)"; return ;;
  esac
  if why=$(others_may_write "$dir"); then echo "$why"; fi
}

[ $# -gt 0 ] || { echo "usage: $0 <folder> ..." >&2; exit 2; }
failed=0 checked=0
while IFS= read -r -d '' file; do
  magic=
  IFS= read -r -n 4 magic <"$file" 2>/dev/null || true
  [ "$magic" = $'\x7fELF' ] || continue
  checked=$((checked + 1))
  # "Library runpath: [a:b]" or "Library rpath: [a:b]"
  while IFS= read -r line; do
    paths=${line#*: \[}
    paths=${paths%\]}
    IFS=: read -r -a entries <<<"$paths:"
    reported=()
    for entry in "${entries[@]}"; do
      why=$(judge "$file" "$entry")
      if [ -n "$why" ]; then
        failed=1
        # Each wrong entry once, however often it stands there.
        [[ " ${reported[*]-} " == *" <$entry> "* ]] && continue
        reported+=("<$entry>")
        echo "$file: the library search path [$paths] has '$entry': $why"
      fi
    done
  done < <(readelf -d "$file" 2>/dev/null | grep -E '\((RPATH|RUNPATH)\)' || true)
done < <(find "$@" -type f ! -name '*.o' ! -name '*.a' ! -name '*.gch' -print0)
if [ "$failed" = 0 ]; then
  echo "library search paths: $checked ELF files under $*, none with an empty, relative or writable entry"
fi
exit "$failed"
