#!/usr/bin/env bash
# The demo: a back-end application on loopback, published under /app/ by httpd with the
# velmark filter as a reverse proxy. Prints the URL to open; Ctrl-C stops everything.
#
#   bash scripts/demo.sh            run until Ctrl-C
#   bash scripts/demo.sh --check    start, fetch /app/ through the proxy, print it, stop
#   DEMO_PORT=8080 bash scripts/demo.sh   the proxy on a port of your choice
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DEMO_SKIP_SETUP:-}" ]; then
  # Progress goes to stderr, so that stdout carries only what the demo prints.
  bash scripts/setup.sh >&2
  bash scripts/build.sh build >&2
fi
# Debian's python: the first python3 on PATH may be another build.
exec /usr/bin/python3 demo/run.py "$@"
