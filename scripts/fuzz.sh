#!/usr/bin/env bash
# Fuzzing with libFuzzer (clang, ASan, UBSan with float-cast-overflow), in build-fuzz/ or in the
# tree QELT_FUZZ_BUILD names; a tree already configured with QELT_FUZZ=ON (the test script's
# sanitizer tree, which also holds the tests) is built as it is.
#   scripts/fuzz.sh TARGET SECONDS   run one target (e.g. history_row) for SECONDS, locally
#   scripts/fuzz.sh --regressions    run every stored regression input once through its target
#   scripts/fuzz.sh --all SECONDS    run every target for SECONDS, as many at once as there are cores
#   scripts/fuzz.sh --ci SECONDS     the two above in turn (the CI step)
#   scripts/fuzz.sh --options        the CMake options of a fuzz tree, one a line
# Inputs found during a run go to a temporary folder, never into the source tree; a crash input is
# kept in that folder and its path printed.
# regressions-pending/<target>/ holds inputs of faults whose fix has not landed yet: they are not run,
# and --all leaves out a target that has any (it would only find them again). When the fix lands,
# move them to regressions/<target>/.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${QELT_FUZZ_BUILD:-$top/build-fuzz}"
fuzzdir="$top/tests/fuzz"
jobs="$(nproc)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

build_fuzz() {
    if ! grep -qx 'QELT_FUZZ:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
        cmake -S "$top" -B "$build" -G Ninja "${fuzz_options[@]}" -DQELT_BUILD_TESTS=OFF >/dev/null
    fi
    cmake --build "$build" -j "$jobs" 2>&1 | grep -v -e 'warning:' -e 'note:' | tail -n 5
    [ "${PIPESTATUS[0]}" -eq 0 ]
}

# The configuration of a fuzz tree: clang, the libraries optimised, with assertions and line tables.
fuzz_options=(-DQELT_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only"
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14)

targets() {
    local src
    for src in "$fuzzdir"/*_fuzz.cpp; do
        [ -e "$src" ] || continue
        basename "$src" _fuzz.cpp
    done
}

# run_regressions: every file under regressions/<target>/ once; prints each failing input.
run_regressions() {
    local status=0 t inputs work
    for t in $(targets); do
        [ -d "$fuzzdir/regressions/$t" ] || continue
        mapfile -t inputs < <(find "$fuzzdir/regressions/$t" -type f | sort)
        [ "${#inputs[@]}" -gt 0 ] || continue
        echo "=== fuzz regressions: $t (${#inputs[@]} inputs)"
        work="$(mktemp -d "${TMPDIR:-/tmp}/qelt-fuzz-$t.XXXXXX")"
        if (cd "$work" && "$build/tests/fuzz/${t}_fuzz" -runs=1 "${inputs[@]}" >"$work/log" 2>&1); then
            rm -rf "$work"
        else
            tail -n 60 "$work/log"
            echo "fuzz regressions: $t FAILED (log in $work/log)"
            status=1
        fi
    done
    return $status
}

# run_one TARGET SECONDS [quiet]: fuzz from the seed corpus and the regression inputs.
run_one() {
    local t="$1" seconds="$2" quiet="${3:-}" work
    local bin="$build/tests/fuzz/${t}_fuzz"
    [ -x "$bin" ] || { echo "fuzz: no target $t"; return 1; }
    work="$(mktemp -d "${TMPDIR:-/tmp}/qelt-fuzz-$t.XXXXXX")"
    mkdir -p "$work/corpus"
    local seeds=()
    [ -d "$fuzzdir/corpus/$t" ] && seeds+=("$fuzzdir/corpus/$t")
    [ -d "$fuzzdir/regressions/$t" ] && seeds+=("$fuzzdir/regressions/$t")
    local args=(-max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -max_len=8192
        -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "${seeds[@]}")
    if [ -n "$quiet" ]; then
        if (cd "$work" && "$bin" "${args[@]}" >"$work/log" 2>&1); then
            echo "fuzz: $t ok ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$') runs," \
                "$(grep -o 'cov: [0-9]*' "$work/log" | tail -n 1))"
            rm -rf "$work"
        else
            echo "fuzz: $t FAILED (inputs and log kept in $work)"
            tail -n 60 "$work/log"
            return 1
        fi
    else
        (cd "$work" && "$bin" "${args[@]}") || { echo "fuzz: $t FAILED (inputs kept in $work)"; return 1; }
        echo "fuzz: corpus of this run in $work/corpus"
    fi
}

run_all() {
    local seconds="$1" status=0 t pids=() names=() i
    for t in $(targets); do
        if [ -n "$(find "$fuzzdir/regressions-pending/$t" -type f 2>/dev/null | head -n 1)" ]; then
            echo "fuzz: $t left out: inputs in regressions-pending/$t wait for their fix"
            continue
        fi
        # Never more runs at once than there are cores.
        while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
        run_one "$t" "$seconds" quiet &
        pids+=($!); names+=("$t")
    done
    for i in "${!pids[@]}"; do
        wait "${pids[$i]}" || status=1
    done
    return $status
}

case "${1:-}" in
    --options) printf '%s\n' "${fuzz_options[@]}" ;; # one a line, for the test script's tree
    --regressions) build_fuzz; run_regressions ;;
    --all) build_fuzz; run_all "${2:?seconds}" ;;
    --ci)
        build_fuzz
        status=0
        run_regressions || status=1
        run_all "${2:-20}" || status=1
        exit $status ;;
    ""|-h|--help) sed -n '2,8p' "$0"; exit 2 ;;
    *) build_fuzz; run_one "$1" "${2:?seconds}" ;;
esac
