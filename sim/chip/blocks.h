// The register blocks of the STM32F746ZG, in one table: where each sits on the buses, which
// RCC bits clock and reset it, and which NVIC lines it drives (RM0385 memory map, RCC register
// descriptions and vector table). Models take their base and their interrupt lines from here;
// the chip wires its clock gates and reset lines from here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace sim::chip {

// The buses of the chip. The five that have RCC enable and reset registers share their names
// with periph::Bus; Ppb is the Cortex-M7's private peripheral bus; Itcm and Axim are the
// flash's two interfaces, which also carry its system memory.
enum class BusId : std::uint8_t { Ahb1, Ahb2, Ahb3, Apb1, Apb2, Ppb, Itcm, Axim };

struct BlockInfo {
  std::string_view name;
  std::uint32_t base;
  std::uint32_t size;  // a multiple of 1 KB
  BusId bus;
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
// The block containing `address`, if any.
const BlockInfo* block_containing(std::uint32_t address);

// The NVIC line of each EXTI line 0..23: EXTI0..4 on their own lines, 5..9 and 10..15 shared,
// 16..23 the PVD, RTC alarm, USB and Ethernet wake-ups, tamper, RTC wake-up and LPTIM1.
inline constexpr std::array<std::uint8_t, 24> kExtiLineIrq = {6,  7,  8,  9,  10, 23, 23, 23, 23, 23, 40, 40,
                                                              40, 40, 40, 40, 1,  41, 42, 62, 76, 2,  3,  93};

// The U(S)ARTs, numbered as the RCC's DCKCFGR2 numbers them (1..8), with their table names.
inline constexpr std::array<std::string_view, 8> kUsartNames = {"USART1", "USART2", "USART3", "UART4",
                                                                "UART5",  "USART6", "UART7",  "UART8"};

// A pin a peripheral signal can be routed to in alternate-function mode (datasheet, alternate
// function table).
struct PinFunction {
  char port;         // 'A'..'K'
  std::uint8_t pin;  // 0..15
  std::uint8_t af;   // AFRL/AFRH code
};
// The transmit pins of U(S)ART n (1..8); std::out_of_range for another n.
std::span<const PinFunction> usart_tx_pins(unsigned n);
// The receive pins of U(S)ART n (1..8).
std::span<const PinFunction> usart_rx_pins(unsigned n);

}  // namespace sim::chip
