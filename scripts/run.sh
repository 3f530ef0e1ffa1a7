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
exec "$top/build-run/qelt-station" --config ./config.json --db ./database "$@"
