#!/usr/bin/env bash
# Sets up the machine, builds the station and runs every test:
#   build-station/  the station as it ships (static libraries), warnings as errors; only the test
#                   programs labelled "linking", whose faults show only with static libraries
#   build/          normal build, warnings as errors, all tests
#   build-asan/     clang, AddressSanitizer + UndefinedBehaviorSanitizer: all tests but the
#                   multi-station ones; the same tree holds the libFuzzer programs: every regression
#                   input, then each target 20 s
#   build-tsan/     ThreadSanitizer, only the test programs labelled "concurrency"
# The other test builds link the libraries as shared objects, which keeps each tree to a few GB.
# With QELT_CLEAN_BUILDS=1 (CI sets it) each tree is deleted once its stage is done, so the disk
# holds one build at a time.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
marks=("$SECONDS setup") # "SECONDS NAME" as each stage begins
bash scripts/setup.sh
jobs="$(nproc)"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$top/tests/tsan.supp"
# Here a case whose test peer (tests/peers) is missing fails instead of being skipped.
export QELT_REQUIRE_PEERS=1
# The station tree and the normal tree compile the libraries with one command each: their objects
# are shared through the compiler cache whatever the tree's folder is called.
export CCACHE_NOHASHDIR=1
# Builds from scratch (CI) give the test programs one precompiled header; a developer's machine
# keeps its compiler cache for them instead.
pch=()
if [[ "${QELT_CLEAN_BUILDS:-0}" == 1 ]]; then pch=(-DQELT_TEST_PCH=ON); fi

status=0
failures=()
stage() { # stage NAME: a stage begins; its time is listed at the end
    echo "=== $1"
    marks+=("$SECONDS $1")
}
details=""
# The lines of a failed test's output that say what went wrong (assertions, sanitizer reports).
what_failed() { # what_failed DIR TEST
    awk -v name="$2" '
        index($0, " Test: ") && $1 ~ /^[0-9]+\/[0-9]+$/ && substr($0, index($0, " Test: ") + 7) == name { on = 1; next }
        on && /^<end of output>$/ { exit }
        on { print }' "$1/Testing/Temporary/LastTest.log" 2>/dev/null |
        grep -a -A8 -e 'Failure$' -e 'ERROR: AddressSanitizer' -e 'ERROR: LeakSanitizer' -e 'runtime error:' \
            -e 'WARNING: ThreadSanitizer' -e '^\[assert\]' | head -n 40 || true
}
run() { # run NAME DIR CTEST-ARGS...
    local name="$1" dir="$2"; shift 2
    stage "tests: $name"
    if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"; then
        status=1
        local failed="$dir/Testing/Temporary/LastTestsFailed.log"
        if [[ -s "$failed" ]]; then
            while IFS= read -r line; do
                failures+=("$name: ${line#*:}")
                details+="--- $name: ${line#*:}"$'\n'"$(what_failed "$dir" "${line#*:}")"$'\n'
            done < "$failed"
        else
            failures+=("$name: ctest failed")
        fi
    fi
}

done_with() { # done_with DIR: drop a finished build tree when asked to
    if [[ "${QELT_CLEAN_BUILDS:-0}" == 1 ]]; then rm -rf "$1"; fi
}

stage "build: station"
bash scripts/build.sh build-station -DQELT_WERROR=ON -DQELT_BUILD_TESTS=ON -DQELT_LINKING_TESTS_ONLY=ON
run static build-station -L linking --no-tests=error
done_with build-station
stage "build: normal"
bash scripts/build.sh build -DQELT_WERROR=ON -DQELT_SHARED_LIBS=ON "${pch[@]}"
run normal build
done_with build
stage "build: asan+ubsan"
# One clang tree for the sanitized tests and the fuzz programs: the libraries are compiled once for
# both. Its warnings are clang's, the trees above hold the warnings-as-errors line.
mapfile -t fuzz_options < <(bash scripts/fuzz.sh --options)
bash scripts/build.sh build-asan -DQELT_SHARED_LIBS=ON "${fuzz_options[@]}" "${pch[@]}"
# The multi-station tests run in the normal tree only: under the sanitizers every one of their
# stations would be a sanitized process, for code the sanitized unit tests already run.
run asan+ubsan build-asan -LE multistation
stage "fuzz"
fuzzlog="$(mktemp "${TMPDIR:-/tmp}/qelt-fuzz-ci.XXXXXX")"
if ! QELT_FUZZ_BUILD="$top/build-asan" bash scripts/fuzz.sh --ci 20 2>&1 | tee "$fuzzlog"; then
    status=1
    # Each failed target by name, and what its run said: the report's first lines and the input
    # that failed (libFuzzer prints a short one in base64), for a log read from its end.
    mapfile -t failed_targets < <(grep -a -o -e '^fuzz: [a-z0-9_]* FAILED' -e '^fuzz regressions: [a-z0-9_]* FAILED' "$fuzzlog")
    if (( ${#failed_targets[@]} )); then failures+=("${failed_targets[@]}"); else failures+=("fuzz: failed"); fi
    details+="--- fuzz"$'\n'"$(grep -a -e ' FAILED' -e '^SUMMARY' -e 'ERROR: ' -e 'runtime error:' -e '^Base64: ' \
        -e '^artifact_prefix' -e 'Test unit written' "$fuzzlog" | cut -c 1-400 | head -n 60)"$'\n'
fi
rm -f "$fuzzlog"
done_with build-asan
stage "build: tsan"
bash scripts/build.sh build-tsan -DQELT_SHARED_LIBS=ON -DQELT_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug \
    -DQELT_CONCURRENCY_TESTS_ONLY=ON "${pch[@]}"
run tsan build-tsan -L concurrency
done_with build-tsan
# The end of a long log is what a reader sees first: the stages' times and what failed.
marks+=("$SECONDS end")
echo "=== stage times"
for ((i = 0; i + 1 < ${#marks[@]}; i++)); do
    printf '  %5d s  %s\n' $(( ${marks[i+1]%% *} - ${marks[i]%% *} )) "${marks[i]#* }"
done
echo "  total ${SECONDS} s"
if (( ${#failures[@]} )); then
    if [[ -n "$details" ]]; then
        echo "=== what the failed tests said"
        printf '%s' "$details"
    fi
    echo "=== failed"
    printf '  %s\n' "${failures[@]}"
fi
exit $status
