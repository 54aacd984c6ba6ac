#!/usr/bin/env bash
# Code coverage of the firmware by the board tests and the scripted demo (make coverage):
# each run records the instructions it executed and the way its conditional branches went,
# tools/coverage maps the records to source lines, genhtml draws the report.
#   build/coverage/records/   the raw records, one file per board
#   build/coverage/firmware.info   the lcov tracefile (files under firmware/)
#   build/coverage/html/index.html the report
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=build/coverage
tool=build/host/tools/coverage/coverage_report
for f in build/host/f746sim build/firmware/firmware.elf "$tool"; do
  if [ ! -e "$f" ]; then
    echo "coverage: $f is missing (make firmware host)" >&2
    exit 1
  fi
done
rm -rf "$out"
mkdir -p "$out/records"

echo "coverage: the board tests, recording" >&2
F746SIM_COVERAGE_DIR="$root/$out/records" ctest --test-dir build/host -L board -j "$(nproc)" --output-on-failure >"$out/ctest.log" ||
  { tail -n 30 "$out/ctest.log" >&2; echo "coverage: the board tests failed (log: $out/ctest.log)" >&2; exit 1; }
echo "coverage: the scripted demo, recording" >&2
bash tools/run.sh --coverage "$out/records/demo.cov" </dev/null >"$out/demo-serial.txt" 2>"$out/demo.log"

"$tool" --elf build/firmware/firmware.elf --root "$root" --prefix firmware/ --out "$out/firmware.info" "$out/records" |
  tee "$out/summary.txt"
genhtml --quiet --branch-coverage --demangle-cpp --prefix "$root" --title "f746 firmware: board tests and demo" \
  --output-directory "$out/html" "$out/firmware.info"
echo "coverage: report in $out/html/index.html" >&2
