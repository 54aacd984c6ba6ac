#!/usr/bin/env bash
# Runs the test suites of a host build and prints the wall time it took.
# Each run leaves its JUnit XML report in build/junit/ (host.xml, host-sanitize.xml; the
# pytest suite's own python.xml comes from build/host).
#   tools/test.sh                  every suite of build/host
#   tools/test.sh host-sanitize    the suites of build/host-sanitize, as its test preset says
#                                  (all but the fuzz suite, with the sanitizers' options)
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s.%N)
mkdir -p build/junit
status=0
case "${1:-}" in
  "") ctest --test-dir build/host --output-on-failure -j "$(nproc)" --output-junit "$PWD/build/junit/host.xml" || status=$? ;;
  host-sanitize) ctest --preset host-sanitize -j "$(nproc)" --output-junit "$PWD/build/junit/host-sanitize.xml" || status=$? ;;
  *) echo "usage: tools/test.sh [host-sanitize]" >&2; exit 2 ;;
esac
end=$(date +%s.%N)
printf 'test suite wall time%s: %.1f s\n' "${1:+ ($1)}" "$(echo "$end - $start" | bc)"
exit $status
