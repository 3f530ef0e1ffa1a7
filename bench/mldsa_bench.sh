#!/usr/bin/env bash
# ML-DSA-65 of our own beside @noble/post-quantum in one run: operations per second, p50 and p99
# of key generation, signing a 32-byte challenge and a 92 KB message, and verification, and the
# ratio. Needs the release build in build-bench/ (scripts/bench.sh) and tests/peers/node_modules.
# Environment: QELT_BENCH_BUILD (build tree, default build-bench).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
build="${QELT_BENCH_BUILD:-build-bench}"
if [ ! -x "$build/bench/mldsa_bench" ]; then
    echo "mldsa_bench: $build/bench/mldsa_bench is missing; run scripts/bench.sh first" >&2
    exit 1
fi
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
"$build/bench/mldsa_bench" --benchmark_format=json >"$out"
node bench/mldsa_noble_bench.mjs "$out"
