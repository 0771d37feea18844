#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it. Extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh run
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build/release tavrin-desktop
exec build/release/tavrin-desktop "$@"
