#!/usr/bin/env bash
# Installs what is needed, builds Drovan and runs spotpic2 on a real photo
# with a real model, display off. Other files can be given:
#   scripts/run_example.sh [model.mat] [image.jpg]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
data="$root/../shared/data"
model=${1:-$data/models/inriaperson_final.mat}
image=${2:-$data/images/000061.jpg}

bash scripts/setup.sh >/dev/null
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j"$(nproc)" --target spotpic2 >/dev/null
exec build/release/tools/spotpic2 -m "$model" -i "$image" -d 0
