# Front door of the project. Every target installs what is missing first.
#   make firmware   the image: build/firmware/firmware.{elf,bin,hex,map}, with its size
#   make sim        the simulated board: build/host/f746sim
#   make run        the firmware on the simulated board (stdout: the serial bytes alone);
#                   FIRMWARE=path runs another image (then only the simulator is built)
#   make test       everything the tests need, then the tests
#   make test-long  the tests whose virtual time runs into hours, and the soaks (minutes of wall time)
#   make coverage   the firmware's lines, functions and branches run by the board tests and
#                   the scripted demo: build/coverage/firmware.info, build/coverage/html

.PHONY: all setup firmware sim host run test test-long coverage clean

all: firmware sim

setup:
	@bash tools/setup.sh

firmware: setup build/firmware/build.ninja
	@cmake --build --preset firmware

host: setup build/host/build.ninja
	@cmake --build --preset host

# The simulator alone (make sim, and what make run, debug and flash need of the host tree).
sim: setup build/host/build.ninja
	@cmake --build --preset host --target f746sim

# A build folder is configured from its preset once, and again when the presets change; a
# change of a CMakeLists.txt is the build's own to notice (cmake --build configures again).
build/%/build.ninja: CMakePresets.json | setup
	@cmake --preset $* >/dev/null

# make run's standard output is the console: it carries the serial bytes alone, so that
# `make run > out.bin` holds what the board sent. The builds before the board starts (and the
# firmware's size figures) print to stderr. GNU make adds "Entering directory" lines to stdout
# when given -C or run inside another make; -s (or --no-print-directory) keeps them off.
#
# FIRMWARE=path (make run, debug, flash) names the image to use instead of ours, relative to the
# project folder or absolute. Its text reaches the scripts only through the environment, as
# make's own value (never expanded by make or read by a shell), and the scripts check that it
# is a file before they use it. Without it, our image is built first.
IMAGE_TARGET = $(if $(value FIRMWARE),,firmware)
export F746SIM_FIRMWARE := $(value FIRMWARE)

run:
	@$(MAKE) --no-print-directory $(IMAGE_TARGET) sim >&2
	@bash tools/run.sh

test: firmware host
	@bash tools/test.sh

test-long: firmware host
	@build/host/tests/board/board_long
	@build/host/tests/core/core_long

coverage: firmware host
	@bash tools/coverage.sh

clean:
	rm -rf build

# The bench: a debugger on the simulated board, the timing picture, the real board.
#   make debug      the board halted at reset with its GDB server on 127.0.0.1:3333 (GDB_PORT),
#                   gdb-multiarch attached to the image and stopped at main
#                   (GDB_ARGS=-batch: run the start-up commands and quit)
#   make wave       docs/timing.png: the first 1.2 s of a run with one key press, drawn from
#                   its waveforms (build/wave/run.vcd), and the same as a sigrok session for
#                   PulseView with the UART decoder on the console (build/wave/run.sr, run.pvs)
#   make flash      the image into the real board through an SWD probe, with OpenOCD
.PHONY: debug wave flash

# the clock starts when make does, before the builds are checked
debug: DEBUG_START := $(shell date +%s.%N)
debug: $(IMAGE_TARGET) sim
	@DEBUG_START=$(DEBUG_START) bash tools/debug.sh $(GDB_ARGS)

wave: firmware sim
	@bash tools/wave.sh

flash: $(IMAGE_TARGET)
	@bash tools/flash.sh

# The host suites under AddressSanitizer and UndefinedBehaviorSanitizer.
#   make test-sanitize   build/host-sanitize: the simulator and the tests built with
#                        -fsanitize=address,undefined, then every suite but the fuzz suite (which
#                        has sanitizers of its own); a report fails its test
.PHONY: test-sanitize
test-sanitize: firmware setup build/host-sanitize/build.ninja
	@cmake --build --preset host-sanitize
	@bash tools/test.sh host-sanitize

# The tool installed, and as a Debian package.
#   make install PREFIX=/opt/f746sim   f746sim, libf746sim and its header and CMake package, the
#                                      Python module, the board descriptions, the man page
#                                      (default PREFIX /usr/local; DESTDIR for a staging root)
#   make deb                           build/host/package/f746sim_<version>_amd64.deb (CPack)
.PHONY: install deb
PREFIX ?= /usr/local
install: firmware host
	@cmake --install build/host --prefix "$(PREFIX)"

deb: firmware host
	@cd build/host && cpack -G DEB >&2 && ls package/*.deb
