// A digital temperature sensor of the LM75 kind on an I2C bus: the NXP LM75B (datasheet
// "LM75B Digital temperature sensor and thermal watchdog"), address 1001 A2 A1 A0 (0x48..0x4F):
//
//   pointer 0  Temp   read-only, two bytes: the temperature in 11 bits, two's complement,
//                     0.125 C a step, in the word's upper bits (Temp[15:5])
//   pointer 1  Conf   one byte: SHUTDOWN (bit 0), OS_COMP_INT, OS_POL, OS_F_QUE (kept)
//   pointer 2  Thyst  two bytes, 9 bits of 0.5 C in the upper bits; 75 C at power-on
//   pointer 3  Tos    two bytes, the same; 80 C at power-on
//
// A write's first byte sets the pointer (its low two bits), the bytes after it are written to
// the register (MSB first; Temp ignores them); a read returns the pointed register from its
// first byte on, again and again (a two-byte register repeats MSB, LSB). The pointer is 0 at
// power-on. The temperature is the board's (`celsius`, from the command line or the board
// file, clamped to the part's -55..125 C range and rounded to its step); a conversion takes
// 100 ms (the datasheet's conversion period), so a change or the end of shutdown shows in Temp
// 100 ms later. Not modelled: the OS output pin and its comparator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "devices/i2c_device.h"

namespace sim::devices {

class Lm75 final : public I2cTarget {
 public:
  static constexpr Time kConversion = 100 * kMs;

  Lm75(Scheduler& scheduler, std::string name, std::uint8_t address, double celsius);

  // The temperature the sensor measures from now on (C).
  void set_temperature(double celsius);
  double temperature() const { return celsius_; }
  // The register values.
  std::uint16_t temp_register() const { return temp_; }
  std::uint8_t conf() const { return conf_; }
  std::uint16_t thyst() const { return thyst_; }
  std::uint16_t tos() const { return tos_; }
  // `celsius` as the Temp register holds it.
  static std::uint16_t encode(double celsius);

 private:
  bool answers(std::uint8_t address) const override { return address == address_; }
  bool start(std::uint8_t address, bool read) override;
  bool write(std::uint8_t byte) override;
  std::uint8_t read() override;
  void end(bool stop) override;
  void convert();  // a conversion ends: Temp takes the temperature

  Scheduler& scheduler_;
  std::uint8_t address_;
  double celsius_;
  std::uint16_t temp_;
  std::uint8_t conf_ = 0;
  std::uint16_t thyst_ = 75 << 8;
  std::uint16_t tos_ = 80 << 8;
  unsigned pointer_ = 0;
  bool first_ = true;        // the next byte written is the pointer
  unsigned index_ = 0;       // the byte of the register read or written next
  std::uint16_t value_ = 0;  // a two-byte write in progress
  std::optional<Scheduler::EventId> conversion_;
};

}  // namespace sim::devices
