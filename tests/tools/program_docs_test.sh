#!/usr/bin/env bash
# The programs' documents agree with the programs:
# - every option of spotbatch's --help has an entry of its own in the
#   OPTIONS of spotbatch.1 and a row in the README's table of spotbatch's
#   options, and neither documents an option that --help lacks (the bash
#   completion is held to the same list by completion_test.sh);
# - every environment variable that the sources read (a "DROVAN_..." or
#   "SPOT..._..." string in detector/, which every detecting program reads,
#   or in tools/PROGRAM/) has an entry in PROGRAM's ENVIRONMENT and is named
#   in the README, and spotbatch's --help names spotbatch's.
#   program_docs_test.sh SOURCE_DIR SPOTBATCH
set -euo pipefail
source=$1 spotbatch=$2
readme=$source/README.md
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# Options in an option column: words that start with one or two hyphens and
# a letter, one per line ("-" alone, standard input, is not an option).
options_in() { grep -oE '(^|[ ,"`])--?[a-z][a-z-]*' | tr -d ' ,"`' | sort -u; }
# The lines of a man page's section, without the heading.
section() { awk -v name="$2" '/^\.SH / { inside = ($0 == ".SH " name || $0 == ".SH \"" name "\""); next }
                               inside' "$1"; }

help=$("$spotbatch" --help)
help_options=$(grep -E '^  +-' <<< "$help" | sed -E 's/^ +//; s/  .*//' | options_in)
[ -n "$help_options" ] || { echo "FAIL: no options in spotbatch --help"; exit 1; }

# The head line of every entry (the line after .TP) of the OPTIONS section,
# with groff's hyphens made plain.
page_options=$(section "$source/tools/spotbatch/spotbatch.1" OPTIONS | awk 'head { print; head = 0 } /^\.TP/ { head = 1 }' |
  sed 's/\\-/-/g' | options_in)
# The first column of the table that follows "### spotbatch", up to its end.
readme_options=$(awk '/^### spotbatch$/ { inside = 1; next } /^#/ { inside = 0 }
                      inside && /^\| `/ { split($0, cell, "|"); print cell[2] }' "$readme" | options_in)
[ -n "$readme_options" ] || fail "README.md has no table of spotbatch's options under '### spotbatch'"

compare() {  # compare WHAT DOCUMENTED
  local missing extra
  missing=$(comm -23 <(echo "$help_options") <(echo "$2"))
  extra=$(comm -13 <(echo "$help_options") <(echo "$2"))
  [ -z "$missing" ] || fail "$1 has no entry for the options of --help:" $missing
  [ -z "$extra" ] || fail "$1 documents options that --help does not list:" $extra
}
compare "tools/spotbatch/spotbatch.1 (OPTIONS)" "$page_options"
compare "README.md (the table of spotbatch's options)" "$readme_options"

variables_in() {
  grep -rhoE '"(DROVAN|SPOT[A-Z]*)_[A-Z_]+"' --include='*.cpp' --include='*.h' --include='*.hpp' "$@" | tr -d '"' | sort -u
}
library_variables=$(variables_in "$source/detector")
[ -n "$library_variables" ] || fail "no environment variable found in $source/detector"
for program in spotpic2 spotclip spotbatch; do
  page=$source/tools/$program/$program.1
  environment=$(section "$page" ENVIRONMENT)
  for variable in $library_variables $(variables_in "$source/tools/$program"); do
    grep -qxE "\.B $variable" <<< "$environment" || fail "$program.1 has no entry for $variable in its ENVIRONMENT"
    grep -qF "$variable" "$readme" || fail "README.md does not name $variable"
    if [ "$program" = spotbatch ]; then
      grep -qF "$variable" <<< "$help" || fail "spotbatch --help does not name $variable"
    fi
  done
done

[ "$failed" = 0 ] && echo "spotbatch's $(wc -l <<< "$help_options") options and the environment variables are documented alike"
exit "$failed"
