#!/usr/bin/env bash
# Robustness, bounded: a minute of fuzzing, chunk invariance over the fixtures and a sample
# of documentation pages, the integration suite against an ASan/UBSan module, a valgrind
# subset, and the robustness tests (faults, hostile markup, escaping, load) against the
# module in build/. The long runs: bash scripts/robust.sh --long
set -euo pipefail
cd "$(dirname "$0")/../.."
VELMARK_MODULE=${VELMARK_MODULE:-$PWD/build/mod_velmark.so} exec bash scripts/robust.sh
