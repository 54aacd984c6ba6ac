// The register blocks of the STM32F746ZG, in one table: where each sits on the buses, which
// RCC bits clock and reset it, and which NVIC lines it drives (RM0385 memory map, RCC register
// descriptions and vector table). Models take their base and their interrupt lines from here;
// the chip wires its clock gates and reset lines from here, and the RCC's registers take their
// enable and reset fields from here (periph/rcc.h).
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

namespace blocks_detail {
inline constexpr std::uint32_t K = 1024;
using enum Bus;

// A row of the table: `en`/`rst` are the RCC bit numbers (-1: none), then the NVIC lines.
template <class... Irq>
constexpr BlockInfo row(std::string_view name, std::uint32_t base, std::uint32_t size, Bus bus, int en, int rst,
                        Irq... irq) {
  BlockInfo b{name, base, size, bus, static_cast<std::int8_t>(en), static_cast<std::int8_t>(rst), {}, 0};
  ((b.irqs[b.irq_count++] = static_cast<std::uint8_t>(irq)), ...);
  return b;
}

// RM0385 memory map; enable and reset bits from the RCC's ENR and RSTR registers; NVIC lines from
// the vector table. A line two blocks share (TIM1 and TIM9, TIM6 and DAC) is listed for both.
// The lines that come through EXTI (PVD, RTC, the USB and Ethernet wake-ups) are EXTI's.
inline constexpr std::array kBlocks = {
    // The flash's information block (system memory, OTP area, device ID; "Flash memory
    // organization"), on the ITCM and on the AXIM interface: the boot loader's 60 KB, then the
    // page of the OTP area and the page of its lock bytes, the unique ID and F_SIZE.
    row("SYSTEM MEMORY (ITCM)", 0x00100000, 62 * K, Itcm, -1, -1),
    row("SYSTEM MEMORY", 0x1FF00000, 62 * K, Axim, -1, -1),
    // APB1
    row("TIM2", 0x40000000, K, Apb1, 0, 0, 28),
    row("TIM3", 0x40000400, K, Apb1, 1, 1, 29),
    row("TIM4", 0x40000800, K, Apb1, 2, 2, 30),
    row("TIM5", 0x40000C00, K, Apb1, 3, 3, 50),
    row("TIM6", 0x40001000, K, Apb1, 4, 4, 54),
    row("TIM7", 0x40001400, K, Apb1, 5, 5, 55),
    row("TIM12", 0x40001800, K, Apb1, 6, 6, 43),
    row("TIM13", 0x40001C00, K, Apb1, 7, 7, 44),
    row("TIM14", 0x40002000, K, Apb1, 8, 8, 45),
    row("LPTIM1", 0x40002400, K, Apb1, 9, 9, 93),
    row("RTC/BKP", 0x40002800, K, Apb1, -1, -1),
    row("WWDG", 0x40002C00, K, Apb1, 11, 11, 0),
    row("IWDG", 0x40003000, K, Apb1, -1, -1),
    row("SPI2/I2S2", 0x40003800, K, Apb1, 14, 14, 36),
    row("SPI3/I2S3", 0x40003C00, K, Apb1, 15, 15, 51),
    row("SPDIFRX", 0x40004000, K, Apb1, 16, 16, 97),
    row("USART2", 0x40004400, K, Apb1, 17, 17, 38),
    row("USART3", 0x40004800, K, Apb1, 18, 18, 39),
    row("UART4", 0x40004C00, K, Apb1, 19, 19, 52),
    row("UART5", 0x40005000, K, Apb1, 20, 20, 53),
    row("I2C1", 0x40005400, K, Apb1, 21, 21, 31, 32),
    row("I2C2", 0x40005800, K, Apb1, 22, 22, 33, 34),
    row("I2C3", 0x40005C00, K, Apb1, 23, 23, 72, 73),
    row("I2C4", 0x40006000, K, Apb1, 24, 24, 95, 96),
    row("CAN1", 0x40006400, K, Apb1, 25, 25, 19, 20, 21, 22),
    row("CAN2", 0x40006800, K, Apb1, 26, 26, 63, 64, 65, 66),
    row("HDMI-CEC", 0x40006C00, K, Apb1, 27, 27, 94),
    row("PWR", 0x40007000, K, Apb1, 28, 28),
    row("DAC", 0x40007400, K, Apb1, 29, 29, 54),
    row("UART7", 0x40007800, K, Apb1, 30, 30, 82),
    row("UART8", 0x40007C00, K, Apb1, 31, 31, 83),
    // APB2
    row("TIM1", 0x40010000, K, Apb2, 0, 0, 24, 25, 26, 27),
    row("TIM8", 0x40010400, K, Apb2, 1, 1, 43, 44, 45, 46),
    row("USART1", 0x40011000, K, Apb2, 4, 4, 37),
    row("USART6", 0x40011400, K, Apb2, 5, 5, 71),
    row("ADC1/ADC2/ADC3", 0x40012000, K, Apb2, 8, 8, 18),  // ADC2EN 9 and ADC3EN 10 clock the others
    row("SDMMC1", 0x40012C00, K, Apb2, 11, 11, 49),
    row("SPI1/I2S1", 0x40013000, K, Apb2, 12, 12, 35),
    row("SPI4", 0x40013400, K, Apb2, 13, 13, 84),
    row("SYSCFG", 0x40013800, K, Apb2, 14, 14),
    row("EXTI", 0x40013C00, K, Apb2, -1, -1),  // its lines: kExtiLineIrq
    row("TIM9", 0x40014000, K, Apb2, 16, 16, 24),
    row("TIM10", 0x40014400, K, Apb2, 17, 17, 25),
    row("TIM11", 0x40014800, K, Apb2, 18, 18, 26),
    row("SPI5", 0x40015000, K, Apb2, 20, 20, 85),
    row("SPI6", 0x40015400, K, Apb2, 21, 21, 86),
    row("SAI1", 0x40015800, K, Apb2, 22, 22, 87),
    row("SAI2", 0x40015C00, K, Apb2, 23, 23, 91),
    row("LCD-TFT", 0x40016800, K, Apb2, 26, 26, 88, 89),
    // AHB1
    row("GPIOA", 0x40020000, K, Ahb1, 0, 0),
    row("GPIOB", 0x40020400, K, Ahb1, 1, 1),
    row("GPIOC", 0x40020800, K, Ahb1, 2, 2),
    row("GPIOD", 0x40020C00, K, Ahb1, 3, 3),
    row("GPIOE", 0x40021000, K, Ahb1, 4, 4),
    row("GPIOF", 0x40021400, K, Ahb1, 5, 5),
    row("GPIOG", 0x40021800, K, Ahb1, 6, 6),
    row("GPIOH", 0x40021C00, K, Ahb1, 7, 7),
    row("GPIOI", 0x40022000, K, Ahb1, 8, 8),
    row("GPIOJ", 0x40022400, K, Ahb1, 9, 9),
    row("GPIOK", 0x40022800, K, Ahb1, 10, 10),
    row("CRC", 0x40023000, K, Ahb1, 12, 12),
    row("RCC", 0x40023800, K, Ahb1, -1, -1, 5),
    row("FLASH", 0x40023C00, K, Ahb1, -1, -1, 4),
    row("BKPSRAM", 0x40024000, 4 * K, Ahb1, 18, -1),
    row("DMA1", 0x40026000, K, Ahb1, 21, 21, 11, 12, 13, 14, 15, 16, 17, 47),
    row("DMA2", 0x40026400, K, Ahb1, 22, 22, 56, 57, 58, 59, 60, 68, 69, 70),
    row("ETHERNET MAC", 0x40028000, 5 * K, Ahb1, 25, 25, 61),
    row("DMA2D", 0x4002B000, 3 * K, Ahb1, 23, 23, 90),
    row("USB OTG HS", 0x40040000, 256 * K, Ahb1, 29, 29, 74, 75, 77),
    // AHB2
    row("USB OTG FS", 0x50000000, 256 * K, Ahb2, 7, 7, 67),
    row("DCMI", 0x50050000, K, Ahb2, 0, 0, 78),
    row("RNG", 0x50060800, K, Ahb2, 6, 6, 80),
    // AHB3 control registers
    row("FMC", 0xA0000000, 4 * K, Ahb3, 0, 0, 48),
    row("QUADSPI", 0xA0001000, 4 * K, Ahb3, 1, 1, 92),
    // The MCU's debug component on the private peripheral bus
    row("DBGMCU", 0xE0042000, 4 * K, Ppb, -1, -1),
};

static_assert(sorted_and_paged(kBlocks), "register blocks must be 1 KB aligned, sorted and disjoint");

}  // namespace blocks_detail

// Every register block, in address order (a constant expression).
constexpr std::span<const BlockInfo> register_blocks() { return blocks_detail::kBlocks; }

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
