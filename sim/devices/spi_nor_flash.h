// A serial NOR flash on an SPI bus: the Winbond W25QxxJV family (W25Q16JV, W25Q32JV,
// W25Q64JV, W25Q128JV; datasheets "W25Q16JV 3V 16M-bit serial flash memory", Winbond), in
// standard SPI (modes 0 and 3), with the instructions firmware uses to identify, read, program
// and erase it:
//
//   0x9F  JEDEC ID: manufacturer EF, memory type 40, capacity 15..18 (repeated while clocked)
//   0x03  Read Data: 24-bit address, then data as long as the clock runs (wrapping at the end)
//   0x0B  Fast Read: 24-bit address, a dummy byte, then data
//   0x05  Read Status Register-1: BUSY (bit 0) and WEL (bit 1), again and again while clocked
//   0x06  Write Enable: WEL set;  0x04  Write Disable: WEL cleared
//   0x02  Page Program: 24-bit address, 1..256 data bytes into the page (wrapping inside it);
//         NOR programming only clears bits (the new byte is old AND data)
//   0x20  Sector Erase (4 KiB), 0x52 Block Erase (32 KiB), 0xD8 Block Erase (64 KiB),
//   0xC7 / 0x60  Chip Erase: every byte to FF
//
// Program and erase need WEL, act when chip select rises after the last byte (not in the middle
// of one: then nothing happens, as the datasheet says), set BUSY for the part's typical time
// (the datasheet's AC characteristics: tPP 0.4 ms, tSE 45 ms, tBE1 120 ms, tBE2 150 ms, tCE 5,
// 10, 20 or 40 s by capacity) and clear WEL at the end. While BUSY every instruction but Read
// Status is ignored. Other instructions (quad and dual modes, security registers, power-down,
// status writes, reset) are ignored and reported once. The block protect bits stay 0 (nothing
// is protected). The contents can be kept in a file (BackingFile), written at the end of each
// program or erase.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scheduler.h"
#include "devices/backing_file.h"
#include "devices/spi_device.h"

namespace sim::devices {

struct SpiFlashPart {
  std::string_view name;
  std::uint32_t size;        // bytes
  std::uint8_t capacity_id;  // the JEDEC ID's third byte
  Time chip_erase;           // tCE, typical
};
inline constexpr SpiFlashPart kSpiFlashParts[] = {
    {"W25Q16JV", 2u << 20, 0x15, 5 * kS},
    {"W25Q32JV", 4u << 20, 0x16, 10 * kS},
    {"W25Q64JV", 8u << 20, 0x17, 20 * kS},
    {"W25Q128JV", 16u << 20, 0x18, 40 * kS},
};
// The part named `name` (as the table writes it, any case), or null.
const SpiFlashPart* find_spi_flash_part(std::string_view name);

class SpiNorFlash final : public SpiByteDevice {
 public:
  static constexpr std::uint8_t kManufacturer = 0xEF;  // Winbond
  static constexpr std::uint8_t kMemoryType = 0x40;
  static constexpr std::uint32_t kPage = 256;
  static constexpr Time kPageProgramTime = 400 * kUs;  // tPP typical
  static constexpr Time kSectorEraseTime = 45 * kMs;   // tSE typical (4 KiB)
  static constexpr Time kBlockErase32Time = 120 * kMs;
  static constexpr Time kBlockErase64Time = 150 * kMs;

  // `file`: the contents kept there (null: erased at power-on, lost at the end).
  SpiNorFlash(Scheduler& scheduler, std::string name, const SpiFlashPart& part,
              std::unique_ptr<BackingFile> file = nullptr);

  const SpiFlashPart& part() const { return part_; }
  std::uint8_t status() const;  // Status Register-1
  bool busy() const { return busy_; }
  std::uint8_t byte_at(std::uint32_t address) const { return memory_.at(address); }
  const BackingFile* file() const { return file_.get(); }

 private:
  std::optional<std::uint8_t> select() override;
  std::optional<std::uint8_t> exchange(std::uint8_t in) override;
  void deselect(unsigned partial_bits) override;

  std::optional<std::uint8_t> data_out();  // the read phase: the byte at the address
  void finish_write(unsigned partial_bits);
  void operation(Time duration, std::uint32_t from, std::uint32_t length);  // BUSY, then store
  std::uint32_t mask(std::uint32_t address) const { return address & (part_.size - 1); }

  Scheduler& scheduler_;
  const SpiFlashPart& part_;
  std::unique_ptr<BackingFile> file_;
  std::vector<std::uint8_t> memory_;
  bool wel_ = false;
  bool busy_ = false;

  // The transaction: its instruction, the bytes after it, the address, the program buffer.
  std::optional<std::uint8_t> command_;
  unsigned count_ = 0;  // bytes after the instruction
  std::uint32_t address_ = 0;
  std::vector<std::uint8_t> page_;  // Page Program: the page's new bytes ...
  std::vector<bool> page_written_;  // ... and which of them were sent
  bool page_any_ = false;
  std::function<void()> pending_;  // the program or erase that ends with BUSY
};

}  // namespace sim::devices
