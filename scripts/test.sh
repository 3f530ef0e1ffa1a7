#!/usr/bin/env bash
# Sets up the machine, builds the station three ways and runs every test:
#   build/       normal build, warnings as errors, all tests
#   build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer, all tests
#   build-tsan/  ThreadSanitizer, the tests labelled "concurrency"
#   build-fuzz/  clang with libFuzzer, ASan and UBSan: every regression input, then each target 20 s
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
bash scripts/setup.sh
jobs="$(nproc)"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

status=0
run() { # run NAME DIR CTEST-ARGS...
    local name="$1" dir="$2"; shift 2
    echo "=== tests: $name"
    if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"; then status=1; fi
}

bash scripts/build.sh build -DQELT_WERROR=ON
run normal build
bash scripts/build.sh build-asan -DQELT_WERROR=ON -DQELT_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
run asan+ubsan build-asan
bash scripts/build.sh build-tsan -DQELT_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
run tsan build-tsan -L concurrency
echo "=== fuzz"
if ! bash scripts/fuzz.sh --ci 20; then status=1; fi
exit $status
