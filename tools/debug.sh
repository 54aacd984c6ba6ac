#!/usr/bin/env bash
# make debug: the firmware on the simulated board, halted at reset with its GDB server on
# 127.0.0.1, and gdb-multiarch attached to it, stopped at main. Prints how long that took.
#   GDB_PORT   the server's port (default 3333)
#   HOST_BUILD the simulator's build directory (default build/host)
#   F746SIM_FIRMWARE  another image than ours (make debug FIRMWARE=path)
# Extra arguments go to GDB (e.g. -batch).
# Quitting GDB ends the board's run.
set -euo pipefail
cd "$(dirname "$0")/.."
start=${DEBUG_START:-$(date +%s.%N)}  # make debug sets it when it starts
host=${HOST_BUILD:-build/host}
sim=$host/f746sim
port=${GDB_PORT:-3333}
if [ ! -e "$sim" ]; then
  echo "debug: $sim is missing (make sim)" >&2
  exit 1
fi
source tools/image.sh
image_for debug
if ! command -v gdb-multiarch >/dev/null; then
  echo "debug: gdb-multiarch is missing: run make setup (or apt-get install gdb-multiarch)" >&2
  exit 1
fi

log=$(mktemp)
trap 'rm -f "$log"; if [ -n "${board:-}" ]; then kill "$board" 2>/dev/null || true; fi' EXIT
# its own session: Ctrl-C in GDB interrupts the target through the protocol, not the board
setsid "$sim" --gdb "$port" -- "$elf" </dev/null 2>"$log" &
board=$!
for _ in $(seq 1 100); do
  grep -q "GDB server on" "$log" && break
  if ! kill -0 "$board" 2>/dev/null; then
    cat "$log" >&2
    exit 1
  fi
  sleep 0.05
done
grep -q "GDB server on" "$log" || { cat "$log" >&2; echo "debug: the board did not start its GDB server" >&2; exit 1; }

export DEBUG_START=$start
gdb-multiarch -q "$elf" \
  -ex "target remote 127.0.0.1:$port" \
  -ex "break main" \
  -ex "continue" \
  -ex "shell printf 'debug: at main %.2f s after make debug\n' \$(echo \"\$(date +%s.%N) - \$DEBUG_START\" | bc)" \
  "$@"
wait "$board" 2>/dev/null || true
sed 's/^/  /' "$log" | grep -E "virtual time|real time" >&2 || true
