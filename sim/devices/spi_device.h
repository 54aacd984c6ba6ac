// A device on an SPI bus, as the board wires it: it sees its chip select, the clock and MOSI,
// and drives MISO while it has something to say.
//
// SpiByteDevice does the framing common to byte-wide SPI parts that work in modes 0 and 3
// (clock idle low or high, data sampled on the rising edge and shifted out on the falling one,
// most significant bit first), as serial flash, EEPROM and sensor parts do: each selection
// (chip select falling) starts a transaction, every eight rising edges complete a byte, and
// the part answers with the byte to shift out next, or with nothing (MISO released: high
// impedance, as such parts leave it outside their output phases). In mode 0 the first bit of a
// byte is on MISO before the first rising edge (at the selection, or at the falling edge that
// ends the byte before); in mode 3 the first falling edge puts it there. A device driven in mode
// 1 or 2 reads and answers shifted bits, as the part would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/ports.h"
#include "devices/device.h"

namespace sim::devices {

class SpiDevice : public BusDevice {
 public:
  explicit SpiDevice(std::string name)
      : BusDevice(std::move(name)), cs("CS", true), sck("SCK"), mosi("MOSI"), miso("MISO"), miso_drive("MISO drive") {}

  // Inputs: the levels of the nets the device is wired to.
  Line cs;  // chip select, active low
  Line sck;
  Line mosi;
  // Output: the level the device puts on MISO while `miso_drive` is high.
  Line miso;
  Line miso_drive;
};

class SpiByteDevice : public SpiDevice {
 public:
  explicit SpiByteDevice(std::string name);

 protected:
  // Chip select fell: a transaction starts. Returns the first byte to shift out (nullopt: MISO
  // stays released).
  virtual std::optional<std::uint8_t> select() = 0;
  // A whole byte came in on MOSI; returns the next byte to shift out, or nullopt.
  virtual std::optional<std::uint8_t> exchange(std::uint8_t in) = 0;
  // Chip select rose; `partial_bits` bits of a byte had come in since the last whole one.
  virtual void deselect(unsigned partial_bits) = 0;

 private:
  void cs_changed(bool level);
  void sck_changed(bool level);
  void put(unsigned bit);  // bit `bit` (7 = first) of the out byte on MISO

  bool selected_ = false;
  std::uint8_t in_ = 0;
  unsigned count_ = 0;    // bits of the present byte come in
  bool sampled_ = false;  // a rising edge since the last bit went out
  std::optional<std::uint8_t> out_;
};

}  // namespace sim::devices
