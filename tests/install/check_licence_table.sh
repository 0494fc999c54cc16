#!/usr/bin/env bash
# The README's licence table names every library that the built binaries
# link: for each library that a binary needs directly (its DT_NEEDED
# entries, as the loader resolves them), the Debian source package that ships
# it must be named, without its version, in the first column of a row of the
# table. A library added to the build without a row fails here.
#   check_licence_table.sh README BINARY...
set -euo pipefail
readme=$1
shift

if ! command -v dpkg-query >/dev/null || ! command -v readelf >/dev/null; then
  echo "SKIP: dpkg-query or readelf is missing: the libraries' packages cannot be told"
  exit 77
fi

# The first column of the table under "## Licence", in lower case.
libraries=$(awk '/^## Licence/ { inside = 1; next } /^## / { inside = 0 }
                 inside && /^\| / && !/^\|---/ { split($0, cell, "|"); print tolower(cell[2]) }' "$readme")
[ -n "$libraries" ] || { echo "FAIL: $readme has no licence table under '## Licence'"; exit 1; }

# "BINARY NEEDED FILE" for every library of a Debian package that a binary
# needs, FILE as the loader finds it; the build's own library is left out.
needs=()
for binary in "$@"; do
  resolved=$(ldd "$binary")
  for needed in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    file=$(awk -v name="$needed" '$1 == name && $3 ~ /^\// { print $3 }' <<< "$resolved")
    # The loader itself, which ldd shows apart, and the build's library.
    [ -n "$file" ] || continue
    case "$needed" in libdrovan027.so*) continue ;; esac
    needs+=("$(basename "$binary") $needed $file")
  done
done
[ "${#needs[@]}" -gt 0 ] || { echo "FAIL: no library needed by $*"; exit 1; }

# dpkg knows a file under one of its names: with or without /usr, before or
# after its links are followed. One query for all of them.
candidates=()
for need in "${needs[@]}"; do
  file=${need##* }
  real=$(readlink -f "$file")
  candidates+=("$file" "$real" "${file#/usr}" "${real#/usr}")
done
owners=$(dpkg-query -S "${candidates[@]}" 2>/dev/null || true)
owner_of() {
  local real
  real=$(readlink -f "$1")
  for path in "$1" "$real" "${1#/usr}" "${real#/usr}"; do
    awk -v path="$path" -F': ' '$2 == path { split($1, p, ":"); print p[1]; exit }' <<< "$owners" | grep . && return 0
  done
  return 0
}

declare -A source_of
failed=0
checked=0
for need in "${needs[@]}"; do
  read -r binary needed file <<< "$need"
  owner=$(owner_of "$file")
  if [ -z "$owner" ]; then
    echo "FAIL: $binary needs $needed ($file), which no Debian package holds"
    failed=1
    continue
  fi
  [ -n "${source_of[$owner]:-}" ] || source_of[$owner]=$(dpkg-query -W -f='${source:Package}' "$owner")
  source=${source_of[$owner]}
  # gcc-12 is named GCC, opencv OpenCV: the name without its version.
  name=${source%-[0-9]*}
  checked=$((checked + 1))
  if ! grep -qiF -- "$name" <<< "$libraries"; then
    echo "FAIL: $binary needs $needed of the package $owner (source $source): the licence table of $readme names no '$name'"
    failed=1
  fi
done
[ "$failed" = 0 ] && echo "$checked needed libraries checked: each one's package is in the licence table"
exit "$failed"
