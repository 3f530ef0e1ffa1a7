#!/usr/bin/env bash
# The station's HTTP API beside a bare cpp-httplib server, measured with wrk.
#
# Starts the real station (release build in build-bench/, a scratch host tree, a minimal
# configuration, its API on a free loopback port) and qelt-http-bare-server (the same answer to
# GET /ping with the same server settings), checks that both answer the same bytes, then runs
# `wrk --latency` with 1, 8, 32, 64 and 500 keep-alive connections against each in turn and prints
# requests/s, p50 and p99 latency of both and the ratio, and the goals at 32, 64 and 500
# connections. Then, against each server in turn, 100 slow clients from 20 source addresses
# (127.0.0.2 .. 127.0.0.21) send their request heads a byte a second, reconnecting when dropped,
# while a fresh client asks GET /ping 20 times; the slowest answer is the figure (goal: within
# 100 ms). Traffic goes to 127.0.0.0/8 only (all loopback); about two minutes in all; everything
# it starts is stopped on exit.
#
# Usage: bash bench/http_wrk_bench.sh [SECONDS_PER_RUN]   (default 5, at most 10)
# Environment: QELT_BENCH_BUILD (build tree, default build-bench).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

duration="${1:-5}"
if ! [[ "$duration" =~ ^[0-9]+$ ]] || [ "$duration" -lt 1 ] || [ "$duration" -gt 10 ]; then
    echo "usage: $0 [SECONDS_PER_RUN 1..10]" >&2
    exit 2
fi
connections=(1 8 32 64 500)
slow_clients=100
slow_addresses=20
probes=20
build="${QELT_BENCH_BUILD:-build-bench}"

for tool in wrk curl python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "http_wrk_bench: $tool is missing; run scripts/setup.sh" >&2
        exit 1
    fi
done

# The two programs, built if needed (release, as scripts/bench.sh configures it).
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELT_BUILD_TESTS=OFF \
        -DQELT_BUILD_BENCH=ON >/dev/null
