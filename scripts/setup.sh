#!/usr/bin/env bash
# Installs everything the station and its tests need on a Debian 12 machine.
# Idempotent: a second run only checks that everything is there.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# libgpiod 2 lives in bookworm-backports.
if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    echo "deb http://deb.debian.org/debian bookworm-backports main" | \
        $SUDO tee /etc/apt/sources.list.d/bookworm-backports.list >/dev/null
    STAMP_FORCE=1
fi

PKGS=(
    build-essential g++ cmake ninja-build ccache pkg-config git
    libsqlite3-dev sqlite3 nlohmann-json3-dev libspdlog-dev libfmt-dev
    libcpp-httplib-dev libwebsocketpp-dev libboost-dev libboost-system-dev
    libwebsockets-dev libpaho-mqtt-dev libpaho-mqttpp-dev libmodbus-dev
    libssl-dev openssl zlib1g-dev libbrotli-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    mosquitto mosquitto-clients mbpoll socat curl iproute2 util-linux procps
)
BACKPORTS=(libgpiod-dev)

missing=()
for p in "${PKGS[@]}" "${BACKPORTS[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# libgpiod 2 is required; the bookworm (1.6) package does not do.
if dpkg-query -W -f='${Version}' libgpiod-dev 2>/dev/null | grep -q '^1\.'; then
    missing+=(libgpiod-dev)
fi

if [ "${#missing[@]}" -gt 0 ] || [ -n "${STAMP_FORCE:-}" ]; then
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends "${PKGS[@]}"
    $SUDO apt-get install -y -q --no-install-recommends -t bookworm-backports "${BACKPORTS[@]}"
fi

# Node.js for the test peers (central system, websocket clients).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends nodejs npm
fi

here="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$here/tests/peers/package-lock.json" ]; then
    if [ ! -d "$here/tests/peers/node_modules" ] || \
       [ "$here/tests/peers/package-lock.json" -nt "$here/tests/peers/node_modules/.package-lock.json" ]; then
        (cd "$here/tests/peers" && npm ci --no-audit --no-fund --loglevel=error)
    fi
fi
echo "setup: done"
