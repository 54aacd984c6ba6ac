// GPIO: one general-purpose I/O port of the STM32F746 (RM0385 section 6), ports A to K.
//
// The port keeps its configuration registers with the chip's reset values (ports A and B start
// with their debug pins in alternate function, pulled as the RM gives), and computes the level
// of each pin from its mode: the output data bit for an output, the board's level for an input
// the board drives, the pull resistor's level for an undriven input with pull-up or pull-down.
// IDR reads those levels; each pin's level is a line (pin(n)), which changes with it whatever
// the cause, so that the board (LEDs, serial line), SYSCFG's EXTI multiplexer and the chip's
// routing of alternate functions follow it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "periph/core_interface.h"
#include "periph/device.h"
#include "periph/register_table.h"

namespace sim::periph {

inline constexpr std::uint32_t kGpioSize = 0x400;
inline constexpr unsigned kGpioPortCount = 11;  // A .. K
inline constexpr unsigned kGpioPinCount = 16;

// Port numbers, as SYSCFG EXTICR and RCC AHB1ENR count them.
enum Port : unsigned { kPortA, kPortB, kPortC, kPortD, kPortE, kPortF, kPortG, kPortH, kPortI, kPortJ, kPortK };

namespace gpio {
inline constexpr std::uint32_t kModer = 0x00;
inline constexpr std::uint32_t kOtyper = 0x04;
inline constexpr std::uint32_t kOspeedr = 0x08;
inline constexpr std::uint32_t kPupdr = 0x0C;
inline constexpr std::uint32_t kIdr = 0x10;
inline constexpr std::uint32_t kOdr = 0x14;
inline constexpr std::uint32_t kBsrr = 0x18;
inline constexpr std::uint32_t kLckr = 0x1C;
inline constexpr std::uint32_t kAfrl = 0x20;
inline constexpr std::uint32_t kAfrh = 0x24;

// Every field holds one bit (OTYPER, IDR, ODR, LCK), two (MODER, OSPEEDR, PUPDR) or four (AFR)
// per pin; the per-pin freeze of a locked port is the model's (Gpio::keep_locked). OSPEEDR's
// slew rates lie below the board's digital levels and have no effect there.
using enum Access;
inline constexpr std::array kModerFields = {bits("MODER", 31, 0)};
inline constexpr std::array kOtyperFields = {bits("OT", 15, 0)};
inline constexpr std::array kOspeedrFields = {bits("OSPEEDR", 31, 0)};
inline constexpr std::array kPupdrFields = {bits("PUPDR", 31, 0)};
inline constexpr std::array kIdrFields = {bits("IDR", 15, 0, ReadOnly)};
inline constexpr std::array kOdrFields = {bits("ODR", 15, 0)};
inline constexpr std::array kBsrrFields = {bits("BS", 15, 0, WriteOnly), bits("BR", 31, 16, WriteOnly)};
// LCKR: LCK is read/write while the port is not locked; LCKK changes only through the key
// sequence (Gpio::write_lckr, Gpio::read_lckr).
enum Lock : std::uint8_t { kWhilePortLocked = 1 };
inline constexpr Field kLckrLck = bits("LCK", 15, 0).locked_by(kWhilePortLocked);
inline constexpr Field kLckrLckk = flag("LCKK", 16, ReadOnly);
inline constexpr std::array kLckrFields = {kLckrLck, kLckrLckk};
inline constexpr std::array kAfrlFields = {bits("AFRL", 31, 0)};
inline constexpr std::array kAfrhFields = {bits("AFRH", 31, 0)};
}  // namespace gpio

enum class PinMode : unsigned { Input = 0, Output = 1, Alternate = 2, Analog = 3 };
enum class Pull : unsigned { None = 0, Up = 1, Down = 2 };  // PUPDR 11 is reserved: no pull

class Gpio final : public Device {
 public:
  // `port` 0..10 for A..K; throws std::out_of_range for another.
  Gpio(Scheduler& scheduler, unsigned port);
  Gpio(const Gpio&) = delete;
  Gpio& operator=(const Gpio&) = delete;

  std::string_view name() const override { return name_; }
  std::vector<RegisterView> registers() const override { return regs_.views(); }
  std::uint32_t read(std::uint32_t offset) override;
  // Every read is stable but the one of LCKR that completes a lock sequence.
  bool read_is_stable(std::uint32_t offset) const override;
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  // The name in the reference manual of the register holding byte `offset` ("" for a reserved
  // offset), for traces.
  std::string_view register_name(std::uint32_t offset) const;

