"""The simulated STM32F746ZG board of f746sim, for tests of your own firmware.

    import f746sim
    board = f746sim.Board()                 # today's board, or Board("my-board.toml")
    board.load("firmware.elf")
    board.press()                           # the first key, held 100 ms
    assert board.wait_for_line("pressed", f746sim.time("1s"))
    assert board.led("red")

Times are the board's virtual time in picoseconds: f746sim.time("250ms"), or f746sim.MS.
The pytest plugin (f746sim.pytest_plugin) gives a `board` fixture.
"""
from ._board import (MS, NS, PS, S, US, Board, Event, Faults, LockupError,  # noqa: F401
                     __version__, time)
