// The simulated STM32F746ZG board: the chip (chip/stm32f746.h) and what is wired around it, as
// its description says (board/description.h; today's board, boards/default.toml, by default):
//
//   crystals ............. the HSE's frequency (none: the HSE never starts); the LSE's
//                          32.768 kHz (OSC32_IN / OSC32_OUT), the RTC's clock, which starts in
//                          the datasheet's typical 2 s (tSU(LSE))
//   keys ................. each on its pin, driven by the board at all times: the `pressed`
//                          level while pressed, the other one while released
//   LEDs ................. each on its pin, lit while the pin drives its `lit` level (an output
//                          with the ODR bit at that level; push-pull to light on high)
//   serial console ....... a U(S)ART on its transmit and receive pins, to the console receiver
//                          on the board (the SWD probe's virtual COM port): a frame reaches the
//                          line only while the transmit pin is in the U(S)ART's alternate
//                          function, as on the chip
//   serial lines ......... every other U(S)ART's frames, on whichever of its transmit pins
//                          carries them
//   serial input ......... the console's receive pin, driven by the console's transmitter on
//                          the board: high while idle, the queued bytes sent as frames in the
//                          line's own format (115200 8N1 by default, as a host terminal sets
//                          it), whatever the receiver is set to: a receiver set otherwise reads
//                          garbage and FE
//   resistors ............ pull-ups and pull-downs: the level of a pin nothing else drives
//
// The board owns the one clock (Scheduler) and the chip, sets the fault switches, and records
// what a test or a user looks at: serial frames, LED changes and pin level changes, with their
// virtual times.
//
// Key input is scheduled in virtual time. A bounce burst of N edges at time T is N pulses that
// start 100 us apart: pulse k (k = 0 .. N-1) goes to the pressed level at T + k * 100 us; each
// but the last goes back 50 us later; the last stays pressed for the hold time, then the key is
// released cleanly (one edge at T + (N-1) * 100 us + hold).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/analog.h"
#include "board/description.h"
#include "board/bus_devices.h"
#include "chip/stm32f746.h"
#include "core/elf.h"
#include "core/machine.h"

namespace sim {

// Failure injection, one switch per failure path of the clock and serial set-up.
struct Faults {
  bool no_hse = false;           // the crystal never starts: HSERDY stays 0
  bool pll_no_lock = false;      // the main PLL never locks: PLLRDY stays 0
  bool overdrive_stuck = false;  // PWR ODRDY stays 0
  bool odswitch_stuck = false;   // PWR ODSWRDY stays 0
  bool switch_stuck = false;     // RCC SWS never follows SW to the PLL
  bool latency_stuck = false;    // FLASH ACR LATENCY keeps its old value
  bool tx_stuck = false;         // the console U(S)ART's TXE and TC never rise
  bool no_teack = false;         // the console U(S)ART's TEACK never rises
  bool rng_seed_error = false;   // the RNG's noise source fails once (SECS, SEIS)
};

// One character on a serial line (the console's transmit pin, or another U(S)ART's).
struct SerialFrame {
  std::uint8_t byte = 0;  // the data bits (the word's low 8 bits)
  Time start = 0;         // leading edge of the start bit
  Time bit_time = 0;      // duration of one bit (ps); 8N1 frames last 10 bit times
  char port = 'D';        // the pin that carried it
  unsigned pin = 8;
};

// The format the host's end of the console line sends in (what a terminal program is set to).
struct SerialLineFormat {
  std::uint32_t baud = 115200;  // 300 .. 13'500'000
  unsigned data_bits = 8;       // 5 .. 9
  char parity = 'N';            // 'N' none, 'E' even, 'O' odd: one more bit after the data
  unsigned stop_bits = 1;       // 1 or 2
};
// Why `format` cannot be sent, empty when it can.
std::string serial_line_error(const SerialLineFormat& format);

// A change of a pin's level (as its port's IDR reads it), at the time it happened.
struct PinChange {
  Time time = 0;
  char port = 'A';   // 'A'..'K'
  unsigned pin = 0;  // 0..15
  bool high = false;
};

// An LED of the board, by its place in the description's list. Today's board has three:
enum class Led : unsigned { Green = 0, Blue = 1, Red = 2 };  // PB0, PB7, PB14
inline constexpr std::array<Led, 3> kLeds = {Led::Green, Led::Blue, Led::Red};

struct LedChange {
  Time time = 0;
  Led led = Led::Green;
  bool on = false;
};

class Board {
 public:
  static constexpr Time kDefaultHold = 100 * kMs;
  static constexpr Time kBouncePeriod = 100 * kUs;  // one bounce pulse: 50 us high ...
  static constexpr Time kBounceHigh = 50 * kUs;     // ... then 50 us low

