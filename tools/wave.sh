#!/usr/bin/env bash
# make wave: the timing diagram of the first 1.2 s of a run with one key press at 0.7 s, from
# the run's value-change dump, drawn to docs/timing.png; beside the dump, the same waveforms as
# a sigrok session (run.sr) with its PulseView setup (run.pvs: the UART decoder on the console's
# transmit line, which PulseView loads with the session).
#   HOST_BUILD   the simulator's build directory (default build/host)
#   FIRMWARE_ELF the image (default build/firmware/firmware.elf)
#   WAVE_DIR     where the dump and the session go (default build/wave)
set -euo pipefail
cd "$(dirname "$0")/.."
sim=${HOST_BUILD:-build/host}/f746sim
elf=${FIRMWARE_ELF:-build/firmware/firmware.elf}
out=${1:-docs/timing.png}
dir=${WAVE_DIR:-build/wave}
for f in "$sim" "$elf"; do
  if [ ! -e "$f" ]; then
    echo "wave: $f is missing (make firmware sim)" >&2
    exit 1
  fi
done
if ! command -v sigrok-cli >/dev/null; then
  echo "wave: sigrok-cli is missing: run make setup (or apt-get install sigrok-cli)" >&2
  exit 1
fi
mkdir -p "$dir" "$(dirname "$out")"
# the dump's default timescale: sigrok reads it with its own defaults
"$sim" --press 0.7s --until 1.2s --vcd "$dir/run.vcd" --serial-out "$dir/serial.bin" "$elf" 2>/dev/null
# Debian's matplotlib lives with Debian's python
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" tools/wave.py "$dir/run.vcd" "$out"
# a session written whole or not at all: a failed conversion leaves no half a file behind
rm -f "$dir/run.sr" "$dir/run.pvs"
sigrok-cli -i "$dir/run.vcd" -o "$dir/run.sr.part"
mv "$dir/run.sr.part" "$dir/run.sr"
"$python" tools/wave.py --pvs "$dir/run.pvs"
echo "wave: $out (waveforms in $dir/run.vcd for GTKWave; $dir/run.sr with the UART decoder for PulseView)" >&2
