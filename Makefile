# Front door of the project. Every target installs what is missing first.
#   make firmware   the image: build/firmware/firmware.{elf,bin,hex,map}, with its size
#   make sim        the simulated board: build/host/f746sim
#   make run        the firmware on the simulated board
#   make test       everything the tests need, then the tests

.PHONY: all setup firmware sim host run test clean

all: firmware sim

setup:
	@bash tools/setup.sh

firmware: setup
	@cmake --preset firmware >/dev/null
	@cmake --build --preset firmware

host: setup
	@cmake --preset host >/dev/null
	@cmake --build --preset host

sim: host

run: firmware sim
	@bash tools/run.sh

test: firmware host
	@bash tools/test.sh

clean:
	rm -rf build
