// The watchdogs as programs of our own use them on the board (RM0385 sections 27 and 28, IWDG
// and WWDG; section 5, the RCC_CSR reset flags): each resets the whole chip when it runs out and when it is refreshed
// outside its window; after the reset the program finds the RAM as it left it, RCC_CSR naming
// the watchdog (and PINRSTF: the reset circuit drives NRST for every internal reset), and the
// watchdog stopped, its registers at their reset values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chip_program.h"

namespace chip_test {
namespace {

constexpr std::uint32_t kPinrstf = 1u << 26, kIwdgrstf = 1u << 29, kWwdgrstf = 1u << 30;

std::vector<Time> rises(ChipProgram& p, unsigned pin) {
  std::vector<Time> out;
  for (const sim::PinChange& c : p.board().pin_changes('B', pin))
    if (c.high) out.push_back(c.time);
  return out;
}

TEST(Watchdogs, TheIwdgResetsTheChipWhenItRunsOutOnAReloadAboveItsWindowAndOutOfALockup) {
  ChipProgram p("iwdg_reset");
  std::vector<std::string> reports;
  p.machine().on_report = [&](const std::string& m) { reports.push_back(m); };
  ASSERT_TRUE(p.run_to_done(2 * kS));
  EXPECT_EQ(p.results(), (std::vector<std::uint32_t>{
                             1,                     // boot 1: PR and RLR arrived (SR 0)
                             kIwdgrstf | kPinrstf,  // boot 2: the cause
                             0, 0xFFF,              // PR, RLR at their reset values
                             1,                     // WINR arrived
                             kIwdgrstf | kPinrstf,  // boot 3: the window's reset
                             kIwdgrstf | kPinrstf,  // boot 4: out of the lockup
                             4,                     // four boots
                         }));
  const auto said = [&](const char* what) {
    for (const std::string& r : reports)
      if (r.find(what) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(said("IWDG ran out: the watchdog resets the chip"));
  EXPECT_TRUE(said("above the window"));
  EXPECT_TRUE(said("lockup"));
  // (99 + 1) periods of 32 LSI cycles: 100 ms from the reload, less the part of a period the
  // prescaler had counted, plus the start-up to PB7 (a few microseconds).
  const std::vector<Time> reload = rises(p, 0), back = rises(p, 7);
  ASSERT_EQ(reload.size(), 1u);
  ASSERT_GE(back.size(), 1u);
  EXPECT_GE(back[0] - reload[0], 99 * kMs);
  EXPECT_LE(back[0] - reload[0], 100 * kMs + 50 * kUs);
}

TEST(Watchdogs, TheWwdgEarlyWakeupEvery63CountsThenTheResetAndTheWindow) {
  ChipProgram p("wwdg_reset");
  ASSERT_TRUE(p.run_to_done(1 * kS));
  EXPECT_EQ(p.results(), (std::vector<std::uint32_t>{
                             kWwdgrstf | kPinrstf,  // boot 2: the cause
                             4,                     // four early wakeups in boot 1
                             0x7F,                  // CR after the reset: T 0x7F, WDGA clear
                             kWwdgrstf | kPinrstf,  // boot 3: the refresh above the window
                             3,
                         }));
  // PB0 toggles at each early wakeup: 63 counts of 256 us apart (16.128 ms); the reset comes
  // one count after the fourth, and PB7 some 50 us into boot 2 (the start-up clears the bss).
  std::vector<Time> wakeups;
  for (const sim::PinChange& c : p.board().pin_changes('B', 0)) wakeups.push_back(c.time);
  ASSERT_EQ(wakeups.size(), 4u);
  for (std::size_t i = 1; i < wakeups.size(); ++i) {
    EXPECT_GE(wakeups[i] - wakeups[i - 1], 16'128 * kUs - 1 * kUs) << i;
    EXPECT_LE(wakeups[i] - wakeups[i - 1], 16'128 * kUs + 1 * kUs) << i;
  }
  const std::vector<Time> back = rises(p, 7);
  ASSERT_GE(back.size(), 1u);
  EXPECT_GE(back[0] - wakeups[3], 250 * kUs);
  EXPECT_LE(back[0] - wakeups[3], 256 * kUs + 100 * kUs);
}

}  // namespace
}  // namespace chip_test
