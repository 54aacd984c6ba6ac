// The window watchdog against RM0385 section 28, the WWDG chapter (WWDG functional description, "Advanced
// watchdog interrupt feature", "How to program the watchdog timeout", WWDG registers): the count
// every 4096 x 2^WDGTB PCLK1 cycles, the reset when T6 falls, when a refresh comes above the
// window or when a write clears T6, EWIF at 0x40 and the early wakeup interrupt.
#include "periph/wwdg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace sim;
using namespace sim::periph;
using namespace sim::periph::wwdg;
using periph_test::write32;
using periph_test::write8;

constexpr std::uint64_t kPclk = 16'000'000;
constexpr Time kCount = 256 * kUs;  // 4096 / 16 MHz

struct Fixture {
  Scheduler s;
  Wwdg w{s};
  std::vector<Time> resets;
  std::vector<std::string> notices;
  Fixture() {
    w.pclk().set(kPclk);
    w.reset_request().subscribe([this](bool high) {
      if (high) resets.push_back(s.now());
    });
    w.set_notices([this](const std::string& m) { notices.push_back(m); }, 0x40002C00);
  }
  std::uint32_t t() { return w.read(kCr) & kCrT; }
};

TEST(Wwdg, ResetValues) {
  Fixture f;
  EXPECT_EQ(f.w.read(kCr), 0x7Fu);
  EXPECT_EQ(f.w.read(kCfr), 0x7Fu);
  EXPECT_EQ(f.w.read(kSr), 0u);
  EXPECT_EQ(f.w.register_name(kCfr), "CFR");
}

TEST(Wwdg, TheCounterRunsWhileClockedAndWrapsWithoutWdga) {
  Fixture f;
  f.s.run_until(10 * kCount - 1);
  EXPECT_EQ(f.t(), 0x76u);
  f.s.run_until(10 * kCount);
  EXPECT_EQ(f.t(), 0x75u);
  // Not activated: past 0x40 no reset, EWIF all the same; past 0 it wraps to 0x7F.
  f.s.run_until(0x3F * kCount);
  EXPECT_EQ(f.t(), 0x40u);
  EXPECT_EQ(f.w.read(kSr), kSrEwif.mask()) << "EWIF without EWI";
  EXPECT_FALSE(f.w.irq().level());
  f.s.run_until(0x80 * kCount);
  EXPECT_EQ(f.t(), 0x7Fu);
  EXPECT_TRUE(f.resets.empty());
  // The clock stopped (WWDGEN clear): the count stands.
  f.w.pclk().set(0);
  f.s.run_until(f.s.now() + 100 * kCount);
  EXPECT_EQ(f.t(), 0x7Fu);
}

TEST(Wwdg, ActivatedItResetsWhenT6FallsWithTheEarlyWakeupOneCountBefore) {
  // T = 0x7F: 0x40 counts to 0x3F (16.384 ms at PCLK1 16 MHz); EWIF at 0x40, one count before.
  Fixture f;
  write32(f.w, kCfr, 0x7F | kCfrEwi);
  const Time t0 = f.s.now();
  write32(f.w, kCr, kCrWdga | 0x7F);
  f.s.run_until(t0 + 0x3F * kCount - 1);
  EXPECT_FALSE(f.w.irq().level());
  f.s.run_until(t0 + 0x3F * kCount);
  EXPECT_TRUE(f.w.irq().level()) << "the early wakeup interrupt at 0x40";
  EXPECT_EQ(f.w.read(kSr), kSrEwif.mask());
  write32(f.w, kSr, 0);
  EXPECT_FALSE(f.w.irq().level()) << "EWIF cleared (rc_w0)";
  f.s.run_until(t0 + 0x40 * kCount - 1);
  EXPECT_TRUE(f.resets.empty());
  f.s.run_until(t0 + 0x40 * kCount);
  EXPECT_EQ(f.resets, (std::vector<Time>{t0 + 0x40 * kCount}));
  ASSERT_FALSE(f.notices.empty());
  EXPECT_NE(f.notices.back().find("T6 fell"), std::string::npos) << f.notices.back();
}

