// What the ADCs sample: a voltage as a function of virtual time, and the supplies they measure
// against (datasheet DS10916: VDDA, VREF+, VBAT; the temperature the sensor sees).
//
// Header only, part of the model interface: the board puts its analogue inputs behind
// `AnalogSource` (a constant, a waveform, a file of samples: sim/board/analog.h), the chip the
// pins' own drivers, and the ADC model reads them at each conversion's sampling instant.
#pragma once

#include "core/scheduler.h"

namespace sim::periph {

// A voltage that may vary with time.
class AnalogSource {
 public:
  virtual ~AnalogSource() = default;
  // The voltage at virtual time `t` (volts).
  virtual double volts(Time t) const = 0;
};

// The analogue supplies of the board, as data (the board's description can set them).
struct AnalogSupply {
  double vdda = 3.3;          // VDDA, the analogue supply
  double vref = 3.3;          // VREF+, the ADCs' reference (VDDA on the board: the pin is tied to it)
  double vbat = 3.3;          // VBAT (the board ties it to VDD)
  double temperature = 25.0;  // the die's temperature, degrees Celsius
};

}  // namespace sim::periph
