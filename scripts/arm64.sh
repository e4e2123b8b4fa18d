#!/usr/bin/env bash
# The tokenizer on arm64, one of the architectures Debian builds the package for: the
# tokenizer and its conformance driver cross-compiled with Debian's aarch64 compiler (where
# the portable kernels serve, tokenizer/kernels_portable.inc), and the tokenizer's
# conformance cases and tree states run through it under qemu-user.
#
#   bash scripts/arm64.sh [DIR] [pytest arguments]     builds into DIR (default build-arm64)
#
# Needs the packages of scripts/packages.d/arm64.txt (scripts/setup.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-arm64}
shift || true
mkdir -p "$out/tests"
out=$(cd "$out" && pwd)
aarch64-linux-gnu-g++ -std=c++17 -O2 -g -Wall -Wextra -I. -o "$out/html5_tokens.arm64" \
  tests/conformance/html5_tokens.cpp tokenizer/tokenizer.cpp
# The conformance runner starts build/tests/html5_tokens; this one runs the arm64 binary.
cat > "$out/tests/html5_tokens" <<EOF
#!/bin/sh
exec qemu-aarch64 -L /usr/aarch64-linux-gnu "$out/html5_tokens.arm64" "\$@"
EOF
chmod +x "$out/tests/html5_tokens"
VELMARK_BUILD=$out exec /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  tests/conformance/test_tokenizer.py tests/conformance/test_tree_states.py "$@"
