#!/usr/bin/env bash
# Measures everything on this machine in one run and writes bench/results/REPORT.md,
# bench/results/FIDELITY.md and their plots. About twenty-two minutes on 15 cores.
#
#   bash bench/run.sh            the whole run
#   SECONDS_PER_RUN=4 bash bench/run.sh   longer rounds of the proxy runs (default 2 s each)
set -euo pipefail
cd "$(dirname "$0")/.."
PY=/usr/bin/python3
WORK=$PWD/bench/work
RESULTS=$PWD/bench/results
mkdir -p "$WORK" "$RESULTS"
# The machine's load at the start of each step, for the report: the times it gives depend
# on what else ran.
: > "$WORK/load.txt"
step() {
    echo "== $1"
    echo "$(date -u +%H:%M:%S) $(cut -d' ' -f1-3 /proc/loadavg) $1" >> "$WORK/load.txt"
}

step "set-up and builds"
bash scripts/setup.sh
bash scripts/build.sh build-bench
cmake -S bench -B build-bench-inproc -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-bench-inproc --target velmark_inproc >/dev/null
MODULE=$PWD/build-bench/mod_velmark.so
INPROC=$PWD/build-bench-inproc/velmark_inproc

step "corpus"
PORT=$($PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
ORIGIN=http://127.0.0.1:$PORT
$PY bench/corpus.py "$ORIGIN" "$WORK/corpus" --big
echo "$ORIGIN" > "$WORK/corpus/origin.txt"
$PY -c 'import sys; sys.path.insert(0, "bench"); import servers; print(servers.fill_rules(sys.argv[1], sys.argv[2]), end="")' \
    bench/rules.conf "$ORIGIN" > "$WORK/rules.conf"

step "in-process cost per byte"
$PY bench/inproc_run.py "$INPROC" "$WORK/corpus" "$WORK/rules.conf" "$WORK/inproc.json" "$WORK/callgrind"

step "through a reverse proxy"
$PY bench/proxy.py "$MODULE" "$WORK/corpus" bench/rules.conf "$WORK/proxy.json" "${SECONDS_PER_RUN:-2}" "$INPROC"

step "profile of the front-end under load"
$PY bench/profile_httpd.py "$MODULE" "$WORK/corpus" bench/rules.conf "$WORK/profile.json" 100k

step "streaming"
$PY bench/streaming.py "$MODULE" "$WORK/corpus" "$WORK/streaming.json"

step "fidelity"
$PY bench/fidelity.py "$INPROC" "$WORK" "$WORK/fidelity.json"

step "report"
$PY bench/report.py "$WORK" "$RESULTS"
echo "written: $RESULTS/REPORT.md, $RESULTS/FIDELITY.md"
