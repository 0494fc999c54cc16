#!/usr/bin/env bash
# Prints the README's table of models, as spotmodel info --json describes
# them: one Markdown row per model file, in the order given (by default every
# .mat file of ../shared/data/models beside the repository, by name).
#   scripts/model_table.sh [MODEL.mat ...]
# SPOTMODEL names the spotmodel program (default: the one of build/release).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
spotmodel=${SPOTMODEL:-$root/build/release/tools/spotmodel}
if [ ! -x "$spotmodel" ]; then
  echo "model_table.sh: no spotmodel at $spotmodel; build it first (or set SPOTMODEL)" >&2
  exit 2
fi
if [ $# -eq 0 ]; then
  shopt -s nullglob
  export LC_COLLATE=C
  set -- "$root"/../shared/data/models/*.mat
  if [ $# -eq 0 ]; then
    echo "model_table.sh: no models in $root/../shared/data/models" >&2
    exit 2
  fi
fi

echo "| File | Class | Year | Components | Cell size | Threshold |"
echo "|---|---|---|---|---|---|"
for model in "$@"; do
  "$spotmodel" info "$model" --json | /usr/bin/python3 -c '
import json, os, sys
info = json.load(sys.stdin)
cell = lambda text: str(text).replace("|", "\\|")
print("| {} | {} | {} | {} | {} | {:.6g} |".format(
    cell(os.path.basename(sys.argv[1])), cell(info["class"]), cell(info["year"]),
    len(info["components"]), info["cell_size"], info["threshold"]))
' "$model"
done
