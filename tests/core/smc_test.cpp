// Self-modifying code in RAM, as boot loaders and flash drivers have it: a function copied to
// RAM that rewrites its own first instruction at every call (core_test.S, smc_run), at the
// clock after reset and at 216 MHz, with a SysTick every millisecond cutting its blocks. The
// engine translates the code again after every store into it; the results are the
// architecture's, and the engine's code buffer is emptied in time, over and over.
#include "fixture.h"
#include "smc.h"

namespace sim::test {
namespace {

using SelfModifyingCode = CoreTest;

TEST_F(SelfModifyingCode, RewritesItsOwnInstructionCorrectlyAtEveryClock) {
  struct Case {
    std::uint64_t hz;
    bool tick;  // a SysTick every millisecond
  };
  for (const Case k : {Case{16'000'000, false}, Case{16'000'000, true}, Case{216'000'000, true}}) {
    SCOPED_TRACE(std::to_string(k.hz) + (k.tick ? " Hz, ticking" : " Hz"));
    machine.core_clock().set(k.hz);
    machine.write32(kSystCsr, 0);
    if (k.tick) {
      machine.write32(kSystRvr, static_cast<std::uint32_t>(k.hz / 1000 - 1));
      machine.write32(kSystCvr, 0);
      machine.write32(kSystCsr, 7);
    }
    const std::uint32_t page = sym("smc_page");
    const std::uint32_t ticks = machine.read32(sym("ticks"));
    const auto before = machine.stats();
    constexpr std::uint32_t kRuns = 30'000;
    EXPECT_EQ(call("smc_run", {page, kRuns}, 100 * kMs), smc_sum(kRuns));
    EXPECT_EQ(machine.read32(page) & 0xFF, kRuns % 256);  // the immediate the copy left
    if (k.tick) {
      EXPECT_GT(machine.read32(sym("ticks")), ticks);  // the ticks came in between
    }
    const auto after = machine.stats();
    EXPECT_GE(after.translations - before.translations, kRuns);  // each rewrite translated anew
    // the code buffer emptied every 10,000 translations, inside a long run of the engine too
    EXPECT_GE(after.code_buffer_flushes - before.code_buffer_flushes,
              (after.translations - before.translations) / 10'000);
  }
}

}  // namespace
}  // namespace sim::test
