#!/usr/bin/env bash
# Runs the firmware image on the simulated board (make run).
# On a terminal: interactive, in real time (keys go to the serial line; Ctrl-A k presses the
# key, Ctrl-A x quits, Ctrl-A h lists the commands).
# Elsewhere: a scripted demo, three presses and a stop at 3 s of virtual time.
# Standard output carries the serial bytes alone; every notice of this script goes to stderr.
# Arguments are more f746sim options for the run (e.g. --uart USART3=FILE, --trace FILE; make
# coverage gives --coverage FILE). F746SIM_FIRMWARE (make run FIRMWARE=path) runs another image.
set -euo pipefail
cd "$(dirname "$0")/.."
sim=build/host/f746sim
if [ ! -e "$sim" ]; then
  echo "run: $sim is missing (make sim)" >&2
  exit 1
fi
source tools/image.sh
image_for run
if [ -t 0 ] && [ -t 1 ]; then
  exec "$sim" "$@" -- "$elf"
fi
echo "run: scripted demo: key presses at 0.7 s, 1.3 s and 2.2 s, stop at 3 s" >&2
exec "$sim" --press 0.7s --press 1.3s --press 2.2s --until 3s "$@" -- "$elf"
