// The independent watchdog against RM0385 section 27, the IWDG chapter (IWDG functional description, register
// access protection, window option, IWDG registers) and the datasheet's time-out table (4 / f_LSI
// at PR 0 and RL 0, 4096 x 256 / f_LSI at PR 6 and RL 0xFFF).
#include "periph/iwdg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace sim;
using namespace sim::periph;
using namespace sim::periph::iwdg;
using periph_test::write16;
using periph_test::write32;

constexpr std::uint64_t kLsiHz = 32'000;
constexpr Time kLsiCycle = 31'250'000;  // ps

// The watchdog with the RCC's part played here: the LSI runs from the moment the watchdog
// asks for it (unless `lsi_on_request` is false), and the reset requests are recorded.
struct Fixture {
  Scheduler s;
  Iwdg iwdg{s};
  std::vector<Time> resets;
  std::vector<std::string> notices;
  explicit Fixture(bool lsi_on_request = true) {
    iwdg.lsi_request().subscribe([this, lsi_on_request](bool on) {
      if (lsi_on_request) iwdg.lsi().set(on ? kLsiHz : 0);
    });
    iwdg.reset_request().subscribe([this](bool high) {
      if (high) resets.push_back(s.now());
    });
    iwdg.set_notices([this](const std::string& m) { notices.push_back(m); }, 0x40003000);
  }
  void key(std::uint32_t k) { write32(iwdg, kKr, k); }
  void run_to(Time t) { s.run_until(t); }
  // PR and RLR through the key, then a wait until both updates are in.
  void configure(std::uint32_t pr, std::uint32_t rl) {
    key(kKeyAccess);
    write32(iwdg, kPr, pr);
    write32(iwdg, kRlr, rl);
    run_to(s.now() + 6 * kLsiCycle);
    ASSERT_EQ(iwdg.read(kSr), 0u);
  }
};

TEST(Iwdg, ResetValues) {
  Fixture f;
  EXPECT_EQ(f.iwdg.read(kKr), 0u);
  EXPECT_EQ(f.iwdg.read(kPr), 0u);
  EXPECT_EQ(f.iwdg.read(kRlr), 0xFFFu);
  EXPECT_EQ(f.iwdg.read(kSr), 0u);
  EXPECT_EQ(f.iwdg.read(kWinr), 0xFFFu);
  EXPECT_FALSE(f.iwdg.running());
  EXPECT_FALSE(f.iwdg.lsi_request().level());
}

TEST(Iwdg, StartedItCountsDownFrom0xFFFAndResetsAfter4096Periods) {
  // PR 0: LSI / 4; from 0xFFF the reset comes after 4096 x 4 / 32 kHz = 512 ms.
  Fixture f;
  f.key(kKeyStart);
  EXPECT_TRUE(f.iwdg.running());
  EXPECT_TRUE(f.iwdg.lsi_request().level()) << "the LSI is forced on";
  f.run_to(256 * kMs);
  EXPECT_EQ(f.iwdg.counter(), 0xFFFu - 2048);
  f.run_to(512 * kMs - 1);
  EXPECT_TRUE(f.resets.empty());
  f.run_to(512 * kMs);
  EXPECT_EQ(f.resets, (std::vector<Time>{512 * kMs}));
  ASSERT_EQ(f.notices.size(), 1u);
  EXPECT_NE(f.notices[0].find("ran out"), std::string::npos) << f.notices[0];
}