fi
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake --build "$build" -j "$jobs" --target qelt-station qelt-http-bare-server >/dev/null
station_bin="$top/$build/qelt-station"
bare_bin="$top/$build/bench/qelt-http-bare-server"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/qelt-http-bench-XXXXXX")"
station_pid=""
bare_pid=""
cleanup() {
    for pid in $station_pid $bare_pid; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in $station_pid $bare_pid; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Neither server outlives the benchmark, whatever happens to this script.
limit=$((20 + 2 * ${#connections[@]} * (duration + 2) + 30 + 2 * (3 + probes * 2)))

mkdir -p "$scratch/host" "$scratch/work"
cat > "$scratch/work/config.json" <<'JSON'
{
  "version": "1.0",
  "services": { "http": { "ip": "127.0.0.1" } }
}
JSON
chmod 600 "$scratch/work/config.json"
(
    cd "$scratch/work"
    QELT_HOST_ROOT="$scratch/host" QELT_HTTP_PORT=0 QELT_MACHINE_SERIAL=BENCH-STATION-0001 \
        exec timeout -s TERM "$limit" "$station_bin" --config ./config.json --db ./database
) >"$scratch/station.log" 2>&1 &
station_pid=$!
timeout -s TERM "$limit" "$bare_bin" 0 >"$scratch/bare.log" 2>&1 &
bare_pid=$!

# The ports each server reports once it listens.
wait_port() { # LOG PATTERN
    local port="" step
    for step in $(seq 1 300); do
        port="$(sed 's/\x1b\[[0-9;]*m//g' "$1" | grep -o "$2[0-9]*" | head -n1 | sed "s/^$2//")"
        [ -n "$port" ] && break
        sleep 0.1
    done
    echo "$port"
}
station_port="$(wait_port "$scratch/station.log" 'HTTP server listens on 127\.0\.0\.1:')"
bare_port="$(wait_port "$scratch/bare.log" 'listening on 127\.0\.0\.1:')"
if [ -z "$station_port" ] || [ -z "$bare_port" ]; then
    echo "http_wrk_bench: a server did not start" >&2
    tail -n 20 "$scratch/station.log" "$scratch/bare.log" >&2
    exit 1
fi
station_url="http://127.0.0.1:$station_port/ping"
bare_url="http://127.0.0.1:$bare_port/ping"

# Both must answer the same bytes, or the comparison says nothing.
curl -sS -i --max-time 5 "$station_url" >"$scratch/station.answer"
curl -sS -i --max-time 5 "$bare_url" >"$scratch/bare.answer"
echo "GET /ping answer of the station:"
sed 's/^/    /' "$scratch/station.answer"
printf '\n\n'
if cmp -s "$scratch/station.answer" "$scratch/bare.answer"; then
    echo "The bare server answers the same bytes."
else
    echo "http_wrk_bench: the answers differ:" >&2
    diff "$scratch/station.answer" "$scratch/bare.answer" >&2 || true
    exit 1
fi
echo "Measured here: the server itself (GET /ping). The charging-point status behind POST"
echo "/general/cp/status is measured in-process, at full load, by bench/cp_status_bench."
echo

# The kernel's count of connections dropped because a listen queue was full (all of the
# machine's sockets). Both servers close a connection after 20 requests, so wrk reconnects all the
# time; cpp-httplib's own listen backlog of 5 then overflows, and a dropped handshake is retried by
# TCP after 200 ms to 1 s, which is what a large p99 shows. Both servers raise it to 512.
listen_overflows() {
    awk '$1 == "TcpExt:" { if (!n) { for (i = 2; i <= NF; i++) name[i] = $i; n = 1 }
                           else { for (i = 2; i <= NF; i++) if (name[i] == "ListenOverflows") print $i } }' \
        /proc/net/netstat 2>/dev/null || echo 0
}

# One wrk run; prints "REQUESTS_PER_S P50_MS P99_MS ERRORS LISTEN_OVERFLOWS".
run_wrk() { # URL CONNECTIONS SECONDS
    local threads=4 before
    [ "$2" -lt "$threads" ] && threads="$2"
    before="$(listen_overflows)"
    wrk -t"$threads" -c"$2" -d"$3s" --timeout 5s --latency "$1" | awk -f "$top/bench/wrk_summary.awk"
    echo " $(($(listen_overflows) - before))"
}

# Warm both up (first connections, worker threads, page faults) before anything is counted.
run_wrk "$station_url" 8 1 >/dev/null
run_wrk "$bare_url" 8 1 >/dev/null

declare -A result
for n in "${connections[@]}"; do
    result[station,$n]="$(run_wrk "$station_url" "$n" "$duration")"
    result[bare,$n]="$(run_wrk "$bare_url" "$n" "$duration")"
done

echo "GET /ping, wrk ${duration} s per run, keep-alive connections from 127.0.0.1 (latency in ms)"
printf '%5s | %10s %8s %8s | %10s %8s %8s | %6s | %-13s | %s\n' \
    conns "station/s" p50 p99 "bare/s" p50 p99 ratio "errors s/b" "listen overflows s/b"
for n in "${connections[@]}"; do
    read -r s_rps s_p50 s_p99 s_err s_ovf <<<"${result[station,$n]}"
    read -r b_rps b_p50 b_p99 b_err b_ovf <<<"${result[bare,$n]}"
    ratio="$(awk -v s="$s_rps" -v b="$b_rps" 'BEGIN { if (b > 0) printf "%.2f", s / b; else print "-" }')"
    printf '%5s | %10s %8s %8s | %10s %8s %8s | %6s | %-13s | %s\n' \
        "$n" "$s_rps" "$s_p50" "$s_p99" "$b_rps" "$b_p50" "$b_p99" "$ratio" "$s_err/$b_err" "$s_ovf/$b_ovf"
done
echo
awk -v list="$(for n in "${connections[@]}"; do echo "$n $(cut -d' ' -f1 <<<"${result[station,$n]}") $(cut -d' ' -f1 <<<"${result[bare,$n]}")"; done)" 'BEGIN {
    n = split(list, lines, "\n"); met = 1; worst = 0
    for (i = 1; i <= n; i++) {
        split(lines[i], f, " ")
        r = (f[3] > 0 ? f[2] / f[3] : 0)
        if (i == 1 || r < worst) { worst = r; at = f[1] }
        if (r < 1) met = 0
    }
    printf "Goal of requests/s (station not below bare at any connection count): %s (lowest %.2f x, at %d)\n",
        met ? "met" : "missed", worst, at
}'

read -r s32_rps _ s32_p99 _ <<<"${result[station,32]}"
read -r s64_rps _ s64_p99 _ <<<"${result[station,64]}"
read -r b64_rps _ b64_p99 _ <<<"${result[bare,64]}"
read -r b32_rps _ b32_p99 _ <<<"${result[bare,32]}"
awk -v s="$s32_rps" -v b="$b32_rps" -v p="$s32_p99" 'BEGIN {
    ratio = (b > 0 ? s / b : 0)
    met = ratio >= 0.8 && p <= 10
    printf "Goal at 32 connections (station >= 0.80 x bare requests/s, p99 <= 10 ms): %s (%.2f x, p99 %.3f ms)\n",
        met ? "met" : "missed", ratio, p
}'
awk -v p="$s64_p99" 'BEGIN {
    printf "Goal at 64 connections (station p99 <= 10 ms): %s (p99 %.3f ms)\n", (p <= 10 ? "met" : "missed"), p
}'
awk -v s32="$s32_rps" -v s64="$s64_rps" -v p32="$s32_p99" -v p64="$s64_p99" \
    -v b32="$b32_rps" -v b64="$b64_rps" -v q32="$b32_p99" -v q64="$b64_p99" 'BEGIN {
    printf "Step 32 -> 64 connections: station %.2f x requests/s, p99 %.3f -> %.3f ms; bare %.2f x requests/s, p99 %.3f -> %.3f ms\n",
        (s32 > 0 ? s64 / s32 : 0), p32, p64, (b32 > 0 ? b64 / b32 : 0), q32, q64
}'
awk -v s="$(cut -d' ' -f1 <<<"${result[station,500]}")" -v p="$(cut -d' ' -f3 <<<"${result[station,500]}")" \
    -v b="$(cut -d' ' -f1 <<<"${result[bare,500]}")" 'BEGIN {
    printf "Goal at 500 connections (station p99 <= 50 ms): %s (p99 %.3f ms; station %.2f x bare requests/s)\n",
        (p <= 50 ? "met" : "missed"), p, (b > 0 ? s / b : 0)
}'
echo

