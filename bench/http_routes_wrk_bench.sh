#!/usr/bin/env bash
# Two routes of the station's HTTP API that read the database, beside a cheap one, measured with
# wrk: POST /history/page and POST /rfid/card/list (a page of 10 from 10 000 stored sessions, the
# newest with their metric samples, and 1 000 stored cards) beside GET /cp/list.
#
# Starts the real station (release build in build-bench/, a scratch host tree, a minimal
# configuration, its API on a free loopback port) once to create its database, seeds the two
# tables with the sqlite3 tool while it is stopped, starts it again and checks that each route
# answers a full page. Then `wrk --latency` at 32 and 500 keep-alive connections, the routes in
# turn, for several rounds; the table shows the median over the rounds of requests/s, p50 and p99.
#
# With QELT_BENCH_BASELINE set to another qelt-station binary (an older build, say), that station
# runs beside the first on a copy of the same seeded database, and every round measures both one
# after the other, so that the load of a shared machine falls on both alike.
#
# Traffic goes to 127.0.0.1 only; about 20 s per round and station; everything it starts is
# stopped on exit.
#
# Usage: bash bench/http_routes_wrk_bench.sh [SECONDS_PER_RUN [ROUNDS]]   (defaults 5 and 3)
# Environment: QELT_BENCH_BUILD (build tree, default build-bench), QELT_BENCH_STATION (a built
# qelt-station to measure instead of building one), QELT_BENCH_BASELINE (binary).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

duration="${1:-5}"
rounds="${2:-3}"
if ! [[ "$duration" =~ ^[0-9]+$ ]] || [ "$duration" -lt 1 ] || [ "$duration" -gt 10 ] ||
    ! [[ "$rounds" =~ ^[0-9]+$ ]] || [ "$rounds" -lt 1 ] || [ "$rounds" -gt 9 ]; then
    echo "usage: $0 [SECONDS_PER_RUN 1..10 [ROUNDS 1..9]]" >&2
    exit 2
fi
connections=(32 500)
sessions=10000
cards=1000
page=10
# The newest sessions (those the pages show) carry metric samples of this size [bytes], as a
# session's stored samples are.
blob_sessions=100
blob_bytes=8192
build="${QELT_BENCH_BUILD:-build-bench}"
baseline_bin="${QELT_BENCH_BASELINE:-}"

for tool in wrk curl sqlite3 python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "http_routes_wrk_bench: $tool is missing; run scripts/setup.sh" >&2
        exit 1
    fi
done
if [ -n "$baseline_bin" ] && [ ! -x "$baseline_bin" ]; then
    echo "http_routes_wrk_bench: QELT_BENCH_BASELINE=$baseline_bin is not an executable" >&2
    exit 1
fi

station_bin="${QELT_BENCH_STATION:-}"
if [ -z "$station_bin" ]; then
    if [ ! -f "$build/build.ninja" ]; then
        cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELT_BUILD_TESTS=OFF \
            -DQELT_BUILD_BENCH=ON >/dev/null
    fi
    jobs=$(nproc)
    [ "$jobs" -gt 8 ] && jobs=8
    cmake --build "$build" -j "$jobs" --target qelt-station >/dev/null
    station_bin="$top/$build/qelt-station"
elif [ ! -x "$station_bin" ]; then
    echo "http_routes_wrk_bench: QELT_BENCH_STATION=$station_bin is not an executable" >&2
    exit 1
fi

