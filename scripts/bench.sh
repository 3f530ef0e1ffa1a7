#!/usr/bin/env bash
# Builds and runs every benchmark under bench/ (release build in build-bench/).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
bash scripts/setup.sh
bash scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DQELT_BUILD_TESTS=OFF -DQELT_BUILD_BENCH=ON
for b in build-bench/bench/*_bench; do
    [ -x "$b" ] || continue
    echo "=== $(basename "$b")"
    "$b" "$@"
done
