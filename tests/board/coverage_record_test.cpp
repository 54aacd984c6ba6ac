// The coverage record of the real image: skipping ahead over the idle poll leaves out only
// repeated iterations, never an address or a way of a branch that ran.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "core/coverage.h"

namespace board_test {
namespace {

struct Record {
  std::vector<std::uint32_t> addresses;
  std::map<std::uint32_t, std::pair<bool, bool>> ways;  // taken at all, not taken at all
  std::uint64_t skipped = 0;
};

Record run(bool skip) {
  Firmware fw;
  fw.machine().skip_ahead = skip;
  fw.machine().record_coverage(true);
  fw.board().press(700 * kMs, 100 * kMs);
  fw.run_for(1300 * kMs);
  Record r;
  for (const auto& [a, n] : fw.machine().coverage()->instructions()) r.addresses.push_back(a);
  for (const auto& [a, b] : fw.machine().coverage()->branches()) r.ways[a] = {b.taken > 0, b.not_taken > 0};
  r.skipped = fw.machine().skipped_instructions();
  return r;
}

TEST_F(BoardTest, SkippingAheadKeepsEveryAddressAndEveryWayOfTheRecord) {
  const Record skipped = run(true), full = run(false);
  ASSERT_GT(skipped.skipped, 0u);
  EXPECT_EQ(full.skipped, 0u);
  EXPECT_EQ(skipped.addresses, full.addresses);
  EXPECT_EQ(skipped.ways, full.ways);
  // both ways of some branch: the poll's waits go round and come out
  EXPECT_TRUE(std::any_of(full.ways.begin(), full.ways.end(),
                          [](const auto& w) { return w.second.first && w.second.second; }));
}

}  // namespace
}  // namespace board_test
