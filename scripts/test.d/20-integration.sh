#!/usr/bin/env bash
# The module in a real httpd: reverse proxy in front of a back-end on loopback.
set -euo pipefail
cd "$(dirname "$0")/../.."
# Debian's pytest lives with Debian's python, which may not be the first python3 on PATH.
exec /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/integration "$@"