scratch="$(mktemp -d "${TMPDIR:-/tmp}/qelt-routes-bench-XXXXXX")"
declare -A pid=()
cleanup() {
    for p in "${pid[@]}"; do
        kill -TERM "$p" 2>/dev/null || true
    done
    for p in "${pid[@]}"; do
        wait "$p" 2>/dev/null || true
    done
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# No station outlives the benchmark, whatever happens to this script.
limit=$((60 + rounds * ${#connections[@]} * 3 * 2 * (duration + 2)))

# start NAME BINARY: the station in $scratch/NAME (its own host tree, configuration and database).
start() {
    local dir="$scratch/$1"
    mkdir -p "$dir/host" "$dir/work"
    if [ ! -f "$dir/work/config.json" ]; then
        cat > "$dir/work/config.json" <<'JSON'
{
  "version": "1.0",
  "services": { "http": { "ip": "127.0.0.1" } }
}
JSON
        chmod 600 "$dir/work/config.json"
    fi
    : > "$dir/station.log"
    (
        cd "$dir/work"
        QELT_HOST_ROOT="$dir/host" QELT_HTTP_PORT=0 QELT_MACHINE_SERIAL=BENCH-STATION-0001 \
            exec timeout -s TERM "$limit" "$2" --config ./config.json --db ./database
    ) >"$dir/station.log" 2>&1 &
    pid[$1]=$!
}
stop() {
    kill -TERM "${pid[$1]}" 2>/dev/null || true
    wait "${pid[$1]}" 2>/dev/null || true
    unset "pid[$1]"
}
# The port the station of NAME reports once it listens.
port_of() {
    local port="" step
    for step in $(seq 1 300); do
        port="$(sed 's/\x1b\[[0-9;]*m//g' "$scratch/$1/station.log" |
            grep -o 'HTTP server listens on 127\.0\.0\.1:[0-9]*' | head -n1 | sed 's/.*://' || true)"
        [ -n "$port" ] && break
        sleep 0.1
    done
    if [ -z "$port" ]; then
        echo "http_routes_wrk_bench: station $1 did not start" >&2
        tail -n 20 "$scratch/$1/station.log" >&2
        exit 1
    fi
    echo "$port"
}

# A first start creates the database with every table and column.
start station "$station_bin"
port_of station >/dev/null
stop station

now_ms=$(($(date +%s) * 1000))
sqlite3 "$scratch/station/work/database" <<SQL
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $sessions)
INSERT INTO charging_reports (start_timestamp, stop_timestamp, charging_time, rfid_uid, token, start_energy,
    stop_energy, evse_id, auth_by, strategy_info_avail, eko_energy, eko_time, normal_energy, normal_time,
    boost_energy, boost_time, sent, connector_id, stop_reason, stop_actor, transaction_id, internal_id,
    evse_internal_id, price_per_kwh, fee_per_session, fee_currency, fee_occupancy_after_charging_done,
    fee_occupancy_after_charging_done_sec, fee_occupancy_after_session_start,
    fee_occupancy_after_session_start_sec, metrics_blob, metrics_format, metrics_version, metrics_sample_count)
SELECT $now_ms - (i * 3600000), $now_ms - (i * 3600000) + 2700000, 2700000, printf('04A1B2C3%06d', i), '',
    1000.0 * i, 1000.0 * i + 11000.0, '1001', 'rfid', 1, 0.0, 0, 11000.0, 2700, 0.0, 0, 1, 1,
    'ev_disconnected', 'ev', printf('tx-%d', i), printf('%d', 500000 + i), '1001', 0.25, 0.0, 'EUR', 0.0, 0,
    0.0, 0, CASE WHEN i > $sessions - $blob_sessions THEN hex(randomblob($blob_bytes / 2)) ELSE '' END,
    'cjson-gz-b64', 1, 2000
FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $cards)
INSERT INTO rfid_cards (uid, name, added_at, expire_at, last_use_at, last_session_energy, overall_energy,
    expires, suspended, updated, uuid, sync_version, card_technology, desfire_version)
SELECT printf('04B1C2D3%06d', i), printf('Card %d', i), $now_ms - i * 60000, 0, $now_ms - i * 1000, 11000,
    11000 * i, 0, 0, 0, printf('%d', 600000 + i), i, 'uid_only', ''
FROM n;
COMMIT;
SQL

stations=(station)
start station "$station_bin"
if [ -n "$baseline_bin" ]; then
    mkdir -p "$scratch/baseline/work"
    cp "$scratch/station/work/config.json" "$scratch/baseline/work/"
    sqlite3 "$scratch/station/work/database" ".backup '$scratch/baseline/work/database'"
    start baseline "$baseline_bin"
    stations+=(baseline)
fi
declare -A port=()
for s in "${stations[@]}"; do
    port[$s]="$(port_of "$s")"
done

routes=(cp_list history_page card_list)
declare -A route_path=([cp_list]=/cp/list [history_page]=/history/page [card_list]=/rfid/card/list)
declare -A route_body=([cp_list]="" [history_page]="{\"offset\":0,\"limit\":$page}"
    [card_list]="{\"offset\":0,\"limit\":$page}")
declare -A route_title=([cp_list]="GET /cp/list" [history_page]="POST /history/page"
    [card_list]="POST /rfid/card/list")
for r in "${routes[@]}"; do
    if [ -n "${route_body[$r]}" ]; then
        cat > "$scratch/$r.lua" <<LUA
wrk.method = "POST"
wrk.body = '${route_body[$r]}'
wrk.headers["Content-Type"] = "application/json"
LUA
    else
        echo 'wrk.method = "GET"' > "$scratch/$r.lua"
    fi
done

# Each route must answer a full page, or the figures say nothing.
for s in "${stations[@]}"; do
    for r in history_page card_list; do
        answer="$(curl -sS --max-time 5 -H 'Content-Type: application/json' -d "${route_body[$r]}" \
            "http://127.0.0.1:${port[$s]}${route_path[$r]}")"
        count="$(python3 -c 'import json,sys; a=json.load(sys.stdin); print(len(a.get("records", a.get("rfid_cards", []))))' \
            <<<"$answer")"
        if [ "$count" != "$page" ]; then
            echo "http_routes_wrk_bench: $s answers ${route_path[$r]} with $count entries, not $page:" >&2
            echo "$answer" | head -c 600 >&2
            exit 1
        fi
    done
done
echo "Stored: $sessions sessions (the newest $blob_sessions with $blob_bytes bytes of metric samples each), $cards cards;"
echo "pages of $page from offset 0."

# One wrk run; prints "REQUESTS_PER_S P50_MS P99_MS ERRORS".
run_wrk() { # URL SCRIPT CONNECTIONS SECONDS
    local threads=4
    [ "$3" -lt "$threads" ] && threads="$3"
    wrk -t"$threads" -c"$3" -d"$4s" --timeout 5s --latency -s "$2" "$1" | awk -f "$top/bench/wrk_summary.awk"
}

for s in "${stations[@]}"; do
    for r in "${routes[@]}"; do
        run_wrk "http://127.0.0.1:${port[$s]}${route_path[$r]}" "$scratch/$r.lua" 8 1 >/dev/null
    done
done

# Rounds alternate the stations and the routes, so slow spells of the machine spread over all.
results="$scratch/results"
: > "$results"
for round in $(seq 1 "$rounds"); do
    for n in "${connections[@]}"; do
        for r in "${routes[@]}"; do
            for s in "${stations[@]}"; do
                echo "$s $r $n $(run_wrk "http://127.0.0.1:${port[$s]}${route_path[$r]}" "$scratch/$r.lua" "$n" \
                    "$duration")" >> "$results"
            done
        done
    done
done

echo "wrk ${duration} s per run, $rounds rounds, keep-alive connections from 127.0.0.1; medians over the rounds (latency in ms)"
printf '%-9s %-21s %5s | %10s %9s %9s | %s\n' station route conns "requests/s" p50 p99 "errors (all rounds)"
for s in "${stations[@]}"; do
    for n in "${connections[@]}"; do
        for r in "${routes[@]}"; do
            awk -v s="$s" -v r="$r" -v n="$n" -v title="${route_title[$r]}" '
                function median(a, k,   i, j, t) {
                    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
                    return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
                }
                $1 == s && $2 == r && $3 == n { k++; rps[k] = $4; p50[k] = $5; p99[k] = $6; errors += $7 }
                END { printf "%-9s %-21s %5d | %10.0f %9.3f %9.3f | %d\n", s, title, n, median(rps, k),
                      median(p50, k), median(p99, k), errors }' "$results"
        done
    done
done
