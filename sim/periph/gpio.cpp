#include "periph/gpio.h"

#include <stdexcept>

namespace sim::periph {

using namespace gpio;

namespace {

// Reset values (RM0385 6.4). Port A: PA13 (SWDIO), PA14 (SWCLK) and PA15 (JTDI) in alternate
// function, PA13 at very high speed, PA13 and PA15 pulled up, PA14 pulled down. Port B: PB3
// (JTDO/SWO) and PB4 (NJTRST) in alternate function, PB3 at very high speed, PB4 pulled up.
// Every other port: all pins inputs, low speed, no pull.
constexpr std::uint32_t kModerResetA = 0xA8000000;
constexpr std::uint32_t kOspeedrResetA = 0x0C000000;
constexpr std::uint32_t kPupdrResetA = 0x64000000;
constexpr std::uint32_t kModerResetB = 0x00000280;
constexpr std::uint32_t kOspeedrResetB = 0x000000C0;
constexpr std::uint32_t kPupdrResetB = 0x00000100;

constexpr std::uint32_t kPins = 0x0000FFFF;  // one bit per pin

}  // namespace

// The register map of a port: the same for every port, with the reset values of ports A and B
// differing because of their debug pins.
constexpr Gpio::Table Gpio::make_table(std::uint32_t moder_reset, std::uint32_t ospeedr_reset,
                                       std::uint32_t pupdr_reset) {
  return {{
      {kModer, "MODER", moder_reset, kModerFields, &Gpio::write_moder},
      {kOtyper, "OTYPER", 0, kOtyperFields, &Gpio::write_otyper},
      {kOspeedr, "OSPEEDR", ospeedr_reset, kOspeedrFields, &Gpio::write_ospeedr},
      {kPupdr, "PUPDR", pupdr_reset, kPupdrFields, &Gpio::write_pupdr},
      {kIdr, "IDR", 0, kIdrFields},  // the pin levels, kept by update_levels()
      {kOdr, "ODR", 0, kOdrFields, &Gpio::write_odr},
      {kBsrr, "BSRR", 0, kBsrrFields, &Gpio::write_bsrr},
      {kLckr, "LCKR", 0, kLckrFields, &Gpio::write_lckr, &Gpio::read_lckr},
      {kAfrl, "AFRL", 0, kAfrlFields, &Gpio::write_afrl},
      {kAfrh, "AFRH", 0, kAfrhFields, &Gpio::write_afrh},
  }};
}

const Gpio::Table Gpio::kTablePortA = make_table(kModerResetA, kOspeedrResetA, kPupdrResetA);
const Gpio::Table Gpio::kTablePortB = make_table(kModerResetB, kOspeedrResetB, kPupdrResetB);
const Gpio::Table Gpio::kTableOther = make_table(0, 0, 0);

const Gpio::Table& Gpio::table_for(unsigned port) {
  if (port >= kGpioPortCount) throw std::out_of_range("GPIO: no port " + std::to_string(port) + " (0..10 for A..K)");
  if (port == kPortA) return kTablePortA;
  if (port == kPortB) return kTablePortB;
  return kTableOther;
}

Gpio::Gpio(Scheduler& scheduler, unsigned port)
    : scheduler_(scheduler),
      port_(port),
      name_(std::string("GPIO") + static_cast<char>('A' + (port < kGpioPortCount ? port : 0))),
      regs_(table_for(port), kGpioSize) {
  for (unsigned pin = 0; pin < kGpioPinCount; ++pin) {
    const std::string pin_name = "P" + std::string(1, static_cast<char>('A' + port_)) + std::to_string(pin);
    pins_[pin] = std::make_unique<Line>(pin_name);
    floating_[pin] = std::make_unique<Line>(pin_name + " floating");
    driven_high_[pin] = std::make_unique<Line>(pin_name + " driven high");
    driven_low_[pin] = std::make_unique<Line>(pin_name + " driven low");
  }
  update_levels(false);
  for (unsigned pin = 0; pin < kGpioPinCount; ++pin) {  // nobody listens yet
    pins_[pin]->set(level(pin));
    floating_[pin]->set(compute_floating(pin));
  }
  update_configuration();
}

std::uint32_t Gpio::read(std::uint32_t offset) { return regs_.read(*this, offset); }

bool Gpio::read_is_stable(std::uint32_t offset) const { return !(offset == kLckr && lock_step_ == 3); }

void Gpio::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  regs_.write(*this, offset, value, mask);
  update_configuration();
}

