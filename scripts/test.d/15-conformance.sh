#!/usr/bin/env bash
# The html5 tokenizer against the html5lib tokenizer tests (tokens whole and across every
# cut, raw bytes) and the tokenizer states on the tree-construction inputs, through the
# driver in build/tests/html5_tokens.
set -euo pipefail
cd "$(dirname "$0")/../.."
test -x build/tests/html5_tokens || { echo "build/tests/html5_tokens is not built" >&2; exit 1; }
# Debian's pytest lives with Debian's python, which may not be the first python3 on PATH.
exec /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/conformance "$@"
