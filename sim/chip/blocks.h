// The register blocks of the STM32F746ZG, in one table: where each sits on the buses, which
// RCC bits clock and reset it, and which NVIC lines it drives (RM0385 memory map, RCC register
// descriptions and vector table). Models take their base and their interrupt lines from here;
// the chip wires its clock gates and reset lines from here.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "chip/memory_map.h"

namespace sim::chip {

struct BlockInfo {
  std::string_view name;
  std::uint32_t base;
  std::uint32_t size;  // a multiple of 1 KB
  Bus bus;
  std::int8_t enable = -1;             // bit in the bus's RCC ENR register; -1: always clocked
  std::int8_t reset = -1;              // bit in the bus's RCC RSTR register; -1: only the system reset
  std::array<std::uint8_t, 8> irqs{};  // NVIC lines, the first `irq_count` of them
  std::uint8_t irq_count = 0;

  std::span<const std::uint8_t> interrupts() const { return {irqs.data(), irq_count}; }
};

// Every register block, in address order.
std::span<const BlockInfo> register_blocks();
// The block named `name` (as the table names it); std::out_of_range for a name it lacks.
const BlockInfo& block(std::string_view name);
// The block of instance `instance` ("SPI2" is "SPI2/I2S2", "ADC2" is "ADC1/ADC2/ADC3", "USART3"
// is itself): the row whose name, split at its '/', holds it. std::out_of_range for none.
const BlockInfo& instance_block(std::string_view instance);
// The block containing `address`, if any.
const BlockInfo* block_containing(std::uint32_t address);

// The NVIC line of each EXTI line 0..23: EXTI0..4 on their own lines, 5..9 and 10..15 shared,
// 16..23 the PVD, RTC alarm, USB and Ethernet wake-ups, tamper, RTC wake-up and LPTIM1.
inline constexpr std::array<std::uint8_t, 24> kExtiLineIrq = {6,  7,  8,  9,  10, 23, 23, 23, 23, 23, 40, 40,
                                                              40, 40, 40, 40, 1,  41, 42, 62, 76, 2,  3,  93};

// The U(S)ARTs, numbered as the RCC's DCKCFGR2 numbers them (1..8), with their table names.
inline constexpr std::array<std::string_view, 8> kUsartNames = {"USART1", "USART2", "USART3", "UART4",
                                                                "UART5",  "USART6", "UART7",  "UART8"};

}  // namespace sim::chip
