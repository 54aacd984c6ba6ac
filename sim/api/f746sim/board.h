// f746sim's test API: the simulated STM32F746ZG board as a library, for a user's own tests of
// their own firmware. Installed as <f746sim/board.h> with the CMake package f746sim
// (find_package(f746sim) then target_link_libraries(... f746sim::f746sim)); the Python module
// f746sim binds the same class.
//
//   f746sim::Board board;                          // today's board (or Board("my-board.toml"))
//   board.load("firmware.elf");
//   board.run_for(100 * f746sim::kMs);
//   board.press();                                 // the first key, held 100 ms
//   auto line = board.wait_for_line("pressed", 1 * f746sim::kS);   // on the console
//   bool lit = board.led("red");
//
// Time is the board's virtual time in picoseconds; nothing here depends on the wall clock, and
// the same inputs always give the same results. Pins are named as the datasheet names them
// ("PC13"), keys and LEDs as the board's description does, serial ports as the RCC does
// ("USART3"); a name the board or the chip lacks throws std::invalid_argument.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace f746sim {

// The library's version, as f746sim --version tells it.
std::string version();

using Time = std::uint64_t;  // picoseconds
inline constexpr Time kPs = 1;
inline constexpr Time kNs = 1000 * kPs;
inline constexpr Time kUs = 1000 * kNs;
inline constexpr Time kMs = 1000 * kUs;
inline constexpr Time kS = 1000 * kMs;

// "1.5s", "250ms", "20us", "100ns" as f746sim's options take them; std::invalid_argument for
// anything else.
Time parse_time(std::string_view text);

// The fault switches: each makes one part of the chip fail, as f746sim's options of the same
// names do (--no-hse: no_hse).
struct Faults {
  bool no_hse = false;           // the crystal never starts (HSERDY stays 0)
  bool pll_no_lock = false;      // the main PLL never locks (PLLRDY stays 0)
  bool overdrive_stuck = false;  // PWR ODRDY stays 0
  bool odswitch_stuck = false;   // PWR ODSWRDY stays 0
  bool switch_stuck = false;     // RCC SWS never follows SW to the PLL
  bool latency_stuck = false;    // FLASH ACR LATENCY keeps its old value
  bool tx_stuck = false;         // the console U(S)ART's TXE and TC never rise
  bool no_teack = false;         // the console U(S)ART's TEACK never rises
  bool rng_seed_error = false;   // the RNG's noise source fails once (SECS, SEIS)
};

// Something the board did, as it happened.
struct Event {
  enum class Kind {
    Serial,  // a U(S)ART sent a byte (source: the port, "USART3"; byte)
    Led,     // an LED went on or off (source: its name; on)
    Pin,     // a pin changed its level (source: "PC13"; on: high)
    Report,  // the board told something (text: a fault, a field the board does not model)
  };
  Kind kind = Kind::Serial;
  Time time = 0;
  std::string source;
  std::uint8_t byte = 0;
  bool on = false;
  std::string text;
};

