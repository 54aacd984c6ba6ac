// A block's signal on a pin in its alternate function, as three lines: what the block puts on
// the pin (`out`, while `drive` is high) and what it reads there (`in`, the pin's level as the
// chip routes it back). A bus signal needs both directions: an SPI's SCK is an output in master
// mode and an input in slave mode, an I2C's SDA is read while the block itself pulls it.
//
// The chip connects them to the GPIO port: a pin in the block's alternate function takes `out`
// while `drive` is high (a push-pull pin drives both levels, an open-drain pin only the low
// one) and is left to its pull resistor and the board otherwise; `in` follows the pin's level.
#pragma once

#include <string>

#include "core/ports.h"

namespace sim::periph {

struct PinSignal {
  // `idle`: the level `in` holds until the chip connects it (a model on its own: a test).
  explicit PinSignal(const std::string& name, bool idle = false)
      : out(name), drive(name + " drive"), in(name + " in", idle) {}
  PinSignal(const PinSignal&) = delete;
  PinSignal& operator=(const PinSignal&) = delete;

  // The block drives the pin to `level`.
  void put(bool level) {
    out.set(level);
    drive.raise();
  }
  // The block lets go of the pin.
  void release() { drive.lower(); }

  Line out;
  Line drive;
  Line in;
};

}  // namespace sim::periph
