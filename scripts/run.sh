#!/usr/bin/env bash
# Sets up the machine, builds the station and starts it in ./run/ (created on first start)
# with its default configuration and one simulated charging point. Ctrl-C stops it.
#
# Sourced (`source scripts/run.sh`) it only defines its steps, so they can be run in another folder.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# First start only, in the current folder: one simulated AC charging point, so the station has
# something to drive. The other sections are left out of the file; later starts keep whatever it
# holds. A folder with config.json.backup but no config.json is no first start: the station loads
# the backup (to start over, remove the whole folder).
write_first_config() {
    if [ -e config.json ] || [ -e config.json.backup ]; then
        return 0
    fi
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
}

# Writes configuration file $2 as $1 with "protocols"."ocpp" pointed at the central system $3
# (OCPP 1.6); $1 and $2 may be the same file.
write_ocpp_config() {
    python3 - "$1" "$2" "$3" <<'PY'
import json, os, sys
source, target, url = sys.argv[1:4]
with open(source) as f:
    config = json.load(f)
ocpp = config.setdefault("protocols", {}).setdefault("ocpp", {})
ocpp.update({"enabled": True, "version": "1.6", "server_url": url})
ocpp.setdefault("station_id", "QELT-RUN")
with open(target + ".tmp", "w") as f:
    json.dump(config, f, indent=2)
os.chmod(target + ".tmp", 0o600)
os.replace(target + ".tmp", target)
PY
}

# The configuration file this run starts the station with, in the current folder: config.json, or
# for the local central system at URL $1 a copy of it, config.local_cs.json, pointed there. The
# copy is made afresh each time, so config.json stays as it was and a later run without the local
# central system does not look for one.
local_cs_config() {
    rm -f config.local_cs.json.backup
    write_ocpp_config config.json config.local_cs.json "$1"
    echo config.local_cs.json
}

main() {
    cd "$top"
    bash scripts/setup.sh --station
    bash scripts/build.sh build-run -DQELT_BUILD_TESTS=OFF
    mkdir -p run/host
    cd run
    write_first_config
    # OCPP 2.0.1 checks every message against the standard's JSON schemas in ./schemas/ocpp20/
    # ("JsonSchemasPath"); on a development machine they come with the test peers' ocpp-rpc.
    local ocpp20_schemas="$top/tests/peers/node_modules/ocpp-rpc/lib/schemas/ocpp2_0_1.json"
    if [ -f "$ocpp20_schemas" ] && [ ! -e schemas/ocpp20/ocpp2_0_1.json ]; then
        mkdir -p schemas/ocpp20
        cp "$ocpp20_schemas" schemas/ocpp20/
    fi
    # Board paths (/data, /etc/qelt, /proc/device-tree ...) resolve under ./run/host on a development machine.
    export QELT_HOST_ROOT="${QELT_HOST_ROOT:-$top/run/host}"
    # Station discovery stays on loopback on a development machine (set it empty to use every interface).
    export QELT_DISCOVERY_INTERFACE="${QELT_DISCOVERY_INTERFACE-127.0.0.1}"

    # OCPP 1.6: QELT_OCPP_URL (a central system's ws:// URL) points "protocols"."ocpp" of config.json
    # at it; QELT_LOCAL_CENTRAL_SYSTEM=1 first starts the test central system of tests/peers on
    # loopback (its messages go to ./run/central_system.jsonl) and runs the station on a copy of
    # config.json pointed there (local_cs_config).
    local config=config.json
    local cs_pid=""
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
        local port
        port="$(sed -n 's/.*"event":"listening","port":\([0-9]*\).*/\1/p' central_system.out | head -n1)"
        [ -n "$port" ] || { echo "central system did not start:" >&2; cat central_system.out >&2; exit 1; }
        echo "Local OCPP 1.6 central system on ws://127.0.0.1:$port (log: run/central_system.jsonl)"
        config="$(local_cs_config "ws://127.0.0.1:$port")"
    elif [ -n "${QELT_OCPP_URL:-}" ]; then
        write_ocpp_config config.json config.json "$QELT_OCPP_URL"
    fi
    if [ -z "$cs_pid" ]; then
        exec "$top/build-run/qelt-station" --config "./$config" --db ./database "$@"
    fi
    local status=0
    "$top/build-run/qelt-station" --config "./$config" --db ./database "$@" || status=$?
    kill "$cs_pid" 2>/dev/null || true
    exit "$status"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    main "$@"
fi
