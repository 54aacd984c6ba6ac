// The voltages the board puts on the chip's analogue inputs (the ADC123_INx pins), as data: a
// constant, a waveform over virtual time, or a series of samples read from a file. The front end
// (`--analog PIN=SIGNAL`) and the board's description give them in the same text.
//
//   1.65 or 1.65V                     a constant
//   sine:MEAN:AMPLITUDE:FREQ[:PHASE]  MEAN + AMPLITUDE sin(2 pi FREQ t + PHASE), PHASE in degrees
//   square:LOW:HIGH:FREQ[:DUTY]       HIGH for DUTY percent of each period (50 by default), from t = 0
//   triangle:LOW:HIGH:FREQ            LOW at t = 0, HIGH half a period later
//   FILE                              anything else: a text file of "TIME,VOLTS" lines, TIME in
//                                     seconds (a decimal number), strictly increasing; linear
//                                     between samples, the first value before the first and the
//                                     last after the last; blank lines, what follows a '#', and a
//                                     first line whose first cell is no number (a header) are
//                                     skipped
//
// Voltages in volts (a 'V' after the number is allowed), frequencies in Hz, kHz or MHz (a bare
// number is Hz). Every voltage the signal takes must lie within the pins' absolute maximum
// ratings, -0.3 to 3.6 V (datasheet DS10916: VSS - 0.3 .. VDDA + 0.3 for the analogue pins); the
// ADC converts what lies outside VSSA .. VREF+ as 0 or full scale.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/scheduler.h"
#include "periph/analog.h"

namespace sim {

// Why a signal's text or file was refused (the message names what is wrong).
struct AnalogError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class AnalogSignal final : public periph::AnalogSource {
 public:
  enum class Shape { Constant, Sine, Square, Triangle, Samples };

  // The signal `signal_text` describes; a file is read (regular file, at most 64 MiB). Throws AnalogError.
  static AnalogSignal parse(std::string_view signal_text);
  static AnalogSignal constant(double volts);
  // Whether `signal_text` names a file (it is neither a number of volts nor a waveform).
  static bool names_file(std::string_view signal_text);

  double volts(Time t) const override;
  Shape shape() const { return shape_; }
  const std::string& text() const { return text_; }  // as given
  // The lowest and highest voltage the signal takes.
  std::pair<double, double> range() const;

  static constexpr double kMinVolts = -0.3;
  static constexpr double kMaxVolts = 3.6;

 private:
  static AnalogSignal samples_from(const std::string& path);

  Shape shape_ = Shape::Constant;
  double a_ = 0, b_ = 0;  // constant: a; sine: mean, amplitude; square, triangle: low, high
  double hz_ = 0;
  double phase_ = 0;  // sine: radians; square: the duty cycle, 0..1
  std::vector<std::pair<Time, double>> samples_;
  std::string text_;
};

// The analogue input pins of the STM32F746ZG (datasheet DS10916, pinout: ADC123_IN0..3 on
// PA0..PA3, ADC12_IN4..7 on PA4..PA7, ADC12_IN8/9 on PB0/PB1, ADC123_IN10..13 on PC0..PC3,
// ADC12_IN14/15 on PC4/PC5, ADC3_IN4..9, 14, 15 on PF3..PF10).
struct AnalogPin {
  char port;
  std::uint8_t pin;
};
// "PA0" -> {'A', 0}; nothing for a name that is no ADC input.
std::optional<AnalogPin> parse_analog_pin(std::string_view name);
// "PA0..PA7, PB0, PB1, PC0..PC5, PF3..PF10": the inputs, for messages.
std::string analog_pin_list();

}  // namespace sim
