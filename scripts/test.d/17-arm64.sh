#!/usr/bin/env bash
# The tokenizer as arm64 runs it (no vector unit: the portable kernels): cross-compiled into
# build-arm64/ and its conformance cases and tree states run under qemu-user.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec bash scripts/arm64.sh build-arm64 "$@"
