#!/usr/bin/env bash
# make flash: programs build/firmware/firmware.elf (or F746SIM_FIRMWARE: make flash
# FIRMWARE=path) into the board (the STM32F746ZG's flash) through an SWD probe with OpenOCD,
# verifies it and resets the board.
#   OPENOCD_INTERFACE  the probe's config (default interface/stlink.cfg)
#   OPENOCD_TARGET     the chip's config  (default target/stm32f7x.cfg)
#   OPENOCD            the program (default openocd, from the PATH)
set -euo pipefail
cd "$(dirname "$0")/.."
interface=${OPENOCD_INTERFACE:-interface/stlink.cfg}
target=${OPENOCD_TARGET:-target/stm32f7x.cfg}
openocd=${OPENOCD:-openocd}

if ! command -v "$openocd" >/dev/null; then
  echo "flash: openocd is missing: run make setup (or apt-get install openocd)" >&2
  exit 1
fi
source tools/image.sh
image_for flash

# OpenOCD's commands are Tcl, which would read brackets, dollars and spaces in a file name: it
# is given a copy of the image under a name of our own, in braces.
log=$(mktemp)
copy=$(mktemp -d)
trap 'rm -f "$log"; rm -rf "$copy"' EXIT
cp -- "$elf" "$copy/image.elf"
echo "flash: programming $elf through $interface ($target)" >&2
if "$openocd" -f "$interface" -f "$target" -c "program {$copy/image.elf} verify reset exit" >"$log" 2>&1; then
  grep -E "Verified OK|Programming Finished" "$log" >&2 || true
  echo "flash: done; the board runs the new image" >&2
  exit 0
fi

# Say what is wrong in the user's terms, then show OpenOCD's own words.
if grep -qiE "open failed|no device found|unable to open|LIBUSB_ERROR_NO_DEVICE|could not find" "$log"; then
  echo "flash: no SWD probe found: connect the probe (on-board or wired to SWDIO, SWCLK, GND) by USB" >&2
  echo "flash: if it is connected, check the udev permissions (OpenOCD's 60-openocd.rules) or try as root" >&2
elif grep -qiE "LIBUSB_ERROR_ACCESS|permission" "$log"; then
  echo "flash: the SWD probe is there but not accessible: install OpenOCD's udev rules (60-openocd.rules) and replug" >&2
elif grep -qiE "target voltage|init mode failed|unable to connect" "$log"; then
  echo "flash: the SWD probe answers but cannot reach the chip: check the board's power and the SWD lines" >&2
else
  echo "flash: OpenOCD failed" >&2
fi
sed 's/^/  openocd: /' "$log" | tail -n 8 >&2
exit 1
