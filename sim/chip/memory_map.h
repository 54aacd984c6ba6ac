// The STM32F746ZG's memory map: its buses, where its memories lie, the ranges that can carry
// register blocks (RM0385, "Memory map" and "Flash memory organization"), and the Cortex-M7's
// own blocks on the private peripheral bus. The chip's facts, which the core takes its memories
// from; the chip's own register blocks are in blocks.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace sim::chip {

// The buses of the chip. The five whose blocks have enable and reset bits in the RCC come first,
// in the order of the RCC's registers (AHB1, AHB2, AHB3, APB1, APB2); Ppb is the Cortex-M7's
// private peripheral bus; Itcm and Axim are the flash's two interfaces, which also carry its
// system memory.
enum class Bus : std::uint8_t { Ahb1, Ahb2, Ahb3, Apb1, Apb2, Ppb, Itcm, Axim };
// Whether blocks on `bus` have RCC enable and reset bits.
constexpr bool has_rcc_bits(Bus bus) { return bus <= Bus::Apb2; }
inline constexpr unsigned kRccBusCount = 5;

// Memories
inline constexpr std::uint32_t kItcmRamBase = 0x00000000;
inline constexpr std::uint32_t kItcmRamSize = 16 * 1024;
inline constexpr std::uint32_t kItcmFlashBase = 0x00200000;  // the flash seen through the ITCM interface
inline constexpr std::uint32_t kFlashBase = 0x08000000;      // the flash on the AXI interface
inline constexpr std::uint32_t kFlashSize = 1024 * 1024;
inline constexpr std::uint32_t kRamBase = 0x20000000;  // DTCM (64 KB), then SRAM1 (240 KB), SRAM2 (16 KB)
inline constexpr std::uint32_t kRamSize = 320 * 1024;
inline constexpr std::uint32_t kDtcmSize = 64 * 1024;

// The flash's information block: the system memory (boot loader), the OTP area and the
// device's ID registers after it, through the AXIM interface and through the ITCM. Up to the
// 1 KB page holding the flash-size register; above it the chip has nothing.
inline constexpr std::uint32_t kSystemMemoryBase = 0x1FF00000;
inline constexpr std::uint32_t kSystemMemoryItcmBase = 0x00100000;
inline constexpr std::uint32_t kSystemMemorySize = 62 * 1024;

// Buses that carry register blocks
inline constexpr std::uint32_t kPeriphBase = 0x40000000;
inline constexpr std::uint32_t kPeriphEnd = 0x60000000;  // APB1, APB2, AHB1, AHB2
inline constexpr std::uint32_t kPpbBase = 0xE0000000;
inline constexpr std::uint32_t kPpbEnd = 0xE0100000;
inline constexpr std::uint32_t kScsBase = 0xE000E000;  // system control space: SysTick, NVIC, SCB
inline constexpr std::uint32_t kScsSize = 0x1000;
inline constexpr std::uint32_t kDwtBase = 0xE0001000;  // data watchpoint and trace unit

// The engine maps memory in 1 KB pages.
inline constexpr std::uint32_t kPage = 0x400;

struct Block {
  std::string_view name;
  std::uint32_t base;
  std::uint32_t size;  // a multiple of kPage
};

// Whether a table of blocks (each with a `base` and a `size`) is as the engine maps it: each
// block whole pages at a page boundary, in address order, none overlapping the next.
template <class Blocks>
constexpr bool sorted_and_paged(const Blocks& blocks) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].base % kPage != 0 || blocks[i].size % kPage != 0) return false;
    if (i > 0 && blocks[i - 1].base + blocks[i - 1].size > blocks[i].base) return false;
  }
  return true;
}

// The register blocks of the Cortex-M7 itself, on its private peripheral bus, in address order.
// The chip's own blocks (APB, AHB, the system memory, DBGMCU) are the chip layer's to declare.
std::span<const Block> core_blocks();

constexpr bool in_flash(std::uint32_t a) { return a - kFlashBase < kFlashSize; }
constexpr bool in_itcm_flash(std::uint32_t a) { return a - kItcmFlashBase < kFlashSize; }
constexpr bool in_ram(std::uint32_t a) { return a - kRamBase < kRamSize; }
constexpr bool in_itcm_ram(std::uint32_t a) { return a - kItcmRamBase < kItcmRamSize; }
// [base, base + size) lies in the system memory, on either interface.
constexpr bool in_system_memory(std::uint32_t base, std::uint32_t size) {
  const auto within = [&](std::uint32_t from) {
    return base - from < kSystemMemorySize && size <= kSystemMemorySize - (base - from);
  };
  return within(kSystemMemoryBase) || within(kSystemMemoryItcmBase);
}

}  // namespace sim::chip