TEST(Wwdg, TheTimerBaseDividesBy4096Times2PowerWdgtb) {
  for (std::uint32_t wdgtb = 0; wdgtb < 4; ++wdgtb) {
    Fixture f;
    write32(f.w, kCfr, 0x7F | kCfrWdgtb.put(wdgtb));
    write32(f.w, kCr, kCrWdga | 0x41);  // two counts to 0x3F
    f.s.run_until(f.s.now() + 2 * (kCount << wdgtb) + 1);
    EXPECT_EQ(f.resets.size(), 1u) << "WDGTB " << wdgtb;
  }
}

TEST(Wwdg, ARefreshAboveTheWindowResets) {
  Fixture f;
  write32(f.w, kCfr, 0x50);
  write32(f.w, kCr, kCrWdga | 0x7F);  // activation: no window check
  EXPECT_TRUE(f.resets.empty());
  f.s.run_until(f.s.now() + 0x20 * kCount);
  ASSERT_EQ(f.t(), 0x5Fu);
  write32(f.w, kCr, kCrWdga | 0x7F);  // 0x5F > W 0x50: too early
  ASSERT_EQ(f.resets.size(), 1u);
  EXPECT_NE(f.notices.back().find("above the window"), std::string::npos) << f.notices.back();

  Fixture g;
  write32(g.w, kCfr, 0x50);
  write32(g.w, kCr, kCrWdga | 0x7F);
  g.s.run_until(g.s.now() + 0x30 * kCount);
  ASSERT_EQ(g.t(), 0x4Fu);
  write32(g.w, kCr, kCrWdga | 0x7F);  // inside the window
  EXPECT_TRUE(g.resets.empty());
  EXPECT_EQ(g.t(), 0x7Fu);
}

TEST(Wwdg, AWriteThatClearsT6ResetsAtOnce) {
  Fixture f;
  write32(f.w, kCr, kCrWdga | 0x3F);
  EXPECT_EQ(f.resets.size(), 1u);
  Fixture g;
  write32(g.w, kCr, 0x3F);  // not activated: a plain load
  EXPECT_TRUE(g.resets.empty());
  EXPECT_EQ(g.t(), 0x3Fu);
}

TEST(Wwdg, WdgaAndEwiAreSetOnly) {
  Fixture f;
  write32(f.w, kCfr, 0x7F | kCfrEwi);
  write32(f.w, kCfr, 0x7F);
  EXPECT_EQ(f.w.read(kCfr), 0x7F | kCfrEwi);
  write32(f.w, kCr, kCrWdga | 0x7F);
  write32(f.w, kCr, 0x7F);
  EXPECT_EQ(f.w.read(kCr), kCrWdga | 0x7F);
  f.w.reset();
  EXPECT_EQ(f.w.read(kCr), 0x7Fu);
  EXPECT_EQ(f.w.read(kCfr), 0x7Fu);
  // A write that does not reach T and WDGA (the upper bytes) leaves the counter.
  f.s.run_until(f.s.now() + 3 * kCount);
  write8(f.w, kCr + 1, 0xFF);
  EXPECT_EQ(f.t(), 0x7Cu);
}

TEST(Wwdg, APclkChangeKeepsThePrescalersCycles) {
  // Half a count at 16 MHz (2048 cycles), then the other half at 8 MHz (256 us).
  Fixture f;
  f.s.run_until(kCount / 2);
  f.w.pclk().set(kPclk / 2);
  f.s.run_until(kCount / 2 + kCount - 1);
  EXPECT_EQ(f.t(), 0x7Fu);
  f.s.run_until(kCount / 2 + kCount);
  EXPECT_EQ(f.t(), 0x7Eu);
}

}  // namespace
