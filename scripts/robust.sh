#!/usr/bin/env bash
# Robustness runs: the fuzzing target, the chunk-invariance driver, the integration suite
# against an ASan/UBSan build loaded into httpd, a valgrind subset, and the robustness
# tests through a real httpd (back-end faults, hostile markup, escaping, load and soak).
#
#   bash scripts/robust.sh            bounded runs (what the CI stage runs, ~10 minutes)
#   bash scripts/robust.sh --long     the full runs: 10 minutes of fuzzing, every split of
#                                     documents up to 8 KB, 1 GB script, 60 s soak
#   bash scripts/robust.sh PART...    only some of: fuzz chunks asan valgrind suite
#
# FUZZ_SECONDS overrides the fuzzing time. Builds go to build-fuzz, build-asan and
# build-rob-rel; the fuzzer's growing corpus to build-fuzz/corpus (the committed seeds stay
# in fuzz/corpus). Needs scripts/setup.sh to have run.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
LONG=0
parts=()
for a in "$@"; do
  case "$a" in
    --long) LONG=1 ;;
    *) parts+=("$a") ;;
  esac
done
[ ${#parts[@]} -gt 0 ] || parts=(fuzz chunks asan valgrind suite)
export VELMARK_LONG=$LONG
# The servers' folders stay private to this run.
export TMPDIR
TMPDIR=$(mktemp -d /tmp/velmark-robust.XXXXXX)
# The servers' children run as nobody and read their files from under it.
chmod 755 "$TMPDIR"
trap 'rm -rf "$TMPDIR"' EXIT
PY=/usr/bin/python3
failed=()

step() { echo "---- $*"; }

build_fuzz() {
  cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null && cmake --build build-fuzz
}

run_fuzz() {
  step "fuzzing velmark_filter"
  build_fuzz || return 1
  local secs=${FUZZ_SECONDS:-$([ "$LONG" = 1 ] && echo 600 || echo 60)}
  mkdir -p build-fuzz/corpus build-fuzz/artifacts
  # No leak checking here: APR's pool memory is invisible to LeakSanitizer, which then takes
  # what only a pool points to (compiled patterns of the cached configurations) for leaks.
  # The soak's RSS figures and the memcheck run look for leaks instead.
  ASAN_OPTIONS=detect_leaks=0 timeout $((secs + 120)) ./build-fuzz/fuzz_filter \
    -max_total_time="$secs" -timeout=20 -rss_limit_mb=4096 -max_len=65536 -detect_leaks=0 \
    -dict=fuzz/html.dict -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/ \
    build-fuzz/corpus fuzz/corpus 2>&1 | grep -E "^#[0-9]+.*(DONE|pulse)|stat::|ERROR|SUMMARY|runtime error|Done" | tail -20
  local rc=${PIPESTATUS[0]}
  step "fuzzing the style sheet reader"
  mkdir -p build-fuzz/corpus-css
  timeout $((secs / 3 + 120)) ./build-fuzz/fuzz_css -max_total_time=$((secs / 3)) -timeout=20 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/ \
    build-fuzz/corpus-css fuzz/corpus-css 2>&1 | grep -E "^#[0-9]+.*DONE|stat::number|ERROR|SUMMARY|runtime error|Done" | tail -8
  local rc_css=${PIPESTATUS[0]}
  [ "$rc" = 0 ] && rc=$rc_css
  ls build-fuzz/artifacts/ 2>/dev/null | grep -q . && { echo "fuzz: artifacts in build-fuzz/artifacts"; return 1; }
  return "$rc"
}

run_chunks() {
  step "same output however the body is cut"
  build_fuzz || return 1
  local docs=(tests/fixtures)
  [ -d /usr/share/doc ] && docs+=(/usr/share/doc)
  if [ "$LONG" = 1 ]; then
    ASAN_OPTIONS=detect_leaks=0 ./build-fuzz/chunk_check --every 4096 --random 20 \
      --one-byte 16384 "${docs[@]}"
  else
    ASAN_OPTIONS=detect_leaks=0 timeout 400 ./build-fuzz/chunk_check --every 1500 --random 4 \
      --max-docs 400 \
      --one-byte 4096 "${docs[@]}"
  fi
}

# Left out under ASan: the rule tester starts httpd from a program of its own, which the
# runtime cannot be preloaded into; and checks of memory and time that ASan's shadow memory,
# quarantine of freed blocks and slowdown defeat.
ASAN_SKIP="not huge and not fifty_megabyte_page and not longer_than_the_text_limit and not past_the_text_limit and not disconnects"

run_asan() {
  step "integration suite against an ASan/UBSan module in httpd"
  bash scripts/build.sh build-asan -DVELMARK_SANITIZE=ON >/dev/null || return 1
  local log=$TMPDIR/asan-suite.log
  # The sanitizer runtime goes to httpd only; its reports reach the error log, which the
  # session teardown scans for "AddressSanitizer" and crashed children.
  PYTHONPATH=tests/robustness VELMARK_MODULE=$ROOT/build-asan/mod_velmark.so \
    VELMARK_HTTPD_PRELOAD="$(gcc -print-file-name=libasan.so)" \
    ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    timeout 900 $PY -m pytest -q -p no:cacheprovider -p sanitizer_plugin tests/integration \
    tests/robustness/test_backend_faults.py tests/robustness/test_escaping.py \
    --ignore=tests/integration/test_ruletester.py -k "$ASAN_SKIP" 2>&1 | tee "$log" | tail -15
  return "${PIPESTATUS[0]}"
}

run_valgrind() {
  step "integration subset under valgrind memcheck, httpd -X"
  local module=${VELMARK_MODULE:-}
  if [ -z "$module" ]; then
    bash scripts/build.sh build-rob-rel >/dev/null || return 1
    module=$ROOT/build-rob-rel/mod_velmark.so
  fi
  local vg=$TMPDIR/valgrind
  mkdir -p "$vg"
  PYTHONPATH=tests/robustness VELMARK_MODULE=$module \
    VELMARK_HTTPD_WRAP="valgrind --tool=memcheck --error-exitcode=99 --trace-children=no --log-file=$vg/vg.%p.log" \
    VELMARK_HTTPD_ARGS="-X" \
    timeout 900 $PY -m pytest -q -p no:cacheprovider -p sanitizer_plugin \
    tests/integration/test_serialize.py tests/integration/test_charset.py \
    tests/integration/test_rewrite.py tests/integration/test_html5.py \
    tests/integration/test_html5_escaping.py tests/robustness/test_escaping.py \
    -k "not longer_than_the_text_limit and not would_pass_the_limit and not past_the_text_limit" 2>&1 \
    | tee "$vg/pytest.log" | tail -4
  # What the pages should look like is the plain suite's business; here only memcheck's
  # verdict counts (valgrind's slowness makes some timed waits in the suite run out).
  local rc=0
  local logs=("$vg"/vg.*.log)
  [ -e "${logs[0]}" ] || { echo "valgrind: no log written"; return 1; }
  grep -h "ERROR SUMMARY" "${logs[@]}"
  if grep -h "ERROR SUMMARY" "${logs[@]}" | grep -vq "ERROR SUMMARY: 0 errors"; then
    grep -h -B2 -A25 "Invalid\|uninitialised\|Mismatched" "${logs[@]}" | head -80
    return 1
  fi
  return "$rc"
}

run_suite() {
  step "robustness tests through a real httpd"
  local module=${VELMARK_MODULE:-}
  if [ -z "$module" ]; then
    bash scripts/build.sh build-rob-rel >/dev/null || return 1
    module=$ROOT/build-rob-rel/mod_velmark.so
  fi
  local log=$TMPDIR/suite.log
  VELMARK_MODULE=$module timeout $([ "$LONG" = 1 ] && echo 1800 || echo 600) \
    $PY -m pytest -q -rfExX -p no:cacheprovider tests/robustness >"$log" 2>&1
  local rc=$?
  tail -25 "$log"
  # A failure's own report stands above the summary's last lines: show it too.
  [ "$rc" = 0 ] || sed -n '/^=* \(FAILURES\|ERRORS\) =*$/,/^=* short test summary/p' "$log" | head -300
  return "$rc"
}

for p in "${parts[@]}"; do
  if ! "run_$p"; then
    failed+=("$p")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "robustness: failed parts: ${failed[*]}"
  exit 1
fi
echo "robustness: all parts passed"