// Why a run stopped before its time: the core locked up (a fault it cannot take).
struct LockupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Board {
 public:
  // The board a description file gives (TOML; see boards/default.toml), or today's board when
  // `description_file` is empty. Throws std::runtime_error naming the file, the line and the key
  // for a description that cannot be used.
  explicit Board(const std::string& description_file = {}, const Faults& faults = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Loads an ELF image into the flash and resets the core (once). Throws std::runtime_error
  // naming the file and what is wrong with it.
  void load(const std::string& elf_path);

  // --- the board, as its description has it ---
  std::string name() const;
  std::vector<std::string> keys() const;  // the keys' names, the first one first
  std::vector<std::string> leds() const;  // the LEDs' names
  std::string console() const;            // the console's port, "USART3"

  // --- running ---
  Time now() const;
  // Runs for `duration` / up to time `t` (to within the instruction that crosses it). Throws
  // LockupError when the core locks up.
  void run_for(Time duration);
  void run_until(Time t);
  // Each wait runs until its condition holds and returns (true, or what matched), or gives up
  // when `timeout` of virtual time has passed, the board then standing at its start plus the
  // time-out, to within the instruction that crosses it (false, or nothing). A condition that
  // holds already returns at once.
  //
  // A line on a serial port (the console when `port` is empty) that matches `pattern` (an
  // ECMAScript regular expression, searched in the line): lines end in LF, a CR before it and
  // NUL bytes are left out; a line counts from its last byte's start bit. Only lines that end
  // after the wait begins are looked at.
  std::optional<std::string> wait_for_line(const std::string& pattern, Time timeout, const std::string& port = {});
  // A pin's level, an LED's state.
  bool wait_for_pin(const std::string& pin, bool high, Time timeout);
  bool wait_for_led(const std::string& led, bool on, Time timeout);
  // The firmware writes any byte of the variable `symbol` (in RAM): the board stops right after
  // the instruction that wrote it. std::invalid_argument for a symbol that is not in RAM.
  bool wait_for_write(const std::string& symbol, Time timeout);
  // Any condition, checked whenever the board shows something new (a byte, an LED, a pin).
  bool wait_until(const std::function<bool()>& condition, Time timeout);

  // --- inputs, from now on ---
  // Presses a key (the first one when `key` is empty) for `hold`; set_key presses it until
  // released with set_key(key, false).
  void press(const std::string& key = {}, Time hold = 100 * kMs);
  void set_key(const std::string& key, bool pressed);
  bool key(const std::string& key = {}) const;  // pressed now
  // Sends `text` to a serial port's receive pin (the console's when `port` is empty) as a host
  // terminal would, 115200 8N1, one frame right after the other, behind what was typed before.
  // On another port the board drives, from the first text on, the receive pin that is in the
  // port's alternate function then (or its first receive pin), high while idle.
  void type(const std::string& text, const std::string& port = {});
  // Puts a voltage on an ADC input pin ("PA0") from now on, in place of the one it had, as
  // --analog does: volts ("1.65", "1.65V"), a waveform ("sine:1.65:1.0:50Hz", "square:...",
  // "triangle:...") or a file of TIME,VOLTS lines, read now. std::invalid_argument for a pin that
  // is no ADC input, a bad signal, or a file that cannot be read or holds a bad line.
  void set_analog(const std::string& pin, const std::string& signal);

  // --- what the board shows ---
  bool pin(const std::string& pin) const;  // its level, as IDR reads it
  bool led(const std::string& led) const;  // lit
  // Every byte a port has sent (the console when empty), and the same cut into lines.
  std::string output(const std::string& port = {}) const;
  std::vector<std::string> lines(const std::string& port = {}) const;

  // --- the firmware's memory and symbols ---
  // A symbol's address (a function's without its Thumb bit); std::invalid_argument for a name the
  // image lacks. C++ functions by their demangled name.
  std::uint32_t symbol(const std::string& name) const;
  std::vector<std::uint8_t> read(std::uint32_t address, std::size_t length);
  std::uint32_t read32(std::uint32_t address);
  void write(std::uint32_t address, const std::vector<std::uint8_t>& bytes);
  void write32(std::uint32_t address, std::uint32_t value);
  // A variable by name, as 1, 2 or 4 bytes little-endian (its size in the symbol table).
  std::uint32_t read_symbol(const std::string& name);

  // --- fault switches, from now on ---
  // By the names of Faults' fields ("no_hse", "tx_stuck", ...); std::invalid_argument for another.
  void set_fault(const std::string& name, bool on);
  static std::vector<std::string> fault_names();

  // --- events ---
  // Called for each event as it happens, in order (listeners may not run the board). The board
  // also keeps every event since power-on.
  void on_event(std::function<void(const Event&)> listener);
  const std::vector<Event>& events() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  friend struct Access;
};

}  // namespace f746sim
