#!/usr/bin/env bash
# Sources spotbatch's bash completion and checks what it offers, in a scratch
# folder holding two files and a folder: every option of --help and nothing
# else for "-", files after the options that take a file, folders only after
# --draw, nothing after a number's option.
#   completion_test.sh COMPLETION_FILE SPOTBATCH WORK_DIR
set -uo pipefail
completion=$1 spotbatch=$2 work=$3

rm -rf "$work" && mkdir -p "$work/sub" && touch "$work/a.mat" "$work/b.jpg"
cd "$work" || exit 1
# shellcheck source=/dev/null
source "$completion"

failed=0
# complete WORD...: what the completion offers for the last word, sorted,
# on one line.
complete_words() {
  COMP_WORDS=(spotbatch "$@")
  COMP_CWORD=$#
  COMP_LINE="spotbatch $*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _spotbatch
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'
}
expect() {
  local wanted=$1; shift
  local got
  got=$(complete_words "$@")
  if [ "$got" != "$wanted" ]; then
    echo "FAIL: spotbatch $* <TAB>: got '$got', expected '$wanted'"
    failed=1
  fi
}

help_options=$("$spotbatch" --help | grep -E '^  +-' | sed -E 's/^ +//; s/  .*//' | grep -oE '(^|[ ,])--?[a-z][a-z-]*' | tr -d ' ,' | sort |
  tr '\n' ' ' | sed 's/ $//')
[ -n "$help_options" ] || { echo "FAIL: no options in spotbatch --help"; exit 1; }

#      offered                  words
expect "$help_options"          -
expect "--draw"                 --dr
expect "--max-side --model"     --m
expect "a.mat"                  -m a
expect "a.mat b.jpg sub"        --model ""
expect "a.mat b.jpg sub"        -o ""
expect "b.jpg"                  --list b
expect "sub"                    --draw ""
expect "sub"                    -m a.mat --draw s
expect "sub"                    --draw=
expect "a.mat"                  --model=a
expect "sub"                    --draw = s
expect "sub"                    --draw =
expect "a.mat b.jpg sub"        --output =
expect ""                       -t ""
expect ""                       --every 1
expect ""                       --stream-timeout ""
expect "csv jsonl"              --format ""
expect "csv"                    --format c
expect "a.mat b.jpg sub"        -m a.mat ""
expect "b.jpg"                  -m a.mat -r b
exit $failed