std::string_view Gpio::register_name(std::uint32_t offset) const { return regs_.name_at(offset); }

void Gpio::reset() {
  const std::uint32_t levels = regs_[kIdr];
  regs_.reset();
  regs_[kIdr] = levels;  // what the pins showed, for publishing the ones that move
  lock_step_ = 0;
  lock_value_ = 0;
  update_levels();
  update_configuration();
}

// --- register side effects ---

bool Gpio::locked(std::uint8_t lock) const { return lock == kWhilePortLocked && (regs_[kLckr] & kLckrLckk); }

void Gpio::keep_locked(std::uint32_t offset, std::uint32_t old, unsigned bits, unsigned first_pin) {
  const std::uint32_t lck = regs_[kLckr];
  if (!(lck & kLckrLckk)) return;
  std::uint32_t frozen = 0;
  const std::uint32_t field = (std::uint32_t{1} << bits) - 1;
  for (unsigned i = 0; i * bits < 32; ++i)
    if (lck & bit(first_pin + i)) frozen |= field << (i * bits);
  std::uint32_t& reg = regs_[offset];
  reg = (reg & ~frozen) | (old & frozen);
}

void Gpio::write_moder(std::uint32_t old, std::uint32_t, std::uint32_t) {
  keep_locked(kModer, old, 2, 0);
  update_levels();
  check_functions();
}

void Gpio::write_otyper(std::uint32_t old, std::uint32_t, std::uint32_t) {
  keep_locked(kOtyper, old, 1, 0);
  update_levels();
}

void Gpio::write_ospeedr(std::uint32_t old, std::uint32_t, std::uint32_t) { keep_locked(kOspeedr, old, 2, 0); }

void Gpio::write_pupdr(std::uint32_t old, std::uint32_t, std::uint32_t) {
  keep_locked(kPupdr, old, 2, 0);
  update_levels();
}

void Gpio::write_odr(std::uint32_t, std::uint32_t, std::uint32_t) { update_levels(); }

void Gpio::write_bsrr(std::uint32_t, std::uint32_t value, std::uint32_t) {
  // BSy (15:0) sets, BRy (31:16) resets; when both are given for a pin, the set wins.
  const std::uint32_t set = value & kPins;
  const std::uint32_t reset = (value >> 16) & kPins;
  std::uint32_t& odr = regs_[kOdr];
  odr = ((odr & ~reset) | set) & kPins;
  update_levels();
}

// RM0385 6.4.8 (GPIO port configuration lock register): the lock key sequence is WR LCKK=1 +
// LCK[15:0], WR LCKK=0 + LCK[15:0], WR LCKK=1 + LCK[15:0], RD LCKR, then an optional RD that
// shows LCKK=1; word writes only, LCK unchanged throughout, any error aborts. The manual lists
// the first read as a step of the sequence, and the same sequence in the older families' manual
// reads "Read 0, Read 1": the read completes the lock and still returns LCKK=0. The model does
// that, so firmware that skips the read, or takes LCKK from it, fails here as it would there.
void Gpio::write_lckr(std::uint32_t, std::uint32_t value, std::uint32_t mask) {
  std::uint32_t& lckr = regs_[kLckr];
  if (lckr & kLckrLckk) return;  // locked until the next reset
  if (mask != 0xFFFFFFFF) {
    lock_step_ = 0;
    return;
  }
  const std::uint32_t lck = value & kLckrLck;
  const bool key = (value & kLckrLckk) != 0;
  if (lock_step_ == 0 && key) {
    lock_step_ = 1;
    lock_value_ = lck;
  } else if (lock_step_ == 1 && !key && lck == lock_value_) {
    lock_step_ = 2;
  } else if (lock_step_ == 2 && key && lck == lock_value_) {
    lock_step_ = 3;  // the read is due
  } else {
    // A wrong step (a write where the read is due among them) aborts the sequence; a LCKK=1
    // write starts a new one.
    lock_step_ = key ? 1 : 0;
    lock_value_ = lck;
  }
}

