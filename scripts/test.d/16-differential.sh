#!/usr/bin/env bash
# The html5 engine against html5lib: the output of the html5lib tree-construction inputs,
# the fixtures, documentation pages and random documents reads as the input does, with
# only the rewritten link values changed (in-process, through build/tests/velmark_drive).
set -euo pipefail
cd "$(dirname "$0")/../.."
exec /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/conformance/test_differential.py "$@"
