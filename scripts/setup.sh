#!/usr/bin/env bash
# Installs everything the station and its tests need on a Debian 12 machine.
# Idempotent: a second run only checks that everything is there.
#   setup.sh            Debian's packages and the test peers (npm); fails when either fails
#   setup.sh --station  the same, but the test peers are optional: without the npm registry the
#                       station is still set up, with a warning of what that leaves out
set -euo pipefail
peers_optional=0
if [ "${1:-}" = "--station" ]; then peers_optional=1; fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# libgpiod 2 lives in bookworm-backports. The backports entry is derived from the machine's own
# Debian source (its URIs and signing key), so it works with whatever mirror the machine uses.
backports_entry() {
    local f uris="" key=""
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        # deb822 stanzas: the first one whose Suites hold "bookworm" itself.
        IFS=$'\t' read -r uris key < <(awk '
            BEGIN { RS=""; FS="\n" }
            {
                u=""; s=""; k=""; t=""
                for (i = 1; i <= NF; i++) {
                    if ($i ~ /^URIs:/)      { u=$i; sub(/^URIs:[ \t]*/, "", u) }
                    if ($i ~ /^Suites:/)    { s=" " $i " "; sub(/^ Suites:/, " ", s) }
                    if ($i ~ /^Signed-By:/) { k=$i; sub(/^Signed-By:[ \t]*/, "", k) }
                    if ($i ~ /^Types:/)     { t=$i }
                }
                if (t ~ /[ \t]deb([ \t]|$)/ && s ~ /[ \t]bookworm[ \t]/ && u != "") { print u "\t" k; exit }
            }' "$f")
        [ -n "$uris" ] && break
    done
    if [ -z "$uris" ] && [ -f /etc/apt/sources.list ]; then
        # One-line form: "deb [options] URI bookworm main ..."
        read -r uris < <(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) { if ($(i+1) == "bookworm") { print $i; exit } break } }' /etc/apt/sources.list)
    fi
    [ -n "$uris" ] || return 1
    printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\n' "$uris"
    [ -n "$key" ] && printf 'Signed-By: %s\n' "$key"
    return 0
}
if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    if entry="$(backports_entry)"; then
        printf '%s\n' "$entry" | $SUDO tee /etc/apt/sources.list.d/bookworm-backports.sources >/dev/null
        STAMP_FORCE=1
    else
        echo "setup: no Debian bookworm source is configured; cannot add bookworm-backports for libgpiod 2" >&2
        exit 1
    fi
fi

PKGS=(
    build-essential g++ cmake ninja-build ccache pkg-config git
    libsqlite3-dev sqlite3 nlohmann-json3-dev libspdlog-dev libfmt-dev
    libcpp-httplib-dev libwebsocketpp-dev libboost-dev libboost-system-dev
    libwebsockets-dev libpaho-mqtt-dev libpaho-mqttpp-dev libmodbus-dev
    libssl-dev openssl zlib1g-dev libbrotli-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    clang-14 libclang-rt-14-dev
    mosquitto mosquitto-clients mbpoll socat curl wrk iproute2 util-linux procps
    python3-pymodbus python3-serial-asyncio
    zip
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
        echo "setup: installing the test peers of tests/peers with npm ci (needs the npm registry)"
        if ! (cd "$here/tests/peers" && npm ci --no-audit --no-fund --loglevel=error --fetch-retries=1); then
            if [ "$peers_optional" = 1 ]; then
                echo "setup: warning: the test peers could not be installed; the local central system" \
                    "(QELT_LOCAL_CENTRAL_SYSTEM=1) and the OCPP 2.0.1 schemas it brings are missing" >&2
            else
                echo "setup: the test peers could not be installed (npm ci failed)" >&2
                exit 1
            fi
        fi
    fi
fi
echo "setup: done"