void Gpio::read_lckr() {
  if (lock_step_ != 3) return;
  lock_step_ = 0;
  regs_[kLckr] = lock_value_ | kLckrLckk;
}

void Gpio::write_afrl(std::uint32_t old, std::uint32_t, std::uint32_t) {
  keep_locked(kAfrl, old, 4, 0);
  check_functions();
}
void Gpio::write_afrh(std::uint32_t old, std::uint32_t, std::uint32_t) {
  keep_locked(kAfrh, old, 4, 8);
  check_functions();
}

// Alternate functions the chip drives on a pin without any register block of their own, which
// no model drives here: AF15 (EVENTOUT, the core's SEV pulse) on every pin, and AF0 on PA8 and
// PC9 (the RCC's clock outputs MCO1 and MCO2). Each is reported once, the first time a pin is
// in alternate-function mode with it. (A function of a block the board does not model, an SPI
// for instance, is reported with the block.)
void Gpio::check_functions() {
  for (unsigned pin = 0; pin < kGpioPinCount; ++pin) {
    if (mode(pin) != PinMode::Alternate) continue;
    const unsigned af = alternate_function(pin);
    std::string_view what;
    if (af == 15)
      what = " = AF15 (EVENTOUT)";
    else if (af == 0 && port_ == kPortA && pin == 8)
      what = " = AF0 (MCO1)";
    else if (af == 0 && port_ == kPortC && pin == 9)
      what = " = AF0 (MCO2)";
    if (what.empty()) continue;
    const bool high = pin >= 8;
    const std::string field = std::string(high ? "AFRH" : "AFRL") + std::to_string(pin) + std::string(what);
    report_unmodelled(high ? "AFRH" : "AFRL", high ? kAfrh : kAfrl,
                      Field{field, static_cast<std::uint8_t>(4 * (pin % 8)), 4});
  }
}

// --- pins ---

void Gpio::check_pin(unsigned pin) {
  if (pin >= kGpioPinCount) throw std::out_of_range("GPIO: no pin " + std::to_string(pin) + " (0..15)");
}

void Gpio::set_input(unsigned pin, bool level) {
  check_pin(pin);
  board_[pin] = level;
  update_levels();
}

void Gpio::release_input(unsigned pin) {
  check_pin(pin);
  board_[pin].reset();
  update_levels();
}

std::optional<bool> Gpio::board_level(unsigned pin) const {
  check_pin(pin);
  return board_[pin];
}

void Gpio::set_alternate_output(unsigned pin, std::optional<bool> level) {
  check_pin(pin);
  if (alternate_[pin] == level) return;  // the chip's wiring says it again after every port write
  alternate_[pin] = level;
  update_levels();
}

PinMode Gpio::mode(unsigned pin) const {
  check_pin(pin);
  return static_cast<PinMode>((regs_[kModer] >> (2 * pin)) & 0x3);
}

unsigned Gpio::alternate_function(unsigned pin) const {
  check_pin(pin);
  const std::uint32_t afr = pin < 8 ? regs_[kAfrl] : regs_[kAfrh];
  return (afr >> (4 * (pin % 8))) & 0xF;
}

Pull Gpio::pull(unsigned pin) const {
  check_pin(pin);
  const unsigned code = (regs_[kPupdr] >> (2 * pin)) & 0x3;
  return code == 3 ? Pull::None : static_cast<Pull>(code);
}

bool Gpio::open_drain(unsigned pin) const {
  check_pin(pin);
  return (regs_[kOtyper] & bit(pin)) != 0;
}

unsigned Gpio::speed(unsigned pin) const {
  check_pin(pin);
  return (regs_[kOspeedr] >> (2 * pin)) & 0x3;
}

bool Gpio::output_bit(unsigned pin) const {
  check_pin(pin);
  return (regs_[kOdr] & bit(pin)) != 0;
}

