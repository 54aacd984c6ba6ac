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
