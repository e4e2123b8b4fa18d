#!/usr/bin/env bash
# The demo through the proxy in headless Chromium: every link and onclick handler followed,
# every request checked to stay inside /app/; a screenshot of the home page is written to
# build/test-output/browser/ (or $VELMARK_TEST_OUTPUT/browser/).
set -euo pipefail
cd "$(dirname "$0")/../.."
# Debian's pytest lives with Debian's python, which may not be the first python3 on PATH.
exec timeout 170 /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/browser "$@"
