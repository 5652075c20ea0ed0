#!/usr/bin/env bash
# Installs what is missing, builds the plain preset and runs the loopback
# example (two sessions, five packets), then the demo: a sender and a
# receiver on 127.0.0.1 exchanging RTP and RTCP for 12 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default
cmake --build --preset default
build/default/examples/loopback
exec build/default/tools/qelrtp demo "$@"
