"""The Python bindings against the C++ API's rules: names the board lacks, time-outs in virtual
time, fault switches, memory and symbols."""
import pytest

import f746sim


def test_names_the_board_lacks_are_refused(board):
    with pytest.raises(ValueError, match="no LED 'yellow'"):
        board.led("yellow")
    with pytest.raises(ValueError, match="'PZ1' is not a pin"):
        board.pin("PZ1")
    with pytest.raises(ValueError, match="no fault switch 'no_lse'"):
        board.set_fault("no_lse")
    with pytest.raises(ValueError, match="malformed time"):
        f746sim.time("3 seconds")
    with pytest.raises(ValueError, match="'PB5' is no ADC input"):
        board.set_analog("PB5", "1.0")
    with pytest.raises(ValueError, match="PA0="):
        board.set_analog("PA0", "sine:1:1")
    board.set_analog("PA0", "1.65V")  # an ADC input: taken


def test_the_board_is_the_default_one(board):
    assert board.name == "f746-console"
    assert board.leds == ["green", "blue", "red"]
    assert board.console == "USART3"
    assert f746sim.time("1.5s") == 1_500_000_000_000


def test_a_stuck_transmitter_sends_nothing(board_factory):
    faults = f746sim.Faults()
    faults.tx_stuck = True
    stuck = board_factory(faults=faults)
    assert stuck.wait_for_line("Ardune", f746sim.time("200ms")) is None
    assert stuck.output() == ""


def test_memory_and_symbols(board):
    board.run_for(f746sim.time("10ms"))
    address = board.symbol("pressed")
    assert 0x20000000 <= address < 0x20050000
    assert board.read_symbol("pressed") == 0
    board.write(address, b"\x01")
    assert board.read(address, 1) == b"\x01"
    assert board.read32(0x1FF0F442) & 0xFFFF == 1024  # F_SIZE: 1024 KB of flash
