// Pins driven by a program of our own (RM0385 section 6).
#include <gtest/gtest.h>

#include "chip_program.h"

namespace chip_test {
namespace {

TEST(GpioOutput, APushPullOutputDrivesItsPinAndIdrReadsTheLevel) {
  ChipProgram p("gpio_output");
  ASSERT_TRUE(p.run_to_done(10 * kMs));
  EXPECT_EQ(p.results(), (std::vector<std::uint32_t>{1, 0}));
  ASSERT_EQ(p.board().led_changes().size(), 2u);
  EXPECT_TRUE(p.board().led_changes()[0].on);
  EXPECT_FALSE(p.board().led_changes()[1].on);
}

}  // namespace
}  // namespace chip_test

namespace chip_test {
namespace {

// RCC AHB1RSTR / APB2RSTR: a block whose reset bit is set is held in reset until the bit is
// cleared: its registers keep their reset values, writes are lost.
TEST(ResetLine, ABlockStaysInResetWhileItsBitIsSet) {
  ChipProgram p("gpio_output");
  sim::Machine& m = p.machine();
  constexpr std::uint32_t kAhb1rstr = 0x40023810, kAhb1enr = 0x40023830, kApb2rstr = 0x40023824, kApb2enr = 0x40023844;
  constexpr std::uint32_t kGpiobModer = 0x40020400, kUsart1Brr = 0x4001100C;
  m.write32(kAhb1enr, m.read32(kAhb1enr) | (1u << 1));  // GPIOB clocked
  m.write32(kApb2enr, m.read32(kApb2enr) | (1u << 4));  // USART1 clocked
  m.write32(kGpiobModer, 0x5555);
  m.write32(kUsart1Brr, 139);
  m.write32(kAhb1rstr, 1u << 1);  // GPIOB held in reset
  m.write32(kApb2rstr, 1u << 4);  // USART1 held in reset
  EXPECT_EQ(m.read32(kGpiobModer), 0x00000280u) << "port B's reset value (PB3, PB4 in AF)";
  EXPECT_EQ(m.read32(kUsart1Brr), 0u);
  m.write32(kGpiobModer, 0x5555);
  m.write32(kUsart1Brr, 139);
  EXPECT_EQ(m.read32(kGpiobModer), 0x00000280u) << "lost while held";
  EXPECT_EQ(m.read32(kUsart1Brr), 0u);
  m.write32(kAhb1rstr, 0);
  m.write32(kApb2rstr, 0);
  m.write32(kGpiobModer, 0x5555);
  m.write32(kUsart1Brr, 139);
  EXPECT_EQ(m.read32(kGpiobModer), 0x5555u) << "released";
  EXPECT_EQ(m.read32(kUsart1Brr), 139u);
}

}  // namespace
}  // namespace chip_test
