// The RNG as a program of our own uses it on the board (RM0385 section 19, RNG; section 5, PLL48CLK): the
// clock error while its 48 MHz clock is absent, words by polling and by interrupt, and the board's
// promise: the same seed, the same words; another seed, others.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "chip_program.h"

namespace chip_test {
namespace {

constexpr std::uint32_t kDrdy = 0x01, kCecs = 0x02, kCeis = 0x20;

std::vector<std::uint32_t> run(std::uint64_t seed) {
  ChipProgram p("rng_words");
  p.board().chip().rng().seed(seed);
  EXPECT_TRUE(p.run_to_done(50 * kMs));
  return p.results();
}

TEST(Rng, AClockErrorWithoutItsClockThenWordsByPollingAndByInterrupt) {
  const std::vector<std::uint32_t> r = run(1);
  ASSERT_EQ(r.size(), 3u + 8u + 4u + 1u);
  EXPECT_EQ(r[0], kCecs | kCeis) << "no PLL48CLK: a clock error, no word";
  EXPECT_EQ(r[1], kCeis | kDrdy) << "the PLL on: the clock error over, CEIS kept, a word";
  EXPECT_EQ(r[2], kDrdy) << "CEIS cleared";
  EXPECT_EQ(r[15], 4u) << "four words from the interrupt";
  const std::set<std::uint32_t> words(r.begin() + 3, r.begin() + 15);
  EXPECT_EQ(words.size(), 12u) << "twelve different words";
}

TEST(Rng, TheSameSeedGivesTheSameWordsAnotherSeedOthers) {
  const std::vector<std::uint32_t> a = run(1), b = run(1), c = run(7);
  EXPECT_EQ(a, b);
  ASSERT_EQ(c.size(), a.size());
  EXPECT_NE(std::vector<std::uint32_t>(c.begin() + 3, c.end() - 1),
            std::vector<std::uint32_t>(a.begin() + 3, a.end() - 1));
}

}  // namespace
}  // namespace chip_test
