// The board with a transmitter that never raises TXE or TC: the banner and two reports are each
// cut off by one flag wait of 65,535 ticks; the loop still toggles the outputs and clears the
// flag, and the next press sends again.
//
// Run whole, each send lasts 65.535 s of virtual time (the long suite). Run short, the test
// lets each wait start, then moves uwTick on to 10 ticks before the wait's time-out: the send
// must give up exactly 10 ticks later. Either way the wait can be made to span the wrap of
// uwTick by starting the tick just below 2^32.
#pragma once

#include <cstdint>
#include <optional>

namespace board_test {

struct StuckTransmitterRun {
  bool whole_waits = false;                  // false: move the tick on inside each wait
  std::optional<std::uint32_t> banner_tick;  // uwTick written when the banner's send starts
};

// Runs the scenario and checks it with gtest assertions.
void check_stuck_transmitter(const StuckTransmitterRun& run);

}  // namespace board_test
