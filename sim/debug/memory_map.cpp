/*
 * Keeps one constant table of sector runs and derives from it both the flash regions of the XML
 * map and the sector boundary test, so the erase blocks a debugger is told of are the ones
 * checked. Flash addresses are first reduced to an offset that is the same through either
 * interface, and the boundary test works on such offsets. Nothing here changes after start-up
 * except the map's text, built once on first use.
 */
#include "debug/memory_map.h"

#include <array>
#include <cstdio>

#include "chip/blocks.h"
#include "chip/memory_map.h"

namespace sim::debug {
namespace {

constexpr std::uint32_t K = 1024;

constexpr std::array<FlashSectors, 3> kSectors = {
    FlashSectors{0, 32 * K, 4},
    FlashSectors{128 * K, 128 * K, 1},
    FlashSectors{256 * K, 256 * K, 3},
};

// Walks the runs with the offset where the next must start: 4 x 32 KB gives 128 KB, one of 128 KB
// gives 256 KB, 3 x 256 KB gives 1024 KB. Checked at compile time, since the lookups below rely on
// it.
constexpr bool sectors_fill_the_flash() {
  std::uint32_t next = 0;
  for (const auto& s : kSectors) {
    if (s.offset != next) return false;
    next += s.size * s.count;
  }
  return next == chip::kFlashSize;
}
static_assert(sectors_fill_the_flash(), "the sectors must cover the flash, in order, without gaps");

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

std::string memory(const char* type, std::uint32_t start, std::uint32_t length) {
  return std::string("  <memory type=\"") + type + "\" start=\"" + hex(start) + "\" length=\"" + hex(length) + "\"/>\n";
}

// The flash at `base`: one region per run of sectors, its block size the sector size.
std::string flash(std::uint32_t base) {
  std::string x;
  for (const auto& s : kSectors)
    x += "  <memory type=\"flash\" start=\"" + hex(base + s.offset) + "\" length=\"" + hex(s.size * s.count) +
         "\">\n    <property name=\"blocksize\">" + hex(s.size) + "</property>\n  </memory>\n";
  return x;
}

}  // namespace

std::span<const FlashSectors> flash_sectors() { return kSectors; }

std::optional<std::uint32_t> flash_offset(std::uint32_t address, std::uint32_t length) {
  for (const std::uint32_t base : {chip::kFlashBase, chip::kItcmFlashBase}) {
    // An address below the base wraps to a huge offset and fails the next test: 0x00200000 -
    // 0x08000000 is 0xF8200000.
    const std::uint32_t offset = address - base;
    // Comparing with the room left avoids address + length, which could overflow.
    if (offset < chip::kFlashSize && length <= chip::kFlashSize - offset) return offset;
  }
  return std::nullopt;
}

bool sector_boundary(std::uint32_t offset) {
  for (const auto& s : kSectors)
    if (offset >= s.offset && offset - s.offset < s.size * s.count) return (offset - s.offset) % s.size == 0;
  // The end belongs to no run but is accepted, so that a range's exclusive end can be tested too.
  return offset == chip::kFlashSize;
}

const std::string& memory_map() {
  static const std::string xml = [] {
    std::string x = "<?xml version=\"1.0\"?>\n"
                    "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
                    "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
                    "<memory-map>\n";
    x += memory("ram", chip::kItcmRamBase, chip::kItcmRamSize);
    x += memory("rom", chip::kSystemMemoryItcmBase, chip::kSystemMemorySize);
    x += flash(chip::kItcmFlashBase);
    x += flash(chip::kFlashBase);
    x += memory("rom", chip::kSystemMemoryBase, chip::kSystemMemorySize);
    x += memory("ram", chip::kRamBase, chip::kDtcmSize);                                     // DTCM
    x += memory("ram", chip::kRamBase + chip::kDtcmSize, chip::kRamSize - chip::kDtcmSize);  // SRAM1, SRAM2
    x += memory("ram", chip::kPeriphBase, chip::kPeriphEnd - chip::kPeriphBase);             // APB1, APB2, AHB1, AHB2
    const chip::BlockInfo& fmc = chip::block("FMC");  // AHB3: the FMC's and the QUADSPI's registers
    const chip::BlockInfo& quadspi = chip::block("QUADSPI");
    // One region from the FMC's base to the QUADSPI's end; the length holds only while the QUADSPI
    // lies above the FMC.
    x += memory("ram", fmc.base, quadspi.base + quadspi.size - fmc.base);
    x += memory("ram", chip::kPpbBase, chip::kPpbEnd - chip::kPpbBase);
    x += "</memory-map>\n";
    return x;
  }();
  return xml;
}

}  // namespace sim::debug
