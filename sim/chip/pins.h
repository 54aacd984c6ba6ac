// The alternate functions of the STM32F746's pins, in one table: which signal of which block a
// pin carries in alternate-function mode with which AFRL/AFRH code (datasheet DS10916,
// "STM32F745xx and STM32F746xx alternate function mapping"). The table holds the signals of the
// blocks the board models or is about to: the U(S)ARTs' TX and RX, the SPIs' SCK, MISO, MOSI and
// NSS, the I2Cs' SCL and SDA. The chip routes every entry the same way, whatever the block:
// a pin in alternate-function mode with an entry's code is that signal's pin.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace sim::chip {

// A block's signal as the datasheet names it after the instance (USART3_TX, SPI2_MISO, I2C1_SCL).
enum class Signal : std::uint8_t { Tx, Rx, Sck, Miso, Mosi, Nss, Scl, Sda };
inline constexpr unsigned kSignalCount = 8;
// "TX", "RX", "SCK", "MISO", "MOSI", "NSS", "SCL", "SDA".
std::string_view signal_name(Signal signal);

struct PinFunction {
  char port;               // 'A'..'K'
  std::uint8_t pin;        // 0..15
  std::uint8_t af;         // AFRL/AFRH code, 0..15
  std::string_view block;  // the instance: "USART3", "SPI2", "I2C1"
  Signal signal;
};

// Every entry, by port, pin and code (the datasheet's order).
std::span<const PinFunction> pin_functions();
// The pins that carry `block`'s `signal`, in the table's order (none for a signal the table
// does not route).
std::vector<PinFunction> pins_of(std::string_view block, Signal signal);
// The entries of one pin (`port` 'A'..'K', `pin` 0..15), by code.
std::vector<PinFunction> functions_of(char port, unsigned pin);

}  // namespace sim::chip
