// The block hook's common case in the translated code (core/engine_patch.h, InlineBlocks): with
// Debian's Unicorn 2.0.1 the translated code counts each block itself once its slot is armed,
// and calls the block hook only where a block needs more (its first run, a deadline, a loop
// under test, coverage). The counts are the program's either way.
#include <unicorn/unicorn.h>

#include "fixture.h"

namespace sim::test {
namespace {

class InlineBlocks : public CoreTest {
 protected:
  bool on() const { return machine.stats().inline_blocks; }
  std::uint64_t hook_calls() const { return machine.stats().block_hook_calls; }
};

TEST_F(InlineBlocks, OnWithTheFastStorePath) {
  // the counting code needs the translations' blocks, which the fast store path's hook on the
  // engine's translator gives; on Debian's 2.0.1 both are on
  EXPECT_EQ(on(), machine.stats().fast_stores);
  if ((uc_version(nullptr, nullptr) >> 8) == 0x020001) {
    EXPECT_TRUE(on());
  }
}

// Each case: a loop the translated code counts, its exact instruction count, and how many hook
// calls may be left (the first run of each block, the loop tests of skipping ahead, which back
// off exponentially).
struct Loop {
  const char* function;
  bool uses_buffer;
  std::uint32_t count;
  std::uint64_t instructions;
  std::uint64_t at_most_calls;
};

TEST_F(InlineBlocks, LoopsAreCountedByTheTranslatedCode) {
  if (!on()) GTEST_SKIP() << "the counting code is for Unicorn 2.0.1 only";
  const Loop loops[] = {
      {"count_down", false, 100000, 2 * 100000 + 1, 100},   // subs, bne; bx lr: clean blocks
      {"store_words", true, 20000, 1 + 5 * 20000 + 1, 20},  // movs; and, str, adds, cmp, bne; bx lr
      // cpsid, adds, cpsie, subs, bne; bx lr: with nothing pending the mask changes are counted too
      {"mask_loop", false, 20000, 5 * 20000 + 1, 100},
  };
  for (const Loop& l : loops) {
    for (const bool skipping : {true, false}) {
      SCOPED_TRACE(std::string(l.function) + (skipping ? "" : ", no skipping"));
      machine.skip_ahead = skipping;
      const std::uint64_t i0 = machine.instructions(), c0 = hook_calls();
      if (l.uses_buffer)
        call(l.function, {sym("store_buffer"), l.count}, 100 * kMs);
      else
        call(l.function, {l.count}, 100 * kMs);
      EXPECT_EQ(machine.instructions() - i0, l.instructions);
      EXPECT_LE(hook_calls() - c0, l.at_most_calls);
      EXPECT_EQ(machine.skipped_instructions(), 0u);
    }
  }
}

TEST_F(InlineBlocks, CoverageAndABreakpointTakeTheHook) {
  if (!on()) GTEST_SKIP() << "the counting code is for Unicorn 2.0.1 only";
  call("count_down", {1000});  // the slots armed
  // coverage: every block through the hook, which records it
  machine.record_coverage(true);
  std::uint64_t c0 = hook_calls(), i0 = machine.instructions();
  call("count_down", {1000});
  EXPECT_EQ(machine.instructions() - i0, 2001u);
  EXPECT_GE(hook_calls() - c0, 1000u);
  machine.record_coverage(false);
  // a breakpoint inside the loop's block disarms it: each arrival stops there
  machine.add_breakpoint(sym("count_down") + 2);  // bne
  machine.set_reg(Reg::R0, 3);
  machine.set_reg(Reg::PC, sym("count_down"));
  i0 = machine.instructions();
  for (int k = 1; k <= 3; ++k) {
    ASSERT_EQ(machine.run_until(machine.now() + kMs), StopReason::Breakpoint);
    EXPECT_EQ(machine.instructions() - i0, 2u * k - 1);  // each stop before the bne
  }
}

// Deadlines inside a block: every 7 instructions in a loop of 5 (and.w, str.w, adds, cmp, bne),
// so that they fall at each of its instructions in turn. Each run stops at its instruction (one
// cycle per instruction at 16 MHz: 437.5 ns is 7 cycles), with the registers of that point; once
// every instruction of the loop has its cut, a deadline costs one start of the engine and no
// translation, and with the counting code on the cuts share the one code hook.
TEST_F(InlineBlocks, DeadlinesInsideABlockStopAtTheirInstruction) {
  const std::uint32_t loop = sym("store_words") + 2;   // after movs r2, #0
  const std::uint32_t offsets[5] = {0, 4, 8, 10, 12};  // and.w, str.w, adds, cmp, bne
  machine.set_reg(Reg::R0, sym("store_buffer"));
  machine.set_reg(Reg::R1, 1'000'000);
  machine.set_reg(Reg::PC, sym("store_words"));
  machine.set_reg(Reg::LR, sym("idle") | 1);
  const std::uint64_t i0 = machine.instructions();
  const Time t0 = machine.now();
  Machine::Stats warm{};
  for (std::uint64_t k = 1; k <= 2000; ++k) {
    if (k == 101) warm = machine.stats();
    ASSERT_EQ(machine.run_until(t0 + k * 437'500 * kPs), StopReason::TimeReached);
    const std::uint64_t n = machine.instructions() - i0;
    ASSERT_EQ(n, 7 * k);
    const std::uint64_t iterations = (n - 1) / 5, j = (n - 1) % 5;  // j: the next instruction's place
    ASSERT_EQ(machine.reg(Reg::PC), loop + offsets[j]) << "deadline " << k;
    ASSERT_EQ(machine.reg(Reg::R2), iterations + (j > 2 ? 1 : 0)) << "deadline " << k;
  }
  const Machine::Stats end = machine.stats();
  EXPECT_EQ(end.translations - warm.translations, 0u);
  EXPECT_EQ(end.engine_runs - warm.engine_runs, 1900u);
  EXPECT_EQ(end.runs_to_a_deadline_in_a_block, warm.runs_to_a_deadline_in_a_block);  // no fallback
  if (on()) {
    EXPECT_TRUE(end.inline_cuts);
  }
}

}  // namespace
}  // namespace sim::test
