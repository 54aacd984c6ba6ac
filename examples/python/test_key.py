"""The firmware of the f746sim project on today's board, driven from Python: the banner, a press
of the key, the report line it brings with a time-out, the LEDs."""
import f746sim


def test_the_press_is_reported_and_the_leds_swap(board):
    assert board.wait_for_line("by Ardune", f746sim.time("100ms")), "no banner"
    assert board.led("blue") and not board.led("red")

    board.press()  # the first key, held 100 ms
    line = board.wait_for_line("User key is pressed!", f746sim.time("1s"))
    assert line == "User key is pressed!"
    assert board.wait_for_led("red", True, 10 * f746sim.MS)
    assert not board.led("blue")


def test_nothing_is_reported_without_a_press(board):
    assert board.wait_for_line("pressed", 2 * f746sim.S) is None
    assert board.now >= 2 * f746sim.S  # the wait gave up at its time-out


def test_events_follow_the_leds(board):
    seen = []
    board.on_event(lambda e: seen.append((e.source, e.on)) if e.kind == f746sim.Event.Kind.LED else None)
    board.run_for(f746sim.time("10ms"))  # the firmware's key interrupt is set up by then
    board.press()
    board.run_for(f746sim.time("600ms"))
    assert ("red", True) in seen and ("blue", False) in seen