  // Throws BoardError for a description this board cannot build (a device it cannot wire,
  // analogue inputs: not attached by this version), std::runtime_error for a device's file that
  // cannot be used.
  explicit Board(const Faults& faults = {}, const BoardDescription& description = default_board());
  explicit Board(const BoardDescription& description, const Faults& faults = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // --- loading (once per board) ---
  // Reads the ELF, loads its segments and resets the core. Throws ElfError with a message that
  // names what is wrong (a missing, truncated or non-ARM file, a segment outside the chip's
  // memory, no vector table at 0x08000000); the board is then unchanged. Throws
  // std::logic_error when an image is loaded already.
  void load(const std::string& elf_path);
  void load(ElfImage image);
  const ElfImage* image() const;  // null before load()

  // Address of a symbol of the loaded image (a function's without its Thumb bit), by its name
  // in the symbol table or, for a C++ function, by its demangled name with or without its
  // parameter list (ElfImage::function).
  std::optional<std::uint32_t> symbol(std::string_view name) const;
  // Same, but throws std::invalid_argument naming the symbol when the image lacks it.
  std::uint32_t symbol_or_throw(std::string_view name) const;

  // --- running ---
  StopReason run_until(Time limit);
  // Runs until `done()` holds or `limit` passes; `done` is checked first and then after each
  // thing the board sees happen (a serial frame, a LED change, a pin change), and the run stops
  // right there. True when it holds. A run that stops for another reason (a breakpoint, halt(),
  // a lockup) returns early too, false unless `done()` holds.
  // E.g. run_until([&] { return b.serial_frames().size() >= 42; }, 1 * kS). `why`, when given,
  // receives why the run stopped (Halted when `done` stopped it).
  bool run_until(const std::function<bool()>& done, Time limit, StopReason* why = nullptr);
  // Runs until the core is about to execute the function or label `name`, or `limit` passes.
  // Throws std::invalid_argument for a name the image does not have.
  StopReason run_to(std::string_view name, Time limit);
  Time now() const;

  const BoardDescription& description() const;
  // The devices on the chip's buses (the description's [[devices]]), built and wired.
  BusDevices& bus_devices();

  // --- the analogue inputs (board/analog.h) ---
  // The voltage the board puts on ADC input `port`/`pin` from now on (replacing one it had);
  // std::invalid_argument for a pin that is no ADC input.
  void set_analog(char port, unsigned pin, AnalogSignal signal);
  // The pins given a voltage, with it.
  const std::map<std::pair<char, unsigned>, AnalogSignal>& analog_inputs() const;

  // --- the keys (the first one, unless a key is named: index `key` in the description) ---
  // Presses or releases the key at virtual time `at` (now, if `at` has passed).
  void set_key(Time at, bool pressed);
  void set_key(unsigned key, Time at, bool pressed);
  // A clean press: pressed at `at`, released at `at + hold`. Presses and bounces whose release
  // would lie past the clock's range throw std::invalid_argument.
  void press(Time at, Time hold = kDefaultHold);
  void press(unsigned key, Time at, Time hold = kDefaultHold);
  // A bouncing press of `edges` presses (see the header comment), the last one held.
  // Throws std::invalid_argument for zero edges.
  void bounce(Time at, unsigned edges, Time hold = kDefaultHold);
  void bounce(unsigned key, Time at, unsigned edges, Time hold = kDefaultHold);
  bool key() const;  // whether the first key is pressed now
  bool key(unsigned key) const;
  // A board without keys, or a key number past its list, throws std::out_of_range.

  // --- the console's input (its receive pin: PD9, USART3 RX on today's board) ---
  // The line's format; throws std::invalid_argument (with serial_line_error()'s words) for one
  // that cannot be sent. A frame in progress finishes in the format it started in.
  void set_serial_line(const SerialLineFormat& format);
  const SerialLineFormat& serial_line() const;
  // Queues `bytes` to go out on the console's receive pin from virtual time `at` (now, if `at` has passed), one frame
  // right after the other. Bytes queued while the line is busy, or behind bytes queued before,
  // wait their turn: the line sends in the order bytes were queued. Throws std::invalid_argument
  // (queueing nothing) when the frames would end past the clock's range.
  void send_serial(Time at, std::string_view bytes);
  // The same on U(S)ART n's receive line (1..8; the console's own line for the console's
  // U(S)ART), 115200 8N1. The first bytes choose the pin the board drives from then on (high
  // while idle): the receive pin in that U(S)ART's alternate function then, or its first one.
  void send_serial(unsigned usart, Time at, std::string_view bytes);
  std::size_t serial_input_sent() const;     // bytes whose frames are complete on the line
  std::size_t serial_input_pending() const;  // bytes queued, the one on the line included

  // --- what the board shows ---
  const std::vector<SerialFrame>& serial_frames() const;
  std::string serial_text() const;  // the bytes of serial_frames(), in order
  // Frames the console's U(S)ART shifted out while its transmit pin did not carry them (the pin
  // not in the U(S)ART's alternate function).
  std::size_t frames_lost() const;
  std::function<void(const SerialFrame&)> on_serial;  // each frame as it starts

  // The data frames U(S)ART n (1..8) sent on any of its transmit pins, in order (a frame two
  // pins carry is listed once). The console's are among them, on its transmit pin.
  const std::vector<SerialFrame>& usart_frames(unsigned n) const;
  std::string usart_text(unsigned n) const;
  std::function<void(unsigned usart, const SerialFrame&)> on_usart_frame;  // each as it starts

  // The LEDs: lit or not now, by number or by name (std::out_of_range for one the board lacks).
  bool led(Led led) const;
  bool led(std::string_view name) const;
  std::size_t led_count() const;
  const LedDescription& led_description(Led led) const;
  const std::vector<LedChange>& led_changes() const;
  std::function<void(const LedChange&)> on_led;

  // The level of a pin now (as IDR reads it), and every change of every pin since power-on.
  bool pin_level(char port, unsigned pin) const;
  const std::vector<PinChange>& pin_changes() const;
  std::vector<PinChange> pin_changes(char port, unsigned pin) const;
  // Called for every change of every pin, as it happens, until removed with the number given.
  std::size_t add_pin_listener(std::function<void(const PinChange&)> listener);
  void remove_pin_listener(std::size_t id);

  // Whether the board keeps the records above (serial frames, LED and pin changes) for the whole
  // run; on by default. A long run that only follows the board through its callbacks turns it
  // off, so that its memory stays flat.
  void keep_history(bool keep);

  // --- the parts ---
  Scheduler& scheduler();
  // The chip and its blocks: chip().rcc(), chip().gpio('B'), chip().usart(3), ...
  Stm32f746& chip();
  Machine& machine();              // the chip's core, which runs the board: chip().machine()
  periph::Usart& console_usart();  // the console's U(S)ART, as the board description gives it
  const Faults& faults() const;
  // The fault switches from now on, each set on the model that has the failing hardware.
  void set_faults(const Faults& faults);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace sim
