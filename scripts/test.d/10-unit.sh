#!/usr/bin/env bash
# The in-process unit tests (GoogleTest, through CTest) of the build in build/.
set -euo pipefail
cd "$(dirname "$0")/../.."
ctest --test-dir build --output-on-failure --no-tests=error --timeout 300 -j "$(nproc)"
