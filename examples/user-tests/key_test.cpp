// The firmware of the f746sim project on today's board, as a user's test of their own firmware
// would drive it: the banner, a press of the key, the report line it brings, the LEDs.
#include <f746sim/board.h>
#include <gtest/gtest.h>

using f746sim::kMs;
using f746sim::kS;

class Key : public ::testing::Test {
 protected:
  void SetUp() override { board.load(FIRMWARE); }
  f746sim::Board board;  // today's board; f746sim::Board("my-board.toml") for another
};

TEST_F(Key, ThePressIsReportedAndTheLedsSwap) {
  ASSERT_TRUE(board.wait_for_line("by Ardune", 100 * kMs)) << "no banner";
  EXPECT_TRUE(board.led("blue"));
  EXPECT_FALSE(board.led("red"));

  board.press();  // the first key, held 100 ms (the banner is out: the firmware watches it)
  const auto line = board.wait_for_line("User key is pressed!", 1 * kS);
  ASSERT_TRUE(line) << "no report within a second";
  EXPECT_TRUE(board.wait_for_led("red", true, 10 * kMs));
  EXPECT_FALSE(board.led("blue"));
}

TEST_F(Key, NothingIsReportedWithoutAPress) {
  EXPECT_FALSE(board.wait_for_line("pressed", 2 * kS));
  EXPECT_GE(board.now(), 2 * kS);  // the wait gave up at its time-out
}

TEST_F(Key, TheFlagIsWrittenByTheKeysInterrupt) {
  board.run_for(10 * kMs);
  board.press();
  EXPECT_TRUE(board.wait_for_write("pressed", 10 * kMs));
  EXPECT_EQ(board.read_symbol("pressed"), 1u);
}
