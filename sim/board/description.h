// What is soldered around the chip, as data: the board description a TOML file gives
// (boards/default.toml is today's board, built into the program; f746sim --board FILE and
// sim::Board take another).
//
//   name, description      what the board is called
//   [clocks] hse, lse      the crystals' frequencies in Hz (0: none fitted)
//   [[keys]]               name, pin, pressed ("high" or "low": the level while pressed)
//   [[leds]]               name, colour, pin, lit ("high" or "low": the level that lights it)
//   [console]              uart (USART1 .. UART8), tx, rx: the pins to the host's terminal
//   [[pulls]]              pin, level ("up" or "down"): a resistor on the board
//   [[devices]]            devices on the chip's buses: type, bus and the type's keys, kept as
//                          text here, checked and built by board/bus_devices.h
//   [[analog]]             name, pin, and volts or signal: a voltage on an ADC input (a level,
//                          or a waveform or file as --analog takes it: board/analog.h)
//
// The file is read with toml++ (Debian's libtomlplusplus-dev). Every error names the file, the
// line and column, and the key: "boards/x.toml:12:7: leds[1].pin: 'PB16' is not a pin ...".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// A description that cannot be used: its message names the file, the line and the key.
struct BoardError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A pin of the chip, "PC13".
struct PinName {
  char port = 'A';   // 'A'..'K'
  unsigned pin = 0;  // 0..15
  std::string text() const { return std::string(1, 'P') + port + std::to_string(pin); }
  bool operator==(const PinName&) const = default;
};

// "PC13" as a pin: P, a port A to K, a pin 0 to 15 (no leading zero); nullopt for another text.
std::optional<PinName> parse_pin_name(std::string_view text);

struct KeyDescription {
  std::string name;  // its role ("key", "mode"): the waveform names the pin <PIN>_<name>
  PinName pin;
  bool pressed_high = true;  // the level while pressed; released, the board drives the other
};

struct LedDescription {
  std::string name;    // "blue": the front end's lines and the waveform's <PIN>_<name>_led
  std::string colour;  // "blue"
  PinName pin;
  bool lit_high = true;  // lit while the pin drives high (push-pull); false: while it drives low
};

struct ConsoleDescription {
  unsigned uart = 3;  // 1..8, as the RCC numbers the U(S)ARTs
  PinName tx{'D', 8};
  PinName rx{'D', 9};
  unsigned tx_af = 7;  // the alternate function that routes the U(S)ART to `tx`
  std::string uart_name() const;
};

struct PullDescription {
  PinName pin;
  bool up = true;
};

// A device on one of the chip's buses, as the file gives it (its kind, its bus, the rest of its
// keys as text): kept for the devices' models to take.
struct DeviceDescription {
  std::string type;
  std::string bus;
  std::map<std::string, std::string> settings;
  std::string where;  // "file:line:column", for messages
};

// A level on an analogue input.
// A voltage on an analogue input: `volts`, or `signal` (a waveform or a file, board/analog.h; a
// file's path relative to the description's folder).
struct AnalogDescription {
  std::string name;
  PinName pin;
  double volts = 0;
  std::string signal;  // empty: the constant `volts`
  std::string where;
};

struct BoardDescription {
  std::string name;
  std::string description;
  std::string source;  // the file it came from ("" for the built-in one)
  std::uint64_t hse_hz = 8'000'000;
  std::uint64_t lse_hz = 32'768;
  std::vector<KeyDescription> keys;
  std::vector<LedDescription> leds;
  ConsoleDescription console;
  std::vector<PullDescription> pulls;
  std::vector<DeviceDescription> devices;
  std::vector<AnalogDescription> analog;

  // The LED or key named `name`, or -1.
  int led_index(std::string_view name) const;
  int key_index(std::string_view name) const;
};

// Reads and checks a description. `source` names it in the messages (a file's path). Throws
// BoardError.
BoardDescription parse_board_description(std::string_view text, const std::string& source);
BoardDescription load_board_description(const std::string& path);

// Today's board: boards/default.toml, as built into the program.
const BoardDescription& default_board();
// The text of boards/default.toml, as built into the program.
std::string_view default_board_text();

}  // namespace sim
