#!/usr/bin/env bash
# Runs every test: sets the machine up, builds, then runs each stage in scripts/test.d in
# order. Stops at the first stage that fails. VELMARK_LONG=1 lets the long runs (fuzzing,
# soak) take their full time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
failed=()
for stage in scripts/test.d/*.sh; do
  echo "==== $(basename "$stage" .sh)"
  if ! bash "$stage"; then
    failed+=("$(basename "$stage" .sh)")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed stages: ${failed[*]}"
  exit 1
fi
echo "all stages passed"