  unsigned port() const { return port_; }

  // --- the board's side of the pins (pin 0..15; std::out_of_range for another) ---
  // The board drives the pin to `level` (a key, a jumper, the far end of a serial line).
  void set_input(unsigned pin, bool level);
  // The board stops driving the pin: it floats, or follows its pull resistor.
  void release_input(unsigned pin);
  // A peripheral drives the pin in alternate-function mode (nullopt: it does not).
  void set_alternate_output(unsigned pin, std::optional<bool> level);
  // The level the board drives the pin to, nullopt while it does not drive it.
  std::optional<bool> board_level(unsigned pin) const;

  // The pin's level, as IDR reads it (analog pins read 0; an undriven input without pull reads 0).
  bool level(unsigned pin) const;
  std::uint16_t levels() const;
  PinMode mode(unsigned pin) const;
  unsigned alternate_function(unsigned pin) const;  // AFRL / AFRH, 0..15
  Pull pull(unsigned pin) const;
  bool open_drain(unsigned pin) const;
  unsigned speed(unsigned pin) const;   // OSPEEDR, 0 low .. 3 very high
  bool output_bit(unsigned pin) const;  // ODR
  bool pin_locked(unsigned pin) const;  // configuration frozen by the LCKR sequence

  // --- ports (pin 0..15; std::out_of_range for another) ---
  // The pin's level, as IDR reads it; its changes come in pin order, at the time they happen.
  Line& pin(unsigned pin);
  // High while nothing sets the pin's level: the port does not drive it, the board does not, no
  // pull resistor holds it (the level IDR reads, 0, is then the model's stand-in for noise).
  Line& floating(unsigned pin);
  // High while the port drives the pin high as an output (output mode, push-pull, ODR set): what
  // an LED from the pin to ground lights from; and low (output mode, ODR clear, push-pull or open
  // drain): what an LED from the supply to the pin lights from.
  Line& driven_high(unsigned pin);
  Line& driven_low(unsigned pin);
  // High while the pin is in alternate-function mode with code `af` (0..15) selected; the chip
  // routes a block's signal through it (chip/pins.h).
  Line& function_selected(unsigned pin, unsigned af);

  // The port's reset (RCC AHB1RSTR) or a system reset: registers to their reset values, the lock
  // released; the board's levels stay. Pins that move are published.
  void reset() override;

  bool locked(std::uint8_t lock) const;  // gpio::Lock

 private:
  static constexpr std::size_t kRegisterCount = 10;
  using Table = std::array<Register<Gpio>, kRegisterCount>;
  static const Table kTablePortA;
  static const Table kTablePortB;
  static const Table kTableOther;
  static constexpr Table make_table(std::uint32_t moder_reset, std::uint32_t ospeedr_reset, std::uint32_t pupdr_reset);
  static const Table& table_for(unsigned port);

  void write_moder(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_otyper(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_ospeedr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_pupdr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_odr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_bsrr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_lckr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_afrl(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_afrh(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void read_lckr();
  void check_functions();  // reports alternate functions the chip has and no model drives
  // Keeps the fields of locked pins (`bits` bits per pin, pins from `first_pin`) at `old`.
  void keep_locked(std::uint32_t offset, std::uint32_t old, unsigned bits, unsigned first_pin);

  static void check_pin(unsigned pin);
  bool compute_level(unsigned pin) const;
  bool compute_floating(unsigned pin) const;
  void update_levels(bool publish = true);
  void update_configuration();  // driven_high() and function_selected() follow the registers

  Scheduler& scheduler_;
  unsigned port_;
  std::string name_;
  RegisterFile<Gpio, kRegisterCount> regs_;
  std::array<std::optional<bool>, kGpioPinCount> board_{};
  std::array<std::optional<bool>, kGpioPinCount> alternate_{};
  std::array<std::unique_ptr<Line>, kGpioPinCount> pins_;
  std::array<std::unique_ptr<Line>, kGpioPinCount> floating_;
  std::array<std::unique_ptr<Line>, kGpioPinCount> driven_high_, driven_low_;
  struct Selection {
    unsigned pin;
    unsigned af;
    std::unique_ptr<Line> line;
  };
  std::vector<Selection> selections_;  // made as the chip asks for them
  unsigned lock_step_ = 0;             // progress of the LCKR key sequence: writes done (3: the read is due)
  std::uint32_t lock_value_ = 0;       // LCK[15:0] written in the sequence
};

}  // namespace sim::periph
