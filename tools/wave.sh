#!/usr/bin/env bash
# make wave: the timing diagram of the first 1.2 s of a run with one key press at 0.7 s, from
# the run's value-change dump, drawn to docs/timing.png.
#   HOST_BUILD the simulator's build directory (default build/host)
set -euo pipefail
cd "$(dirname "$0")/.."
sim=${HOST_BUILD:-build/host}/f746sim
elf=build/firmware/firmware.elf
out=${1:-docs/timing.png}
for f in "$sim" "$elf"; do
  if [ ! -e "$f" ]; then
    echo "wave: $f is missing (make firmware sim)" >&2
    exit 1
  fi
done
mkdir -p build/wave "$(dirname "$out")"
"$sim" --press 0.7s --until 1.2s --vcd build/wave/run.vcd --serial-out build/wave/serial.bin "$elf" 2>/dev/null
# Debian's matplotlib lives with Debian's python
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" tools/wave.py build/wave/run.vcd "$out"
echo "wave: $out (waveforms in build/wave/run.vcd, for GTKWave or PulseView)" >&2
