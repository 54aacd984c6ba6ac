// Repeated set-up, called on the running board through Machine::call: a second
// SystemClock_Config changes nothing (the oscillators in use are left alone, the over-drive
// flags are set already, the latency is in force); a second MX_USART3_UART_Init reprograms
// the port but does not repeat its clock, pin and NVIC set-up, since the handle is no longer
// in its reset state.
#include <gtest/gtest.h>

#include <array>

#include "board_fixture.h"

namespace board_test {
namespace {

namespace c = chip;
namespace d = design;
namespace h = d::huart;

// Writes seen on the bus to a set of address ranges while something runs.
class WriteCounter {
 public:
  struct Range {
    const char* name;
    std::uint32_t lo, hi;  // [lo, hi)
  };
  WriteCounter(Firmware& fw, std::vector<Range> ranges) : fw_(fw), ranges_(std::move(ranges)), counts_(ranges_.size()) {
    fw_.machine().on_access = [this](const sim::BusAccess& a) {
      if (!a.write) return;
      for (std::size_t i = 0; i < ranges_.size(); ++i)
        if (a.address >= ranges_[i].lo && a.address < ranges_[i].hi) ++counts_[i];
    };
  }
  ~WriteCounter() { fw_.machine().on_access = nullptr; }
  std::size_t operator[](std::size_t i) const { return counts_[i]; }
  void clear() { std::fill(counts_.begin(), counts_.end(), 0); }

 private:
  Firmware& fw_;
  std::vector<Range> ranges_;
  std::vector<std::size_t> counts_;
};

// The registers the clock set-up owns.
std::vector<std::uint32_t> clock_state(Firmware& fw) {
  return {fw.read32(c::RCC_CR),       fw.read32(c::RCC_PLLCFGR),    fw.read32(c::RCC_CFGR),  fw.read32(c::RCC_DCKCFGR2),
          fw.read32(c::RCC_APB1ENR),  fw.read32(c::PWR_CR1),        fw.read32(c::PWR_CSR1),  fw.read32(c::FLASH_ACR),
          fw.read32(c::SYST_RVR),     fw.read32(c::SYST_CSR) & 0x7, fw.read32(c::SCB_SHPR3), fw.read32(c::SCB_AIRCR),
          fw.var32("SystemCoreClock")};
}

TEST_F(BoardTest, SecondSystemClockConfigChangesNothing) {
  Firmware fw;
  fw.run_to("HAL_Delay", 500 * kMs);
  const auto before = clock_state(fw);
  const Time t0 = fw.now();
  WriteCounter writes(fw, {{"RCC CR", c::RCC_CR, c::RCC_CR + 4}, {"RCC PLLCFGR", c::RCC_PLLCFGR, c::RCC_PLLCFGR + 4}});
  fw.call("SystemClock_Config", {}, 100 * kMs);
  const Time took = fw.now() - t0;

  EXPECT_EQ(clock_state(fw), before);
  EXPECT_EQ(writes[0], 0u) << "the oscillator call leaves the HSE and the PLL in use alone";
  EXPECT_EQ(writes[1], 0u);
  EXPECT_LT(took, 1 * kMs) << "no wait times out: " << ms(took);
  EXPECT_EQ(fw.board().chip().rcc().hclk_hz(), d::kSysclk216);
  EXPECT_EQ(fw.call("HAL_RCC_GetSysClockFreq"), d::kSysclk216);
  EXPECT_EQ(fw.call("HAL_RCC_GetPCLK1Freq"), d::kPclk1_216);
}

TEST_F(BoardTest, SecondUsartInitReprogramsThePortWithoutRepeatingClockPinsAndNvic) {
  Firmware fw;
  const std::vector<WriteCounter::Range> ranges = {
      {"RCC APB1ENR", c::RCC_APB1ENR, c::RCC_APB1ENR + 4}, {"GPIOD", c::gpio_base('D'), c::gpio_base('D') + 0x400},
      {"NVIC ISER", c::NVIC_ISER0, c::NVIC_ISER0 + 0x20},  {"NVIC IPR", c::NVIC_IPR0, c::NVIC_IPR0 + 0xF0},
      {"USART3 CR1", c::USART_CR1, c::USART_CR1 + 4},      {"USART3 BRR", c::USART_BRR, c::USART_BRR + 4},
  };
  fw.run_to("MX_USART3_UART_Init", 500 * kMs);
  {
    // The first call, from main: clock, pins and NVIC line are set up (the counter sees them).
    WriteCounter writes(fw, ranges);
    fw.run_to("HAL_UART_Transmit", 100 * kMs);
    EXPECT_GE(writes[0], 1u) << "USART3 clock enabled";
    EXPECT_GE(writes[1], 1u) << "PD8/PD9 configured";
    EXPECT_EQ(writes[2], 1u) << "line 39 enabled";
    EXPECT_GE(writes[3], 1u) << "line 39 priority";
    EXPECT_GE(writes[4], 1u);
    EXPECT_GE(writes[5], 1u);
  }
  fw.run_to("HAL_Delay", 100 * kMs);
  ASSERT_EQ(fw.messages().size(), 1u);

  WriteCounter writes(fw, ranges);
  fw.call("MX_USART3_UART_Init", {}, 100 * kMs);
  EXPECT_EQ(writes[0], 0u) << "no second USART3 clock enable";
  EXPECT_EQ(writes[1], 0u) << "no second pin set-up";
  EXPECT_EQ(writes[2], 0u) << "no second NVIC enable";
  EXPECT_EQ(writes[3], 0u) << "no second NVIC priority";
  EXPECT_GE(writes[4], 2u) << "CR1 reprogrammed: disabled, then enabled";
  EXPECT_GE(writes[5], 1u) << "BRR reprogrammed";
  EXPECT_EQ(fw.read32(c::USART_BRR), 468u);
  EXPECT_EQ(fw.read32(c::USART_CR1), 0xDu);
  EXPECT_EQ(fw.huart(h::kState), h::kStateReady);
  EXPECT_EQ(fw.huart(h::kLock), h::kUnlocked);

  // The port works as before: a report sent by hand goes out whole.
  fw.call("HAL_UART_Transmit", {fw.sym("huart3"), fw.sym("txBuffer2"), 23, 0xFFFF}, 100 * kMs);
  const auto msgs = fw.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].bytes, d::kReport);
}

}  // namespace
}  // namespace board_test
