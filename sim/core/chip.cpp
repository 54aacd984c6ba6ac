/*
 * Keeps a constant table of the chip's register blocks, each with a name, a base address and a
 * size, and answers which block an address falls in. The table's order, alignment and lack of
 * overlap are proved while compiling, so the lookup needs no checks of its own. Callers either
 * walk the whole table through a span or ask for the block at one address; nothing here changes at
 * run time.
 */
#include "core/chip.h"

#include <array>

namespace sim::chip {
namespace {

constexpr std::uint32_t K = 1024;

// The array's length is deduced from its entries, so a new block needs only its own line, placed
// by base address and not by bus or name.
constexpr std::array kBlocks = {
    // The flash's information block, through the ITCM and through the AXIM interface
    Block{"SYSTEM MEMORY (ITCM)", kSystemMemoryItcmBase, kSystemMemorySize},
    Block{"SYSTEM MEMORY", kSystemMemoryBase, kSystemMemorySize},
    // APB1
    Block{"TIM2", 0x40000000, K},
    Block{"TIM3", 0x40000400, K},
    Block{"TIM4", 0x40000800, K},
    Block{"TIM5", 0x40000C00, K},
    Block{"TIM6", 0x40001000, K},
    Block{"TIM7", 0x40001400, K},
    Block{"TIM12", 0x40001800, K},
    Block{"TIM13", 0x40001C00, K},
    Block{"TIM14", 0x40002000, K},
    Block{"LPTIM1", 0x40002400, K},
    Block{"RTC/BKP", 0x40002800, K},
    Block{"WWDG", 0x40002C00, K},
    Block{"IWDG", 0x40003000, K},
    Block{"SPI2/I2S2", 0x40003800, K},
    Block{"SPI3/I2S3", 0x40003C00, K},
    Block{"SPDIFRX", 0x40004000, K},
    Block{"USART2", 0x40004400, K},
    Block{"USART3", 0x40004800, K},
    Block{"UART4", 0x40004C00, K},
    Block{"UART5", 0x40005000, K},
    Block{"I2C1", 0x40005400, K},
    Block{"I2C2", 0x40005800, K},
    Block{"I2C3", 0x40005C00, K},
    Block{"I2C4", 0x40006000, K},
    Block{"CAN1", 0x40006400, K},
    Block{"CAN2", 0x40006800, K},
    Block{"HDMI-CEC", 0x40006C00, K},
    Block{"PWR", 0x40007000, K},
    Block{"DAC", 0x40007400, K},
    Block{"UART7", 0x40007800, K},
    Block{"UART8", 0x40007C00, K},
    // APB2
    Block{"TIM1", 0x40010000, K},
    Block{"TIM8", 0x40010400, K},
    Block{"USART1", 0x40011000, K},
    Block{"USART6", 0x40011400, K},
    Block{"ADC1/ADC2/ADC3", 0x40012000, K},
    Block{"SDMMC1", 0x40012C00, K},
    Block{"SPI1/I2S1", 0x40013000, K},
    Block{"SPI4", 0x40013400, K},
    Block{"SYSCFG", 0x40013800, K},
    Block{"EXTI", 0x40013C00, K},
    Block{"TIM9", 0x40014000, K},
    Block{"TIM10", 0x40014400, K},
    Block{"TIM11", 0x40014800, K},
    Block{"SPI5", 0x40015000, K},
    Block{"SPI6", 0x40015400, K},
    Block{"SAI1", 0x40015800, K},
    Block{"SAI2", 0x40015C00, K},
    Block{"LCD-TFT", 0x40016800, K},
    // AHB1
    Block{"GPIOA", 0x40020000, K},
    Block{"GPIOB", 0x40020400, K},
    Block{"GPIOC", 0x40020800, K},
    Block{"GPIOD", 0x40020C00, K},
    Block{"GPIOE", 0x40021000, K},
    Block{"GPIOF", 0x40021400, K},
    Block{"GPIOG", 0x40021800, K},
    Block{"GPIOH", 0x40021C00, K},
    Block{"GPIOI", 0x40022000, K},
    Block{"GPIOJ", 0x40022400, K},
    Block{"GPIOK", 0x40022800, K},
    Block{"CRC", 0x40023000, K},
    Block{"RCC", 0x40023800, K},
    Block{"FLASH", 0x40023C00, K},
    Block{"BKPSRAM", 0x40024000, 4 * K},
    Block{"DMA1", 0x40026000, K},
    Block{"DMA2", 0x40026400, K},
    Block{"ETHERNET MAC", 0x40028000, 5 * K},
    Block{"DMA2D", 0x4002B000, 3 * K},
    Block{"USB OTG HS", 0x40040000, 256 * K},
    // AHB2
    Block{"USB OTG FS", 0x50000000, 256 * K},
    Block{"DCMI", 0x50050000, K},
    Block{"RNG", 0x50060800, K},
    // AHB3 control registers
    Block{"FMC", 0xA0000000, 4 * K},
    Block{"QUADSPI", 0xA0001000, 4 * K},
    // Cortex-M7 private peripheral bus
    Block{"ITM", 0xE0000000, 4 * K},
    Block{"DWT", 0xE0001000, 4 * K},
    Block{"FPB", 0xE0002000, 4 * K},
    Block{"SCS", kScsBase, kScsSize},
    Block{"TPIU", 0xE0040000, 4 * K},
    Block{"ETM", 0xE0041000, 4 * K},
    Block{"DBGMCU", 0xE0042000, 4 * K},
    Block{"ROM table", 0xE00FF000, 4 * K},
};

constexpr bool sorted_and_paged() {
  for (std::size_t i = 0; i < kBlocks.size(); ++i) {
    // Both ends of a block fall on page boundaries, so no page is shared by two blocks.
    if (kBlocks[i].base % kPage != 0 || kBlocks[i].size % kPage != 0) return false;
    // Touching blocks pass, since only a strict overlap fails: TIM2 ends at 0x40000000 + 0x400 =
    // 0x40000400, exactly where TIM3 begins. Gaps pass too.
    if (i > 0 && kBlocks[i - 1].base + kBlocks[i - 1].size > kBlocks[i].base) return false;
  }
  return true;
}
// A misplaced or overlapping entry stops the build here.
static_assert(sorted_and_paged(), "register blocks must be page aligned, sorted and disjoint");

}  // namespace

// The span views an array with static storage, so it stays valid for the whole run.
std::span<const Block> blocks() { return kBlocks; }

// Blocks are disjoint, so the first match is the only one.
std::optional<Block> block_at(std::uint32_t address) {
  // One unsigned comparison tests both bounds: 0x40000410 - 0x40000400 = 0x10 is inside TIM3,
  // while 0x400003FF wraps to 0xFFFFFFFF and fails.
  for (const auto& b : kBlocks)
    if (address - b.base < b.size) return b;
  // Reached for addresses in gaps, such as 0x40003400 between IWDG and SPI2/I2S2.
  return std::nullopt;
}

}  // namespace sim::chip
