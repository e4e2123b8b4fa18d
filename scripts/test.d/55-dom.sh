#!/usr/bin/env bash
# A real browser as the oracle: headless Chromium reads each input as the back-end serves
# it and as each engine writes it through the proxy, and the two DOMs are compared
# (tests/dom).
set -euo pipefail
cd "$(dirname "$0")/../.."
# Debian's pytest lives with Debian's python, which may not be the first python3 on PATH.
exec timeout 900 /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/dom "$@"
