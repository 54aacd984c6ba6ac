// A system reset requested by software (AIRCR.SYSRESETREQ with its key) resets the whole chip,
// not only the core: the firmware starts again from the reset clock and pins, and sends its
// banner a second time.
#include <gtest/gtest.h>

#include <string>

#include "board/board.h"

namespace {

constexpr std::uint32_t kAircr = 0xE000ED0C;
constexpr std::uint32_t kSysResetReq = 0x05FA0004;  // write key 0x05FA, SYSRESETREQ (bit 2)
constexpr std::uint32_t kRccCfgr = 0x40023808;
constexpr std::uint32_t kRccCr = 0x40023800;
constexpr std::uint32_t kRccApb1enr = 0x40023840;
constexpr std::uint32_t kGpiobModer = 0x40020400;
constexpr std::uint32_t kGpiobModerReset = 0x00000280;  // PB3, PB4: debug alternate functions
constexpr std::uint32_t kUsart3Brr = 0x4000480C;
constexpr std::uint32_t kCrHseon = 1u << 16, kCrPllon = 1u << 24;

const std::string kBanner("This is a test program! \r\n\t\t--by Ardune\r\n\0", 42);

TEST(SystemReset, RestartsTheWholeChipAndTheFirmwareSendsItsBannerAgain) {
  sim::Board board;
  board.load(FIRMWARE_ELF);
  ASSERT_EQ(board.run_until(100 * sim::kMs), sim::StopReason::TimeReached);
  ASSERT_EQ(board.serial_text(), kBanner);
  ASSERT_TRUE(board.led(sim::Led::Blue));
  ASSERT_EQ(board.machine().read32(kRccCfgr) & 0xF, 0xAu) << "running from the PLL";

  board.machine().write32(kAircr, kSysResetReq);
  const sim::Time reset_at = board.now();
  ASSERT_EQ(board.run_to("main", reset_at + 10 * sim::kMs), sim::StopReason::Breakpoint);
  auto& m = board.machine();
  EXPECT_EQ(m.read32(kRccCfgr), 0u) << "clock controller at its reset state";
  EXPECT_EQ(m.read32(kRccCr) & (kCrHseon | kCrPllon), 0u);
  EXPECT_EQ(m.read32(kRccApb1enr), 0u) << "no peripheral clock enabled";
  EXPECT_FALSE(board.led(sim::Led::Blue)) << "port B back at its reset: PB7 an input";
  // read the port's and the serial port's registers with their clocks on, as the chip shows them
  m.write32(0x40023830, m.read32(0x40023830) | 0x2);  // AHB1ENR: GPIOB
  EXPECT_EQ(m.read32(kGpiobModer), kGpiobModerReset);
  m.write32(kRccApb1enr, 1u << 18);  // USART3
  EXPECT_EQ(m.read32(kUsart3Brr), 0u);
  m.write32(kRccApb1enr, 0);
  m.write32(0x40023830, m.read32(0x40023830) & ~0x2u);

  ASSERT_EQ(board.run_until(reset_at + 100 * sim::kMs), sim::StopReason::TimeReached);
  EXPECT_EQ(board.serial_text(), kBanner + kBanner);
  EXPECT_TRUE(board.led(sim::Led::Blue));
}

}  // namespace
