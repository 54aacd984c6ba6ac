// The random number generator against RM0385 section 19, the RNG chapter (RNG functional description, RNG
// registers): a word every 40 RNG_CLK periods, DRDY and the DR read, the clock error detection
// (RNG_CLK below HCLK / 16), the seed error flags, the interrupt; and the board's own rules: the
// same seed gives the same words, a reset does not restart the sequence.
#include "periph/rng.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "test_support.h"

namespace {

using namespace sim;
using namespace sim::periph;
using namespace sim::periph::rng;
using periph_test::write32;

constexpr std::uint64_t k48MHz = 48'000'000;
// 40 periods of 48 MHz: 833.33 ns (the first picosecond at which the 40th period is complete)
constexpr Time kWord48 = 833'334;

struct Fixture {
  Scheduler s;
  Rng rng{s};
  explicit Fixture(std::uint64_t rng_hz = k48MHz, std::uint64_t hclk = 16'000'000) {
    rng.clock().set(rng_hz);
    rng.hclk().set(hclk);
  }
  std::uint32_t sr() { return rng.read(kSr); }
  // Enables the RNG and takes `n` words, each as soon as DRDY says it is there.
  std::vector<std::uint32_t> words(unsigned n) {
    write32(rng, kCr, kCrRngen);
    std::vector<std::uint32_t> out;
    while (out.size() < n) {
      const auto t = s.next_time();
      if (!t) break;
      s.run_until(*t);
      if (sr() & kSrDrdy) out.push_back(rng.read(kDr));
    }
    return out;
  }
};

TEST(Rng, ResetValues) {
  Fixture f;
  EXPECT_EQ(f.rng.read(kCr), 0u);
  EXPECT_EQ(f.rng.read(kSr), 0u);
  EXPECT_EQ(f.rng.read(kDr), 0u);
  EXPECT_EQ(f.rng.register_name(kDr), "DR");
}

TEST(Rng, AWordEvery40ClockPeriodsAfterRngenAndAfterEachRead) {
  Fixture f;
  f.s.run_until(10 * kUs);
  EXPECT_EQ(f.sr(), 0u) << "nothing while RNGEN is clear";
  const Time t0 = f.s.now();
  write32(f.rng, kCr, kCrRngen);
  f.s.run_until(t0 + kWord48 - 1);
  EXPECT_EQ(f.sr() & kSrDrdy, 0u) << "not before 40 periods";
  EXPECT_EQ(f.rng.read(kDr), 0u) << "DR reads 0 without DRDY";
  f.s.run_until(t0 + kWord48);
  EXPECT_EQ(f.sr(), kSrDrdy.mask());
  // DRDY stays until DR is read; no second word is made meanwhile.
  f.s.run_until(t0 + 100 * kUs);
  EXPECT_EQ(f.sr(), kSrDrdy.mask());
  const Time t1 = f.s.now();
  const std::uint32_t w = f.rng.read(kDr);
  EXPECT_EQ(f.sr() & kSrDrdy, 0u) << "the read takes the word";
  EXPECT_EQ(f.rng.read(kDr), 0u);
  f.s.run_until(t1 + kWord48 - 1);
  EXPECT_EQ(f.sr() & kSrDrdy, 0u);
  f.s.run_until(t1 + kWord48);
  EXPECT_NE(f.sr() & kSrDrdy, 0u);
  EXPECT_NE(f.rng.read(kDr), w);
}

TEST(Rng, AClockChangeMidWordKeepsThePeriodsCounted) {
  // 20 periods at 48 MHz, then the remaining 20 at 24 MHz (833.33 ns more).
  Fixture f;
  write32(f.rng, kCr, kCrRngen);
  f.s.run_until(kWord48 / 2);
  f.rng.clock().set(k48MHz / 2);
  f.s.run_until(kWord48 / 2 + kWord48 - 2);
  EXPECT_EQ(f.sr() & kSrDrdy, 0u);
  f.s.run_until(kWord48 / 2 + kWord48 + 1);
  EXPECT_NE(f.sr() & kSrDrdy, 0u);
}

TEST(Rng, TheSameSeedGivesTheSameWordsAndAResetGoesOnWithTheSequence) {
  Fixture a, b;
  const std::vector<std::uint32_t> first = a.words(16);
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(b.words(16), first);
  EXPECT_EQ(std::set<std::uint32_t>(first.begin(), first.end()).size(), 16u) << "16 different words";
  Fixture c;
  c.rng.seed(2);
  EXPECT_NE(c.words(16), first);
  // After a reset the noise source goes on: the next words are not the first ones again.
  a.rng.reset();
  EXPECT_EQ(a.rng.read(kCr), 0u);
  EXPECT_NE(a.words(16), first);
}

TEST(Rng, AClockBelowHclkOver16IsAClockError) {
  // HCLK 216 MHz: the limit is 13.5 MHz. 12 MHz is an error: CECS and CEIS, no word.
  Fixture f(12'000'000, 216'000'000);
  write32(f.rng, kCr, kCrRngen);
  EXPECT_EQ(f.sr(), kSrCecs | kSrCeis);
  f.s.run_until(100 * kUs);
  EXPECT_EQ(f.sr() & kSrDrdy, 0u) << "no word under a clock error";
  // The clock is right again: CECS falls, CEIS stays until cleared, words come.
  f.rng.clock().set(k48MHz);
  EXPECT_EQ(f.sr(), kSrCeis.mask());
  f.s.run_until(f.s.now() + kWord48);
  EXPECT_EQ(f.sr(), kSrCeis | kSrDrdy);
  write32(f.rng, kSr, ~kSrCeis.mask());  // rc_w0
  EXPECT_EQ(f.sr(), kSrDrdy.mask());
  // HCLK / 16 exactly is no error; a stopped clock is one.
  f.rng.clock().set(13'500'000);
  EXPECT_EQ(f.sr() & kSrCecs, 0u);
  f.rng.clock().set(0);
  EXPECT_NE(f.sr() & kSrCecs, 0u);
}

TEST(Rng, WithDetectionOffASlowClockMakesWordsAtItsRate) {
  Fixture f(1'000'000, 216'000'000);
  write32(f.rng, kCr, kCrCed);  // CED before RNGEN
  write32(f.rng, kCr, kCrCed | kCrRngen);
  f.s.run_until(40 * kUs - 1);
  EXPECT_EQ(f.sr(), 0u);
  f.s.run_until(40 * kUs);
  EXPECT_EQ(f.sr(), kSrDrdy.mask()) << "no clock error flag with CED set";
  // CED cannot change while the RNG is enabled.
  write32(f.rng, kCr, kCrRngen);
  EXPECT_EQ(f.rng.read(kCr), kCrRngen | kCrCed);
}

TEST(Rng, TheInterruptFollowsIeAndItsFlags) {
  Fixture f;
  write32(f.rng, kCr, kCrRngen | kCrIe);
  EXPECT_FALSE(f.rng.irq().level());
  f.s.run_until(kWord48);
  EXPECT_TRUE(f.rng.irq().level()) << "DRDY with IE";
  (void)f.rng.read(kDr);
  EXPECT_FALSE(f.rng.irq().level()) << "the read takes DRDY and the request";
  f.rng.hclk().set(216'000'000);
  f.rng.clock().set(1'000'000);
  EXPECT_TRUE(f.rng.irq().level()) << "CEIS with IE";
  f.rng.clock().set(k48MHz);
  write32(f.rng, kSr, 0);
  EXPECT_FALSE(f.rng.irq().level());
  f.s.run_until(f.s.now() + kWord48);
  EXPECT_TRUE(f.rng.irq().level());
  write32(f.rng, kCr, kCrRngen);
  EXPECT_FALSE(f.rng.irq().level()) << "IE clear";
}

TEST(Rng, TheSeedErrorFaultFailsTheSecondWordOnceThenRecovers) {
  Fixture f;
  f.rng.faults.seed_error = true;
  write32(f.rng, kCr, kCrRngen | kCrIe);
  f.s.run_until(kWord48);
  ASSERT_EQ(f.sr(), kSrDrdy.mask());
  (void)f.rng.read(kDr);
  const Time t = f.s.now();
  f.s.run_until(t + kWord48);
  EXPECT_EQ(f.sr(), kSrSecs | kSrSeis) << "a faulty sequence: no word";
  EXPECT_TRUE(f.rng.irq().level()) << "SEIS with IE";
  f.s.run_until(t + 2 * kWord48 + 1);
  EXPECT_EQ(f.sr(), kSrSeis.mask()) << "recovered after a word's time: SECS clear, SEIS kept";
  f.s.run_until(t + 3 * kWord48 + 1);
  EXPECT_EQ(f.sr(), kSrSeis | kSrDrdy) << "and words again";
  write32(f.rng, kSr, 0);
  EXPECT_EQ(f.sr(), kSrDrdy.mask());
}

}  // namespace
