#!/usr/bin/env bash
# Renders every program's manual page, tools/*/*.1, with groff and with man,
# and fails on any warning; each page names the project's version, and
# spotbatch's page describes every option that its --help lists.
#   man_pages_test.sh SOURCE_DIR VERSION SPOTBATCH
set -euo pipefail
source=$1 version=$2 spotbatch=$3

if ! command -v groff >/dev/null; then
  echo "SKIP: groff is not installed (bash scripts/setup.sh installs it)"
  exit 77
fi

failed=0
pages=("$source"/tools/*/*.1)
[ -e "${pages[0]}" ] || { echo "FAIL: no manual pages in $source/tools"; exit 1; }
for page in "${pages[@]}"; do
  program=$(basename "$page" .1)
  [ "$(basename "$(dirname "$page")")" = "$program" ] || { echo "FAIL: $page lies outside tools/$program"; failed=1; }
  warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" 2>&1)
  # man-db's own rendering, as a reader gets the page.
  if command -v man >/dev/null; then
    [ -n "$warnings" ] && warnings+=$'\n'
    warnings+=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -l "$page" 2>&1 >/dev/null | sed 's/^/man: /')
  fi
  if [ -n "$warnings" ]; then
    echo "FAIL: $page:"; echo "$warnings"; failed=1
  fi
  if ! grep -qE "^\.TH ${program^^} 1 \"[^\"]*\" \"Drovan $version\"" "$page"; then
    echo "FAIL: $page: the .TH line does not name Drovan $version"; failed=1
  fi
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" "EXAMPLES?" "SEE ALSO"; do
    grep -qE "^\.SH \"?$section\"?$" "$page" || { echo "FAIL: $page has no $section section"; failed=1; }
  done
done

# Options as --help lists them: every word that starts with - in the
# option column.
options=$("$spotbatch" --help | grep -E '^  +-' | sed -E 's/^ +//; s/  .*//' | grep -oE '(^|[ ,])--?[a-z][a-z-]*' | tr -d ' ,' | sort -u)
page=$source/tools/spotbatch/spotbatch.1
for option in $options; do
  grep -qF -- "$(echo "$option" | sed 's/-/\\-/g')" "$page" || { echo "FAIL: spotbatch.1 does not describe $option"; failed=1; }
done
exit $failed
