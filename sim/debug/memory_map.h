// The chip's memory as a debugger is told of it (GDB's qXfer:memory-map:read): which ranges are
// RAM, read-only memory or flash, and the flash's sectors, the units it is erased in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace sim::debug {

// A run of sectors of one size, from `offset` into the flash.
struct FlashSectors {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;   // bytes per sector
  std::uint32_t count = 0;  // sectors in the run
};

// The STM32F746's 1 MB flash, one bank (RM0385, "Flash memory organization"): sectors 0-3 of
// 32 KB, sector 4 of 128 KB, sectors 5-7 of 256 KB.
std::span<const FlashSectors> flash_sectors();

// The offset into the flash of [address, address + length), through either of its interfaces
// (AXIM at 0x08000000, ITCM at 0x00200000); none unless the whole range lies in the flash.
std::optional<std::uint32_t> flash_offset(std::uint32_t address, std::uint32_t length);

// True when `offset` starts a sector, or is the end of the flash.
bool sector_boundary(std::uint32_t offset);

// The memory map document: the ITCM RAM, the system memory (read-only) and the flash through
// both interfaces (flash, with the sectors as block sizes), the DTCM and SRAM, and the ranges
// that carry register blocks (the peripheral buses, AHB3's control registers, the core's
// private peripheral bus), as RAM that a debugger may read and write. Nothing else is listed:
// GDB refuses accesses outside the map itself.
const std::string& memory_map();

}  // namespace sim::debug
