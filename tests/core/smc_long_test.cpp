// The soak of self-modifying code, built as core_long and run by make test-long (about half a
// minute): millions of rewrites of an instruction in RAM by itself (core_test.S, smc_run), at
// 216 MHz with a SysTick every millisecond and at 16 MHz in one long run of the engine without
// a deadline. The engine once crashed inside (tb_set_jmp_target, after about ten seconds) and
// held 1.2 GB: its code buffer filled within one run of the engine. Every result is the
// architecture's, and resident memory stays flat.
#include <unistd.h>

#include <fstream>

#include "fixture.h"
#include "smc.h"

namespace sim::test {
namespace {

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

using SelfModifyingCodeSoak = CoreTest;

TEST_F(SelfModifyingCodeSoak, MillionsOfRewritesRunRightWithMemoryFlat) {
  const std::uint32_t page = sym("smc_page");
  constexpr std::uint32_t kChunk = 100'000;
  machine.core_clock().set(216'000'000);
  start_ms_tick_at_216mhz(machine);
  ASSERT_EQ(call("smc_run", {page, kChunk}, 1 * kS), smc_sum(kChunk));
  const std::uint64_t resident = resident_bytes();
  const auto before = machine.stats();
  for (int chunk = 1; chunk < 20; ++chunk) ASSERT_EQ(call("smc_run", {page, kChunk}, 1 * kS), smc_sum(kChunk)) << chunk;
  EXPECT_GT(machine.read32(sym("ticks")), 100u);
  // 16 MHz, no tick: a million rewrites in one run of the engine
  machine.write32(kSystCsr, 0);
  machine.core_clock().set(16'000'000);
  ASSERT_EQ(call("smc_run", {page, 10 * kChunk}, 10 * kS), smc_sum(10 * kChunk));
  const auto after = machine.stats();
  EXPECT_GE(after.translations - before.translations, 29 * std::uint64_t{kChunk});
  EXPECT_GE(after.code_buffer_flushes - before.code_buffer_flushes,
            (after.translations - before.translations) / 10'000);
  EXPECT_LT(resident_bytes(), resident + (64u << 20)) << "resident memory grew from " << resident;
}

}  // namespace
}  // namespace sim::test