TEST(Iwdg, TheDatasheetsShortestAndLongestTimeOuts) {
  const struct {
    std::uint32_t pr, rl;
    Time timeout;
  } cases[] = {
      {0, 0, 125 * kUs},         // 4 / 32 kHz
      {6, 0xFFF, 32'768 * kMs},  // 4096 x 256 / 32 kHz
      {7, 0xFFF, 32'768 * kMs},  // PR 7 divides by 256 too
      {3, 999, 1000 * kMs},      // (999 + 1) x 32 / 32 kHz
  };
  for (const auto& c : cases) {
    Fixture f;
    f.key(kKeyStart);
    f.configure(c.pr, c.rl);
    // reloaded on a prescaler boundary, so that the time-out is exact
    const std::uint64_t period = divider(c.pr);
    const Time boundary = (f.s.now() / (period * kLsiCycle) + 1) * period * kLsiCycle;
    f.run_to(boundary);
    f.key(kKeyReload);
    f.run_to(boundary + c.timeout + kMs);
    ASSERT_EQ(f.resets.size(), 1u) << "PR " << c.pr << " RL " << c.rl;
    EXPECT_EQ(f.resets[0] - boundary, c.timeout) << "PR " << c.pr << " RL " << c.rl;
  }
}

TEST(Iwdg, ReloadsInTimeKeepItFromResetting) {
  Fixture f;
  f.key(kKeyStart);
  for (Time t = 400 * kMs; t < 5 * kS; t += 400 * kMs) {
    f.run_to(t);
    f.key(kKeyReload);
  }
  EXPECT_TRUE(f.resets.empty());
  f.run_to(5400 * kMs);
  EXPECT_EQ(f.resets.size(), 1u) << "512 ms after the last reload at 4.8 s";
}

TEST(Iwdg, ThePrescalerAndReloadValueNeedTheKeyAndTakeFiveLsiCyclesToArrive) {
  Fixture f;
  f.key(kKeyStart);
  write32(f.iwdg, kPr, 3);
  write32(f.iwdg, kRlr, 100);
  EXPECT_EQ(f.iwdg.read(kSr), 0u) << "protected: the writes are lost";
  EXPECT_EQ(f.iwdg.read(kPr), 0u);
  f.key(kKeyAccess);
  const Time t = f.s.now();
  write32(f.iwdg, kPr, 3);
  write32(f.iwdg, kRlr, 100);
  EXPECT_EQ(f.iwdg.read(kSr), kSrPvu | kSrRvu);
  EXPECT_EQ(f.iwdg.read(kPr), 0u) << "the value in force until the update arrives";
  EXPECT_EQ(f.iwdg.read(kRlr), 0xFFFu);
  f.run_to(t + 5 * kLsiCycle - 1);
  EXPECT_EQ(f.iwdg.read(kSr), kSrPvu | kSrRvu);
  f.run_to(t + 5 * kLsiCycle);
  EXPECT_EQ(f.iwdg.read(kSr), 0u);
  EXPECT_EQ(f.iwdg.read(kPr), 3u);
  EXPECT_EQ(f.iwdg.read(kRlr), 100u);
  // Any other key closes them again.
  f.key(kKeyReload);
  write32(f.iwdg, kRlr, 5);
  EXPECT_EQ(f.iwdg.read(kSr), 0u);
  EXPECT_EQ(f.iwdg.read(kRlr), 100u);
  f.key(kKeyAccess);
  f.key(0x1234);
  write32(f.iwdg, kRlr, 5);
  EXPECT_EQ(f.iwdg.read(kRlr), 100u);
}

TEST(Iwdg, AWriteWhileItsUpdateIsUnderWayIsLostAndNoticed) {
  Fixture f;
  f.key(kKeyStart);
  f.key(kKeyAccess);
  write32(f.iwdg, kRlr, 100);
  write32(f.iwdg, kRlr, 200);
  f.run_to(f.s.now() + 6 * kLsiCycle);
  EXPECT_EQ(f.iwdg.read(kRlr), 100u);
  ASSERT_EQ(f.notices.size(), 1u);
  EXPECT_NE(f.notices[0].find("RLR written while its update flag is set"), std::string::npos) << f.notices[0];
}

TEST(Iwdg, WithoutTheLsiNothingCountsAndNoUpdateArrives) {
  Fixture f(false);
  f.key(kKeyAccess);
  write32(f.iwdg, kPr, 1);
  f.key(kKeyStart);
  f.run_to(1 * kS);
  EXPECT_EQ(f.iwdg.read(kSr), kSrPvu.mask());
  EXPECT_EQ(f.iwdg.counter(), 0xFFFu);
  EXPECT_TRUE(f.resets.empty());
  // The LSI starts: the update arrives 5 cycles later, the counter runs.
  f.iwdg.lsi().set(kLsiHz);
  f.run_to(1 * kS + 5 * kLsiCycle);
  EXPECT_EQ(f.iwdg.read(kSr), 0u);
  EXPECT_EQ(f.iwdg.read(kPr), 1u);
  f.run_to(3 * kS);
  EXPECT_EQ(f.resets.size(), 1u);
}

TEST(Iwdg, ANewPrescalerCountsTheRestAtItsRate) {
  // From 0xFFF at LSI / 4: 1000 periods (125 ms), then PR 1 (LSI / 8) for the remaining 3096:
  // 3096 x 8 / 32 kHz = 774 ms more.
  Fixture f;
  f.key(kKeyStart);
  f.run_to(125 * kMs - 5 * kLsiCycle);
  f.key(kKeyAccess);
  write32(f.iwdg, kPr, 1);
  f.run_to(125 * kMs);
  EXPECT_EQ(f.iwdg.counter(), 0xFFFu - 1000);
  f.run_to(125 * kMs + 774 * kMs - 1);
  EXPECT_TRUE(f.resets.empty());
  f.run_to(125 * kMs + 774 * kMs);
  EXPECT_EQ(f.resets.size(), 1u);
}

TEST(Iwdg, TheWindowResetsOnAnEarlyReloadAndANewWindowReloads) {
  // RM0385 "Window option": a reload while the counter is above WINR resets; writing WINR
  // reloads the counter with RLR.
  Fixture f;
  f.key(kKeyStart);
  f.key(kKeyAccess);
  write32(f.iwdg, kWinr, 0x400);
  f.run_to(100 * kMs);
  EXPECT_EQ(f.iwdg.read(kWinr), 0x400u);
  // reloaded when WINR arrived, at LSI cycle 5; then a period at every fourth cycle: 8, 12, ...
  // 3200 (100 ms), 799 of them
  EXPECT_EQ(f.iwdg.counter(), 0xFFFu - 799);
  // 0xFFF - 0x400 periods later the counter is at the window: a reload is in time.
  f.run_to(5 * kLsiCycle + (0xFFF - 0x400) * 4 * kLsiCycle + 4 * kLsiCycle);
  ASSERT_LE(f.iwdg.counter(), 0x400u);
  f.key(kKeyReload);
  EXPECT_TRUE(f.resets.empty());
  // Right after it the counter is 0xFFF, above the window: too early.
  f.run_to(f.s.now() + 10 * kMs);
  f.key(kKeyReload);
  EXPECT_EQ(f.resets.size(), 1u);
  EXPECT_NE(f.notices.back().find("above the window"), std::string::npos) << f.notices.back();
}

TEST(Iwdg, AResetStopsItAndItsLsiRequest) {
  Fixture f;
  f.key(kKeyStart);
  f.key(kKeyAccess);
  write32(f.iwdg, kRlr, 10);
  f.iwdg.reset();
  EXPECT_FALSE(f.iwdg.running());
  EXPECT_FALSE(f.iwdg.lsi_request().level());
  EXPECT_EQ(f.iwdg.read(kSr), 0u);
  EXPECT_EQ(f.iwdg.read(kRlr), 0xFFFu);
  f.run_to(10 * kS);
  EXPECT_TRUE(f.resets.empty());
  // A half-word key is a key; a byte is not.
  write16(f.iwdg, kKr, kKeyStart);
  EXPECT_TRUE(f.iwdg.running());
}

}  // namespace