bool Gpio::pin_locked(unsigned pin) const {
  check_pin(pin);
  return (regs_[kLckr] & kLckrLckk) && (regs_[kLckr] & bit(pin));
}

bool Gpio::level(unsigned pin) const {
  check_pin(pin);
  return (regs_[kIdr] & bit(pin)) != 0;
}

std::uint16_t Gpio::levels() const { return static_cast<std::uint16_t>(regs_[kIdr]); }

bool Gpio::compute_level(unsigned pin) const {
  // What the pin sees when nothing inside the port drives it: the board, else the pull resistor
  // (an undriven input without pull floats; the model reads it as 0).
  const auto external = [&] {
    if (board_[pin]) return *board_[pin];
    return pull(pin) == Pull::Up;
  };
  switch (mode(pin)) {
    case PinMode::Output:
      // Push-pull drives both levels; open-drain drives only the low one and releases the pin on a 1.
      if (!open_drain(pin)) return output_bit(pin);
      return output_bit(pin) ? external() : false;
    case PinMode::Alternate:
      if (alternate_[pin]) {
        if (!open_drain(pin)) return *alternate_[pin];
        return *alternate_[pin] ? external() : false;
      }
      return external();
    case PinMode::Analog: return false;  // the input data register reads 0 in analog mode
    case PinMode::Input:
    default: return external();
  }
}

void Gpio::update_levels(bool publish) {
  std::uint32_t now = 0;
  for (unsigned pin = 0; pin < kGpioPinCount; ++pin)
    if (compute_level(pin)) now |= bit(pin);
  std::uint32_t& idr = regs_[kIdr];
  const std::uint32_t changed = idr ^ now;
  idr = now;
  if (!publish) return;
  // Whether a pin floats first: what follows a level may ask.
  for (unsigned pin = 0; pin < kGpioPinCount; ++pin) floating_[pin]->set(compute_floating(pin));
  if (changed == 0) return;
  for (unsigned pin = 0; pin < kGpioPinCount; ++pin)
    if (changed & bit(pin)) pins_[pin]->set((now & bit(pin)) != 0);
}

void Gpio::update_configuration() {
  for (unsigned pin = 0; pin < kGpioPinCount; ++pin) {
    const bool output = mode(pin) == PinMode::Output;
    driven_high_[pin]->set(output && !open_drain(pin) && output_bit(pin));
    driven_low_[pin]->set(output && !output_bit(pin));
  }
  for (const Selection& s : selections_)
    s.line->set(mode(s.pin) == PinMode::Alternate && alternate_function(s.pin) == s.af);
}

bool Gpio::compute_floating(unsigned pin) const {
  const bool external = board_[pin] || pull(pin) != Pull::None;
  switch (mode(pin)) {
    case PinMode::Output: return open_drain(pin) && output_bit(pin) && !external;  // released
    case PinMode::Alternate:
      if (alternate_[pin] && (!open_drain(pin) || !*alternate_[pin])) return false;  // driven
      return !external;
    case PinMode::Analog: return false;  // disconnected from the input: IDR reads 0
    case PinMode::Input:
    default: return !external;
  }
}

Line& Gpio::floating(unsigned pin) {
  check_pin(pin);
  return *floating_[pin];
}

Line& Gpio::pin(unsigned pin) {
  check_pin(pin);
  return *pins_[pin];
}

Line& Gpio::driven_high(unsigned pin) {
  check_pin(pin);
  return *driven_high_[pin];
}

Line& Gpio::driven_low(unsigned pin) {
  check_pin(pin);
  return *driven_low_[pin];
}

Line& Gpio::function_selected(unsigned pin, unsigned af) {
  check_pin(pin);
  if (af > 15) throw std::out_of_range("GPIO: alternate functions 0..15, not " + std::to_string(af));
  for (const Selection& s : selections_)
    if (s.pin == pin && s.af == af) return *s.line;
  auto line = std::make_unique<Line>(pins_[pin]->name() + " AF" + std::to_string(af),
                                     mode(pin) == PinMode::Alternate && alternate_function(pin) == af);
  Line& out = *line;
  selections_.push_back({pin, af, std::move(line)});
  return out;
}

}  // namespace sim::periph
