"""pytest fixtures for f746sim: a fresh simulated board per test, the firmware loaded.

Use it from a conftest.py (`pytest_plugins = ["f746sim.pytest_plugin"]`) or with
`pytest -p f746sim.pytest_plugin`. The firmware and the board's description come from the
command line or the environment:

    pytest --firmware build/firmware.elf [--board my-board.toml] --junitxml=report.xml
    F746SIM_FIRMWARE=... F746SIM_BOARD=... pytest

A test takes `board` (loaded, at time 0) or `board_factory` (to build boards of its own:
board_factory(faults=f746sim.Faults(...))).
"""
import os

import pytest

import f746sim


def pytest_addoption(parser):
    group = parser.getgroup("f746sim")
    group.addoption("--firmware", default=os.environ.get("F746SIM_FIRMWARE", ""),
                    help="the ELF image each board loads (default: $F746SIM_FIRMWARE)")
    group.addoption("--board", default=os.environ.get("F746SIM_BOARD", ""),
                    help="the board's description, a TOML file (default: $F746SIM_BOARD, else today's board)")


@pytest.fixture
def board_factory(request):
    firmware = request.config.getoption("--firmware")
    description = request.config.getoption("--board")
    if not firmware:
        pytest.fail("no firmware image: give --firmware FILE or set F746SIM_FIRMWARE")

    def make(faults=None, elf=None, board=None):
        b = f746sim.Board(board if board is not None else description, faults or f746sim.Faults())
        b.load(elf or firmware)
        return b

    return make


@pytest.fixture
def board(board_factory):
    return board_factory()
