// A serial EEPROM of the 24C family on an I2C bus (Microchip 24LC02B, 24LC16B, 24LC32A,
// 24LC256, 24LC512 datasheets; the other makers' 24Cxx parts behave alike):
//
// - the device address 1010 A2 A1 A0 (0x50..0x57 by the address pins; `address` is the board's
//   choice). The parts up to 2 KiB take one address byte and use the low address bits of the
//   device address as the high bits of the memory address (a 24C16 answers 0x50..0x57, one block
//   of 256 bytes each); the larger parts take two address bytes (the bits above the size ignored);
// - write: the address bytes, then data bytes into the page the address falls in, the address
//   wrapping inside the page (a page write that runs past the page's end starts over at its
//   first byte, as the datasheets warn); the STOP after at least one data byte starts the write
//   cycle (tWC 5 ms, the parts' maximum: the model takes it as the time), during which the
//   device acknowledges nothing, its address included (the "acknowledge polling" of the
//   datasheets); a STOP after the address bytes alone only moves the address pointer (the first
//   half of a random read), as does a repeated START;
// - read: from the address pointer, as long as the master acknowledges, the pointer wrapping at
//   the end of the memory (current address and sequential reads; a random read is an address
//   write followed by a repeated START and a read).
// The contents can be kept in a file (BackingFile), written at the end of each write cycle.
// Not modelled: the write-protect pin (writes are always allowed).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devices/backing_file.h"
#include "devices/i2c_device.h"

namespace sim::devices {

struct EepromPart {
  std::string_view name;
  std::uint32_t size;      // bytes
  std::uint32_t page;      // bytes a page write takes
  unsigned address_bytes;  // 1 or 2
};
inline constexpr EepromPart kEepromParts[] = {
    {"24C02", 256, 8, 1},     {"24C16", 2048, 16, 1},    {"24C32", 4096, 32, 2},
    {"24C256", 32768, 64, 2}, {"24C512", 65536, 128, 2},
};
const EepromPart* find_eeprom_part(std::string_view name);

class I2cEeprom final : public I2cTarget {
 public:
  static constexpr Time kWriteCycle = 5 * kMs;  // tWC

  // `address`: its 7-bit device address (for a part of 1 address byte with block bits, the
  // first of its block addresses: 0x50 for a 24C16 that answers 0x50..0x57).
  I2cEeprom(Scheduler& scheduler, std::string name, const EepromPart& part, std::uint8_t address,
            std::unique_ptr<BackingFile> file = nullptr);

  const EepromPart& part() const { return part_; }
  std::uint8_t byte_at(std::uint32_t address) const { return memory_.at(address); }
  bool writing() const { return writing_; }
  std::uint32_t pointer() const { return pointer_; }

 private:
  bool answers(std::uint8_t address) const override;
  bool start(std::uint8_t address, bool read) override;
  bool write(std::uint8_t byte) override;
  std::uint8_t read() override;
  void end(bool stop) override;

  unsigned blocks() const;  // device addresses the part takes (1, or 8 for a 24C16)

  Scheduler& scheduler_;
  const EepromPart& part_;
  std::uint8_t address_;
  std::unique_ptr<BackingFile> file_;
  std::vector<std::uint8_t> memory_;
  std::uint32_t pointer_ = 0;
  bool writing_ = false;  // the write cycle
  // The write in progress: address bytes received, the page's new bytes.
  bool reading_ = false;
  unsigned address_count_ = 0;
  std::uint32_t block_ = 0;  // from the device address (parts with block bits)
  std::vector<std::pair<std::uint32_t, std::uint8_t>> pending_;
};

}  // namespace sim::devices
