#!/usr/bin/env bash
# Runs every test suite of the host build and prints the wall time it took.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s.%N)
status=0
ctest --test-dir build/host --output-on-failure -j "$(nproc)" || status=$?
end=$(date +%s.%N)
printf 'test suite wall time: %.1f s\n' "$(echo "$end - $start" | bc)"
exit $status
