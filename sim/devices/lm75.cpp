/*
 * Answers I2C transfers from a pointer and four registers, while a self-renewing scheduler event
 * refreshes the temperature word. set_temperature() only stores the new value; the next convert()
 * encodes it into temp_, which is what read() sends. Each transfer runs start(), then write() or
 * read() per byte, then end(), with index_ choosing the byte within a register.
 */
#include "devices/lm75.h"

#include <algorithm>
#include <cmath>

namespace sim::devices {

namespace {
constexpr std::uint8_t kConfShutdown = 0x01;
constexpr std::uint8_t kConfMask = 0x1F;      // bits 7:5 are reserved (read 0)
constexpr std::uint16_t kLimitMask = 0xFF80;  // Thyst, Tos: 9 bits
}  // namespace

// Rounds to eighths of a degree and keeps the low 11 bits, left-aligned: 25 C gives 200 steps and
// 0x1900, -25 C gives -200 steps, masked to 0x738, and 0xE700.
std::uint16_t Lm75::encode(double celsius) {
  const double c = std::clamp(celsius, -55.0, 125.0);
  const auto steps = static_cast<std::int32_t>(std::lround(c * 8));  // 0.125 C
  return static_cast<std::uint16_t>((static_cast<std::uint32_t>(steps) & 0x7FF) << 5);
}

Lm75::Lm75(Scheduler& scheduler, std::string name, std::uint8_t address, double celsius)
    : I2cTarget(scheduler, std::move(name)), scheduler_(scheduler), address_(address), celsius_(celsius) {
  temp_ = encode(celsius);  // the first conversion is done by the time firmware asks
  conversion_ = scheduler_.after(kConversion, [this] { convert(); });
}

void Lm75::set_temperature(double celsius) { celsius_ = celsius; }

void Lm75::convert() {
  // The event has fired, so its id is dropped; write() takes an empty conversion_ to mean that no
  // chain is running.
  conversion_.reset();
  if (conf_ & kConfShutdown) return;  // no conversions in shutdown: Temp keeps its value
  temp_ = encode(celsius_);
  conversion_ = scheduler_.after(kConversion, [this] { convert(); });
}

bool Lm75::start(std::uint8_t, bool read) {
  // pointer_ is left alone, so a read uses the pointer set by an earlier write.
  first_ = !read;
  index_ = 0;
  return true;
}

bool Lm75::write(std::uint8_t byte) {
  if (first_) {
    pointer_ = byte & 0x3;
    first_ = false;
    index_ = 0;
    return true;
  }
  switch (pointer_) {
    case 1: {
      const bool was_down = (conf_ & kConfShutdown) != 0;
      conf_ = byte & kConfMask;
      // If shutdown ends before the pending event fires, that event carries the chain on; starting
      // another here would leave two running.
      if (was_down && !(conf_ & kConfShutdown) && !conversion_)
        conversion_ = scheduler_.after(kConversion, [this] { convert(); });
      break;
    }
    case 2:
    case 3:
      if (index_ % 2 == 0) {
        // The high byte waits in value_, so a transfer that ends here leaves the register
        // unchanged. Bytes 0x4B, 0xFF store 0x4B80, 75.5 C.
        value_ = static_cast<std::uint16_t>(byte << 8);
      } else {
        value_ = static_cast<std::uint16_t>((value_ | byte) & kLimitMask);
        (pointer_ == 2 ? thyst_ : tos_) = value_;
      }
      break;
    default: break;  // Temp is read-only
  }
  ++index_;
  return true;
}

std::uint8_t Lm75::read() {
  std::uint8_t b = 0;
  switch (pointer_) {
    case 0: b = static_cast<std::uint8_t>(index_ % 2 == 0 ? temp_ >> 8 : temp_); break;
    case 1: b = conf_; break;
    case 2: b = static_cast<std::uint8_t>(index_ % 2 == 0 ? thyst_ >> 8 : thyst_); break;
    default: b = static_cast<std::uint8_t>(index_ % 2 == 0 ? tos_ >> 8 : tos_); break;
  }
  ++index_;
  return b;
}

void Lm75::end(bool) { index_ = 0; }

}  // namespace sim::devices
