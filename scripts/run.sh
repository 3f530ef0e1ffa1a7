#!/usr/bin/env bash
# Sets up the machine, builds the station and starts it in ./run/ (created on first start)
# with its default configuration and one simulated charging point. Ctrl-C stops it.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
bash scripts/setup.sh
bash scripts/build.sh build-run -DQELT_BUILD_TESTS=OFF
mkdir -p run/host
cd run
# First start only: one simulated AC charging point, so the station has something to drive. The
# other sections are left out of the file; later starts keep whatever it holds.
if [ ! -e config.json ] && [ ! -e config.json.backup ]; then
    cat > config.json <<'JSON'
{
  "version": "1.0",
  "charging_points": [
    {
      "internal_id": 100001,
      "manufacturer": "qelt_tech",
      "model": "simulator",
      "current_flow": "ac",
      "name": "Simulated AC",
      "charging_mode": "3-phase",
      "connector_id": 1,
      "led_zone_index": null,
      "auto_scenario": true
    }
  ]
}
JSON
    chmod 600 config.json
fi
# OCPP 2.0.1 checks every message against the standard's JSON schemas in ./schemas/ocpp20/
# ("JsonSchemasPath"); on a development machine they come with the test peers' ocpp-rpc.
ocpp20_schemas="$top/tests/peers/node_modules/ocpp-rpc/lib/schemas/ocpp2_0_1.json"
if [ -f "$ocpp20_schemas" ] && [ ! -e schemas/ocpp20/ocpp2_0_1.json ]; then
    mkdir -p schemas/ocpp20
    cp "$ocpp20_schemas" schemas/ocpp20/
fi
# Board paths (/data, /etc/qelt, /proc/device-tree ...) resolve under ./run/host on a development machine.
export QELT_HOST_ROOT="${QELT_HOST_ROOT:-$top/run/host}"
# Station discovery stays on loopback on a development machine (set it empty to use every interface).
export QELT_DISCOVERY_INTERFACE="${QELT_DISCOVERY_INTERFACE-127.0.0.1}"

# OCPP 1.6: QELT_OCPP_URL (a central system's ws:// URL) points "protocols"."ocpp" of config.json at
# it; QELT_LOCAL_CENTRAL_SYSTEM=1 first starts the test central system of tests/peers on loopback
# (its messages go to ./run/central_system.jsonl) and points the station there.
cs_pid=""
if [ "${QELT_LOCAL_CENTRAL_SYSTEM:-0}" = 1 ]; then
    rm -f central_system.out central_system.stdin
    mkfifo central_system.stdin
    # It ends by itself when this script's end of its stdin closes.
    node "$top/tests/peers/central_system.js" --port "${QELT_CS_PORT:-0}" --log ./central_system.jsonl \
        < central_system.stdin > central_system.out 2>&1 &
    cs_pid=$!
    exec 3> central_system.stdin
    for _ in $(seq 100); do
        grep -q '"listening"' central_system.out 2>/dev/null && break
        sleep 0.1
    done
    port="$(sed -n 's/.*"event":"listening","port":\([0-9]*\).*/\1/p' central_system.out | head -n1)"
    [ -n "$port" ] || { echo "central system did not start:" >&2; cat central_system.out >&2; exit 1; }
    QELT_OCPP_URL="ws://127.0.0.1:$port"
    echo "Local OCPP 1.6 central system on $QELT_OCPP_URL (log: run/central_system.jsonl)"
fi
if [ -n "${QELT_OCPP_URL:-}" ]; then
    python3 - "$QELT_OCPP_URL" <<'PY'
import json, os, sys
with open("config.json") as f:
    config = json.load(f)
ocpp = config.setdefault("protocols", {}).setdefault("ocpp", {})
ocpp.update({"enabled": True, "version": "1.6", "server_url": sys.argv[1]})
ocpp.setdefault("station_id", "QELT-RUN")
with open("config.json.tmp", "w") as f:
    json.dump(config, f, indent=2)
os.chmod("config.json.tmp", 0o600)
os.replace("config.json.tmp", "config.json")
PY
fi
if [ -z "$cs_pid" ]; then
    exec "$top/build-run/qelt-station" --config ./config.json --db ./database "$@"
fi
status=0
"$top/build-run/qelt-station" --config ./config.json --db ./database "$@" || status=$?
kill "$cs_pid" 2>/dev/null || true
exit "$status"
