// The analogue inputs of the STM32F746ZG's ADCs: which pin is which converter's channel
// (datasheet DS10916, pin definitions: ADC123_IN0..3 on PA0..PA3, ADC12_IN4..7 on PA4..PA7,
// ADC12_IN8 and IN9 on PB0 and PB1, ADC123_IN10..13 on PC0..PC3, ADC12_IN14 and IN15 on PC4 and
// PC5, ADC3_IN9 and IN14 on PF3 and PF4, ADC3_IN15 on PF5, ADC3_IN4..8 on PF6..PF10). The chip
// gives each converter the voltage of its channels' pins from this table.
#pragma once

#include <cstdint>
#include <span>

namespace sim::chip {

struct AdcInput {
  char port;                // 'A'..'K'
  std::uint8_t pin;         // 0..15
  std::uint8_t converters;  // bit n: ADC n + 1 has the pin as `channel`
  std::uint8_t channel;     // IN0..IN15
};

// Every entry, by port and pin.
std::span<const AdcInput> adc_inputs();
// The entry of a pin, or null for a pin that is no ADC input.
const AdcInput* adc_input(char port, unsigned pin);

}  // namespace sim::chip