# Slow clients: each sends half a request head, then one byte a second; a connection the server
# drops is opened again at once. Runs until killed.
cat > "$scratch/slow_clients.py" <<'PY'
import socket, sys, time
port, count, addresses = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
def connect(i):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.%d" % (2 + i % addresses), 0))
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return [s, b"GET /ping HTTP/1.1\r\nHost: bench\r\n"]
clients = [connect(i) for i in range(count)]
while True:
    for i, c in enumerate(clients):
        try:
            c[0].send(c[1] if c[1] else b"X")
            c[1] = b""
            if c[0].recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                raise ConnectionError()
        except BlockingIOError:
            pass
        except OSError:
            c[0].close()
            clients[i] = connect(i)
    time.sleep(1)
PY

# The slowest of the probes' answers [ms] and how many got none within 1 s, while the slow
# clients trickle: "MAX_MS FAILED".
slow_probe() { # PORT
    local url="http://127.0.0.1:$1/ping" pid i t worst=0 failed=0
    python3 "$scratch/slow_clients.py" "$1" "$slow_clients" "$slow_addresses" >/dev/null 2>&1 &
    pid=$!
    sleep 2 # every slow client is connected and stalled
    for i in $(seq 1 "$probes"); do
        if t="$(curl -sS -o /dev/null --max-time 1 -w '%{time_total}' "$url" 2>/dev/null)"; then
            worst="$(awk -v a="$worst" -v b="$t" 'BEGIN { b *= 1000; print (b > a ? b : a) }')"
        else
            failed=$((failed + 1))
        fi
        sleep 0.25
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "$worst $failed"
}
read -r s_worst s_failed <<<"$(slow_probe "$station_port")"
read -r b_worst b_failed <<<"$(slow_probe "$bare_port")"
echo "GET /ping from a fresh client, $probes probes, while $slow_clients slow clients from $slow_addresses addresses trickle"
printf '%8s | %14s %16s\n' server "slowest [ms]" "no answer in 1 s"
printf '%8s | %14.1f %16s\n' station "$s_worst" "$s_failed" bare "$b_worst" "$b_failed"
awk -v w="$s_worst" -v f="$s_failed" 'BEGIN {
    printf "Goal under slow clients (station answers every probe within 100 ms): %s (slowest %.1f ms, %d without answer)\n",
        (f == 0 && w <= 100 ? "met" : "missed"), w, f
}'
