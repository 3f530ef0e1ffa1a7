#!/usr/bin/env bash
# Sets up the machine, builds the station and starts it in ./run/ (created on first start)
# with its default configuration. Ctrl-C stops it.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
bash scripts/setup.sh
bash scripts/build.sh build-run -DQELT_BUILD_TESTS=OFF
mkdir -p run/host
cd run
# Board paths (/data, /etc/qelt, /proc/device-tree ...) resolve under ./run/host on a development machine.
export QELT_HOST_ROOT="${QELT_HOST_ROOT:-$top/run/host}"
exec "$top/build-run/qelt-station" --config ./config.json --db ./database "$@"
